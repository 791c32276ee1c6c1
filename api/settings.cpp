// Library parameters, their defaults at library load, and library unload.
#include "settings.h"

#include "pcieslot.h"
#include "report.h"

namespace qp {

Settings& settings() noexcept {
  static Settings instance;
  return instance;
}

void currentBufferParameters(int32_t& size, int32_t& count) noexcept {
  size = settings().bufferSize;
  count = settings().bufferCount;
}

void libraryLoad() noexcept {
  Settings& s = settings();
  s.bufferSize = kDefaultBufferSize;
  s.bufferCount = kDefaultBufferCount;
  s.gainInvert = true;
}

void libraryUnload() noexcept {
  print(kProgress, "quilmar API DLL_PROCESS_DETACH\r\n");
  // Frees every slot with its probes, buffers, FIFOs, log files and recording
  // file; the hardware keeps its state (supplies and stream stay as they are).
  pcie_closeall();
}

}  // namespace qp
