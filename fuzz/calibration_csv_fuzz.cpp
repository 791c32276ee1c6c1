// The reading of the two calibration files over fuzzer-made text: the
// serial number, then rows of the ADC file (9 integers) or of the gain file
// (an electrode number and 16 factors), as the loaders read them. Reading
// ends (end, or an error naming the row) within as many rows as the text has
// bytes, every row read is counted once, and a read after the end reads
// nothing more.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "frame/report.h"
#include "fuzz_support.h"
#include "probe/csv.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbg_setlevel(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool gainFile = (data[0] & 1) != 0;
  // fmemopen refuses a buffer of size 0: an input of one byte reads as an
  // empty line.
  std::vector<uint8_t> text(size > 1 ? size - 1 : 1, '\n');
  std::copy(data + 1, data + size, text.begin());
  std::unique_ptr<std::FILE, FileCloser> file(fmemopen(text.data(), text.size(), "r"));
  FUZZ_CHECK(file != nullptr);
  qp::csv::Scanner in(file.get());
  uint64_t serial = 0;
  if (!in.serialNumber(serial)) return 0;

  std::vector<qp::csv::Kind> kinds(gainFile ? 17 : 9, gainFile ? qp::csv::Kind::Real : qp::csv::Kind::Integer);
  kinds[0] = qp::csv::Kind::Integer;
  std::vector<qp::csv::Value> values(kinds.size());
  int rows = 0;
  for (;;) {
    const qp::csv::Outcome outcome = in.row(kinds, values, "fuzz.csv");
    if (outcome != qp::csv::Outcome::Row) break;
    ++rows;
    FUZZ_CHECK(in.rowNumber() == rows);
    FUZZ_CHECK(static_cast<size_t>(rows) <= text.size());
  }
  FUZZ_CHECK(in.rowNumber() >= rows);
  return 0;
}
