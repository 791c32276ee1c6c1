// The simulated rig's description over fuzzer-made text: it is either
// refused with a message naming the line, or accepted, and then writing the
// chassis it describes back as text and reading that again gives the same
// chassis.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "rig.h"

namespace {

// The words must be ones that qsim::rig::parse reads back as the same kind, since describe puts
// them into text that is parsed again.
const char* plugName(qsim::PlugKind kind) {
  switch (kind) {
    case qsim::PlugKind::Nothing: return "nothing";
    case qsim::PlugKind::Probe: return "probe";
    case qsim::PlugKind::ForeignChip: return "foreign";
    case qsim::PlugKind::SerializerNoLock: return "nolock";
    case qsim::PlugKind::NoAck: return "noack";
  }
  return "?";
}

// Writes one line per station present, starting with its device number; empty places get no line
// and must come back empty. A chassis without stations gives an empty text.
std::string describe(const qsim::rig::ChassisConfig& chassis) {
  std::string text;
  for (int d = 0; d < qsim::kDeviceCount; ++d) {
    const auto& station = chassis[static_cast<size_t>(d)];
    if (!station) continue;
    const qsim::StationConfig& c = *station;
    text += std::to_string(d) + " " + std::to_string(c.geographicAddress) + " " + std::to_string(c.bsBootVersion) +
            " " + std::to_string(c.bscBootVersion) + " bs_temp=" + std::to_string(c.bsTemperature) +
            " bsc_temp=" + std::to_string(c.bscTemperature) + " ports=" + std::to_string(c.streamingPorts);
    // The array counts from 0 but the keys from 1: headstages[0] is written as hs1, headstages[3]
    // as hs4.
    for (size_t p = 0; p < 4; ++p) text += " hs" + std::to_string(p + 1) + "=" + plugName(c.headstages[p]);
    text += "\n";
  }
  return text;
}

// Compares the same seven fields that describe writes. A field added to only one of the two is
// either lost unnoticed or reported as a difference.
bool sameStation(const qsim::StationConfig& a, const qsim::StationConfig& b) {
  return a.geographicAddress == b.geographicAddress && a.bsBootVersion == b.bsBootVersion &&
         a.bscBootVersion == b.bscBootVersion && a.bsTemperature == b.bsTemperature &&
         a.bscTemperature == b.bscTemperature && a.headstages == b.headstages &&
         a.streamingPorts == b.streamingPorts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qsim::rig::ChassisConfig chassis;
  std::string error;
  if (!qsim::rig::parse(text, chassis, &error)) {
    // With position 0, rfind can match only at the start, so this is a prefix test.
    FUZZ_CHECK(error.rfind("line ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(error.empty());
  qsim::rig::ChassisConfig again;
  FUZZ_CHECK(qsim::rig::parse(describe(chassis), again, &error));
  for (size_t d = 0; d < chassis.size(); ++d) {
    // Aborts when only one side has a station, so again[d] holds a value wherever the next line
    // dereferences it.
    FUZZ_CHECK(chassis[d].has_value() == again[d].has_value());
    if (chassis[d]) FUZZ_CHECK(sameStation(*chassis[d], *again[d]));
  }
  return 0;
}
