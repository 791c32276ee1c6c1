// The headstage tester: the command protocol of the headstage test module
// (I2C device 0xCA, which takes the place of the probe on a headstage) and
// the production tests built on it. Every test answers SUCCESS or
// BIST_ERROR with a detail message naming the first fault found; a failing
// transfer ends it with the transfer's status.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "headstage/i2c.h"
#include "quilmarapi.h"
#include "registers.h"

namespace qp {

namespace hst {
// A measurement is given this many 100 ms pauses to finish (and one still
// running before a new command the same): about five seconds, far beyond
// the fraction of a second the module needs. The busy poll before a command
// first reads this many times without a pause.
inline constexpr uint32_t kMeasurementPolls = 50;
inline constexpr uint32_t kQuickPolls = 20;
inline constexpr std::chrono::milliseconds kPollPause{100};
}  // namespace hst

using HsMemMap = std::array<uint8_t, kTestModuleMapBytes>;

// The fields of one measurement in the memory map.
struct HsMeasurement {
  uint16_t average = 0;  // mV
  int16_t minimum = 0;   // mV
  int16_t maximum = 0;   // mV
  uint16_t frequency = 0;  // Hz
  static HsMeasurement from(const HsMemMap& map) noexcept;
};

// Raw access: one register write (unpaced) and one memory-map read; both
// look the probe up first and answer the bridge's status. No result line.
[[nodiscard]] QPStatus hst_command(uint8_t slot, uint8_t port, uint8_t address, uint8_t value) noexcept;
[[nodiscard]] QPStatus hst_readMemMap(uint8_t slot, uint8_t port, HsMemMap& map) noexcept;

// One measurement: waits until no measurement runs, starts `command`, waits
// until it finishes. TIMEOUT, with a detail message naming the command, when
// the module stays busy beyond the bound.
[[nodiscard]] QPStatus TryGetHSMemMap(uint8_t slot, uint8_t port, uint8_t command, HsMemMap& map) noexcept;

// The supply rail tests share one procedure and differ by this record.
struct HstRailTest {
  const char* name;  // the operation, which starts its messages
  uint8_t command;
  uint16_t grounded;  // an average below this means a grounded pin
  uint16_t low;       // pass band low..high, both included
  uint16_t high;
  const char* rail;   // rail text of the messages
};
inline constexpr HstRailTest kHstVddA1V2{"HSTestVDDA1V2", reg::tester::kMeasureVddA1V2, 300, 588, 612, "VDDA 1.2V"};
inline constexpr HstRailTest kHstVddD1V2{"HSTestVDDD1V2", reg::tester::kMeasureVddD1V2, 300, 588, 612, "VDDD 1.2V"};
inline constexpr HstRailTest kHstVddA1V8{"HSTestVDDA1V8", reg::tester::kMeasureVddA1V8, 600, 882, 918, "VDDA 1.8V"};
inline constexpr HstRailTest kHstVddD1V8{"HSTestVDDD1V8", reg::tester::kMeasureVddD1V8, 600, 882, 918, "VDDD 1.8V"};

[[nodiscard]] QPStatus hst_testRail(uint8_t slot, uint8_t port, const HstRailTest& test) noexcept;
[[nodiscard]] QPStatus hst_testOscillator(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus hst_testMclk(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus hst_testPclk(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus hst_testPsb(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus hst_testI2c(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus hst_testNrst(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus hst_testRecNReset(uint8_t slot, uint8_t port) noexcept;

}  // namespace qp
