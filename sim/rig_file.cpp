// The rig description file: its reference text, the reading of a file and
// the parser that turns its lines into a chassis layout; the plain C check
// behind `quilmar sim-help`.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "qsim_control.h"
#include "rig.h"

namespace qsim {

namespace {

// Carriage return counts as blank here, so a file with CRLF line ends parses the same. A string
// with nothing but blanks gives an empty view; without that early return, substr would be asked to
// start at npos and throw.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Succeeds only when the whole string is one number that fits 32 bits: from_chars takes no sign
// for an unsigned type and reports overflow, and the end check rejects a tail such as in '12x'. In
// that last case `out` has already been written, so callers must not use it after false.
bool parseNumber(std::string_view s, uint32_t& out) {
  int base = 10;
  // from_chars does not accept a 0x prefix itself, so it is cut off here: '0x9C40' becomes '9C40'
  // in base 16, which is 40000. A bare '0x' stays decimal and fails at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// A number within [0, limit]; otherwise `why` names the field and the range.
bool parseBounded(std::string_view text, const std::string& field, uint32_t limit, uint32_t& out, std::string& why) {
  // With UINT32_MAX as the limit the comparison cannot fail; values too large are then caught by
  // parseNumber's overflow result.
  if (parseNumber(text, out) && out <= limit) return true;
  why = field + " '" + std::string(text) + "' is not a number 0-" + std::to_string(limit);
  return false;
}

// major.minor.build, or one 32-bit number with the three packed.
bool parseVersion(std::string_view s, const std::string& field, uint32_t& out, std::string& why) {
  // The message is written before anything is checked because all the failing returns below share
  // it. It is therefore filled on success too, and only means something when false is returned.
  why = field + " '" + std::string(s) +
        "' is neither major.minor.build (major and minor 0-255, build 0-65535) nor a 32-bit number";
  // Without a dot the text is the packed value itself, so a lone '2' is accepted and means 0.0.2,
  // not 2.0.0.
  if (s.find('.') == std::string_view::npos) return parseNumber(s, out);
  static constexpr std::array<uint32_t, 3> kLimits{255, 255, 65535};
  std::array<uint32_t, 3> part{};
  for (size_t i = 0; i < part.size(); ++i) {
    const auto dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    // The limits have to be checked before packing, since packVersion masks minor and build and
    // would silently turn a minor of 256 into 0. An empty part, as in '1..3', fails in
    // parseNumber.
    if (!parseNumber(s.substr(0, dot), part[i]) || part[i] > kLimits[i]) return false;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  // For example 1.0.99 becomes 0x01000063.
  out = packVersion(part[0], part[1], part[2]);
  return true;
}

// Matches the exact lower-case name and leaves `out` alone when there is none. A new kind also has
// to be added to the hand-written list in parseSetting's message and to the help text.
bool parsePlug(std::string_view s, PlugKind& out) {
  static constexpr std::pair<std::string_view, PlugKind> kNames[] = {
      {"probe", PlugKind::Probe},         {"nothing", PlugKind::Nothing},
      {"foreign", PlugKind::ForeignChip}, {"nolock", PlugKind::SerializerNoLock},
      {"noack", PlugKind::NoAck},  {"tester", PlugKind::Tester},
  };
  for (const auto& [name, kind] : kNames)
    if (s == name) {
      out = kind;
      return true;
    }
  return false;
}

// A comma-separated list of fault names into their bits; an unknown name
// is named in `why` with the names `key` takes.
template <size_t N>
bool parseFaults(std::string_view key, std::string_view s, const std::pair<std::string_view, uint32_t> (&names)[N],
                 uint32_t& out, std::string& why) {
  out = 0;
  // The body runs before the test so that an empty value is looked up once and reported as an
  // unknown name. A comma at the very end just ends the list, while an empty name before another
  // one is an error.
  do {
    const auto comma = s.find(',');
    const std::string_view name = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    const auto known = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == name; });
    if (known == std::end(names)) {
      why = std::string(key) + " '" + std::string(name) + "' is none of";
      // N comes from the table, so a name added there shows up in this message without further
      // work.
      for (size_t i = 0; i < N; ++i) why += (i == 0 ? " " : ", ") + std::string(names[i].first);
      return false;
    }
    // Naming a fault twice changes nothing. 'psbstuck,echo200' gives 0x04 | 0x10 = 0x14.
    out |= known->second;
  } while (!s.empty());
  return true;
}

// The names that fault1-fault4 take. The help text describes them separately and has to be kept in
// step by hand.
constexpr std::pair<std::string_view, uint32_t> kTesterFaultNames[] = {
    {"grounded", tester_fault::kGroundedRail}, {"lowrail", tester_fault::kLowRail},
    {"psbstuck", tester_fault::kPsbStuck},     {"psbshort", tester_fault::kPsbShort},
    {"echo200", tester_fault::kEcho200},       {"hang", tester_fault::kHang},
    {"nopclk", tester_fault::kNoPsbClock},
};
// Shared by bsflash and bscflash, so a name added here is accepted for both flashes.
constexpr std::pair<std::string_view, uint32_t> kFlashFaultNames[] = {
    {"blocksize0", flash_fault::kZeroBlockSize},
    {"deafpage", flash_fault::kDeafPage},
    {"busyhangs", flash_fault::kBusyHangs},
};

bool parseContent(std::string_view s, Content& out) {
  if (s == "pattern")
    out = Content::Pattern;
  else if (s == "signal")
    out = Content::Signal;
  else
    return false;
  return true;
}

// One key=value setting of a station line.
bool parseSetting(std::string_view key, std::string_view value, StationConfig& config, std::string& why) {
  if (key == "bs_temp") return parseBounded(value, "bs_temp", UINT32_MAX, config.bsTemperature, why);
  if (key == "bsc_temp") return parseBounded(value, "bsc_temp", UINT32_MAX, config.bscTemperature, why);
  // Bit 0 stands for port 1, so ports=5 selects ports 1 and 3. The remark in the field name is
  // there for the error message, which quotes it.
  if (key == "ports") return parseBounded(value, "ports (a mask of ports 1-4)", 0x0F, config.streamingPorts, why);
  if (key == "heartbeat")
    return parseBounded(value, "heartbeat (reads per half-period, 0 stuck)", UINT32_MAX, config.heartbeatHalfPeriodReads,
                        why);
  if (key == "content") {
    if (parseContent(value, config.content)) return true;
    why = "content '" + std::string(value) + "' is neither pattern nor signal";
    return false;
  }
  // The length is tested first so that key[2] exists, and the digit range keeps the array index
  // within 0-3. hs0, hs5 or hs12 fall through to the unknown-key message.
  if (key.size() == 3 && key.substr(0, 2) == "hs" && key[2] >= '1' && key[2] <= '4') {
    if (parsePlug(value, config.headstages[static_cast<size_t>(key[2] - '1')])) return true;
    why = std::string(key) + " '" + std::string(value) + "' is none of probe, nothing, foreign, nolock, noack, tester";
    return false;
  }
  // The bits are stored whatever hs<n> says, and the two keys may come in either order; they
  // matter only where a test module is plugged in.
  if (key.size() == 6 && key.substr(0, 5) == "fault" && key[5] >= '1' && key[5] <= '4')
    return parseFaults(key, value, kTesterFaultNames, config.testerFaults[static_cast<size_t>(key[5] - '1')], why);
  if (key == "bsflash") return parseFaults(key, value, kFlashFaultNames, config.bsFlashFaults, why);
  if (key == "bscflash") return parseFaults(key, value, kFlashFaultNames, config.bscFlashFaults, why);
  if (key == "trigger") {
    if (value == "deaf" || value == "normal") {
      config.deafTriggerInput = value == "deaf";
      return true;
    }
    why = "trigger '" + std::string(value) + "' is neither normal nor deaf";
    return false;
  }
  why = "unknown key '" + std::string(key) +
        "' (keys: hs1-hs4, ports, content, heartbeat, bs_temp, bsc_temp, fault1-fault4, bsflash, bscflash, trigger)";
  return false;
}

// Device indexes and slots already given, with their lines.
struct Seen {
  // Zero means not given yet, which works because parse counts lines from 1.
  std::array<int, kDeviceCount> deviceLine{};
  std::array<int, kDeviceCount> slotLine{};
};

// Checks one line completely before touching `out` and `seen`, so a rejected line leaves no trace
// in either. The tokens and keys are views into the caller's text, which must outlive the call.
bool parseLine(std::string_view line, int lineNumber, rig::ChassisConfig& out, Seen& seen, std::string& why) {
  std::vector<std::string_view> tokens;
  // Trimming on each turn guarantees that the line starts with a non-blank, so every token has at
  // least one character and the loop always advances.
  while (!(line = trim(line)).empty()) {
    const auto end = line.find_first_of(" \t");
    tokens.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  }
  if (tokens.size() < 2) {
    why = "expected <device> <slot> [<bs boot version> [<bsc boot version>]] [key=value ...]";
    return false;
  }
  uint32_t device = 0;
  // Starts from StationConfig's defaults; whatever the line does not mention keeps them.
  StationConfig config;
  // Both numbers index the arrays in `seen` below, so their range has to be settled first.
  if (!parseBounded(tokens[0], "device index", kDeviceCount - 1, device, why) ||
      !parseBounded(tokens[1], "slot", kDeviceCount - 1, config.geographicAddress, why))
    return false;
  if (const int earlier = seen.deviceLine[device]; earlier != 0) {
    why = "device index " + std::to_string(device) + " is already given on line " + std::to_string(earlier);
    return false;
  }
  if (const int earlier = seen.slotLine[config.geographicAddress]; earlier != 0) {
    why = "slot " + std::to_string(config.geographicAddress) + " is already given on line " + std::to_string(earlier);
    return false;
  }
  // In the order the versions appear on the line; `positional` indexes this array and selects the
  // matching config field further down.
  static constexpr std::array<const char*, 2> kVersionFields{"bs boot version", "bsc boot version"};
  size_t positional = 0;
  std::vector<std::string_view> keys;
  for (size_t i = 2; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) {
      // Once a key=value token has been seen, a bare token can no longer be a version. '0 2
      // hs1=probe 1.2.0' is refused, as is a third version.
      if (!keys.empty() || positional == kVersionFields.size()) {
        why = "unexpected '" + std::string(t) +
              "': at most two versions (base station, connect board), before the key=value settings";
        return false;
      }
      uint32_t* field = positional == 0 ? &config.bsBootVersion : &config.bscBootVersion;
      if (!parseVersion(t, kVersionFields[positional], *field, why)) return false;
      ++positional;
      continue;
    }
    // Only the first '=' separates, so any later one belongs to the value. A token starting with
    // '=' has an empty key and ends up as an unknown key.
    const std::string_view key = t.substr(0, eq);
    // Without this check the later setting would silently replace the earlier one.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      why = "key '" + std::string(key) + "' given twice";
      return false;
    }
    keys.push_back(key);
    if (!parseSetting(key, t.substr(eq + 1), config, why)) return false;
  }
  // Everything on the line has been accepted; from here on its device index and slot count as
  // taken for the lines that follow.
  out[device] = config;
  seen.deviceLine[device] = lineNumber;
  seen.slotLine[config.geographicAddress] = lineNumber;
  return true;
}

}  // namespace

