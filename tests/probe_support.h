// Helpers of the probe configuration tests: a slot opened at the lowest
// level with a probe record on port 1 (no link traffic), a probe model that
// records every access of the probe's register file, and the chain images
// of the probe record.
#pragma once

#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hs_support.h"
#include "probe/config.h"

namespace qptest {

// Every read and write of the probe's registers, in order.
class RecordingHeadstage : public qsim::Headstage {
 public:
  struct Access {
    bool write;
    uint8_t reg;
    uint8_t value;
    bool operator==(const Access&) const = default;
  };
  std::vector<Access> accesses;

  std::vector<Access> writesTo(uint8_t reg) const {
    std::vector<Access> out;
    for (const Access& a : accesses)
      if (a.write && a.reg == reg) out.push_back(a);
    return out;
  }
  size_t readsOf(uint8_t reg) const {
    size_t n = 0;
    for (const Access& a : accesses) n += (!a.write && a.reg == reg) ? 1 : 0;
    return n;
  }

 protected:
  uint8_t readProbeRegister(uint8_t reg) override {
    const uint8_t value = Headstage::readProbeRegister(reg);
    accesses.push_back({false, reg, value});
    return value;
  }
  void writeProbeRegister(uint8_t reg, uint8_t value) override {
    accesses.push_back({true, reg, value});
    Headstage::writeProbeRegister(reg, value);
  }
};

class ProbeTest : public LowLevelProbe {
 protected:
  // The gain table as probe opening leaves it.
  void SetUp() override {
    LowLevelProbe::SetUp();
    if (probe_ != nullptr) probe_->gainCorrection.fill(1.0f);
  }

  // Port 1 gets a recording probe model (powered, like the one it replaces).
  RecordingHeadstage& plugRecordingProbe() {
    auto made = std::make_unique<RecordingHeadstage>();
    RecordingHeadstage* raw = made.get();
    uart(1).plug(std::move(made));
    return *raw;
  }

  std::span<const uint8_t> shank() const { return qp::probecfg::shankImage(*probe_); }
  std::span<const uint8_t> evenImage() const { return qp::probecfg::baseImage(*probe_, false); }
  std::span<const uint8_t> oddImage() const { return qp::probecfg::baseImage(*probe_, true); }

  // Numbers of the set bits of an image.
  static std::vector<uint32_t> setBits(std::span<const uint8_t> image) {
    std::vector<uint32_t> bits;
    for (uint32_t n = 0; n < image.size() * 8; ++n)
      if (qp::probecfg::imageBit(image, n)) bits.push_back(n);
    return bits;
  }

  static uint32_t memoryWord(uint32_t offset, int port = 1) { return uart(port).memoryWord(offset); }
};

inline void writeFile(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// Number of open file descriptors of this process.
inline size_t openFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace qptest
