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
#include "cmd_export.h"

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

#include "quilmarapi.h"
#include "sidecar.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr size_t kChannels = 384;
constexpr uint8_t kStatusLfp = 0x02;
constexpr size_t kHeaderBytes = 16;

struct Band {
  const char* name;
  bool lfp;              // status bit 1 of its packets
  uint32_t period;       // ticks of the 30 kHz clock from one sample to the next
  uint32_t rate;         // samples per second
};
constexpr std::array<Band, 2> kBands{{{"ap", false, 1, 30000}, {"lfp", true, 12, 2500}}};

struct Options {
  std::string file;
  std::string out;
  std::array<bool, 2> bands{true, true};
  std::set<uint8_t> sources;  // empty: every probe source in the file
  double maxGapSeconds = 60.0;
};

int usage(const char* complaint) {
  if (complaint != nullptr) std::fprintf(stderr, "quilmar export: %s\n", complaint);
  std::fprintf(stderr,
               "usage: quilmar export FILE --out DIR [--band ap|lfp|both] [--source LIST] [--max-gap SECONDS]\n"
               "  --out DIR          folder for the binaries and their JSON sidecars (made if missing)\n"
               "  --band B           ap, lfp or both (default both)\n"
               "  --source LIST      probes to export by port, e.g. 1,3 or 2.1 for port 2 sub-source 1\n"
               "                     (default: every probe in the file)\n"
               "  --max-gap SECONDS  longest gap filled with zeros (default 60); a longer one stops the export\n");
  return 2;
}

bool parseSources(std::string_view text, std::set<uint8_t>& sources) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    unsigned sub = 0;
    if (item.size() == 3 && item[1] == '.' && (item[2] == '0' || item[2] == '1'))
      sub = static_cast<unsigned>(item[2] - '0');
    else if (item.size() != 1)
      return false;
    if (item[0] < '1' || item[0] > '4') return false;
    sources.insert(static_cast<uint8_t>((item[0] - '1') * 2 + sub));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;
  }
  return false;
}

int parseOptions(int argc, char** argv, Options& o) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(nullptr);
    if (!arg.starts_with("--")) {
      if (!o.file.empty()) return usage("give one recording file");
      o.file = arg;
      continue;
    }
    std::string_view name = arg, value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) return usage(("missing value of " + std::string(arg)).c_str());
      value = argv[++i];
    }
    if (name == "--out") {
      if (value.empty()) return usage("--out takes a folder");
      o.out = value;
    } else if (name == "--band") {
      if (value == "ap") o.bands = {true, false};
      else if (value == "lfp") o.bands = {false, true};
      else if (value == "both") o.bands = {true, true};
      else return usage("--band takes ap, lfp or both");
    } else if (name == "--source") {
      if (!parseSources(value, o.sources)) return usage("--source takes ports 1-4, e.g. 1,3 or 2.1");
    } else if (name == "--max-gap") {
      const std::string text(value);
      char* end = nullptr;
      const double s = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(s) || s < 0) return usage("--max-gap takes seconds");
      o.maxGapSeconds = s;
    } else {
      return usage(("unknown option " + std::string(arg)).c_str());
    }
  }
  if (o.file.empty()) return usage("no recording file given");
  if (o.out.empty()) return usage("--out is missing");
  return 0;
}