namespace rig {

// Plain text, not generated from the parser: the names, ranges and defaults repeat the tables
// above and the initialisers of StationConfig, and must be changed together with them. The default
// bs_temp, for instance, is 2500 << 4 = 40000, and 2500 * 503.975 / 4096 - 273.15 gives the 34.5 C
// shown.
const char* const kDescriptionHelp = R"(Simulated rig description: the file named by the environment variable QSIM_RIG

Without QSIM_RIG (or with it empty) the chassis is the built-in one: device 0
in slot 2 with a probe on every port, device 1 in slot 3 with a probe on port
1 and nothing on ports 2-4. A description that cannot be used leaves the
chassis empty and says why on the error stream.

One base station per line; '#' starts a comment that runs to the end of the
line; empty lines are ignored. Device indexes not listed are empty.

  <device> <slot> [<bs boot version> [<bsc boot version>]] [key=value ...]

  <device>             FpgaManager device index 0-9 ("pcie://device=<n>"),
                       at most once in a file
  <slot>               the chassis slot 0-9 that the station reports (its
                       geographic address), at most once in a file
  <bs boot version>    base station boot firmware version, default 1.2.0
  <bsc boot version>   connect-board boot firmware version, default 1.2.0
                       A version is major.minor.build (major and minor 0-255,
                       build 0-65535) or one 32-bit number with major in bits
                       31-24, minor in 23-16, build in 15-0 (0x01020000 is
                       1.2.0). The library refuses base stations older than
                       1.0.99 and connect boards older than 1.0.130.

Keys, each at most once a line:
  hs1=... hs4=<kind>   what is plugged into port 1-4, default probe:
                         probe    a headstage with a probe; everything answers
                         nothing  no headstage; nothing answers
                         foreign  like probe, but the deserializer reports a
                                  foreign chip identity (0x0B)
                         nolock   the deserializer answers, the link never
                                  locks, nothing behind it answers
                         noack    every device refuses its I2C transfers
                         tester   a headstage with a headstage test module
                                  (I2C 0xCA) in place of the probe; it sends
                                  no samples
  ports=<mask>         ports that stream whatever their hardware state, 0-15:
                       bit 0 port 1 ... bit 3 port 4. Default 0: a port
                       streams only while its probe runs (supply on, link
                       locked and configured, REC_NRESET high) or while probe
                       emulation is on for it.
  content=<kind>       what the stream carries, default pattern:
                         pattern  samples that encode port, channel and tick
                                  (a reader can predict every sample)
                         signal   what the probe delivers: each channel the
                                  signal of its electrode site at its gain
  heartbeat=<reads>    every port's heartbeat bit (0x4000016C + 4p, bit 15)
                       changes level every <reads> reads, default 5 (10 Hz at
                       the self-test's 10 ms); 0 leaves it stuck low.
  bs_temp=<raw>        the base station's temperature register, 0-4294967295;
                       the sensor code is in bits 31-4 and the library shows
                       code * 503.975 / 4096 - 273.15 degrees C. Default
                       40000 (34.5 C).
  bsc_temp=<raw>       the connect board's, the same way. Default 39680 (32.0 C).
  fault1=... fault4=<list>
                       faults of the test module in port 1-4 (where hs<n> is
                       tester), comma-separated, default none:
                         grounded  VDDA 1.2V reads 0 mV
                         lowrail   VDDD 1.8V reads 850 mV
                         psbstuck  PSB data line 3 stuck low
                         psbshort  PSB data lines 2 and 3 shorted together
                         echo200   the test register echoes 200 as 201
                         hang      measurements never finish
                         nopclk    the deserializer never locks on the PSB
                                   clock
  bsflash=<list>       faults of the base station's flash, comma-separated,
  bscflash=<list>      and of the connect board's, default none:
                         blocksize0  the CFI table gives the last erase
                                     region a block size of 0
                         deafpage    a program of the page at 0x400000 is
                                     accepted but leaves it unchanged
                         busyhangs   the busy bit never clears after an
                                     erase or program starts
  trigger=<kind>       the acquisition's trigger input, default normal:
                         normal   it hears what the host routes to it
                         deaf     it hears none of the backplane lines 2-9
                                  (a station whose trigger is routed
                                  wrongly: a shared trigger does not start it)

The chassis: the stations share the backplane trigger lines 2-9. A software
trigger routed to a line's output starts every station whose trigger input
takes that line, all at the same sample tick; the sync master's generator
drives line 9, and each station's packet sync generator follows the line
routed to it. The level it follows is status bit 0 (0x01) of every packet
of the stream, at the packet's tick.

Numbers are decimal, or hexadecimal with 0x.

Example:
  # device 0 in slot 2 with defaults; device 1 in slot 3, older firmware,
  # one probe, a headstage whose link does not lock on port 4
  0 2
  1 3 1.0.99 1.0.130 hs2=nothing hs3=nothing hs4=nolock bs_temp=0x9C40
)";

// On failure `text` keeps its old value and the reason goes to `error`, which may be null.
bool readDescriptionFile(const std::string& path, std::string& text, std::string* error) {
  // A directory opens as a stream that reads nothing, a pipe one that may
  // never end: only regular files are read.
  std::error_code ec;
  // This follows symbolic links, so a link to a regular file is accepted. The error_code overload
  // reports failure through `ec` instead of throwing.
  const auto status = std::filesystem::status(path, ec);
  std::string why;
  if (ec)
    why = "cannot read " + path + ": " + ec.message();
  else if (status.type() == std::filesystem::file_type::directory)
    why = path + " is a directory, not a rig description file";
  else if (status.type() != std::filesystem::file_type::regular)
    why = path + " is not a regular file";
  std::ifstream in;
  // The file is opened only after its type has been accepted, because merely opening a pipe for
  // reading can block until a writer appears.
  if (why.empty()) {
    in.open(path);
    if (!in) why = "cannot read " + path + ": " + std::strerror(errno);
  }
  if (!why.empty()) {
    if (error) *error = why;
    return false;
  }
  std::ostringstream s;
  // An empty file sets the fail bit of `s`, since no character is inserted, but str() still gives
  // an empty string. parse accepts that as a description without stations.
  s << in.rdbuf();
  text = s.str();
  return true;
}

// Device 0 is stored before `s` is altered, so it has the default probe on every port. The help
// text and the comment on resetRig describe this same chassis and have to follow any change.
ChassisConfig builtInChassis() {
  ChassisConfig c;
  StationConfig s;
  s.geographicAddress = 2;
  c[0] = s;
  // Slot 3 has one probe, on port 1; nothing is plugged into the others.
  s.geographicAddress = 3;
  s.headstages = {PlugKind::Probe, PlugKind::Nothing, PlugKind::Nothing, PlugKind::Nothing};
  c[1] = s;
  return c;
}

// All or nothing: stations collect in `result`, and `out` is assigned only after the last line has
// passed. The first bad line ends the parse, and its number is put in front of the reason.
bool parse(std::string_view text, ChassisConfig& out, std::string* error) {
  ChassisConfig result;
  Seen seen;
  int lineNumber = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is handled too: the rest becomes empty and the loop ends after
    // it.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counted before comments and blank lines are skipped, so the numbers in messages match those
    // of an editor.
    ++lineNumber;
    // The cut is made wherever the '#' stands, even inside a token: 'hs1=probe#old' is read as
    // 'hs1=probe'.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (trim(line).empty()) continue;
    std::string why;
    if (!parseLine(line, lineNumber, result, seen, why)) {
      if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    }
  }
  out = result;
  return true;
}

}  // namespace rig

}  // namespace qsim

// ---- Plain C controls -------------------------------------------------------------

extern "C" {

// The text is a string literal that lives as long as the library is loaded; the caller must not
// free it.
QSIM_API const char* qsim_rigDescriptionHelp(void) { return qsim::rig::kDescriptionHelp; }

// Returns 0 when the file can be used and 1 otherwise. The parsed chassis is discarded, so the
// running rig does not change. `error` is written only on failure, cut to `size` bytes including
// the terminator, and may be null.
QSIM_API int qsim_checkRigFile(const char* path, char* error, size_t size) {
  std::string text, why;
  qsim::rig::ChassisConfig config;
  // The order matters: a null path must be caught before it is converted to std::string, and parse
  // may only see text that was actually read.
  const bool ok =
      path != nullptr && qsim::rig::readDescriptionFile(path, text, &why) && qsim::rig::parse(text, config, &why);
  if (path == nullptr) why = "no file given";
  // The reason can contain a path or text from the file, so it is passed as an argument; a '%' in
  // it would otherwise act as a format.
  if (!ok && error != nullptr && size > 0) std::snprintf(error, size, "%s", why.c_str());
  return ok ? 0 : 1;
}

}  // extern "C"
