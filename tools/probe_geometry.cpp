/*
 * Computes where electrode sites lie and writes the positions, together with the wiring of the
 * exported channels, as two JSON documents. loadPitches collects pitches from a geometry file and
 * pitchFor picks the one for a part number, falling back on the built-in table. The pitch then
 * travels in ProbeWiring, which both document builders read. Both place sites through placeOf and
 * treat a channel on a reference site as unconnected. Without a pitch the same code runs in site
 * units, and the documents say so.
 */
#include "probe_geometry.h"

#include <algorithm>
#include <fstream>

#include "layout.h"  // api/probe: electrodes, banks, the reference channel

namespace qptool {
namespace {

namespace cfg = qp::probecfg;
using json = nlohmann::ordered_json;

struct Place {
  double x, y;
};

// The integer division puts two electrodes in each row. Electrode 5 is in column 1, row 2: with
// pitches of 32 and 20 it lies at x = 32, y = 40, and without a pitch at (1, 2).
Place placeOf(int electrode, const std::optional<SitePitch>& pitch) {
  const double column = electrode % 2, row = electrode / 2;
  if (!pitch) return {column, row};
  return {column * pitch->columnUm, row * pitch->rowUm};
}

// An absent optional key counts as success and leaves out unchanged, so a missing site_um keeps
// its 0, which later selects an estimated width.
bool positiveNumber(const json& entry, const char* key, bool required, double& out, std::string& error) {
  if (!entry.contains(key)) {
    if (required) error = std::string("\"") + key + "\" is missing";
    return !required;
  }
  const json& v = entry[key];
  // The type is tested first because get<double> throws on a text.
  if (!v.is_number() || v.get<double>() <= 0) {
    error = std::string("\"") + key + "\" is not a positive number";
    return false;
  }
  out = v.get<double>();
  return true;
}

}  // namespace

const std::vector<SitePitch>& builtInPitches() {
  static const std::vector<SitePitch> table{{"QPR-960-384", 32.0, 20.0, 12.0}};
  return table;
}

// Entries are appended to pitches, which is not cleared. When a later entry is bad, the ones
// before it stay in the list although the result is false.
bool loadPitches(const std::string& path, std::vector<SitePitch>& pitches, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  // With exceptions off, a syntax error gives a discarded value, which the next test catches.
  json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    error = path + ": not JSON";
    return false;
  }
  // A single object is wrapped in an array, so the loop handles one shape and messages call it
  // entry 0.
  if (doc.is_object()) doc = json::array({doc});
  if (!doc.is_array() || doc.empty()) {
    error = path + ": takes an object or an array of objects with column_pitch_um and row_pitch_um";
    return false;
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& entry = doc[i];
    SitePitch p;
    std::string why;
    if (!entry.is_object()) {
      why = "not an object";
    } else if (entry.contains("part_number") && !entry["part_number"].is_string()) {
      why = "\"part_number\" is not a text";
    } else if (positiveNumber(entry, "column_pitch_um", true, p.columnUm, why) &&
               positiveNumber(entry, "row_pitch_um", true, p.rowUm, why) &&
               positiveNumber(entry, "site_um", false, p.siteUm, why)) {
      p.partNumber = entry.value("part_number", "");
      pitches.push_back(p);
      continue;
    }
    error = path + ": entry " + std::to_string(i) + ": " + why;
    return false;
  }
  return true;
}

// The dash keeps a longer number from matching by accident: QPR-960-384 fits QPR-960-384-A but not
// QPR-960-3840. The given entries are tried in their order, so one without a part number hides
// those after it, and the built-in table too.
std::optional<SitePitch> pitchFor(const std::string& partNumber, const std::vector<SitePitch>& pitches) {
  const auto fits = [&](const SitePitch& p) {
    if (p.partNumber.empty() || p.partNumber == partNumber) return true;
    return partNumber.size() > p.partNumber.size() && partNumber.compare(0, p.partNumber.size(), p.partNumber) == 0 &&
           partNumber[p.partNumber.size()] == '-';
  };
  for (const SitePitch& p : pitches)
    if (fits(p)) return p;
  if (partNumber.empty()) return std::nullopt;
  for (const SitePitch& p : builtInPitches())
    if (!p.partNumber.empty() && fits(p)) return p;
  return std::nullopt;
}

bool isReferenceSite(int electrode) { return electrode % static_cast<int>(cfg::kBankSize) == static_cast<int>(cfg::kReferenceChannel); }

