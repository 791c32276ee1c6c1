/* Opens the first base station of the chassis, shows its temperature and the
 * library's interface version beside the installed header's and package's. */
#include <stdio.h>

#include "quilmarapi.h"

int main(void) {
  uint8_t major = 0, minor = 0;
  getAPIVersion(&major, &minor);
  uint32_t mask = 0;
  if (scanPXI(&mask) != SUCCESS || mask == 0) {
    fprintf(stderr, "no base station\n");
    return 1;
  }
  uint8_t slot = 0;
  while ((mask & (1u << slot)) == 0) ++slot;
  QPStatus st = openBS(slot);
  float celsius = 0;
  if (st == SUCCESS) st = getBSTemperature(slot, &celsius);
  if (st != SUCCESS) {
    char detail[1024];
    getLastErrorMessage(detail, sizeof detail);
    fprintf(stderr, "%s: %s\n", qp_GetErrorMessage(st), detail);
    return 1;
  }
  printf("interface %u.%u, header %d.%d, package %s: base station in slot %u at %.1f C\n", major, minor,
         QP_VERSION_MAJOR, QP_VERSION_MINOR, QP_PACKAGE_VERSION, slot, (double)celsius);
  return closeBS(slot) == SUCCESS ? 0 : 1;
}
