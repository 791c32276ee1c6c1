#include "sidecar.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>

#include "layout.h"  // api/probe: the chain image layout
#include "microvolts.h"  // api/probe: counts to microvolts
#include "probe_geometry.h"
#include "quilmarapi.h"
#include "recording_file.h"

namespace qptool {
namespace {

// The shank configuration image (SR_CHAIN1): 968 bits.
constexpr size_t kShankImageBytes = 121;

// Part-number fields are up to 40 bytes, padded with zero bytes.
std::string readText(QPStatus (*read)(uint8_t, uint8_t, char*, size_t), uint8_t slot, uint8_t port) {
  char text[41] = {};
  if (read(slot, port, text, sizeof text - 1) != SUCCESS) return {};
  return text;
}

namespace cfg = qp::probecfg;

bool bitOf(const std::array<uint8_t, kShankImageBytes>& image, uint32_t bit) {
  return ((image[bit / 8] >> (bit % 8)) & 1) != 0;
}

void readConfiguration(uint8_t slot, uint8_t port, ProbeIdentity& id) {
  std::array<uint8_t, kShankImageBytes> image{};
  if (dbg_read_SRCHAIN1(slot, port, image.data(), image.size()) == SUCCESS) {
    id.electrodes.assign(cfg::kChannels, -1);
    for (uint32_t c = 0; c < cfg::kChannels; ++c)
      for (uint32_t e = c; e < cfg::kElectrodes; e += cfg::kBankSize)
        if (bitOf(image, cfg::shankBit(e))) {
          id.electrodes[c] = static_cast<int>(e);
          break;
        }
  }
  for (uint32_t c = 0; c < cfg::kChannels; ++c) {
    uint32_t ap = 0, lfp = 0;
    if (getGain(slot, port, static_cast<int32_t>(c), &ap, &lfp) != SUCCESS) {
      id.apGainIndex.clear();
      id.lfpGainIndex.clear();
      return;
    }
    id.apGainIndex.push_back(static_cast<int>(ap));
    id.lfpGainIndex.push_back(static_cast<int>(lfp));
  }
}

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::string sidecarPath(const std::string& recording) { return recording + ".json"; }

ProbeIdentity readProbeIdentity(uint8_t slot, uint8_t port) {
  ProbeIdentity id;
  id.port = port;
  readId(slot, port, &id.serialNumber);
  readHSSN(slot, port, &id.headstageSerialNumber);
  id.partNumber = readText(readProbePN, slot, port);
  id.headstagePartNumber = readText(readHSPN, slot, port);
  id.flexPartNumber = readText(readFlexPN, slot, port);
  readConfiguration(slot, port, id);
  return id;
}

bool writeRecordingSidecar(const std::string& recording, uint8_t slot, double seconds,
                           const std::vector<ProbeIdentity>& probes, std::string* error) {
  nlohmann::ordered_json doc;
  doc["recording"] = recording;
  doc["slot"] = slot;
  doc["started_utc"] = utcNow();
  doc["seconds"] = seconds;
  doc["sample_rate_hz"] = {{"ap", 30000}, {"lfp", 2500}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ProbeIdentity& p : probes) {
    nlohmann::ordered_json probe{{"port", p.port},
                                 {"sub_source", 0},
                                 {"source", (p.port - 1) * 2},
                                 {"serial_number", p.serialNumber},
                                 {"part_number", p.partNumber},
                                 {"headstage_serial_number", p.headstageSerialNumber},
                                 {"headstage_part_number", p.headstagePartNumber},
                                 {"flex_part_number", p.flexPartNumber}};
    // Where its sites are: the built-in pitch of its part number, when known.
    if (const auto pitch = pitchFor(p.partNumber, {}))
      probe["site_pitch_um"] = {{"column", pitch->columnUm}, {"row", pitch->rowUm}};
    if (!p.electrodes.empty()) {
      nlohmann::ordered_json electrodes = nlohmann::ordered_json::array();
      for (int e : p.electrodes) electrodes.push_back(e >= 0 ? nlohmann::ordered_json(e) : nullptr);
      probe["electrodes"] = electrodes;
    }
    if (!p.apGainIndex.empty()) {
      probe["ap_gain_index"] = p.apGainIndex;
      probe["lfp_gain_index"] = p.lfpGainIndex;
      const auto microvolts = [](const std::vector<int>& gains) {
        nlohmann::ordered_json scale = nlohmann::ordered_json::array();
        for (int g : gains) scale.push_back(qp::probecfg::microvoltsPerCountOfIndex(static_cast<uint32_t>(g)));
        return scale;
      };
      probe["uv_per_bit_ap"] = microvolts(p.apGainIndex);
      probe["uv_per_bit_lfp"] = microvolts(p.lfpGainIndex);
    }
    list.push_back(probe);
  }
  doc["probes"] = list;
  std::string problem;
  if (!writeWholeFile(sidecarPath(recording), doc.dump(2) + '\n', problem)) {
    if (error != nullptr) *error = problem;
    return false;
  }
  return true;
}

std::optional<nlohmann::ordered_json> readRecordingSidecar(const std::string& recording) {
  std::ifstream in(sidecarPath(recording));
  if (!in) return std::nullopt;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace qptool
