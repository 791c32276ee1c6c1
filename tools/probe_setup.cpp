// Probe configuration for the tool's commands.
#include "probe_setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <span>

#include "calibration_file.h"
#include "layout.h"  // api/probe: the chain image layout
#include "microvolts.h"  // api/probe: the gain table
#include "quilmarapi.h"

namespace qptool {
namespace {

namespace cfg = qp::probecfg;
namespace cal = qp::probecal;

// The amplifier gains of the probe's gain indices.
constexpr auto kGains = qp::probecfg::kGainOfIndex;

// The buffer starts zeroed, so a call that writes nothing gives an empty text.
std::string lastDetail() {
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  return text;
}

// Takes the detail from the library's last message, so it has to be called before any further
// library operation.
std::string failure(const std::string& step, QPStatus st) {
  const std::string detail = lastDetail();
  return step + " failed: " + qp_GetErrorMessage(st) + " (" + std::to_string(st) + ")" +
         (detail.empty() ? "" : ": " + detail);
}

// A decimal number that is the whole of text (a NUL byte or any other
// character after the digits refuses it).
bool wholeNumber(std::string_view text, long& value) {
  // from_chars skips no blanks and takes no plus sign, but it does take a minus, so callers check
  // the range themselves. 12x is refused because parsing stops before the end, and a number too
  // large for long is refused through the error code.
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// The carriage return is stripped at the back only, which is where a file with CRLF line ends
// leaves it after getline.
std::string_view trimmedField(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// stat follows symbolic links, so a link to a regular file passes, while a folder, a device or a
// path that cannot be examined does not.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One field of a channel map line; false with the message part.
using FieldParser = bool (*)(std::string_view text, ChannelEntry& entry, std::string& why);

bool channelField(std::string_view text, ChannelEntry& e, std::string& why) {
  long v = 0;
  if (!wholeNumber(text, v) || v < 0 || v >= static_cast<long>(cfg::kChannels)) {
    why = "takes a channel 0-383";
    return false;
  }
  e.channel = static_cast<uint32_t>(v);
  return true;
}

// none is stored as the library's own disconnect value, so selectBank can compare against it and
// the checks in readChannelMap need no separate flag.
bool bankField(std::string_view text, ChannelEntry& e, std::string& why) {
  long v = 0;
  if (text == "none") {
    e.bank = cfg::kDisconnectAll;
    return true;
  }
  if (!wholeNumber(text, v) || v < 0 || v >= static_cast<long>(cfg::kBanks)) {
    why = "takes a bank 0-2 or none";
    return false;
  }
  e.bank = static_cast<uint8_t>(v);
  return true;
}

// The digits 0 to 2 are taken as well as the names: tip and 1 both store 1. The position in kNames
// is the number later handed to setReference, so the order of the names matters.
bool referenceField(std::string_view text, ChannelEntry& e, std::string& why) {
  constexpr std::array<std::string_view, 3> kNames{"ext", "tip", "internal"};
  for (uint8_t r = 0; r < kNames.size(); ++r)
    if (text == kNames[r] || text == std::string(1, static_cast<char>('0' + r))) {
      e.reference = r;
      return true;
    }
  why = "takes ext, tip or internal";
  return false;
}

bool apGainField(std::string_view text, ChannelEntry& e, std::string& why) { return parseGain(text, e.apGain, why); }
bool lfpGainField(std::string_view text, ChannelEntry& e, std::string& why) { return parseGain(text, e.lfpGain, why); }

bool standbyField(std::string_view text, ChannelEntry& e, std::string& why) {
  if (text == "1" || text == "yes") {
    e.standby = true;
  } else if (text == "0" || text == "no") {
    e.standby = false;
  } else {
    why = "takes 0 or 1";
    return false;
  }
  return true;
}

struct MapField {
  const char* name;
  FieldParser parse;
};
// The order here is the order of the fields on a line. readChannelMap pairs field and parser by
// position and takes the field limit from the table's size, so a new field needs an entry here and
// nothing in the loop.
constexpr std::array<MapField, 6> kMapFields{{{"channel", channelField},
                                              {"bank", bankField},
                                              {"reference", referenceField},
                                              {"AP gain", apGainField},
                                              {"LFP gain", lfpGainField},
                                              {"standby", standbyField}}};

// Runs the library operation; on failure the message names the step.
bool step(QPStatus st, const std::string& what, std::string& error) {
  // The library operation has already run when step is entered, since its status is the argument.
  // Callers therefore join steps with || so that the first failure keeps the later operations from
  // running. On success error is left alone.
  if (st == SUCCESS) return true;
  error = failure(what, st);
  return false;
}

bool selectBank(uint8_t slot, uint8_t port, uint32_t c, uint8_t bank, std::string& error) {
  // Channel 191 never has an electrode (the library refuses it any bank).
  if (c == cfg::kReferenceChannel) return true;
  // Moving a channel to another bank: disconnect it first, or both stay connected.
  if (!step(selectElectrode(slot, port, c, cfg::kDisconnectAll), "selectElectrode", error)) return false;
  // For none, the disconnect above was all there was to do.
  if (bank == cfg::kDisconnectAll) return true;
  return step(selectElectrode(slot, port, c, bank), "selectElectrode of channel " + std::to_string(c), error);
}

// No paths means no calibration was asked for, which is a success. Otherwise the serial number
// read from the probe decides which file is used, so the probe must already be reachable on this
// port.
bool loadCalibration(uint8_t slot, uint8_t port, const ProbeSetup& setup, CalibrationKind kind, std::string& error) {
  const bool adc = kind == CalibrationKind::Adc;
  const std::vector<std::string>& paths = adc ? setup.adcCalibration : setup.gainCalibration;
  if (paths.empty()) return true;
  uint64_t serial = 0;
  if (!step(readId(slot, port, &serial), "readId", error)) return false;
  const std::string file = calibrationFileFor(paths, serial, error);
  // An empty name is how calibrationFileFor reports failure; it has filled in error.
  if (file.empty()) return false;
  // Files named on the command line were checked as it was read; one found
  // in a folder is checked here.
  if (std::find(paths.begin(), paths.end(), file) == paths.end()) {
    const CalibrationCheck check = checkCalibrationFile(file, kind);
    if (!check.error.empty()) {
      error = check.error;
      return false;
    }
    // A warning goes to the error stream and the file is still loaded; only an error stops the
    // configuration.
    if (!check.warning.empty()) std::fprintf(stderr, "quilmar %s: warning: %s\n", setup.command.c_str(), check.warning.c_str());
  }
  const std::string what = adc ? "setADCCalibration" : "setGainCalibration";
  return step(adc ? setADCCalibration(slot, port, file.c_str()) : setGainCalibration(slot, port, file.c_str()),
              what + " from " + file, error);
}

}  // namespace

// An index outside the table gives 0 rather than a read past its end; printConfiguration passes on
// what the library reports without checking it.
int gainOfIndex(uint8_t index) { return index < kGains.size() ? kGains[index] : 0; }

// An index is tried before a gain. The two cannot be confused, since the smallest gain, 50, is
// above the largest index, 7. With the gains listed in the message, 2 and 250 both give index 2,
// while 8 is neither and is refused. On failure index keeps its value.
bool parseGain(std::string_view text, uint8_t& index, std::string& error) {
  long v = 0;
  if (wholeNumber(text, v)) {
    if (v >= 0 && v < static_cast<long>(kGains.size())) {
      index = static_cast<uint8_t>(v);
      return true;
    }
    for (uint8_t i = 0; i < kGains.size(); ++i)
      if (kGains[i] == v) {
        index = i;
        return true;
      }
  }
  error = "takes a gain (50, 125, 250, 500, 1000, 1500, 2000, 3000) or its index 0-7";
  return false;
}

// The callbacks run during parsing, after this function has returned, so they share ownership of
// setup. The calibration options bind plain references to its vectors and rely on those callbacks
// to keep the object alive.
void addSetupOptions(CLI::App& command, const std::shared_ptr<ProbeSetup>& setup) {
  // The pointer to member lets one lambda serve both bands. The field stays empty unless the
  // option is given, which configureProbe reads as leaving that gain as it is.
  const auto gainOption = [&](const char* name, std::optional<uint8_t> ProbeSetup::*field, const char* band) {
    command
        .add_option_function<std::string>(
            name,
            [setup, name, field](const std::string& text) {
              uint8_t index = 0;
              std::string error;
              // Thrown from inside the parse, so a bad gain ends it as a command line error before
              // run is called.
              if (!parseGain(text, index, error)) throw CLI::ValidationError(name, error);
              (*setup).*field = index;
            },
            std::string(band) + " gain of every channel: 50, 125, 250, 500, 1000, 1500, 2000, 3000 or the index 0-7")
        ->type_name("GAIN");
  };
  gainOption("--ap-gain", &ProbeSetup::apGain, "AP");
  gainOption("--lfp-gain", &ProbeSetup::lfpGain, "LFP");
  // The range check is made before the callback, so the cast to uint8_t only ever sees 0 to 2.
  command
      .add_option_function<int>(
          "--bank", [setup](int bank) { setup->bank = static_cast<uint8_t>(bank); },
          "Electrode bank of every channel (channels 192-383 have no bank 2 and take bank 1)")
      ->check(CLI::Range(0, 2));
  command
      .add_option_function<std::string>(
          "--channel-map",
          [setup](const std::string& file) {
            std::string error;
            // Emptied first because readChannelMap appends. The file name is kept beside the
            // entries so that configureProbe can name file and line when the library refuses one.
            setup->channelMap.clear();
            setup->channelMapFile = file;
            if (!readChannelMap(file, setup->channelMap, error)) throw CLI::ValidationError("--channel-map", error);
          },
          "Lines of channel,bank,reference,AP gain,LFP gain,standby (bank 0-2 or none; reference ext, tip or "
          "internal; '#' starts a comment), applied after --bank and the gains")
      ->type_name("FILE");
  // Must be set before calibrationOption is called: its validator takes a copy of the name for the
  // warnings.
  setup->command = command.get_name();
  // A file named here is checked as the command line is read, so that a bad
  // one is named with its line and field before any hardware is touched.
  const auto calibrationOption = [&](const char* name, std::vector<std::string> ProbeSetup::*field,
                                     CalibrationKind kind, const char* what) {
    command.add_option(name, (*setup).*field, what)
        ->check(CLI::ExistingPath)
        ->check(CLI::Validator(
            [command = setup->command, kind](const std::string& path) {
              // A folder passes unchecked here, because the file to use depends on the serial
              // number, which is known only once the probe is read. loadCalibration checks that
              // file.
              if (!isFile(path)) return std::string();
              const CalibrationCheck check = checkCalibrationFile(path, kind);
              if (check.error.empty() && !check.warning.empty())
                std::fprintf(stderr, "quilmar %s: warning: %s\n", command.c_str(), check.warning.c_str());
              // For a CLI validator an empty text means accepted, and any other text is the reason
              // for refusal.
              return check.error;
            },
            "PATH"))
        ->type_name("PATH");
  };
  calibrationOption("--adc-calibration", &ProbeSetup::adcCalibration, CalibrationKind::Adc,
                    "ADC calibration files (one per probe, picked by the serial number on their first line) or "
                    "folders of files named <serial>.csv");
  calibrationOption("--gain-calibration", &ProbeSetup::gainCalibration, CalibrationKind::Gain,
                    "Gain calibration files (one per probe, picked by the serial number on their first line) or "
                    "folders of files named <serial>.csv");
}

// Adds one entry per line that holds data, in file order. A channel may appear more than once;
// configureProbe applies the entries in turn, so the last one counts. Entries before a bad line
// remain in the vector when the result is false.
bool readChannelMap(const std::string& file, std::vector<ChannelEntry>& entries, std::string& error) {
  // Tested before opening because a folder can open as a stream and would then read as an empty
  // map.
  if (!isFile(file)) {
    error = file + ": cannot be read";
    return false;
  }
  std::ifstream in(file);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::string_view rest = text;
    // The comment is cut before the test for an empty line, so a line with only a comment is
    // skipped. It still counts in the line numbers of messages.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (trimmedField(rest).empty()) continue;
    std::vector<std::string_view> fields;
    // Splits at each comma, and the text after the last one is a field too. A trailing comma
    // therefore makes an empty seventh field, which is refused as one too many. The views point
    // into text and hold only until the next getline.
    for (;;) {
      const size_t comma = rest.find(',');
      fields.push_back(trimmedField(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    const std::string at = file + ":" + std::to_string(line) + ": ";
    if (fields.size() > kMapFields.size()) {
      error = at + "more than " + std::to_string(kMapFields.size()) + " fields";
      return false;
    }
    ChannelEntry entry;
    entry.line = line;
    for (size_t f = 0; f < kMapFields.size(); ++f) {
      const std::string field = at + "field " + std::to_string(f + 1) + " (" + kMapFields[f].name + ") ";
      if (f >= fields.size() || fields[f].empty()) {
        error = field + "is missing";
        return false;
      }
      std::string why;
      if (!kMapFields[f].parse(fields[f], entry, why)) {
        error = field + why + ", not \"" + std::string(fields[f]) + "\"";
        return false;
      }
    }
    // Rules that join channel and bank have to wait until both fields are parsed.
    if (entry.channel == cfg::kReferenceChannel && entry.bank != cfg::kDisconnectAll) {
      error = at + "field 2 (bank) channel 191 is the reference electrode and takes none only";
      return false;
    }
    if (entry.bank == 2 && entry.channel > cfg::kLastBank2Channel) {
      error = at + "field 2 (bank) bank 2 exists for channels 0-191 only";
      return false;
    }
    entries.push_back(entry);
  }
  return true;
}

// A match in a folder wins at once, even over a file named earlier, since files are only collected
// in this loop. A path that is neither file nor folder is passed over. An empty result means
// failure, with error set.
std::string calibrationFileFor(const std::vector<std::string>& paths, uint64_t serial, std::string& error) {
  const std::string number = std::to_string(serial);
  std::vector<std::string> files;
  std::string folders;
  for (const std::string& path : paths) {
    if (isFile(path)) {
      files.push_back(path);
      continue;
    }
    if (!isFolder(path)) continue;
    for (const std::string& candidate : {path + "/" + number + ".csv", path + "/" + number})
      if (isFile(candidate)) return candidate;
    // Only folders without a match get here, so folders is empty when none was named. If it is not
    // empty, even a single named file has to match by serial number below.
    folders += (folders.empty() ? "" : ", ") + path;
  }
  // A single file is the probe's; the library refuses it if its serial
  // number is another's.
  if (folders.empty() && files.size() == 1) return files.front();
  for (const std::string& file : files) {
    std::ifstream in(file);
    uint64_t first = 0;
    // Reads the digits at the start of the file and stops at the first other character, such as a
    // comma. A file that does not begin with a number is passed over.
    if (in >> first && first == serial) return file;
  }
  // For probe 42 with a folder cal and two named files the message reads: no calibration file for
  // probe 42: no 42.csv in cal; 2 file(s) of other probes.
  error = "no calibration file for probe " + number;
  if (!folders.empty()) error += ": no " + number + ".csv in " + folders;
  if (!files.empty())
    error += (folders.empty() ? ": " : "; ") + std::to_string(files.size()) + " file(s) of other probes";
  return {};
}

// The order gives the options their precedence: init, then the choices for every channel, then the
// channel map over them, then calibration, and writeProbeConfiguration after all of these. The
// first failure returns at once and undoes nothing, so the steps before it stay done.
bool configureProbe(uint8_t slot, uint8_t port, const ProbeSetup& setup, std::string& error) {
  if (!step(qp_init(slot, port), "init", error)) return false;
  for (uint32_t c = 0; c < cfg::kChannels; ++c) {
    if (setup.bank) {
      // Channels above 191 have no bank 2: they take the bank below it.
      const uint8_t bank = (*setup.bank == 2 && c > cfg::kLastBank2Channel) ? uint8_t{1} : *setup.bank;
      if (!selectBank(slot, port, c, bank, error)) return false;
    }
    if (setup.apGain || setup.lfpGain) {
      uint32_t ap = 0, lfp = 0;
      // setGain takes both gains together, so the present pair is read first and the band without
      // an option gets its own value back. With only --ap-gain 500, the AP index becomes 3 and the
      // LFP index is the one just read.
      if (!step(getGain(slot, port, static_cast<int32_t>(c), &ap, &lfp), "getGain", error)) return false;
      const auto apIndex = setup.apGain.value_or(static_cast<uint8_t>(ap));
      const auto lfpIndex = setup.lfpGain.value_or(static_cast<uint8_t>(lfp));
      if (!step(setGain(slot, port, c, apIndex, lfpIndex), "setGain", error)) return false;
    }
  }
  for (const ChannelEntry& e : setup.channelMap) {
    const std::string where = setup.channelMapFile + ":" + std::to_string(e.line) + ": ";
    if (!selectBank(slot, port, e.channel, e.bank, error)) {
      // selectBank does not know the map line, so the place is put in front of its message here;
      // the steps below carry it in their names instead.
      error.insert(0, where);
      return false;
    }
    // setReference takes a bank in every case. An entry with bank none has no bank to hand on, so
    // 0 is passed.
    const uint8_t internalBank = e.bank < cfg::kBanks ? e.bank : 0;
    if (!step(setReference(slot, port, e.channel, e.reference, internalBank), where + "setReference", error) ||
        !step(setGain(slot, port, e.channel, e.apGain, e.lfpGain), where + "setGain", error) ||
        !step(setStdb(slot, port, e.channel, e.standby ? 1 : 0), where + "setStdb", error))
      return false;
  }
  if (!loadCalibration(slot, port, setup, CalibrationKind::Adc, error) ||
      !loadCalibration(slot, port, setup, CalibrationKind::Gain, error))
    return false;
  return step(writeProbeConfiguration(slot, port, 1), "writeProbeConfiguration", error);
}

// Fills in one electrode per channel from the shank image, with -1 for a channel that has none. If
// reading the image fails, electrodes is left untouched.
bool channelElectrodes(uint8_t slot, uint8_t port, std::vector<int>& electrodes, std::string& error) {
  std::array<uint8_t, 121> shank{};
  if (!step(dbg_read_SRCHAIN1(slot, port, shank.data(), shank.size()), "dbg_read_SRCHAIN1", error)) return false;
  electrodes.assign(cfg::kChannels, -1);
  for (uint32_t c = 0; c < cfg::kChannels; ++c) {
    // This channel's sites are reference electrodes, so it keeps -1 even when one of them is
    // connected.
    if (c == cfg::kReferenceChannel) continue;
    // Stops at the first connected bank, so a channel connected in several banks reports the
    // lowest. printConfiguration lists them all.
    for (uint32_t b = 0; b < cfg::kBanks && electrodes[c] < 0; ++b) {
      const uint32_t e = b * cfg::kBankSize + c;
      // The bound comes first because the last bank is not complete: its upper channels would give
      // electrode numbers past the end of the probe.
      if (e < cfg::kElectrodes && cfg::imageBit(shank, cfg::shankBit(e))) electrodes[c] = static_cast<int>(e);
    }
  }
  return true;
}

// Prints what the library's chain images and getters report, not what a ProbeSetup asked for. The
// images are read before the first line is printed, so a failure there prints nothing, while a
// getter that fails later leaves a partial table.
bool printConfiguration(std::FILE* out, uint8_t slot, uint8_t port, std::string& error) {
  std::array<uint8_t, 121> shank{};
  std::array<uint8_t, 306> even{}, odd{};
  // SRCHAIN3 fills the even image and SRCHAIN2 the odd one; swapping them would show channels with
  // each other's settings.
  if (!step(dbg_read_SRCHAIN1(slot, port, shank.data(), shank.size()), "dbg_read_SRCHAIN1", error) ||
      !step(dbg_read_SRCHAIN3(slot, port, even.data(), even.size()), "dbg_read_SRCHAIN3", error) ||
      !step(dbg_read_SRCHAIN2(slot, port, odd.data(), odd.size()), "dbg_read_SRCHAIN2", error))
    return false;

  std::fprintf(out, "probe on slot %u port %u\n", slot, port);
  std::fprintf(out, "channel  electrodes      reference  AP gain     LFP gain    standby  AP corner\n");
  // Counts set reference bits, not channels: a channel with two references set adds to both, so
  // the sum can differ from the number of channels.
  std::array<int, 3> counts{};
  constexpr std::array<const char*, 3> kReferenceNames{"EXT", "TIP", "internal"};
  for (uint32_t c = 0; c < cfg::kChannels; ++c) {
    std::string electrodes;
    for (uint32_t b = 0; b < cfg::kBanks; ++b) {
      const uint32_t e = b * cfg::kBankSize + c;
      if (e < cfg::kElectrodes && cfg::imageBit(shank, cfg::shankBit(e)))
        electrodes += (electrodes.empty() ? "" : "+") + std::to_string(e);
    }
    // Channel 191's electrodes are the reference electrodes: connected only
    // as the internal reference.
    if (c == cfg::kReferenceChannel && !electrodes.empty()) electrodes = "ref " + electrodes;
    // Each channel's settings are in just one of the two base images, so the reference, standby
    // and corner bits below must all come from this one.
    const std::span<const uint8_t> base = cfg::inOddImage(c) ? std::span<const uint8_t>(odd) : even;
    std::string reference;
    for (uint32_t r = 0; r < cfg::kReferences; ++r)
      if (cfg::imageBit(base, cfg::referenceFieldBit(c) + r)) {
        reference += (reference.empty() ? "" : "+") + std::string(kReferenceNames[r]);
        ++counts[r];
      }
    uint32_t ap = 0, lfp = 0;
    if (!step(getGain(slot, port, static_cast<int32_t>(c), &ap, &lfp), "getGain", error)) return false;
    // The standby and corner frequency bits share this byte, so one lookup serves both columns.
    const uint8_t byte = base[cfg::channelByte(c)];
    std::fprintf(out, "%7u  %-14s  %-9s  %u (%4d)    %u (%4d)    %-7s  %s\n", c,
                 electrodes.empty() ? "-" : electrodes.c_str(), reference.empty() ? "-" : reference.c_str(), ap,
                 gainOfIndex(static_cast<uint8_t>(ap)), lfp, gainOfIndex(static_cast<uint8_t>(lfp)),
                 (byte & cfg::kStandbyBit) != 0 ? "yes" : "no", (byte & cfg::kCornerFrequencyBit) != 0 ? "on" : "off");
  }
  std::fprintf(out, "references: %d channels EXT, %d TIP, %d internal\n", counts[0], counts[1], counts[2]);
  // Names the banks whose reference site is connected in the shank image. This is apart from the
  // counts above, which show what the channels selected.
  std::string internal;
  for (uint32_t b = 0; b < cfg::kBanks; ++b)
    if (cfg::imageBit(shank, cfg::shankBit(b * cfg::kBankSize + cfg::kReferenceChannel)))
      internal += (internal.empty() ? "" : ", ") + std::string("bank ") + std::to_string(b);
  std::fprintf(out, "reference inputs: external %s, tip %s, internal reference electrode %s\n",
               cfg::imageBit(shank, cfg::kExternalReferenceBits[0]) ? "connected" : "open",
               cfg::imageBit(shank, cfg::kTipReferenceBits[0]) ? "connected" : "open",
               internal.empty() ? "none" : internal.c_str());
  std::fprintf(out, "ADC  CompP  CompN  Slope  Coarse  Fine  Cfix  offset  threshold\n");
  for (uint32_t a = 0; a < cal::kAdcCount; ++a) {
    ADCCalibParams p{};
    if (!step(getADCparams(slot, port, a, &p), "getADCparams", error)) return false;
    std::fprintf(out, "%3u  %5u  %5u  %5u  %6u  %4u  %4u  %6u  %9u\n", a, p.compP, p.compN, p.slope, p.coarse, p.fine,
                 p.cfix, p.offset, p.threshold);
  }
  return true;
}

}  // namespace qptool
