// quilmar export FILE --out DIR [--band ap|lfp|both] [--source LIST] [--max-gap SECONDS]
//
// Reads a recording with the library's recording reader and writes, for each
// probe (packet source) and band, a flat little-endian int16 file, time-major
// with the 384 channels interleaved (sample 0 of channels 0-383, then sample
// 1, ...), which numpy.memmap and most spike sorters take as it is, and a
// JSON sidecar that describes it. Missing packets never shift what follows:
// a gap is filled with zeros so that sample i is always tick first + i (AP)
// or first + 12 i (LFP); packets whose timestamp is not ahead of the samples
// already written (a restarted acquisition, parts joined out of order) are
// left out and counted.
//
// The events that reached the stream go into DIR/<name>.events.csv, one line
// per edge "tick,line,edge": the sync level (packet status bit 0, the line
// the recording's sidecar names, 9 by default) of the AP packets of the
// file's first probe, and the trigger that started the acquisition (its
// line, from the sidecar; 0 for the software trigger), rising at the tick
// where the timestamps start again at 0.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"
#include "quilmarapi.h"
#include "microvolts.h"  // api/probe: counts to microvolts
#include "packet_header.h"
#include "probe_geometry.h"
#include "recording_file.h"
#include "sidecar.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr size_t kChannels = 384;

struct Band {
  const char* name;
  bool lfp;              // status bit 1 of its packets
  uint32_t period;       // ticks of the 30 kHz clock from one sample to the next
  uint32_t rate;         // samples per second
};
constexpr std::array<Band, 2> kBands{{{"ap", false, 1, 30000}, {"lfp", true, 12, 2500}}};

struct ExportOptions {
  std::string file;
  std::string out;
  std::string band = "both";
  std::vector<std::string> sources;  // empty: every probe source in the file
  double maxGapSeconds = 60.0;
  std::string geometry;  // a geometry file; empty: the built-in table
};

// The recording sidecar's entry of a source's probe, if it has one.
const json* recordedProbe(const std::optional<json>& recorded, uint8_t source) {
  const json* probe = nullptr;
  if (recorded && recorded->contains("probes") && (*recorded)["probes"].is_array())
    for (const auto& p : (*recorded)["probes"])
      if (p.value("port", 0) == source / 2 + 1 && p.value("sub_source", 0) == (source & 1)) probe = &p;
  return probe;
}

// A per-channel list of the probe's entry, when it has one of 384 items.
const json* perChannel(const json* probe, const std::string& key) {
  if (probe == nullptr || !probe->contains(key)) return nullptr;
  const json& list = (*probe)[key];
  return list.is_array() && list.size() == kChannels ? &list : nullptr;
}

// Each channel's electrode: as the sidecar gives them (null: none
// connected), else bank 0 (channel c records electrode c, the reference
// channel none).
std::vector<std::optional<int>> electrodesOf(const json* probe) {
  std::vector<std::optional<int>> out(kChannels);
  if (const json* given = perChannel(probe, "electrodes")) {
    for (size_t c = 0; c < kChannels; ++c)
      if ((*given)[c].is_number_integer()) out[c] = (*given)[c].get<int>();
  } else {
    for (size_t c = 0; c < kChannels; ++c)
      if (!qptool::isReferenceSite(static_cast<int>(c))) out[c] = static_cast<int>(c);
  }
  return out;
}

// Microvolts per count of each channel from its gain index; null when a
// gain index is missing or out of the table.
json microvoltsOf(const json* gains) {
  if (gains == nullptr) return nullptr;
  json out = json::array();
  for (const json& g : *gains) {
    const double uv = g.is_number_unsigned() ? qp::probecfg::microvoltsPerCountOfIndex(g.get<uint32_t>()) : 0.0;
    if (uv == 0.0) return nullptr;
    out.push_back(uv);
  }
  return out;
}

