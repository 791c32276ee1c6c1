// The simulated chassis: which device index holds which station, the
// built-in or described layout it starts with, and the controls that
// change it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "backplane.h"
#include "rig.h"

namespace qsim {

namespace {

// The mutex guards every other field here. Entry points take it and call ensureInitialised()
// before they touch stations or backplane.
struct Chassis {
  std::mutex mutex;
  bool initialised = false;
  rig::ChassisConfig initial;
  std::array<std::shared_ptr<Station>, kDeviceCount> stations;
  std::shared_ptr<Backplane> backplane = std::make_shared<Backplane>();  // the lines the stations share
};

Chassis& chassis() {
  static rig::Immortal<Chassis> c;
  return c.get();
}

// Replaces the stations and the backplane together, so a rebuilt chassis shares no lines with the
// stations it had before. An index without a configuration stays null. The caller holds the mutex.
void build(Chassis& c, const rig::ChassisConfig& config) {
  c.stations = {};
  c.backplane = std::make_shared<Backplane>();
  for (size_t i = 0; i < config.size(); ++i) {
    if (!config[i]) continue;
    c.stations[i] = std::make_shared<Station>(*config[i]);
    c.stations[i]->attachBackplane(c.backplane, static_cast<int>(i));
  }
}

// Under the chassis mutex.
void ensureInitialised(Chassis& c) {
  if (c.initialised) return;
  c.initialised = true;
  c.initial = rig::builtInChassis();
  if (const char* path = std::getenv("QSIM_RIG"); path != nullptr && *path != '\0') {
    std::string text, error;
    rig::ChassisConfig config;
    if (rig::readDescriptionFile(path, text, &error) && rig::parse(text, config, &error)) {
      c.initial = config;
    } else {
      // An unusable rig must not quietly turn into the default one.
      std::fprintf(stderr, "qsim: QSIM_RIG=%s: %s; the chassis is empty\n", path, error.c_str());
      // Stored as the initial layout too, so resetRig() also gives an empty chassis.
      c.initial = {};
    }
  }
  build(c, c.initial);
}

size_t checkedIndex(int device) {
  if (device < 0 || device >= kDeviceCount) throw std::out_of_range("device index must be 0-9");
  return static_cast<size_t>(device);
}

}  // namespace

namespace rig {

// A bad index and an empty slot both give null, whereas the controls that change the chassis throw
// through checkedIndex(). The returned pointer keeps the station alive even if its slot is
// refilled meanwhile.
std::shared_ptr<Station> stationAt(int device) {
  if (device < 0 || device >= kDeviceCount) return nullptr;
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  return c.stations[static_cast<size_t>(device)];
}

}  // namespace rig

// Goes back to the layout the chassis started with, not to the last one given to loadRig(), which
// leaves `initial` alone.
void resetRig() {
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  build(c, c.initial);
}

void setEmpty(int device) {
  const size_t i = checkedIndex(device);
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  c.stations[i] = nullptr;
}

Station& setStation(int device, const StationConfig& config) {
  const size_t i = checkedIndex(device);
  // Built before the lock is taken, so a constructor that throws leaves the slot as it was.
  auto fresh = std::make_shared<Station>(config);
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  c.stations[i] = fresh;
  fresh->attachBackplane(c.backplane, static_cast<int>(i));
  return *fresh;
}

// The pointer does not own the station: it holds only until the slot is emptied, replaced or
// rebuilt, unless someone else shares the station.
Station* station(int device) { return rig::stationAt(device).get(); }

bool loadRig(std::string_view text, std::string* error) {
  rig::ChassisConfig config;
  // Parsed into a local first, so a bad description leaves the running chassis untouched.
  if (!rig::parse(text, config, error)) return false;
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  // Needed although build() replaces everything: otherwise the next access would initialise the
  // chassis and overwrite the loaded rig.
  ensureInitialised(c);
  build(c, config);
  return true;
}

bool loadRigFile(const std::string& path, std::string* error) {
  std::string text;
  if (!rig::readDescriptionFile(path, text, error)) return false;
  return loadRig(text, error);
}

}  // namespace qsim

// ---- Plain C controls -------------------------------------------------------------

extern "C" {

// The lock is taken afresh for each device, and the lowest index wins if two stations share an
// address.
QSIM_API int qsim_streamContent(int slot) {
  // A station's slot is its geographic address, whichever device holds it.
  for (int device = 0; device < qsim::kDeviceCount; ++device) {
    const auto station = qsim::rig::stationAt(device);
    if (station != nullptr && station->config().geographicAddress == static_cast<uint32_t>(slot))
      return station->streamContent() == qsim::Content::Signal ? 1 : 0;
  }
  return -1;
}

}  // extern "C"