json probeInterfaceDocument(const ProbeWiring& w) {
  // The inverse of w.electrodes: the channel of each electrode, -1 for none. If two channels name
  // the same electrode, the later one is kept.
  std::vector<int> channelOf(cfg::kElectrodes, -1);
  for (size_t c = 0; c < w.electrodes.size(); ++c)
    if (const auto e = w.electrodes[c]; e && *e >= 0 && *e < static_cast<int>(cfg::kElectrodes) && !isReferenceSite(*e))
      channelOf[static_cast<size_t>(*e)] = static_cast<int>(c);
  json positions = json::array(), ids = json::array(), shanks = json::array(), channels = json::array(),
       axes = json::array(), shapes = json::array(), params = json::array(), reference = json::array();
  // An unknown site width is taken as 0.6 of the smaller pitch, so pitches of 32 and 20 give 12.
  // Without a pitch it is 0.6 of a site unit.
  const double site = w.pitch ? (w.pitch->siteUm > 0 ? w.pitch->siteUm : 0.6 * std::min(w.pitch->columnUm, w.pitch->rowUm))
                              : 0.6;
  for (int e = 0; e < static_cast<int>(cfg::kElectrodes); ++e) {
    const Place p = placeOf(e, w.pitch);
    positions.push_back({p.x, p.y});
    ids.push_back("e" + std::to_string(e));
    shanks.push_back("0");
    channels.push_back(channelOf[static_cast<size_t>(e)]);
    axes.push_back({{1.0, 0.0}, {0.0, 1.0}});
    shapes.push_back("square");
    params.push_back({{"width", site}});
    reference.push_back(isReferenceSite(e));
  }
  // The outline is derived from two column pitches and one row pitch for every two electrodes, so
  // a column pitch of 32 gives a width of 64.
  const double width = w.pitch ? 2 * w.pitch->columnUm : 2.0;
  const double length = w.pitch ? (cfg::kElectrodes / 2) * w.pitch->rowUm : cfg::kElectrodes / 2.0;
  // si_units below is um in either case; position_units, and the note added without a pitch, tell
  // a reader when the numbers are only columns and rows.
  json annotations{{"model_name", w.partNumber.empty() ? "unknown" : w.partNumber},
                   {"manufacturer", "quilmar"},
                   {"name", w.name},
                   {"serial_number", w.serialNumber},
                   {"position_units", w.pitch ? "um" : "sites"}};
  if (!w.pitch)
    annotations["note"] = "no pitch known for this part number: positions are site columns and rows, not micrometres";
  json probe{{"ndim", 2},
             {"si_units", "um"},
             {"annotations", annotations},
             {"contact_annotations", {{"reference", reference}}},
             {"contact_positions", positions},
             {"contact_plane_axes", axes},
             {"contact_shapes", shapes},
             {"contact_shape_params", params},
             {"probe_planar_contour", {{-width / 4, length}, {-width / 4, -width}, {width / 4 * 3, -2 * width},
                                       {width * 1.25, -width}, {width * 1.25, length}}},
             {"contact_ids", ids},
             {"shank_ids", shanks},
             {"device_channel_indices", channels}};
  return {{"specification", "probeinterface"}, {"version", "0.3.0"}, {"probes", json::array({probe})}};
}

json channelMapDocument(const ProbeWiring& w) {
  json map = json::array(), map0 = json::array(), xs = json::array(), ys = json::array(), ks = json::array(),
       connected = json::array();
  for (size_t c = 0; c < w.electrodes.size(); ++c) {
    const auto e = w.electrodes[c];
    const bool on = e && *e >= 0 && *e < static_cast<int>(cfg::kElectrodes) && !isReferenceSite(*e);
    // A channel that is not connected still gets a place, using its own number as the electrode,
    // so that all the arrays keep one entry per channel.
    const Place p = placeOf(on ? *e : static_cast<int>(c), w.pitch);
    map.push_back(c + 1);
    map0.push_back(c);
    xs.push_back(p.x);
    ys.push_back(p.y);
    ks.push_back(1);
    connected.push_back(on);
  }
  return {{"name", w.name + (w.partNumber.empty() ? "" : " (" + w.partNumber + ")")},
          {"position_units", w.pitch ? "um" : "sites"},
          {"chanMap", map},
          {"chanMap0ind", map0},
          {"xcoords", xs},
          {"ycoords", ys},
          {"kcoords", ks},
          {"connected", connected},
          {"fs", w.sampleRateHz}};
}

}  // namespace qptool
