// The sidecar of a recording: a JSON file next to it ("<recording>.json")
// that `quilmar record` writes with what the file itself does not hold (the
// slot, when it was made, the identity of each probe), and that `quilmar
// export` and the Python tools read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qptool {

struct ProbeIdentity {
  uint8_t port = 0;
  // The probe's configuration as the library holds it: each channel's
  // electrode (-1: none connected; the lowest bank where several are) and
  // its AP and LFP gain indices; empty when it cannot be read.
  std::vector<int> electrodes;
  std::vector<int> apGainIndex, lfpGainIndex;
  uint64_t serialNumber = 0;
  std::string partNumber;
  uint64_t headstageSerialNumber = 0;
  std::string headstagePartNumber;
  std::string flexPartNumber;
};

std::string sidecarPath(const std::string& recording);

// The identity records and the configuration of the probe on a port (fields
// that cannot be read stay empty, the probe is still listed).
ProbeIdentity readProbeIdentity(uint8_t slot, uint8_t port);

// Writes "<recording>.json"; false (with errno's text in *error) when it cannot.
bool writeRecordingSidecar(const std::string& recording, uint8_t slot, double seconds,
                           const std::vector<ProbeIdentity>& probes, std::string* error);

// The sidecar of a recording, if there is one that parses as JSON.
std::optional<nlohmann::ordered_json> readRecordingSidecar(const std::string& recording);

}  // namespace qptool
