// Where a probe's electrode sites are, for spike sorters: the site of
// electrode e sits in column e mod 2 and row e div 2 along the shank (the
// electrode numbering of the shank configuration image: even electrodes in
// one column, odd in the other), and a pitch per probe part number turns
// columns and rows into micrometres. The pitch comes from a geometry file the
// user gives or from the built-in table; without one the positions stay in
// site units. The export writes them as a probeinterface-layout probe file and
// a Kilosort-style channel map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qptool {

struct SitePitch {
  std::string partNumber;  // a probe matches when its part number is this or begins with this and "-"
  double columnUm = 0;     // from one column to the next
  double rowUm = 0;        // from one row to the next, along the shank
  double siteUm = 0;       // width of a square site
};

// The built-in table (the simulated rig's probes).
const std::vector<SitePitch>& builtInPitches();

// Reads a geometry file: a JSON array of objects (or one object) with
// "part_number" (optional: a pitch without one fits every probe),
// "column_pitch_um", "row_pitch_um" and optionally "site_um". False with a
// message when it cannot be read or a field is missing or not a positive number.
bool loadPitches(const std::string& path, std::vector<SitePitch>& pitches, std::string& error);

// The first entry of `pitches` that fits the part number, else of the built-in table.
std::optional<SitePitch> pitchFor(const std::string& partNumber, const std::vector<SitePitch>& pitches);

struct ProbeWiring {
  std::string name;                      // e.g. "port 1", for the files' annotations
  std::string partNumber, serialNumber;  // empty when unknown
  // Per exported channel (column of the binaries): its electrode, or none
  // (nothing connected, or a reference site).
  std::vector<std::optional<int>> electrodes;
  std::optional<SitePitch> pitch;
  unsigned sampleRateHz = 30000;
};

// Whether electrode e is one of the reference sites (channel 191 of a bank).
bool isReferenceSite(int electrode);

// probeinterface's JSON layout: every site of the probe as a contact, with the
// exported channel it is recorded in (device_channel_indices, -1: none).
nlohmann::ordered_json probeInterfaceDocument(const ProbeWiring& wiring);

// chanMap (1-based), chanMap0ind, xcoords, ycoords, kcoords, connected per
// exported channel; a channel without an electrode is not connected and
// placed where its bank-0 site is.
nlohmann::ordered_json channelMapDocument(const ProbeWiring& wiring);

}  // namespace qptool
