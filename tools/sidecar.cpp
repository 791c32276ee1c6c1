/*
 * Reads what the library can tell about one probe and turns it into JSON, and writes and reads
 * such JSON beside a recording. readProbeIdentity fills a ProbeIdentity and has readConfiguration
 * decode the configuration images into lists indexed by channel. probesJson then leaves out the
 * keys of a list that is empty, so an empty list is how a failed read shows in the sidecar. The
 * functions keep no state between calls.
 */
#include "sidecar.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>

#include "layout.h"  // api/probe: the chain image layout
#include "microvolts.h"  // api/probe: counts to microvolts
#include "probe_geometry.h"
#include "quilmarapi.h"
#include "recording_file.h"

namespace qptool {
namespace {

// The shank configuration image (SR_CHAIN1): 968 bits; the base images
// (SR_CHAIN2 odd channels, SR_CHAIN3 even ones): 2448 bits each.
constexpr size_t kShankImageBytes = 121;
// Both images fill whole bytes, 121 * 8 = 968 and 306 * 8 = 2448, so neither ends in padding bits.
constexpr size_t kBaseImageBytes = 306;

// Part-number fields are up to 40 bytes, padded with zero bytes.
std::string readText(QPStatus (*read)(uint8_t, uint8_t, char*, size_t), uint8_t slot, uint8_t port) {
  // One byte more than read() is given, so a field that uses all 40 bytes still ends in a zero.
  char text[41] = {};
  if (read(slot, port, text, sizeof text - 1) != SUCCESS) return {};
  return text;
}

namespace cfg = qp::probecfg;

// Fills three groups of lists, each from its own reads: electrodes and banks, then references and
// flags, then gains. A group that cannot be read stays empty without stopping the others. Most
// lists are appended to, so `id` must come in with them empty.
void readConfiguration(uint8_t slot, uint8_t port, ProbeIdentity& id) {
  std::array<uint8_t, kShankImageBytes> shank{};
  std::array<uint8_t, kBaseImageBytes> even{}, odd{};
  if (dbg_read_SRCHAIN1(slot, port, shank.data(), shank.size()) == SUCCESS) {
    id.electrodes.assign(cfg::kChannels, -1);
    id.banks.assign(cfg::kChannels, -1);
    // Electrode b * kBankSize + c is the one channel c reaches in bank b: channel 5 reaches
    // electrode 5 in bank 0 and kBankSize + 5 in bank 1. Banks are tried upwards and the break
    // keeps the lowest connected one. The bound on e comes first, so no bit is looked up for an
    // electrode past the last.
    for (uint32_t c = 0; c < cfg::kChannels; ++c)
      for (uint32_t b = 0; b < cfg::kBanks; ++b)
        if (const uint32_t e = b * cfg::kBankSize + c;
            e < cfg::kElectrodes && cfg::imageBit(shank, cfg::shankBit(e))) {
          id.electrodes[c] = static_cast<int>(e);
          id.banks[c] = static_cast<int>(b);
          break;
        }
  }
  // The channels are split between the two images, so both must be read. With only one, the lists
  // would have gaps and their positions would no longer be channel numbers.
  if (dbg_read_SRCHAIN3(slot, port, even.data(), even.size()) == SUCCESS &&
      dbg_read_SRCHAIN2(slot, port, odd.data(), odd.size()) == SUCCESS) {
    static constexpr std::array<const char*, cfg::kReferences> kNames{"ext", "tip", "internal"};
    for (uint32_t c = 0; c < cfg::kChannels; ++c) {
      const std::span<const uint8_t> base = cfg::inOddImage(c) ? std::span<const uint8_t>(odd) : even;
      std::string reference;
      // Each reference has its own bit and several may be set: bits 0 and 2 give "ext+internal".
      // With no bit set the string stays empty, which probesJson writes as null.
      for (uint32_t r = 0; r < cfg::kReferences; ++r)
        if (cfg::imageBit(base, cfg::referenceFieldBit(c) + r))
          reference += (reference.empty() ? "" : "+") + std::string(kNames[r]);
      id.references.push_back(reference);
      const uint8_t byte = base[cfg::channelByte(c)];
      id.standby.push_back((byte & cfg::kStandbyBit) != 0);
      id.apCorner.push_back((byte & cfg::kCornerFrequencyBit) != 0);
    }
  }
  for (uint32_t c = 0; c < cfg::kChannels; ++c) {
    uint32_t ap = 0, lfp = 0;
    // One failing channel drops the gains of all, so both lists hold either every channel or
    // nothing. The return skips nothing else because the gains come last.
    if (getGain(slot, port, static_cast<int32_t>(c), &ap, &lfp) != SUCCESS) {
      id.apGainIndex.clear();
      id.lfpGainIndex.clear();
      return;
    }
    id.apGainIndex.push_back(static_cast<int>(ap));
    id.lfpGainIndex.push_back(static_cast<int>(lfp));
  }
}

}  // namespace

std::string sidecarPath(const std::string& recording) { return recording + ".json"; }

// A failed read does not stop the ones after it. `calibration` is not touched here and stays
// empty.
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

// Hashes in pieces of 64 KiB, so memory use does not grow with the file. An empty file still gives
// a full hash; only a failure gives an empty string.
std::string fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::array<char, 65536> buffer;
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read usually comes up short and sets the stream's fail state, yet its bytes count:
    // 70000 bytes arrive as 65536 and then 4464. They are hashed here, before the loop tests the
    // stream again.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop, so only bad() tells a read error, after which the hash
  // would cover just part of the file.
  if (in.bad()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return {};
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  // High half first: byte 0xA7 becomes "a7".
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

nlohmann::ordered_json probesJson(const std::vector<ProbeIdentity>& probes) {
  using nlohmann::ordered_json;
  ordered_json list = ordered_json::array();
  for (const ProbeIdentity& p : probes) {
    // Ports count from 1 and each takes two source numbers, the even one for sub-source 0: port 1
    // is source 0, port 3 is source 4.
    ordered_json probe{{"port", p.port},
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
    // Turns the -1 of an unconnected channel into null and keeps its place: {5, -1} becomes [5,
    // null].
    const auto orNull = [](const std::vector<int>& given) {
      ordered_json values = ordered_json::array();
      for (int v : given) values.push_back(v >= 0 ? ordered_json(v) : nullptr);
      return values;
    };
    // readConfiguration fills the lists of a group together, so testing one of them here and below
    // covers the rest.
    if (!p.electrodes.empty()) {
      probe["electrodes"] = orNull(p.electrodes);
      probe["banks"] = orNull(p.banks);
    }
    if (!p.references.empty()) {
      ordered_json refs = ordered_json::array();
      for (const std::string& r : p.references) refs.push_back(r.empty() ? ordered_json(nullptr) : ordered_json(r));
      probe["references"] = refs;
      // 0 or 1 per channel: a sidecar of four probes stays small.
      const auto bits = [](const std::vector<bool>& flags) {
        std::vector<int> values;
        for (bool f : flags) values.push_back(f ? 1 : 0);
        return values;
      };
      probe["standby"] = bits(p.standby);
      probe["ap_corner"] = bits(p.apCorner);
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
    // Written even when empty, unlike the lists above.
    ordered_json calibration = ordered_json::array();
    for (const CalibrationFile& f : p.calibration)
      calibration.push_back({{"kind", f.kind}, {"path", f.path}, {"sha256", f.sha256.empty() ? ordered_json(nullptr) : ordered_json(f.sha256)}});
    probe["calibration_files"] = calibration;
    list.push_back(probe);
  }
  return list;
}

bool writeSidecarFile(const std::string& path, const nlohmann::ordered_json& doc, std::string* error) {
  // One line: per-channel lists of several probes are long.
  std::string problem;
  if (!writeWholeFile(path, doc.dump() + '\n', problem)) {
    if (error != nullptr) *error = problem;
    return false;
  }
  return true;
}

// Parsing without exceptions yields a discarded value on bad JSON, so a damaged sidecar is
// reported like an absent one. Valid JSON that is no object, such as [1], is refused too, so
// callers can look up keys directly.
std::optional<nlohmann::ordered_json> readRecordingSidecar(const std::string& recording) {
  std::ifstream in(sidecarPath(recording));
  if (!in) return std::nullopt;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace qptool