// "P" is port P, "P.S" port P sub-source S: the source byte (P - 1) * 2 + S.
std::optional<uint8_t> sourceOf(std::string_view item) {
  unsigned sub = 0;
  if (item.size() == 3 && item[1] == '.' && (item[2] == '0' || item[2] == '1'))
    sub = static_cast<unsigned>(item[2] - '0');
  else if (item.size() != 1)
    return std::nullopt;
  if (item[0] < '1' || item[0] > '4') return std::nullopt;
  return static_cast<uint8_t>((item[0] - '1') * 2 + sub);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One probe's band: the samples placed by their timestamps into a file.
class BandWriter {
 public:
  BandWriter(const Band& band, uint8_t source, fs::path path, uint64_t maxGapSamples)
      : band_(band), source_(source), path_(std::move(path)), maxGap_(maxGapSamples) {}

  // The samples go into a temporary file that takes the binary's name only
  // when the whole export has succeeded (commit).
  bool open(std::string& error) {
    out_.emplace(path_.string());
    if (!out_->ok()) {
      error = out_->error();
      return false;
    }
    file_.reset(std::fopen(out_->temporary().c_str(), "wb"));
    if (!file_) {
      error = path_.string() + ": " + std::strerror(errno);
      return false;
    }
    std::setvbuf(file_.get(), nullptr, _IOFBF, 1 << 20);
    return true;
  }

  // Places one packet's samples; false (with a message) when the file cannot
  // be written or a gap is longer than allowed.
  bool add(uint32_t timestamp, const int16_t* samples, std::string& error) {
    if (samples_ == 0 && dropped_ == 0) {
      first_ = last_ = timestamp;
    } else {
      tick_ += static_cast<int32_t>(timestamp - last_);  // steps backwards are negative
      last_ = timestamp;
    }
    const int64_t index = floorDiv(tick_, band_.period);
    if (static_cast<int64_t>(samples_) > index) {
      ++dropped_;
      return true;
    }
    const auto missing = static_cast<uint64_t>(index) - samples_;
    if (missing > 0) {
      if (missing > maxGap_) {
        error = "a gap of " + std::to_string(missing) + " " + band_.name + " samples at sample " +
                std::to_string(samples_) + " is longer than --max-gap allows";
        return false;
      }
      gaps_.push_back({samples_, missing, first_ + static_cast<uint32_t>(samples_ * band_.period)});
      filled_ += missing;
      static const std::array<int16_t, kChannels> zeros{};
      for (uint64_t i = 0; i < missing; ++i)
        if (!write(zeros.data(), error)) return false;
    }
    lastTimestamp_ = timestamp;
    return write(samples, error);
  }

  bool close(std::string& error) {
    if (file_ && std::fclose(file_.release()) != 0) {
      error = path_.string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  json sidecar(const std::string& recording, const std::optional<json>& recorded) const {
    json doc;
    doc["recording"] = recording;
    doc["binary"] = path_.filename().string();
    doc["band"] = band_.name;
    doc["port"] = source_ / 2 + 1;
    doc["sub_source"] = source_ & 1;
    doc["dtype"] = "int16";
    doc["byte_order"] = "little";
    doc["layout"] = "time-major: sample 0 of channels 0-383, then sample 1, ...";
    doc["channel_count"] = kChannels;
    doc["sample_count"] = samples_;
    doc["shape"] = {samples_, kChannels};
    doc["sample_rate_hz"] = band_.rate;
    doc["timestamp_ticks_per_sample"] = band_.period;
    doc["first_timestamp"] = first_;
    doc["last_timestamp"] = lastTimestamp_;
    doc["gap_fill"] = "zeros";
    json gaps = json::array();
    for (const Gap& g : gaps_)
      gaps.push_back({{"sample", g.sample}, {"samples", g.samples}, {"first_missing_timestamp", g.timestamp}});
    doc["gaps"] = gaps;
    doc["filled_samples"] = filled_;
    doc["dropped_packets"] = dropped_;
    describeProbe(doc, recorded);
    return doc;
  }

  bool commit(std::string& error) {
    if (out_ && out_->commit()) return true;
    error = out_ ? out_->error() : path_.string() + ": not written";
    return false;
  }

  const fs::path& path() const { return path_; }
  uint64_t samples() const { return samples_; }
  uint64_t filled() const { return filled_; }
  size_t gapCount() const { return gaps_.size(); }
  uint64_t dropped() const { return dropped_; }
  const Band& band() const { return band_; }
  uint8_t source() const { return source_; }

 private:
  struct Gap {
    uint64_t sample, samples;
    uint32_t timestamp;
  };

  bool write(const int16_t* samples, std::string& error) {
    std::array<int16_t, kChannels> le;
    const int16_t* data = samples;
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t c = 0; c < kChannels; ++c)
        le[c] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(samples[c])));
      data = le.data();
    }
    if (std::fwrite(data, sizeof(int16_t), kChannels, file_.get()) != kChannels) {
      error = path_.string() + ": " + std::strerror(errno);
      return false;
    }
    ++samples_;
    return true;
  }

  // The probe's identity, electrodes and gain indices as the recording's
  // sidecar gives them; without one, the electrodes of bank 0 and no gains.
  // Microvolts per bit follow from the gain indices (null without them).
  void describeProbe(json& doc, const std::optional<json>& recorded) const {
    const json* probe = recordedProbe(recorded, source_);
    if (const json* given = perChannel(probe, "electrodes")) {
      doc["electrode_source"] = "the probe's configuration when it was recorded";
      doc["electrodes"] = *given;
    } else {
      json electrodes = json::array();
      for (const auto& e : electrodesOf(nullptr)) electrodes.push_back(e ? json(*e) : json(nullptr));
      doc["electrode_source"] = "bank 0 assumed: channel c records electrode c (the reference channel none)";
      doc["electrodes"] = electrodes;
    }
    const std::string band = band_.name;
    const json* gains = perChannel(probe, band + "_gain_index");
    doc["gain_index"] = gains != nullptr ? *gains : json(nullptr);
    doc["uv_per_bit"] = microvoltsOf(gains);
    if (probe != nullptr) {
      json id;
      for (const char* key : {"serial_number", "part_number", "headstage_serial_number", "headstage_part_number",
                              "flex_part_number"})
        if (probe->contains(key)) id[key] = (*probe)[key];
      doc["probe"] = id;
    } else {
      doc["probe"] = nullptr;
    }
  }

  const Band& band_;
  uint8_t source_;
  fs::path path_;
  uint64_t maxGap_;
  std::optional<qptool::OutputFile> out_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  uint32_t first_ = 0, last_ = 0, lastTimestamp_ = 0;
  int64_t tick_ = 0;  // ticks since the first packet, across wraps
  uint64_t samples_ = 0, filled_ = 0, dropped_ = 0;
  std::vector<Gap> gaps_;
};

