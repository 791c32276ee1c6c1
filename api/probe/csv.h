// Reading of the calibration files: a serial number, then rows of numbers
// separated by single commas. The accepted number syntax is that of the
// formatted-input conversions the file format was defined with (white space
// before a field, a sign, decimal, 0x hexadecimal and 0 octal integers, the
// usual floating-point forms), but a number that does not fit its field is
// refused instead of being stored undefined.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "quilmarapi.h"

namespace qp::csv {

enum class Kind : uint8_t { Integer, Real };

// One converted field: an integer field holds -2^31 .. 2^32 - 1 as its
// 32-bit pattern (a negative number in two's complement); a real field a float.
struct Value {
  uint32_t integer = 0;
  float real = 0;
};

enum class Outcome { Row, End, Error };

class Scanner {
 public:
  explicit Scanner(std::FILE* file) : file_(file) {}

  // The unsigned decimal serial number at the start; false when there is none
  // (or it does not fit 64 bits).
  bool serialNumber(uint64_t& serial);

  // The next row, its fields of the given kinds separated by single commas:
  // Row when all of them converted, End when none did (end of file or text
  // that is not a number). A row of which only some fields convert, or with a
  // number out of range, is Error, with a detail message that names the file
  // and the row. Rows count from 1 after the serial number.
  Outcome row(std::span<const Kind> kinds, std::span<Value> values, const char* fileName);

  int rowNumber() const { return rows_; }

 private:
  enum class Field { Converted, NoNumber, OutOfRange };

  bool ensure(size_t n);
  int peek(size_t at = 0);
  void consume(size_t n);
  void skipSpace();
  std::string_view token();
  std::string_view signedToken(size_t& at, bool& negative);
  Field integer(uint32_t& out);
  Field real(float& out);

  std::FILE* file_;
  std::string buffer_;
  size_t position_ = 0;
  bool ended_ = false;
  int line_ = 1;
  int rows_ = 0;
};

}  // namespace qp::csv
