// Number scanning for the calibration files.
#include "probe/csv.h"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "frame/report.h"

namespace qp::csv {
namespace {

constexpr size_t kChunk = 4096;
// A number longer than this is refused as out of range; it also bounds how
// far the scanner looks ahead.
constexpr size_t kLongestNumber = 512;

bool numberCharacter(int c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; }

int digitValue(char c);
bool digitOf(char c, int base) { return digitValue(c) < base; }

// "0x" followed by a hexadecimal digit (or, for a real number, its point).
bool hexPrefix(std::string_view text, bool point = false) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
         (digitOf(text[2], 16) || (point && text[2] == '.'));
}

// A number that runs to the end of a token cut at the look-ahead limit is
// longer than any field takes.
bool tooLong(std::string_view text, const char* end) {
  return text.size() > kLongestNumber && end == text.data() + text.size();
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The digits of `base` at the start of text, as far as they go; false when
// the value exceeds 64 bits. (std::from_chars for integers is a template
// that would be given away from the shared library.)
bool digits(std::string_view text, int base, uint64_t& value, size_t& used) {
  value = 0;
  used = 0;
  bool fits = true;
  for (; used < text.size() && digitValue(text[used]) < base; ++used) {
    const auto d = static_cast<uint64_t>(digitValue(text[used]));
    if (value > (UINT64_MAX - d) / static_cast<uint64_t>(base)) fits = false;
    value = value * static_cast<uint64_t>(base) + d;
  }
  return fits;
}

}  // namespace

bool Scanner::ensure(size_t n) {
  while (buffer_.size() - position_ < n && !ended_) {
    if (position_ > kChunk) {
      buffer_.erase(0, position_);
      position_ = 0;
    }
    std::array<char, kChunk> chunk;
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), file_);
    if (got == 0) ended_ = true;
    buffer_.append(chunk.data(), got);
  }
  return buffer_.size() - position_ >= n;
}

int Scanner::peek(size_t at) {
  if (!ensure(at + 1)) return EOF;
  return static_cast<unsigned char>(buffer_[position_ + at]);
}

void Scanner::consume(size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (buffer_[position_ + i] == '\n') ++line_;
  position_ += n;
}

void Scanner::skipSpace() {
  size_t n = 0;
  for (int c = peek(); c != EOF && std::isspace(c) != 0; c = peek(++n)) {
  }
  consume(n);
}

// The characters from here on that can belong to a number, at most one
// more than the longest number taken.
std::string_view Scanner::token() {
  size_t n = 0;
  while (n <= kLongestNumber && numberCharacter(peek(n))) ++n;
  return std::string_view(buffer_).substr(position_, n);
}

// White space, then the characters that may form a number; `at` is set past
// a leading sign.
std::string_view Scanner::signedToken(size_t& at, bool& negative) {
  skipSpace();
  const std::string_view text = token();
  negative = !text.empty() && text[0] == '-';
  at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  return text;
}

Scanner::Field Scanner::integer(uint32_t& out) {
  size_t at = 0;
  bool negative = false;
  const std::string_view text = signedToken(at, negative);
  int base = 10;
  if (hexPrefix(text.substr(at))) {
    base = 16;
    at += 2;
  } else if (at < text.size() && text[at] == '0') {
    base = 8;
  }
  if (at >= text.size() || !digitOf(text[at], base)) return Field::NoNumber;
  uint64_t magnitude = 0;
  size_t used = 0;
  const bool fits = digits(text.substr(at), base, magnitude, used);
  const char* end = text.data() + at + used;
  if (!fits || tooLong(text, end)) return Field::OutOfRange;
  constexpr uint64_t kMostNegative = uint64_t{1} << 31;
  if (negative ? magnitude > kMostNegative : magnitude > std::numeric_limits<uint32_t>::max()) return Field::OutOfRange;
  out = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
  consume(static_cast<size_t>(end - text.data()));
  return Field::Converted;
}

Scanner::Field Scanner::real(float& out) {
  size_t at = 0;
  bool negative = false;
  const std::string_view text = signedToken(at, negative);
  // The sign is ours; std::from_chars would take a second minus sign.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) return Field::NoNumber;
  auto format = std::chars_format::general;
  if (hexPrefix(text.substr(at), true)) {
    format = std::chars_format::hex;
    at += 2;
  }
  float value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value, format);
  if (end == text.data() + at) return Field::NoNumber;
  if (error == std::errc::result_out_of_range || tooLong(text, end)) return Field::OutOfRange;
  out = negative ? -value : value;
  consume(static_cast<size_t>(end - text.data()));
  return Field::Converted;
}

bool Scanner::serialNumber(uint64_t& serial) {
  skipSpace();
  const std::string_view text = token();
  size_t at = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (at >= text.size() || !digitOf(text[at], 10)) return false;
  size_t used = 0;
  if (!digits(text.substr(at), 10, serial, used) || tooLong(text, text.data() + at + used)) return false;
  consume(at + used);
  return true;
}

Outcome Scanner::row(std::span<const Kind> kinds, std::span<Value> values, const char* fileName) {
  skipSpace();
  const int line = line_;
  const int number = rows_ + 1;
  size_t converted = 0;
  Field field = Field::Converted;
  for (; converted < kinds.size(); ++converted) {
    if (converted > 0) {
      if (peek() != ',') break;
      consume(1);
    }
    field = kinds[converted] == Kind::Integer ? integer(values[converted].integer) : real(values[converted].real);
    if (field != Field::Converted) break;
  }
  if (field == Field::OutOfRange) {
    detailMessage("csv file '%s': row %i (line %i), field %i: number out of range", fileName, number, line,
                  static_cast<int>(converted + 1));
    return Outcome::Error;
  }
  if (converted == 0) return Outcome::End;
  rows_ = number;
  if (converted < kinds.size()) {
    // A field after its comma that is no number, or a row that ends early.
    if (field == Field::NoNumber)
      detailMessage("csv file '%s': row %i (line %i), field %i: not a number", fileName, number, line,
                    static_cast<int>(converted + 1));
    else
      detailMessage("csv file '%s': row %i (line %i) has %i of %i fields", fileName, number, line,
                    static_cast<int>(converted), static_cast<int>(kinds.size()));
    return Outcome::Error;
  }
  return Outcome::Row;
}

}  // namespace qp::csv
