// The sidecar of a recording: a JSON file next to it ("<recording>.json")
// with what the file itself does not hold: the tool and library versions,
// the command line, host and start time, each probe's identity and channel
// configuration, the calibration files applied, the sync and trigger set-up,
// and (once the recording is over) the stop reason and the loss. It is
// written before the first byte of data, so that a crash still leaves it,
// and completed when the recording ends. `quilmar export` and the Python
// tools read it. The fields are documented in docs/RECORDING_FORMAT.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qptool {

// The version of the sidecar's layout ("schema_version").
inline constexpr int kSidecarSchemaVersion = 2;

struct CalibrationFile {
  std::string kind;  // "adc" or "gain"
  std::string path;
  std::string sha256;  // hex; empty when the file could not be read
};

struct ProbeIdentity {
  uint8_t port = 0;
  // The probe's configuration as the library holds it, per channel: the
  // electrode (-1: none connected; the lowest bank where several are), its
  // bank (-1: none), the reference ("ext", "tip", "internal", "" for none),
  // AP and LFP gain indices, standby and the AP corner flag; empty when it
  // cannot be read.
  std::vector<int> electrodes, banks;
  std::vector<std::string> references;
  std::vector<int> apGainIndex, lfpGainIndex;
  std::vector<bool> standby, apCorner;
  uint64_t serialNumber = 0;
  std::string partNumber;
  uint64_t headstageSerialNumber = 0;
  std::string headstagePartNumber;
  std::string flexPartNumber;
  std::vector<CalibrationFile> calibration;
};

std::string sidecarPath(const std::string& recording);

// The identity records and the configuration of the probe on a port (fields
// that cannot be read stay empty, the probe is still listed).
ProbeIdentity readProbeIdentity(uint8_t slot, uint8_t port);

// The SHA-256 of a file in hex, empty when it cannot be read.
std::string fileSha256(const std::string& path);

// The probe list of a sidecar ("probes").
nlohmann::ordered_json probesJson(const std::vector<ProbeIdentity>& probes);

// Writes `doc` as "<recording>.json" (through a new file renamed over it, so
// that a reader never sees half a sidecar); false with the reason in *error.
bool writeSidecarFile(const std::string& path, const nlohmann::ordered_json& doc, std::string* error);

// The sidecar of a recording, if there is one that parses as JSON.
std::optional<nlohmann::ordered_json> readRecordingSidecar(const std::string& recording);

}  // namespace qptool
