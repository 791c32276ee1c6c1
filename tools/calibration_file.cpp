/*
 * Checks a calibration text file before use and reports either the first error, with its line and
 * field, or a warning about what the rows leave uncovered. The requested kind selects a table of
 * field rules, and that table drives the column count, the value checks, the expected-row text in
 * messages and the number of items to cover. The first line with content must be a serial number;
 * each later one is split at commas and checked field by field. Parsed values are not returned:
 * just the indices in the first column are collected, to measure coverage.
 */
#include "calibration_file.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace qptool {
namespace {

// Negative, so it cannot be mistaken for a real upper bound, which is 0 or more.
constexpr int64_t kAnyWord = -1;  // a field whose 32-bit value the library takes as it is

// One column of a row. The maximum is read for integer columns alone, so the 0 given to factors
// has no effect.
struct FieldRule {
  const char* name;
  bool real;        // a factor; otherwise an integer
  int64_t maximum;  // integers: 0..maximum, or kAnyWord
};

// Entries stand in column order, and the index column must stay first: its maximum plus one is
// taken as the number of items, here 31 + 1 = 32.
constexpr std::array<FieldRule, 9> kAdcFields{{{"ADC index", false, 31},
                                               {"CompP", false, 31},
                                               {"CompN", false, 31},
                                               {"Slope", false, 7},
                                               {"Coarse", false, 3},
                                               {"Fine", false, 3},
                                               {"Cfix", false, 15},
                                               {"offset", false, kAnyWord},
                                               {"threshold", false, kAnyWord}}};

// The factor names are also parsed by rowShape, which relies on the word "factor", the " of" after
// it and the final digit. Renaming an entry can therefore change the error text.
constexpr std::array<FieldRule, 17> kGainFields{{{"electrode", false, 959},
                                                 {"AP factor of gain index 0", true, 0},
                                                 {"AP factor of gain index 1", true, 0},
                                                 {"AP factor of gain index 2", true, 0},
                                                 {"AP factor of gain index 3", true, 0},
                                                 {"AP factor of gain index 4", true, 0},
                                                 {"AP factor of gain index 5", true, 0},
                                                 {"AP factor of gain index 6", true, 0},
                                                 {"AP factor of gain index 7", true, 0},
                                                 {"LFP factor of gain index 0", true, 0},
                                                 {"LFP factor of gain index 1", true, 0},
                                                 {"LFP factor of gain index 2", true, 0},
                                                 {"LFP factor of gain index 3", true, 0},
                                                 {"LFP factor of gain index 4", true, 0},
                                                 {"LFP factor of gain index 5", true, 0},
                                                 {"LFP factor of gain index 6", true, 0},
                                                 {"LFP factor of gain index 7", true, 0}}};

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmedFront(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimmed(std::string_view text) {
  text = trimmedFront(text);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off a leading sign.
bool negativeSign(std::string_view& text) {
  // The sign is noted before it is removed. Just one character goes, so in "--5" a second minus is
  // left for the caller to reject.
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return negative;
}

// An integer as the file format writes it (decimal, 0x hexadecimal, 0
// octal, a sign), the whole of text; its value in `value`.
bool wholeInteger(std::string_view text, int64_t& value) {
  const bool negative = negativeSign(text);
  int base = 10;
  // The prefix must be cut off because from_chars does not accept it. A bare "0x" is too short for
  // this branch, falls to octal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // A leading zero switches to octal: "010" gives 8, while "08" fails because parsing stops at
    // the 8. A lone "0" stays decimal.
    base = 8;
  }
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, magnitude, base);
  // Leftover characters fail the field, so "12a" is refused although 12 was parsed. The magnitude
  // limit also keeps the cast and negation below within int64_t.
  if (text.empty() || error != std::errc() || stop != end || magnitude > UINT32_MAX) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  // The accepted range joins signed and unsigned 32-bit values, from -2147483648 to 4294967295, so
  // 0xFFFFFFFF passes and stays positive.
  return value >= INT32_MIN;
}

// Tests the syntax and that the number fits a float; the value itself is dropped. For example,
// "1e50" fails as out of range.
bool wholeReal(std::string_view text) {
  negativeSign(text);
  auto format = std::chars_format::general;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    format = std::chars_format::hex;
    text.remove_prefix(2);
  }
  float value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, format);
  // Unlike the unsigned parse in wholeInteger, from_chars accepts a minus for a float, so a second
  // sign, as in "+-1", has to be refused here.
  return !text.empty() && text.front() != '-' && text.front() != '+' && error == std::errc() && stop == end;
}

// Empty fields are kept: "1,,2" gives three fields and a trailing comma adds an empty last one, so
// the column count stays exact. The views point into the caller's text and are valid just as long
// as it is unchanged.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

