// The tool's check of a calibration file before the library loads it. The
// library reads the files as their format allows (it stops quietly at text
// that is not a number and ignores what follows a row's last field); the tool
// asks more of them, so that a mistake is named with its line and field
// before anything is written to a probe: the probe's serial number alone on
// the first line, then one row per line with exactly the fields of a row,
// each of them wholly a number in its range.
#pragma once

#include <string>

namespace qptool {

enum class CalibrationKind {
  Adc,   // ADC index, CompP, CompN, Slope, Coarse, Fine, Cfix, offset, threshold
  Gain,  // electrode, 8 AP factors, 8 LFP factors
};

struct CalibrationCheck {
  std::string error;    // "<file>:<line>: field 3 (CompN) ..."; empty when the file is usable
  std::string warning;  // e.g. the file covers only some ADCs; empty when none
};

CalibrationCheck checkCalibrationFile(const std::string& file, CalibrationKind kind);

}  // namespace qptool
