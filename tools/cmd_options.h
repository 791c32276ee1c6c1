// Option parsing shared by the maintenance commands: "--name value" and
// "--name=value", flags without a value, and positional arguments.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quilmarapi.h"

namespace tool {

struct Parsed {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  std::string error;  // empty when parsed
};

// `valued` names the options that take a value, `flags` those that do not.
inline Parsed parse(int argc, char** argv, const std::set<std::string_view>& valued,
                    const std::set<std::string_view>& flags) {
  Parsed out;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg.substr(0, 2) != "--") {
      out.positional.emplace_back(arg);
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    if (flags.count(name) != 0 && eq == std::string_view::npos) {
      out.flags.emplace(name);
    } else if (valued.count(name) != 0) {
      if (eq != std::string_view::npos) {
        out.values[std::string(name)] = std::string(arg.substr(eq + 1));
      } else if (i + 1 < argc) {
        out.values[std::string(name)] = argv[++i];
      } else {
        out.error = "missing value of " + std::string(name);
        return out;
      }
    } else {
      out.error = "unknown option " + std::string(arg);
      return out;
    }
  }
  return out;
}

// An integer option within [low, high]; false when absent or malformed.
inline bool integer(const Parsed& p, const std::string& name, long low, long high, long& value) {
  const auto it = p.values.find(name);
  if (it == p.values.end() || it->second.empty()) return false;
  char* end = nullptr;
  value = std::strtol(it->second.c_str(), &end, 10);
  return *end == '\0' && value >= low && value <= high;
}

// The library's last detail message.
inline std::string lastError() {
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  return text;
}

}  // namespace tool