// For the gain table this gives "electrode, AP factors 0-7, LFP factors 0-7".
std::string rowShape(std::span<const FieldRule> rules) {
  std::string text;
  for (const FieldRule& r : rules) {
    const std::string_view name = r.name;
    // The factors are named once per band.
    if (name.find("factor") != std::string_view::npos && name.back() != '0') continue;
    if (!text.empty()) text += ", ";
    text += name.find("factor") != std::string_view::npos ? std::string(name.substr(0, name.find(" of"))) + "s 0-7"
                                                          : std::string(name);
  }
  return text;
}

// The problem of one field, or empty.
std::string fieldProblem(const FieldRule& rule, std::string_view text, int64_t& value) {
  // White space before a field is free; before a comma it ends the library's row.
  const std::string_view number = trimmedFront(text);
  // A factor returns without touching value; integer columns alone set it.
  if (rule.real) {
    if (wholeReal(number)) return {};
    return "takes a number, not \"" + std::string(text) + "\"";
  }
  if (!wholeInteger(number, value))
    return "takes a whole number (decimal, 0x hexadecimal or 0 octal), not \"" + std::string(text) + "\"";
  // With Slope's maximum of 7, an 8 yields "takes 0-7, not 8". Columns marked kAnyWord skip this
  // test, so negative values pass there.
  if (rule.maximum != kAnyWord && (value < 0 || value > rule.maximum))
    return "takes 0-" + std::to_string(rule.maximum) + ", not " + std::string(number);
  return {};
}

}  // namespace

CalibrationCheck checkCalibrationFile(const std::string& file, CalibrationKind kind) {
  const std::span<const FieldRule> rules = kind == CalibrationKind::Adc ? std::span<const FieldRule>(kAdcFields)
                                                                          : std::span<const FieldRule>(kGainFields);
  const char* items = kind == CalibrationKind::Adc ? "ADCs" : "electrodes";
  const int64_t itemCount = rules[0].maximum + 1;
  CalibrationCheck check;
  // Binary mode may leave a carriage return at the end of each line, which the trimming below
  // removes.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    check.error = file + ": cannot be read";
    return check;
  }
  std::string text;
  int line = 0;
  bool serial = false;
  std::set<int64_t> covered;
  while (std::getline(in, text)) {
    // Blank lines are counted before being skipped, so reported numbers match the file.
    ++line;
    const std::string at = file + ":" + std::to_string(line) + ": ";
    const std::string_view content = trimmed(text);
    if (content.empty()) continue;
    if (!serial) {
      uint64_t number = 0;
      const char* end = content.data() + content.size();
      const auto [stop, error] = std::from_chars(content.data(), end, number);
      // The serial number is plain unsigned decimal: a sign, a hexadecimal prefix or a comma after
      // it fails here.
      if (error != std::errc() || stop != end) {
        check.error = at + "the first line takes the probe's serial number alone, not \"" + std::string(content) + "\"";
        return check;
      }
      serial = true;
      continue;
    }
    // A line end after the last field is free; white space elsewhere at the
    // end is kept for the last field's check.
    std::string_view row = text;
    while (!row.empty() && (row.back() == '\r' || row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
    const std::vector<std::string_view> fields = splitFields(row);
    if (fields.size() != rules.size()) {
      check.error = at + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                    ", a row takes " + std::to_string(rules.size()) + " (" + rowShape(rules) + ")";
      return check;
    }
    for (size_t f = 0; f < rules.size(); ++f) {
      int64_t value = 0;
      if (const std::string problem = fieldProblem(rules[f], fields[f], value); !problem.empty()) {
        check.error = at + "field " + std::to_string(f + 1) + " (" + rules[f].name + ") " + problem;
        return check;
      }
      // The index has passed its range check, so the set cannot outgrow itemCount. A repeated
      // index counts once.
      if (f == 0) covered.insert(value);
    }
  }
  if (!serial) {
    check.error = file + ": empty; its first line takes the probe's serial number";
  } else if (covered.empty()) {
    check.warning = file + " holds no rows: it changes no calibration";
  } else if (static_cast<int64_t>(covered.size()) < itemCount) {
    // Partial coverage is a warning, not an error: 30 distinct ADC rows report "covers 30 of the
    // 32 ADCs".
    check.warning = file + " covers " + std::to_string(covered.size()) + " of the " + std::to_string(itemCount) +
                    " " + items + "; the others keep their " +
                    (kind == CalibrationKind::Adc ? "default trims" : "factors (1.0 unless loaded before)");
  }
  return check;
}

}  // namespace qptool
