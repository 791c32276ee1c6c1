// The flash driver's reading of the CFI table from fuzzer-made
// identification bytes: at most two erase regions, a page size that is a
// power of two, regions of at least one block of whole 256-byte units, the
// regions not read left as they were, and nothing changed when the table is
// not there.
#include <algorithm>
#include <array>
#include <span>

#include "flash/spi_flash.h"
#include "frame/report.h"
#include "fuzz_support.h"

namespace {

std::span<const uint8_t> identification;
size_t exchanged = 0;

void chipselect(qp::spi_context&, int) {}

// The first byte answers the command; the identification bytes follow.
void exchange(qp::spi_context&, uint8_t& byte) {
  const size_t at = exchanged++;
  byte = at >= 1 && at - 1 < identification.size() ? identification[at - 1] : 0xFF;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbg_setlevel(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  identification = {data, size};
  exchanged = 0;
  qp::spi_context context;
  context.chipselect = chipselect;
  context.exchange = exchange;
  constexpr uint32_t kUntouched = 0xA5A5A5A5u;
  uint32_t pageSize = kUntouched;
  std::array<qp::flash_region, 2> regions{};
  for (auto& r : regions) r = {kUntouched, kUntouched};
  const uint32_t n = qp::flash_readCFI(context, pageSize, regions);
  FUZZ_CHECK(context.status == SUCCESS);
  FUZZ_CHECK(n <= 2);
  // The query table is there when bytes 0x10-0x12 read "QRY".
  const auto at = [&](size_t i) { return i < size ? data[i] : uint8_t{0xFF}; };
  const bool table = at(0x10) == 'Q' && at(0x11) == 'R' && at(0x12) == 'Y';
  if (!table) {
    FUZZ_CHECK(n == 0 && pageSize == kUntouched);
  } else {
    FUZZ_CHECK(pageSize != 0 && (pageSize & (pageSize - 1)) == 0);
  }
  for (uint32_t i = 0; i < 2; ++i) {
    if (i < n) {
      FUZZ_CHECK(regions[i].blocks >= 1 && regions[i].blockSize % 256 == 0);
    } else {
      FUZZ_CHECK(regions[i].blocks == kUntouched && regions[i].blockSize == kUntouched);
    }
  }
  return 0;
}
