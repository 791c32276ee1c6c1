// The simulated chassis: which device index holds which station, as the
// simulated FpgaManager sees it. The stations themselves (address dispatch
// and stream generation) are declared in simrig.h and defined in station.cpp;
// the chassis is in chassis.cpp, the rig description file in rig_file.cpp.
//
// Address space of a station, by region:
//   0x40000000-0x4000FFFF  ConnectBoard (with its SPI bridge at 0x40002060)
//   0x70000000-0x7FFFFFFF  the four port windows, (p + 27) << 26, UartPort each
//   0x80000000-0x8000FFFF  BaseStation
//   0xE000D000-0xE000D0FF  BsSpiMaster
//   anything else          plain memory
#pragma once

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "simrig.h"

namespace qsim::rig {

// Keeps an object for the whole life of the process: its destructor never
// runs, so FpgaManager calls made by other libraries' unload code, after
// this library's static destructors, still find the chassis and the handle
// registry.
template <class T>
class Immortal {
 public:
  Immortal() { ::new (static_cast<void*>(storage_)) T(); }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

using ChassisConfig = std::array<std::optional<StationConfig>, kDeviceCount>;

// Device 0: geographic address 2, probes on ports 1-4; device 1: address 3,
// a probe on port 1 only; the rest empty.
ChassisConfig builtInChassis();
// Parses a rig description (see loadRig in simrig.h).
bool parse(std::string_view text, ChassisConfig& out, std::string* error);
// Reads a rig description file whole; false with the reason otherwise.
bool readDescriptionFile(const std::string& path, std::string& text, std::string* error);

// The reference of the rig description, every key with its values.
extern const char* const kDescriptionHelp;

// The station at a device index, shared with the device objects that bind
// it; null for an empty or invalid index. The first call sets up the
// initial chassis.
std::shared_ptr<Station> stationAt(int device);

}  // namespace qsim::rig
