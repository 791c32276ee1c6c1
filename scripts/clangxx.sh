#!/usr/bin/env bash
# Prints the first clang++ of version 15 or later (std::source_location
# needs it); fails with a message when there is none.
for c in clang++-16 clang++-15 clang++; do
  if command -v "$c" >/dev/null && [ "$("$c" -dumpversion | cut -d. -f1)" -ge 15 ]; then
    echo "$c"
    exit 0
  fi
done
echo "no clang++ 15 or later (scripts/setup.sh installs clang-16)" >&2
exit 1