// Payload bytes behind a header: packed W-bit samples take W * count / 8
// bytes (16-bit words otherwise); a length that is not a multiple of 8 takes
// 8 bytes more.
uint32_t payloadBytes(uint16_t count, uint8_t format) {
  const uint32_t length = (format & 1) != 0 ? (((format >> 4) + 1u) * count) / 8 : 2u * count;
  return length % 8 != 0 ? length + 8 : length;
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One probe's band: the samples placed by their timestamps into a file.
class BandWriter {
 public:
  BandWriter(const Band& band, uint8_t source, fs::path path, uint64_t maxGapSamples)
      : band_(band), source_(source), path_(std::move(path)), maxGap_(maxGapSamples) {}

  bool open(std::string& error) {
    file_.reset(std::fopen(path_.c_str(), "wb"));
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

  // The probe's identity, gains and electrodes as the recording's sidecar
  // gives them; without one, the electrodes of bank 0 and no gains.
  void describeProbe(json& doc, const std::optional<json>& recorded) const {
    const json* probe = nullptr;
    if (recorded && recorded->contains("probes") && (*recorded)["probes"].is_array())
      for (const auto& p : (*recorded)["probes"])
        if (p.value("port", 0) == source_ / 2 + 1 && p.value("sub_source", 0) == (source_ & 1)) probe = &p;
    json electrodes = json::array();
    if (probe != nullptr && probe->contains("electrodes") && (*probe)["electrodes"].size() == kChannels) {
      electrodes = (*probe)["electrodes"];
      doc["electrode_source"] = "recording sidecar";
    } else {
      for (size_t c = 0; c < kChannels; ++c) electrodes.push_back(c);
      doc["electrode_source"] = "bank 0 assumed: channel c records electrode c";
    }
    const std::string gainKey = std::string("uv_per_bit_") + band_.name;
    doc["uv_per_bit"] = probe != nullptr && probe->contains(gainKey) ? (*probe)[gainKey] : json(nullptr);
    doc["electrodes"] = electrodes;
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
  const uint64_t size = kHeaderBytes + payloadBytes(static_cast<uint16_t>(header[4] | (header[5] << 8)), header[7]);
  if (end < size) return false;
  std::array<uint8_t, kHeaderBytes> there{};
  return ::pread(fd, there.data(), there.size(), static_cast<off_t>(end - size)) ==
             static_cast<ssize_t>(there.size()) &&
         std::memcmp(there.data(), header, kHeaderBytes) == 0;
}

std::string lastError() {
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  return text;
}

std::string outputName(const std::string& stem, uint8_t source, const Band& band) {
  std::string name = stem + ".port" + std::to_string(source / 2 + 1);
  if ((source & 1) != 0) name += ".1";
  return name + "." + band.name + ".bin";
}

int fail(const std::string& message) {
  std::fprintf(stderr, "quilmar export: %s\n", message.c_str());
  return 1;
}

}  // namespace

int cmdExport(int argc, char** argv) {
  Options o;
  if (const int rc = parseOptions(argc, argv, o); rc != 0) return rc;
  dbg_setlevel(5);  // failures are told below, with the library's message

  Navigator reader;
  if (const QPStatus st = streamOpenFile(o.file.c_str(), 1, 0, &reader.nav); st != SUCCESS)
    return fail("cannot read " + o.file + ": " + qp_GetErrorMessage(st) + ": " + lastError());
  Fd raw;
  raw.fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code ec;
  fs::create_directories(o.out, ec);
  if (ec) return fail("cannot make " + o.out + ": " + ec.message());
  const auto fileSize = static_cast<uint64_t>(fs::file_size(o.file, ec));
  const std::optional<json> recorded = qptool::readRecordingSidecar(o.file);
  const std::string stem = fs::path(o.file).stem().string();

  std::map<std::pair<uint8_t, size_t>, BandWriter> writers;  // (source, band index)
  std::array<uint8_t, kHeaderBytes> header{};
  std::array<int16_t, kChannels> samples{};
  uint64_t got = 0;
  std::string error;
  while (streamReadPacket(reader.nav, header.data(), samples.data(), kChannels, &got) == SUCCESS) {
    const uint16_t count = static_cast<uint16_t>(header[4] | (header[5] << 8));
    const uint8_t source = header[13];
    if (count != kChannels || got != kChannels || source >= 8) continue;
    if (!o.sources.empty() && o.sources.count(source) == 0) continue;
    const size_t b = (header[12] & kStatusLfp) != 0 ? 1 : 0;
    if (!o.bands[b]) continue;
    // Only the last packet can be cut by the end of the file; it is not taken.
    if (streamTell(reader.nav) >= fileSize && !wholeAt(raw.fd, streamTell(reader.nav), header.data())) break;
    auto it = writers.find({source, b});
    if (it == writers.end()) {
      const Band& band = kBands[b];
      const auto maxGap = static_cast<uint64_t>(o.maxGapSeconds * band.rate);
      it = writers.emplace(std::pair{source, b}, BandWriter(band, source, fs::path(o.out) / outputName(stem, source, band), maxGap))
               .first;
      if (!it->second.open(error)) return fail(error);
    }
    if (!it->second.add(le32(header.data() + 8), samples.data(), error))
      return fail(o.file + ": " + error + " (" + kBands[b].name + " of port " + std::to_string(source / 2 + 1) + ")");
  }
  if (writers.empty()) return fail("no AP or LFP packets of the chosen probes in " + o.file);

  for (auto& [key, w] : writers) {
    if (!w.close(error)) return fail(error);
    fs::path side = w.path();
    side.replace_extension(".json");
    std::ofstream out(side, std::ios::trunc);
    out << w.sidecar(o.file, recorded).dump(2) << '\n';
    out.close();
    if (!out) return fail(side.string() + ": cannot be written");
    std::printf("port %d %s: %" PRIu64 " samples, %" PRIu64 " filled with zeros in %zu gap%s, %" PRIu64
                " packets left out -> %s\n",
                w.source() / 2 + 1, w.band().name, w.samples(), w.filled(), w.gapCount(), w.gapCount() == 1 ? "" : "s",
                w.dropped(), w.path().c_str());
  }
  return 0;
}
