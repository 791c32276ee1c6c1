// Helpers shared by the fuzz targets: a checked invariant that stops the run
// with a report, and a reader that takes values from the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

// A broken invariant is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "broken invariant: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace qpfuzz {

// Takes values from the front of the input; zeros once it is used up.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
  uint8_t byte() { return data_.empty() ? 0 : take(); }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t u32() { return u16() | (uint32_t{u16()} << 16); }
  std::span<const uint8_t> rest() const { return data_; }
  bool empty() const { return data_.empty(); }

 private:
  uint8_t take() {
    const uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }
  std::span<const uint8_t> data_;
};

}  // namespace qpfuzz
