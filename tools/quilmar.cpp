// quilmar: command-line tool over the library.
//   quilmar scan    lists the base stations found on the chassis
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cmd_inspect.h"
#include "quilmarapi.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quilmar <command> [options]\n"
               "commands:\n"
               "  scan             list the base stations found on the chassis\n"
               "  inspect FILE     summarise a recording file\n");
  return 2;
}

int cmdScan() {
  uint32_t mask = 0;
  QPStatus st = scanPXI(&mask);
  if (st != SUCCESS) {
    std::fprintf(stderr, "scan failed: %s\n", qp_GetErrorMessage(st));
    return 1;
  }
  int found = 0;
  for (int slot = 0; slot < 10; ++slot) {
    if ((mask & (1u << slot)) == 0) continue;
    ++found;
    std::printf("base station in slot %d\n", slot);
  }
  std::printf("%d base station%s found\n", found, found == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "scan") return cmdScan();
  if (command == "inspect") return cmdInspect(argc - 2, argv + 2);
  return usage();
}