struct Navigator {
  QPStreamNavigator* nav = nullptr;
  ~Navigator() {
    if (nav != nullptr) streamClose(nav);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the packet that the reader returned ending at `end` is whole: a
// packet cut by the end of the file is read short, so its header is not
// where a whole packet's would be.
bool wholeAt(int fd, uint64_t end, const uint8_t* header) {
  const uint64_t size = qptool::kHeaderSize + qptool::payloadLength(header);
  if (end < size) return false;
  std::array<uint8_t, qptool::kHeaderSize> there{};
  return ::pread(fd, there.data(), there.size(), static_cast<off_t>(end - size)) ==
             static_cast<ssize_t>(there.size()) &&
         std::memcmp(there.data(), header, qptool::kHeaderSize) == 0;
}

// The sync and trigger edges of the stream (see the top of this file).
class EventWriter {
 public:
  EventWriter(int syncLine, int triggerLine) : syncLine_(syncLine), triggerLine_(triggerLine) {}

  // One AP packet of the file (any source; the first source seen is used).
  void add(uint8_t source, uint32_t tick, uint8_t status) {
    if (source_ < 0) source_ = source;
    if (source != source_) return;
    const bool high = (status & qptool::kStatusSync) != 0;
    const bool restart = tick == 0 && (!seen_ || last_ != 0);
    if (restart) events_.push_back({tick, triggerLine_, true});
    if (seen_ && !restart && high != level_) events_.push_back({tick, syncLine_, high});
    seen_ = true;
    level_ = high;
    last_ = tick;
  }

  // The events file's text: "tick,line,edge", then a line per edge.
  std::string text() const {
    std::string out = "tick,line,edge\n";
    for (const Event& e : events_)
      out += std::to_string(e.tick) + ',' + std::to_string(e.line) + ',' + (e.rising ? "rising" : "falling") + '\n';
    return out;
  }
  size_t size() const { return events_.size(); }
  // What a band's sidecar says of the events file: its name and which line is which.
  json description(const std::string& file) const {
    return json{{"file", file}, {"sync_line", syncLine_}, {"trigger_line", triggerLine_}};
  }

 private:
  struct Event {
    uint32_t tick;
    int line;
    bool rising;
  };
  int syncLine_, triggerLine_;
  int source_ = -1;  // the first source seen
  bool seen_ = false, level_ = false;
  uint32_t last_ = 0;
  std::vector<Event> events_;
};

std::string outputName(const std::string& stem, uint8_t source, const Band& band) {
  std::string name = stem + ".port" + std::to_string(source / 2 + 1);
  if ((source & 1) != 0) name += ".1";
  return name + "." + band.name + ".bin";
}

int fail(const std::string& message) {
  qptool::fail("export", message);
  return qptool::kExitFailed;
}


// Per exported probe: <name>.port<P>.probe.json (probeinterface layout) and
// <name>.port<P>.channel_map.json (Kilosort-style), the channels in the
// binaries' column order. Written under temporary names into `outputs`, which
// take their names with the rest of the export.
int writeProbeFiles(const ExportOptions& o, const std::string& stem, const std::optional<json>& recorded,
                    const std::set<uint8_t>& sources, const std::vector<qptool::SitePitch>& pitches,
                    std::vector<qptool::OutputFile>& outputs) {
  for (const uint8_t source : sources) {
    const json* probe = recordedProbe(recorded, source);
    qptool::ProbeWiring wiring;
    const std::string port = std::to_string(source / 2 + 1) + ((source & 1) != 0 ? ".1" : "");
    wiring.name = "port " + port;
    if (probe != nullptr) {
      if (probe->contains("part_number") && (*probe)["part_number"].is_string())
        wiring.partNumber = (*probe)["part_number"].get<std::string>();
      if (probe->contains("serial_number")) wiring.serialNumber = (*probe)["serial_number"].dump();
    }
    wiring.electrodes = electrodesOf(probe);
    wiring.pitch = qptool::pitchFor(wiring.partNumber, pitches);
    std::string error;
    const fs::path probeFile = fs::path(o.out) / (stem + ".port" + port + ".probe.json");
    const fs::path mapFile = fs::path(o.out) / (stem + ".port" + port + ".channel_map.json");
    for (const auto& [file, doc] : {std::pair{probeFile, qptool::probeInterfaceDocument(wiring)},
                                    std::pair{mapFile, qptool::channelMapDocument(wiring)}}) {
      outputs.emplace_back(file.string());
      if (!qptool::writeOutput(outputs.back(), doc.dump(2) + '\n', error))
        return fail(error + "; no output file was left");
    }
    std::printf("port %s geometry in %s -> %s, %s\n", port.c_str(),
                wiring.pitch ? "micrometres" : "site units (no pitch known for its part number)", probeFile.c_str(),
                mapFile.c_str());
  }
  return 0;
}

int exportRecording(const ExportOptions& o) {
  std::string error;
  std::array<bool, 2> bands{o.band != "lfp", o.band != "ap"};
  std::set<uint8_t> chosen;
  for (const std::string& item : o.sources) chosen.insert(*sourceOf(item));

  std::vector<qptool::SitePitch> pitches;
  if (!o.geometry.empty() && !qptool::loadPitches(o.geometry, pitches, error)) return fail(error);
  Navigator reader;
  if (const QPStatus st = streamOpenFile(o.file.c_str(), 1, 0, &reader.nav); st != SUCCESS)
    return fail("cannot read " + o.file + ": " + qp_GetErrorMessage(st) + ": " + qptool::lastError());
  Fd raw;
  raw.fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code ec;
  fs::create_directories(o.out, ec);
  if (ec) return fail("cannot make " + o.out + ": " + ec.message());
  const auto fileSize = static_cast<uint64_t>(fs::file_size(o.file, ec));
  const std::optional<json> recorded = qptool::readRecordingSidecar(o.file);
  const std::string stem = fs::path(o.file).stem().string();

  std::map<std::pair<uint8_t, size_t>, BandWriter> writers;  // (source, band index)
  const auto lineOf = [&](const char* section, const char* key, int otherwise) {
    if (!recorded || !recorded->contains(section) || !(*recorded)[section].is_object()) return otherwise;
    const json& part = (*recorded)[section];
    return part.contains(key) && part[key].is_number_integer() ? part[key].get<int>() : otherwise;
  };
  EventWriter events(lineOf("sync", "shared_line", 9), lineOf("trigger", "line", 0));
  std::array<uint8_t, qptool::kHeaderSize> header{};
  std::array<int16_t, kChannels> samples{};
  uint64_t got = 0;
  while (streamReadPacket(reader.nav, header.data(), samples.data(), kChannels, &got) == SUCCESS) {
    const uint16_t count = qptool::headerCount(header.data());
    const uint8_t source = qptool::headerSource(header.data());
    const uint8_t status = qptool::headerStatus(header.data());
    const uint32_t tick = qptool::headerTimestamp(header.data());
    if (count != kChannels || got != kChannels || source >= 8) continue;
    // Only the last packet can be cut by the end of the file; it is not taken (nor its sync level).
    if (streamTell(reader.nav) >= fileSize && !wholeAt(raw.fd, streamTell(reader.nav), header.data())) break;
    if ((status & qptool::kStatusLfp) == 0) events.add(source, tick, status);
    if (!chosen.empty() && chosen.count(source) == 0) continue;
    const size_t b = (status & qptool::kStatusLfp) != 0 ? 1 : 0;
    if (!bands[b]) continue;
    auto it = writers.find({source, b});
    if (it == writers.end()) {
      const Band& band = kBands[b];
      const auto maxGap = static_cast<uint64_t>(o.maxGapSeconds * band.rate);
      it = writers.emplace(std::pair{source, b}, BandWriter(band, source, fs::path(o.out) / outputName(stem, source, band), maxGap))
               .first;
      if (!it->second.open(error)) return fail(error + "; no output file was left");
    }
    if (!it->second.add(tick, samples.data(), error))
      return fail(o.file + ": " + error + " (" + kBands[b].name + " of port " + std::to_string(source / 2 + 1) +
                  "); no output file was left");
  }
  if (writers.empty()) return fail("no AP or LFP packets of the chosen probes in " + o.file);
  // Every binary, sidecar and probe file is whole before any of them takes
  // its name: a failure leaves none of them behind.
  constexpr const char* kNothingLeft = "; no output file was left";
  std::vector<qptool::OutputFile> sidecars;
  std::set<uint8_t> exported;
  for (const auto& [key, w] : writers) exported.insert(key.first);
  if (const int rc = writeProbeFiles(o, stem, recorded, exported, pitches, sidecars); rc != 0) return rc;
  std::set<int> assumed;  // ports whose electrodes the recording does not give
  for (auto& [key, w] : writers) {
    if (!w.close(error)) return fail(error + kNothingLeft);
    fs::path side = w.path();
    side.replace_extension(".json");
    json doc = w.sidecar(o.file, recorded);
    doc["events"] = events.description(stem + ".events.csv");
    if (doc["electrode_source"].get<std::string>().rfind("bank 0", 0) == 0) assumed.insert(w.source() / 2 + 1);
    sidecars.emplace_back(side.string());
    if (!qptool::writeOutput(sidecars.back(), doc.dump(2) + '\n', error)) return fail(error + kNothingLeft);
  }
  const fs::path eventsPath = fs::path(o.out) / (stem + ".events.csv");
  sidecars.emplace_back(eventsPath.string());
  if (!qptool::writeOutput(sidecars.back(), events.text(), error)) return fail(error + kNothingLeft);
  for (auto& [key, w] : writers)
    if (!w.commit(error)) return fail(error);
  for (qptool::OutputFile& side : sidecars)
    if (!side.commit()) return fail(side.error());
  for (const int port : assumed)
    qptool::fail("export", "warning: " + o.file + " has no sidecar (" + qptool::sidecarPath(o.file) +
                               ") that gives the electrodes of port " + std::to_string(port) +
                               ": bank 0 is assumed (channel c records electrode c) and the gains are unknown");
  for (auto& [key, w] : writers) {
    std::printf("port %d %s: %" PRIu64 " samples, %" PRIu64 " filled with zeros in %zu gap%s, %" PRIu64
                " packets left out -> %s\n",
                w.source() / 2 + 1, w.band().name, w.samples(), w.filled(), w.gapCount(), w.gapCount() == 1 ? "" : "s",
                w.dropped(), w.path().c_str());
  }
  std::printf("events: %zu sync and trigger edges -> %s\n", events.size(), eventsPath.c_str());
  return 0;
}

}  // namespace

void addExportCommand(CLI::App& app) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* command = qptool::addCommand(app, "export", "Write a recording as int16 binaries with JSON sidecars",
                                         [options] { return exportRecording(*options); });
  command->footer(
      "Writes DIR/<name>.port<P>.<band>.bin per probe and band: little-endian int16, time-major, the 384 channels "
      "interleaved, and beside it <name>.port<P>.<band>.json (sample rate, shape, first and last timestamp, the "
      "gaps and how they were filled, the electrodes, gains and microvolts per bit, the probe's identity from the "
      "recording's sidecar), and per probe <name>.port<P>.probe.json (probeinterface layout) and "
      "<name>.port<P>.channel_map.json (chanMap, xcoords, ycoords, kcoords, connected). Missing "
      "packets are filled with zeros so that sample i is always tick first + i (LFP: first + 12 i). The sync and "
      "trigger edges of the stream go into DIR/<name>.events.csv (tick,line,edge).");
  command->add_option("file", options->file, "Recording file")->required();
  command->add_option("--out", options->out, "Folder for the binaries and their sidecars (made if missing)")
      ->required();
  command->add_option("--band", options->band, "ap, lfp or both (default both)")
      ->check(CLI::IsMember({"ap", "lfp", "both"}));
  command->add_option("--source", options->sources,
                      "Probes to export by port, e.g. 1,3, or 2.1 for port 2 sub-source 1 (default: every probe)")
      ->delimiter(',')
      ->check(CLI::Validator(
          [](const std::string& item) { return sourceOf(item) ? std::string() : "takes ports 1-4, e.g. 1,3 or 2.1"; },
          "PORT[.SUB]"));
  command->add_option("--max-gap", options->maxGapSeconds,
                      "Longest gap filled with zeros, in seconds (default 60); a longer one stops the export")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--geometry", options->geometry,
                      "JSON file with the site pitch per probe part number (default: the built-in table)");
}
