// The probe configuration the tool applies before it records (and shows with
// `quilmar config`): init, one bank and gains for all channels, a channel
// map file for single channels, the ADC and gain calibration files, then the
// upload. Only the public library is used; the chain images are read with
// the layout in probe/layout.h.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qptool {

// A gain given as the gain itself (50, 125, 250, 500, 1000, 1500, 2000,
// 3000) or as its index 0-7. False with a message when it is neither.
bool parseGain(std::string_view text, uint8_t& index, std::string& error);
// The gain of an index.
int gainOfIndex(uint8_t index);

// One line of a channel map: channel,bank,reference,AP gain,LFP gain,standby.
// bank 0-2 or "none"; reference ext, tip, internal (or 0-2); gains as for
// parseGain; standby 0/1 (or no/yes).
struct ChannelEntry {
  uint32_t channel = 0;
  uint8_t bank = 0;  // 0xFF: no electrode
  uint8_t reference = 0;
  uint8_t apGain = 0;
  uint8_t lfpGain = 0;
  bool standby = false;
  int line = 0;
};

// Reads a channel map; '#' starts a comment, empty lines are skipped.
// Errors name the file, the line and the field.
bool readChannelMap(const std::string& file, std::vector<ChannelEntry>& entries, std::string& error);

struct ProbeSetup {
  std::optional<uint8_t> apGain;  // index for every channel
  std::optional<uint8_t> lfpGain;
  std::optional<uint8_t> bank;  // for every channel
  std::vector<ChannelEntry> channelMap;
  std::string channelMapFile;  // for messages
  // Calibration files (one per probe) or folders of files named by serial number.
  std::vector<std::string> adcCalibration;
  std::vector<std::string> gainCalibration;
  std::string command;  // the tool command the options belong to, for warnings
};

// Declares the configuration options shared by `record` and `config` on
// the command; their values go to *setup. A channel map is read as the
// command line is parsed, so that a bad file is a command-line error naming
// the file, the line and the field.
void addSetupOptions(CLI::App& command, const std::shared_ptr<ProbeSetup>& setup);

// The calibration file of a probe among `paths`: "<folder>/<serial>.csv" (or
// "<folder>/<serial>") in a folder given, else the one file given, else the
// file given whose serial number (its first line) is the probe's. Empty with
// a message when there is none.
std::string calibrationFileFor(const std::vector<std::string>& paths, uint64_t serial, std::string& error);

// init, the setup, writeProbeConfiguration with read-check. False with a
// message ("<step> failed: NAME (code): detail").
bool configureProbe(uint8_t slot, uint8_t port, const ProbeSetup& setup, std::string& error);

// The electrode each channel reads (the lowest of its bank's electrodes
// connected; -1 for none, and for channel 191, the reference). False with a
// message when the configuration cannot be read.
bool channelElectrodes(uint8_t slot, uint8_t port, std::vector<int>& electrodes, std::string& error);

// The probe's configuration as the library holds it: a line per channel
// (electrodes, reference, gains, standby, AP corner flag), the reference
// counts and connections, the ADC trims. False with a message when a read fails.
bool printConfiguration(std::FILE* out, uint8_t slot, uint8_t port, std::string& error);

}  // namespace qptool
