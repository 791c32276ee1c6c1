// The simulated FpgaManager as the library uses it: the C functions in the
// scan, slot-open and release orders, handle misuse, injected faults, the
// call record, the connect board's warm boot, and the DMA stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "basestation.h"
#include "connectboard.h"
#include "fpgamanager.h"
#include "qsim_control.h"
#include "sim_probe_support.h"
#include "sim_stream_reader.h"
#include "simrig.h"
#include "uart_port.h"

namespace {

using namespace std::chrono_literals;

// Reading it gives the slot number of the station; the default rig answers 2 at device 0 and 3 at
// device 1.
constexpr uint32_t kGeographicAddress = 0x800000EC;
// Acquisition needs a 1 here and then a trigger through kBsCommand. The header format register is
// the next word up, which the block-write fault test relies on.
constexpr uint32_t kStreamControl = 0x80000100;
// Holds 0x91 on a fresh station: bit 0 for packed samples, the high nibble for the sample width
// less one, so 10 bits.
constexpr uint32_t kHeaderFormat = 0x80000104;
// Writing 1 triggers, writing 2 arms, which stops the acquisition until the next trigger.
constexpr uint32_t kBsCommand = 0x80000200;
// Bit 24 cuts the supply of all four headstages; below it each port has four bits of its own, port
// 1 lowest.
constexpr uint32_t kBscControl = 0x40000100;

// ---- Packet checks, written from the wire format, independent of the sim ----

constexpr uint16_t headerCrc(std::span<const uint8_t, 16> h) {
  // CRC-16 with polynomial 0x1021, starting at 0xFFFF, over the first 14 of the 16 header bytes;
  // the last two hold the result and stay out of the sum. Being constexpr, it can be checked below
  // while compiling.
  uint16_t crc = 0xFFFF;
  for (int word = 0; word < 7; ++word)
    for (int k : {1, 0}) {  // each little-endian word high byte first
      crc = static_cast<uint16_t>(crc ^ (h[static_cast<size_t>(2 * word + k)] << 8));
      // The shift happens in int, so the bit that leaves the top would survive as bit 16; the cast
      // drops it.
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  return crc;
}
// Reads as magic F00BABE1h, 384 samples, sequence 5, format 91h, timestamp 12345h, status 0, port
// 2. The last two bytes, 3Eh C0h, are the little-endian CRC.
constexpr std::array<uint8_t, 16> kExampleHeader{0xE1, 0xAB, 0x0B, 0xF0, 0x80, 0x01, 0x05, 0x91,
                                                 0x45, 0x23, 0x01, 0x00, 0x00, 0x02, 0x3E, 0xC0};
// Pins the checker to a known header at compile time, so a failing CRC in a test points at the
// stream and not at this function.
static_assert(headerCrc(kExampleHeader) == 0xC03E);

struct Packet {
  uint16_t count;
  // Eight bits wide, so it returns to 0 after 255.
  uint8_t sequence;
  // Counts ticks since the last trigger, not since the stream was opened.
  uint32_t timestamp;
  uint8_t status;
  uint8_t source;
};

uint32_t payloadBytes(uint8_t format, uint32_t count) {
  // Packed samples take (high nibble + 1) bits each, others two bytes. With format 91h and 384
  // samples that is 10 * 384 / 8 = 480 bytes, which with the header makes the 496 of kPacketBytes.
  uint32_t n = (format & 1) ? (((format >> 4) + 1u) * count) / 8 : 2 * count;
  return n % 8 ? n + 8 : n;
}

// Splits a byte stream into packets, checking magic and CRC of each; the
// bytes of a last incomplete packet are left over.
std::vector<Packet> parsePackets(std::span<const uint8_t> bytes, size_t* leftover = nullptr) {
  std::vector<Packet> out;
  size_t pos = 0;
  // pos never passes the end, because it moves only over packets that are there in full, so the
  // unsigned difference can't wrap.
  while (bytes.size() - pos >= 16) {
    const uint8_t* h = bytes.data() + pos;
    uint32_t magic;
    // Copied out because the header may start at any byte offset, where reading through a uint32_t
    // pointer would not be allowed.
    std::memcpy(&magic, h, 4);
    // Without a valid header there is no length to find the next packet by, so parsing stops at
    // the first bad magic. A wrong CRC is only recorded and parsing goes on.
    if (magic != 0xF00BABE1) {
      ADD_FAILURE() << "no magic at byte " << pos;
      break;
    }
    const uint16_t crc = static_cast<uint16_t>(h[14] | (h[15] << 8));
    EXPECT_EQ(headerCrc(std::span<const uint8_t, 16>(h, 16)), crc) << "CRC at byte " << pos;
    Packet p{};
    p.count = static_cast<uint16_t>(h[4] | (h[5] << 8));
    p.sequence = h[6];
    std::memcpy(&p.timestamp, h + 8, 4);
    p.status = h[12];
    p.source = h[13];
    const size_t size = 16 + payloadBytes(h[7], p.count);
    // pos still points at the header here, so the leftover counts the incomplete packet from its
    // first byte.
    if (bytes.size() - pos < size) break;
    out.push_back(p);
    pos += size;
  }
  if (leftover) *leftover = bytes.size() - pos;
  return out;
}

void expectSequenceContinuous(const std::vector<Packet>& packets) {
  // The sum is cast back to eight bits so that 255 followed by 0 counts as continuous. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  for (size_t i = 1; i < packets.size(); ++i)
    ASSERT_EQ(static_cast<uint8_t>(packets[i - 1].sequence + 1), packets[i].sequence) << "packet " << i;
}

// ---- FpgaManager helpers ------------------------------------------------------

std::string deviceText(int index) { return "pcie://device=" + std::to_string(index); }

struct Access {
  FpgaHandle device = nullptr;
  FpgaHandle mm = nullptr;
};

// Device object with a bound, opened access object (the scan's first steps).
Access openAccess(int index, uint8_t mode = 1) {
  Access a;
  // Starts at a failure value, so a call that forgot to write its result would be noticed.
  int32_t error = -1;
  a.device = DeviceApi_CreateObj(deviceText(index).c_str(), mode, &error);
  EXPECT_EQ(error, 0);
  // The access object has to exist before it can be bound to the device, and to be bound before it
  // is opened and used. The expectations don't stop the helper, since it returns a value and
  // ASSERT needs a void function.
  EXPECT_EQ(MmAccessApi_Create(&a.mm), 0);
  EXPECT_EQ(DeviceApi_CreateMmAccess(a.device, a.mm, 0), 0);
  EXPECT_EQ(MmAccessApi_Open(a.mm), 0);
  return a;
}

void closeAccess(Access& a) {
  // The access object is closed before its device and deleted before it. Each delete sets the
  // handle in the caller's Access to null, so a test that wants to try stale handles must copy
  // them first.
  EXPECT_EQ(MmAccessApi_Close(a.mm, 1), 0);
  EXPECT_EQ(DeviceApi_Close(a.device, 1), 0);
  EXPECT_EQ(MmAccessApi_Delete(&a.mm), 0);
  EXPECT_EQ(DeviceApi_Delete(&a.device), 0);
}

int32_t readReg(FpgaHandle mm, uint32_t address, uint32_t& value) {
  // One word is four bytes, with an address increment of 0. A refused or failed read doesn't leave
  // the destination alone: it writes DEADBEEFh there.
  return MmAccessApi_Read(mm, &value, 4, address, 0, 1, 0);
}
int32_t writeReg(FpgaHandle mm, uint32_t address, uint32_t value) {
  return MmAccessApi_Write(mm, &value, 4, address, 0, 1, 0);
}

class SimCore : public ::testing::Test {
 protected:
  // The rig is one object shared by the whole process, so each test begins with the default
  // chassis, no faults and an empty record. The record is cleared last.
  void SetUp() override {
    qsim::resetRig();
    qsim::clearFaults();
    qsim::setCallRecording(true);
    qsim::clearCallRecord();
  }
  // Also when a test gave up halfway, so that a fault it had set can't hit the tests after it.
  void TearDown() override { qsim::clearFaults(); }
};

// ---- Call orders on the default rig ------------------------------------------

TEST_F(SimCore, BusScan_DefaultRig_FindsAddressTwoAtDeviceZeroAndThreeAtDeviceOne) {
  // All ones marks an index where no station was found, so the final comparison also proves that
  // the other devices stayed empty.
  std::vector<uint32_t> found(qsim::kDeviceCount, 0xFFFFFFFF);
  for (int d = 0; d < qsim::kDeviceCount; ++d) {
    int32_t error = 0;
    FpgaHandle device = DeviceApi_CreateObj(deviceText(d).c_str(), 1, &error);
    // An empty index is the normal case in a scan, not a failure: it gives an error and a null
    // handle, and there is nothing to release.
    if (error != 0) {
      EXPECT_EQ(device, nullptr);
      continue;
    }
    FpgaHandle mm = nullptr;
    ASSERT_EQ(MmAccessApi_Create(&mm), 0);
    ASSERT_EQ(DeviceApi_CreateMmAccess(device, mm, 0), 0);
    EXPECT_EQ(MmAccessApi_Open(mm), 0);
    ASSERT_EQ(readReg(mm, kGeographicAddress, found[static_cast<size_t>(d)]), 0);
    EXPECT_EQ(MmAccessApi_Close(mm, 1), 0);
    EXPECT_EQ(DeviceApi_Close(device, 1), 0);
    EXPECT_EQ(MmAccessApi_Delete(&mm), 0);
    EXPECT_EQ(DeviceApi_Delete(&device), 0);
    EXPECT_EQ(mm, nullptr);
    EXPECT_EQ(device, nullptr);
  }
  std::vector<uint32_t> expected(qsim::kDeviceCount, 0xFFFFFFFF);
  expected[0] = 2;
  expected[1] = 3;
  EXPECT_EQ(found, expected);

  // The record holds the scan of device 0 in call order.
  const auto record = qsim::callRecord();
  const std::vector<std::string> scanOrder{"DeviceApi_CreateObj", "MmAccessApi_Create", "DeviceApi_CreateMmAccess",
                                           "MmAccessApi_Open",    "MmAccessApi_Read",   "MmAccessApi_Close",
                                           "DeviceApi_Close",     "MmAccessApi_Delete", "DeviceApi_Delete"};
  // An ASSERT, because the loop and the checks of entry 4 below index the record without looking
  // at its size.
  ASSERT_GE(record.size(), scanOrder.size());
  for (size_t i = 0; i < scanOrder.size(); ++i) {
    EXPECT_EQ(record[i].function, scanOrder[i]) << i;
    EXPECT_EQ(record[i].result, 0) << i;
  }
  // Entry 4 is the read in scanOrder. Its count is in bytes, so one register gives 4.
  EXPECT_EQ(record[4].device, 0);
  EXPECT_EQ(record[4].address, kGeographicAddress);
  EXPECT_EQ(record[4].value, 2u);
  EXPECT_EQ(record[4].count, 4u);
}

TEST_F(SimCore, SlotOpenAndRelease_LibraryOrder_AllSucceedAndDeletesEmptyHandles) {
  int32_t error = -1;
  // Opened with mode 2, where the scan uses 1; these are the two modes that CreateObj accepts.
  FpgaHandle device = DeviceApi_CreateObj("pcie://device=1", 2, &error);
  ASSERT_EQ(error, 0);
  FpgaHandle mm = nullptr, stream = nullptr;
  ASSERT_EQ(MmAccessApi_Create(&mm), 0);
  ASSERT_EQ(DeviceApi_CreateMmAccess(device, mm, 0), 0);
  ASSERT_EQ(StreamApi_Create(&stream), 0);
  ASSERT_EQ(DeviceApi_CreateStream(device, stream, 1, 1, 1, 1), 0);
  ASSERT_EQ(DeviceApi_Open(device), 0);
  ASSERT_EQ(MmAccessApi_Open(mm), 0);
  std::array<FpgaHandle, 2> transfers{};
  std::array<std::vector<uint8_t>, 2> buffers;
  for (auto& t : transfers) {
    t = TransferApi_CreateObj(&error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(TransferApi_SetCallback(
                  t, [](int32_t, void*, void*) {}, nullptr),
              0);
  }
  ASSERT_EQ(StreamApi_Open(stream), 0);
  for (size_t i = 0; i < transfers.size(); ++i) {
    // Sized before its address is handed over and not changed afterwards: the stream may write to
    // this memory until the receive completes or is cancelled.
    buffers[i].resize(0x8000);
    ASSERT_EQ(StreamApi_Receive(stream, buffers[i].data(), 0x8000, transfers[i]), 0);
    int32_t status = -1;
    ASSERT_EQ(TransferApi_GetStatus(transfers[i], &status), 0);
    // Acquisition is never started here, so both receives stay in the queue and are still there
    // when the stream is closed.
    EXPECT_EQ(status, qsim::transfer_status::kQueued);
  }
  uint32_t ga = 0;
  EXPECT_EQ(readReg(mm, kGeographicAddress, ga), 0);
  EXPECT_EQ(ga, 3u);
  EXPECT_TRUE(qsim::station(1)->streamOpen());

  EXPECT_EQ(MmAccessApi_Close(mm, 1), 0);
  EXPECT_EQ(MmAccessApi_Delete(&mm), 0);
  // Closing cancels the receives that are still queued. Hence the transfers are looked at and
  // deleted only after it, when the stream no longer holds their buffers.
  EXPECT_EQ(StreamApi_Close(stream, 1), 0);
  EXPECT_EQ(StreamApi_Delete(&stream), 0);
  for (auto& t : transfers) {
    int32_t status = -1;
    EXPECT_EQ(TransferApi_GetStatus(t, &status), 0);
    EXPECT_EQ(status, qsim::transfer_status::kCancelled);
    EXPECT_EQ(TransferApi_Delete(&t), 0);
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(DeviceApi_Close(device, 1), 0);
  EXPECT_EQ(DeviceApi_Delete(&device), 0);
  EXPECT_EQ(mm, nullptr);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(device, nullptr);
  EXPECT_FALSE(qsim::station(1)->streamOpen());
}

TEST_F(SimCore, CreateObj_BadTextEmptyIndexOrMode_FailsWithNullHandle) {
  struct Case {
    const char* text;
    uint8_t mode;
  };
  // Indices without a station (5 and 10), a missing or non-numeric index, a trailing blank, a
  // wrong scheme, null, and the modes just below and above the valid 1 and 2. The text has to
  // match as a whole: "0 " is not taken as 0.
  const Case cases[] = {
      {"pcie://device=5", 1}, {"pcie://device=10", 1}, {"pcie://device=", 1},
      {"pcie://device=x", 1}, {"pcie://device=0 ", 1}, {"pci://device=0", 1},
      {nullptr, 1},           {"pcie://device=0", 0},  {"pcie://device=0", 3},
  };
  for (const auto& c : cases) {
    // Starts at success, so each failing call has to write an error of its own.
    int32_t error = 0;
    FpgaHandle h = DeviceApi_CreateObj(c.text, c.mode, &error);
    EXPECT_NE(error, 0) << (c.text ? c.text : "(null)") << " mode " << int(c.mode);
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(SimCore, Chassis_StationWithAddressTwelveAndOldVersions_ReadsBackAsConfigured) {
  qsim::StationConfig config;
  // A rig description accepts slots 0 to 9 only; setting the station directly allows this larger
  // address.
  config.geographicAddress = 12;
  // The version packs as major, minor and a 16-bit build, from the top byte down: 1.0.98 becomes
  // 01000062h, and 1.0.129 for the connect board 01000081h.
  config.bsBootVersion = qsim::packVersion(1, 0, 98);
  config.bscBootVersion = qsim::packVersion(1, 0, 129);
  qsim::setStation(4, config);
  // Also removes a station that the default rig has, so both directions of changing the chassis
  // are covered.
  qsim::setEmpty(0);

  int32_t error = 0;
  EXPECT_EQ(DeviceApi_CreateObj("pcie://device=0", 1, &error), nullptr);
  EXPECT_NE(error, 0);
  Access a = openAccess(4);
  uint32_t v = 0;
  EXPECT_EQ(readReg(a.mm, kGeographicAddress, v), 0);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(readReg(a.mm, 0x800000FC, v), 0);
  EXPECT_EQ(v, 0x01000062u);
  EXPECT_EQ(readReg(a.mm, 0x400000FC, v), 0);
  EXPECT_EQ(v, 0x01000081u);
  closeAccess(a);
}

TEST_F(SimCore, RigDescription_ValidAndInvalidText_ReplacesChassisOnlyWhenValid) {
  std::string error;
  // A version may be written with dots or as the packed number: 0x01000082 is 1.0.130. Lines that
  // start with # are skipped.
  ASSERT_TRUE(qsim::loadRig("# two stations\n3 7 1.0.99 0x01000082 hs2=nothing\n9 8 content=signal\n", &error))
      << error;
  // A successful load replaces the whole chassis: the default station at index 0 is gone although
  // the text never mentions it.
  EXPECT_EQ(qsim::station(0), nullptr);
  ASSERT_NE(qsim::station(3), nullptr);
  EXPECT_EQ(qsim::station(3)->read(kGeographicAddress), 7u);
  EXPECT_EQ(qsim::station(3)->read(0x800000FC), qsim::packVersion(1, 0, 99));
  EXPECT_EQ(qsim::station(3)->read(0x400000FC), qsim::packVersion(1, 0, 130));
  EXPECT_EQ(qsim::station(3)->headstage(2).kind(), qsim::PlugKind::Nothing);
  EXPECT_EQ(qsim::station(9)->read(kGeographicAddress), 8u);
  EXPECT_EQ(qsim::station(3)->generator().content(), qsim::Content::Pattern);
  EXPECT_EQ(qsim::station(9)->generator().content(), qsim::Content::Signal);

  for (const char* bad :
       {"10 1\n", "1\n", "1 2 1.2\n", "1 2 hs5=probe\n", "1 2\n1 3\n", "1 2 speed=3\n", "1 2 content=noise\n"}) {
    error.clear();
    EXPECT_FALSE(qsim::loadRig(bad, &error)) << bad;
    EXPECT_NE(error.find("line"), std::string::npos) << bad;
  }
  // The bad texts name devices too, some of them valid up to the faulty line, so a loader that
  // applied lines as it read them would have changed station 3 or its neighbours.
  EXPECT_NE(qsim::station(3), nullptr);  // unchanged by the failed loads
  qsim::resetRig();
  EXPECT_EQ(qsim::station(0)->read(kGeographicAddress), 2u);
}

// Every refusal names the line, the field at fault and its range.
TEST_F(SimCore, RigDescription_Errors_NameTheLineTheFieldAndTheRange) {
  struct BadCase {
    const char* text;
    // Searched for within the error, so it may be just the first part of the message.
    const char* message;
  };
  const BadCase cases[] = {
      {"10 1\n", "line 1: device index '10' is not a number 0-9"},
      {"1 10\n", "line 1: slot '10' is not a number 0-9"},
      {"1 4294967295\n", "line 1: slot '4294967295' is not a number 0-9"},
      {"0 2\n1 2\n", "line 2: slot 2 is already given on line 1"},
      {"0 2\n# c\n0 3\n", "line 3: device index 0 is already given on line 1"},
      {"1 2 1.256.0\n",
       "line 1: bs boot version '1.256.0' is neither major.minor.build (major and minor 0-255, "
       "build 0-65535)"},
      {"1 2 1.2.0 1.2.65536\n", "line 1: bsc boot version '1.2.65536' is neither"},
      {"1 2 1.2.0 1.2.0 1.2.0\n", "line 1: unexpected '1.2.0': at most two versions"},
      {"1 2 hs1=probe 1.2.0\n", "line 1: unexpected '1.2.0': at most two versions"},
      {"1 2 ports=16\n", "line 1: ports (a mask of ports 1-4) '16' is not a number 0-15"},
      {"1 2 bs_temp=-1\n", "line 1: bs_temp '-1' is not a number 0-4294967295"},
      {"1 2 hs2=box\n", "line 1: hs2 'box' is none of probe, nothing, foreign, nolock, noack"},
      {"1 2 hs5=probe\n", "line 1: unknown key 'hs5' (keys: hs1-hs4, ports, content, heartbeat, bs_temp, bsc_temp, "
                           "fault1-fault4, bsflash, bscflash, trigger)"},
      {"1 2 hs1=tester fault1=hang,melted\n",
       "line 1: fault1 'melted' is none of grounded, lowrail, psbstuck, psbshort, echo200, hang, nopclk"},
      {"1 2 bscflash=\n", "line 1: bscflash '' is none of blocksize0, deafpage, busyhangs"},
      {"1 2 trigger=loud\n", "line 1: trigger 'loud' is neither normal nor deaf"},
      {"1 2 hs1=probe hs1=nothing\n", "line 1: key 'hs1' given twice"},
  };
  for (const BadCase& c : cases) {
    std::string error;
    EXPECT_FALSE(qsim::loadRig(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
  }
}

// A path that is no readable regular file is refused, with the reason.
TEST_F(SimCore, RigDescriptionFile_NotARegularFile_IsRefused) {
  const char* base = std::getenv("QP_TEST_TMP");
  // The process id in the name keeps parallel runs of the test binary out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::path(base != nullptr ? base : "/tmp") / ("rig_file." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // missing.rig and good.rig are relative names, so they have to resolve in the private directory,
  // and the expected message contains the name exactly as it was passed.
  std::filesystem::current_path(dir);
  struct FileCase {
    std::string path;
    const char* message;
  };
  const FileCase cases[] = {
      {dir.string(), "is a directory, not a rig description file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {"missing.rig", "cannot read missing.rig: No such file or directory"},
  };
  for (const FileCase& c : cases) {
    std::string error;
    EXPECT_FALSE(qsim::loadRigFile(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.path << " gave: " << error;
    char text[256] = {};
    EXPECT_NE(qsim_checkRigFile(c.path.c_str(), text, sizeof text), 0) << c.path;
    // The C entry point must give the same reason as the C++ loader, not only a failure code.
    EXPECT_EQ(std::string(text), error);
  }
  {
    std::FILE* f = std::fopen("good.rig", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0 2 hs4=nolock\n", f);
    // Closed before the check: until then the line may sit in the stdio buffer and the loader
    // would see an empty file.
    std::fclose(f);
  }
  char text[256] = {};
  EXPECT_EQ(qsim_checkRigFile("good.rig", text, sizeof text), 0) << text;
}

// ---- Handle misuse -------------------------------------------------------------

TEST_F(SimCore, Handles_DeletedForeignNullOrOtherKind_FailWithoutCrash) {
  Access a = openAccess(0);
  int32_t error = 0;
  FpgaHandle transfer = TransferApi_CreateObj(&error);
  FpgaHandle stream = nullptr;
  ASSERT_EQ(StreamApi_Create(&stream), 0);

  // Copied before closeAccess, which sets the handles in `a` to null; the test needs the old
  // values.
  FpgaHandle deletedMm = a.mm;
  FpgaHandle deletedDevice = a.device;
  closeAccess(a);
  // Its address is non-null and points to real memory, but was never given out as a handle. It
  // must be recognised by lookup, not by reading what it points at.
  int foreignObject = 0;
  uint32_t value = 0;
  uint8_t buffer[64];

  const FpgaHandle bad[] = {nullptr, deletedMm, deletedDevice, &foreignObject};
  for (FpgaHandle h : bad) {
    EXPECT_NE(MmAccessApi_Read(h, &value, 4, kGeographicAddress, 0, 1, 0), 0);
    EXPECT_NE(MmAccessApi_Write(h, &value, 4, kGeographicAddress, 0, 1, 0), 0);
    EXPECT_NE(MmAccessApi_Open(h), 0);
    EXPECT_NE(MmAccessApi_Close(h, 1), 0);
    EXPECT_NE(DeviceApi_Open(h), 0);
    EXPECT_NE(DeviceApi_Close(h, 1), 0);
    EXPECT_NE(DeviceApi_CreateMmAccess(h, h, 0), 0);
    // A live stream goes with the bad device, so the failure can't be blamed on the stream
    // argument.
    EXPECT_NE(DeviceApi_CreateStream(h, stream, 1, 1, 1, 1), 0);
    EXPECT_NE(StreamApi_Open(h), 0);
    EXPECT_NE(StreamApi_Close(h, 1), 0);
    EXPECT_NE(StreamApi_Receive(h, buffer, sizeof buffer, transfer), 0);
    EXPECT_NE(StreamApi_Receive(stream, buffer, sizeof buffer, h), 0);
    EXPECT_NE(TransferApi_SetCallback(h, nullptr, nullptr), 0);
    int32_t status;
    EXPECT_NE(TransferApi_GetStatus(h, &status), 0);
    // The delete functions take the handle's address and may clear it, so they work on a copy and
    // leave the loop's value alone.
    FpgaHandle copy = h;
    EXPECT_NE(DeviceApi_Delete(&copy), 0);
    EXPECT_NE(MmAccessApi_Delete(&copy), 0);
    EXPECT_NE(StreamApi_Delete(&copy), 0);
    EXPECT_NE(TransferApi_Delete(&copy), 0);
  }
  // A handle of another kind is as foreign as any other.
  EXPECT_NE(StreamApi_Open(transfer), 0);
  int32_t status;
  // Both objects are alive here, so being alive isn't enough: the kind of the handle has to match
  // the function.
  EXPECT_NE(TransferApi_GetStatus(stream, &status), 0);
  // An unbound stream cannot open; null handle addresses are refused.
  EXPECT_NE(StreamApi_Open(stream), 0);
  EXPECT_NE(DeviceApi_Delete(nullptr), 0);
  EXPECT_NE(MmAccessApi_Create(nullptr), 0);

  EXPECT_EQ(StreamApi_Delete(&stream), 0);
  EXPECT_EQ(TransferApi_Delete(&transfer), 0);
  EXPECT_EQ(transfer, nullptr);
  EXPECT_NE(TransferApi_Delete(&transfer), 0);  // second delete of the emptied handle
}

TEST_F(SimCore, MmAccess_UnboundUnopenedOrDeviceDeleted_RefusesAndPoisonsDestination) {
  int32_t error = 0;
  FpgaHandle device = DeviceApi_CreateObj("pcie://device=0", 1, &error);
  FpgaHandle mm = nullptr;
  ASSERT_EQ(MmAccessApi_Create(&mm), 0);
  uint32_t value = 0;
  // The steps follow the life of an access object: unbound, bound, open, then orphaned. Reading
  // works only in the open state, and a failed read overwrites the destination, so a caller that
  // ignores the result can't mistake an old value for a new one.
  EXPECT_NE(readReg(mm, kGeographicAddress, value), 0);  // not bound
  EXPECT_EQ(value, 0xDEADBEEFu);
  ASSERT_EQ(DeviceApi_CreateMmAccess(device, mm, 0), 0);
  EXPECT_NE(DeviceApi_CreateMmAccess(device, mm, 0), 0);  // bound already
  EXPECT_NE(readReg(mm, kGeographicAddress, value), 0);   // not open
  ASSERT_EQ(MmAccessApi_Open(mm), 0);
  EXPECT_EQ(readReg(mm, kGeographicAddress, value), 0);
  EXPECT_EQ(value, 2u);
  // Counts that are not whole words and unexpected flags are refused.
  EXPECT_NE(MmAccessApi_Read(mm, &value, 3, kGeographicAddress, 0, 1, 0), 0);
  EXPECT_NE(MmAccessApi_Read(mm, &value, 4, kGeographicAddress, 0, 0, 0), 0);
  EXPECT_NE(MmAccessApi_Write(mm, nullptr, 4, kHeaderFormat, 0, 1, 0), 0);
  // The device goes first, against the usual order. The access object stays a valid handle that
  // refuses to read, and still has to be deleted on its own.
  ASSERT_EQ(DeviceApi_Delete(&device), 0);
  EXPECT_NE(readReg(mm, kGeographicAddress, value), 0);  // its device is gone
  EXPECT_EQ(MmAccessApi_Delete(&mm), 0);
}

// ---- Faults and the call record -----------------------------------------------

TEST_F(SimCore, CallFault_ThirdRead_FailsOnlyThatReadWithGivenCode) {
  Access a = openAccess(0);
  // Fails the third read from now on, once. openAccess makes no reads, so it is the third in the
  // loop, and the fourth works again.
  qsim::failCall("MmAccessApi_Read", 3, -77);
  std::vector<int32_t> results;
  std::vector<uint32_t> values;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = 0;
    results.push_back(readReg(a.mm, kGeographicAddress, v));
    values.push_back(v);
  }
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, -77, 0}));
  // The failed read shows the poison value in place of the slot number 2.
  EXPECT_EQ(values, (std::vector<uint32_t>{2, 2, 0xDEADBEEF, 2}));
  closeAccess(a);

  qsim::failCall("DeviceApi_CreateObj", 1, -5);
  int32_t error = 0;
  EXPECT_EQ(DeviceApi_CreateObj("pcie://device=0", 1, &error), nullptr);
  // CreateObj returns a handle, so the injected code arrives through the error argument.
  EXPECT_EQ(error, -5);
  FpgaHandle device = DeviceApi_CreateObj("pcie://device=0", 1, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(DeviceApi_Delete(&device), 0);
}

TEST_F(SimCore, AddressFault_ByAccessKindAndDevice_FailsOnlyMatchingAccesses) {
  struct Case {
    qsim::Access access;
    // A device index, or -1 for a fault that hits any device.
    int device;
    bool readFails;
    bool writeFails;
  };
  const Case cases[] = {
      {qsim::Access::Read, -1, true, false}, {qsim::Access::Write, -1, false, true},
      {qsim::Access::Both, -1, true, true},  {qsim::Access::Both, 0, true, true},
      {qsim::Access::Both, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "access " << int(c.access) << " device " << c.device);
    // Faults stay set until they are cleared, so the previous case would otherwise still be
    // active.
    qsim::clearFaults();
    qsim::failAddress(kHeaderFormat, -9, c.access, c.device);
    Access a = openAccess(0);
    uint32_t v = 0;
    EXPECT_EQ(readReg(a.mm, kHeaderFormat, v), c.readFails ? -9 : 0);
    EXPECT_EQ(writeReg(a.mm, kHeaderFormat, 0xA1), c.writeFails ? -9 : 0);
    // A failed write must not reach the register: it keeps its 91h, while a write that succeeds
    // leaves A1h.
    EXPECT_EQ(qsim::station(0)->baseStation().headerFormatRegister(), c.writeFails ? 0x91u : 0xA1u);
    EXPECT_EQ(readReg(a.mm, kGeographicAddress, v), 0);  // other addresses unaffected
    // A block that covers the address is hit as well.
    const uint32_t words[4] = {1, 2, 3, 4};
    // 16 bytes from the stream control register with an increment of 1: the second of the four
    // words falls on the header format register, and its fault fails the whole call.
    EXPECT_EQ(MmAccessApi_Write(a.mm, words, 16, kStreamControl, 1, 1, 0), c.writeFails ? -9 : 0);
    // Goes to the station directly, past the C functions and so past the fault. Where writes
    // succeeded, the block has left a 2 in the register, and the next case counts on 91h.
    qsim::station(0)->write(kHeaderFormat, 0x91);
    closeAccess(a);
  }
  qsim::clearFaults();
  Access a = openAccess(0);
  EXPECT_EQ(writeReg(a.mm, kHeaderFormat, 0x91), 0);
  closeAccess(a);
}

TEST_F(SimCore, CallRecord_RegisterAccesses_HoldNameAddressValueCountResult) {
  Access a = openAccess(0);
  // Drops the calls that openAccess made, so the indices below start at the first register access.
  qsim::clearCallRecord();
  uint32_t v = 0;
  ASSERT_EQ(writeReg(a.mm, kHeaderFormat, 0x91), 0);
  ASSERT_EQ(readReg(a.mm, kHeaderFormat, v), 0);
  qsim::failAddress(0x80001200, -3, qsim::Access::Read);
  EXPECT_EQ(readReg(a.mm, 0x80001200, v), -3);

  const auto record = qsim::callRecord();
  ASSERT_EQ(record.size(), 3u);
  auto same = [](const qsim::CallRecord& r, const char* f, uint32_t address, uint32_t value, int32_t result) {
    return r.function == f && r.device == 0 && r.address == address && r.value == value && r.count == 4 &&
           r.result == result;
  };
  EXPECT_TRUE(same(record[0], "MmAccessApi_Write", kHeaderFormat, 0x91, 0));
  EXPECT_TRUE(same(record[1], "MmAccessApi_Read", kHeaderFormat, 0x91, 0));
  // A failed read is recorded as well, with the injected code and the poison value that the caller
  // received.
  EXPECT_TRUE(same(record[2], "MmAccessApi_Read", 0x80001200, 0xDEADBEEF, -3));

  qsim::setCallRecording(false);
  EXPECT_EQ(readReg(a.mm, kHeaderFormat, v), 0);
  // Switching the recording off stops new entries but keeps those already there.
  EXPECT_EQ(qsim::callRecord().size(), 3u);
  qsim::setCallRecording(true);
  closeAccess(a);
}

// ---- Devices behind the address space -----------------------------------------

TEST_F(SimCore, BlockWrite_IncrementOneIntoPortTransmitFifo_ArrivesAsOnePacket) {
  Access a = openAccess(0);
  const uint32_t base = qsim::UartPort::portBase(3);
  // One byte per word, as the transmit FIFO takes them.
  const uint32_t words[5] = {0x79, 0x80, 0x02, 0x01, 0x55};
  // The call's length is in bytes, so 20 for five words. The block must arrive as one packet, not
  // as five packets of one word, and at no other port.
  ASSERT_EQ(MmAccessApi_Write(a.mm, words, 20, base + qsim::UartPort::kUartTransmit, 1, 1, 0), 0);
  qsim::UartPort& port = qsim::station(0)->uart(3);
  EXPECT_EQ(port.packetsReceived(), 1u);
  EXPECT_EQ(port.lastPacket(), std::vector<uint32_t>(std::begin(words), std::end(words)));
  EXPECT_EQ(qsim::station(0)->uart(2).packetsReceived(), 0u);
  closeAccess(a);
}

TEST_F(SimCore, ConnectBoardSupplyBit_SetAndCleared_SwitchesEveryHeadstage) {
  Access a = openAccess(0);
  qsim::Station& s = *qsim::station(0);
  ASSERT_TRUE(s.headstage(1).powered());
  ASSERT_EQ(writeReg(a.mm, kBscControl, 1u << 24), 0);
  for (int p = 1; p <= 4; ++p) EXPECT_FALSE(s.headstage(p).powered()) << p;
  // REC_NRESET of ports 1 and 3 (bits 0, 8), probe emulation of port 2 (bit 5).
  ASSERT_EQ(writeReg(a.mm, kBscControl, 0x00000121), 0);
  for (int p = 1; p <= 4; ++p) EXPECT_TRUE(s.headstage(p).powered()) << p;
  EXPECT_TRUE(s.connectBoard().recNReset(1));
  EXPECT_FALSE(s.connectBoard().recNReset(2));
  EXPECT_TRUE(s.connectBoard().recNReset(3));
  EXPECT_TRUE(s.connectBoard().probeEmulation(2));
  EXPECT_FALSE(s.connectBoard().probeEmulation(1));
  closeAccess(a);
}

TEST_F(SimCore, WarmBoot_FullSequenceThenExecute_CountsOneRebootWithImageAddress) {
  Access a = openAccess(0);
  const qsim::ConnectBoard& board = qsim::station(0)->connectBoard();
  // Plays one boot sequence: prepare the configuration port with 1Ch, write the eight words,
  // execute with 01h. skipWord is the index of a word to leave out; 99 lies beyond the list, so
  // nothing is skipped.
  auto boot = [&](uint32_t addressWord, uint32_t skipWord) {
    EXPECT_EQ(writeReg(a.mm, qsim::ConnectBoard::kConfigControl, 0x1C), 0);
    const std::array<uint32_t, 8> words{0xFFFFFFFF,  0xAA995566, 0x20000000, 0x30020001,
                                        addressWord, 0x30008001, 0x0000000F, 0x20000000};
    for (size_t i = 0; i < words.size(); ++i)
      if (i != skipWord) {
        EXPECT_EQ(writeReg(a.mm, qsim::ConnectBoard::kConfigData, words[i]), 0);
      }
    EXPECT_EQ(writeReg(a.mm, qsim::ConnectBoard::kConfigControl, 0x01), 0);
  };
  boot(0x00004000, 99);
  EXPECT_EQ(board.reboots(), 1u);
  // The address word counts in units of 256 bytes: 4000h * 256 = 400000h.
  EXPECT_EQ(board.lastBootImage(), 0x400000u);
  // Executing again without new words, or a sequence missing a word, boots nothing.
  EXPECT_EQ(writeReg(a.mm, qsim::ConnectBoard::kConfigControl, 0x01), 0);
  // Leaves out index 6, the 0000000Fh, so the sequence is incomplete and the count has to stay at
  // 1.
  boot(0x00001000, 6);
  EXPECT_EQ(board.reboots(), 1u);
  boot(0x00001000, 99);
  EXPECT_EQ(board.reboots(), 2u);
  EXPECT_EQ(board.lastBootImage(), 0x100000u);
  // Each word written is kept, those of the incomplete sequence too: 8 + 7 + 8 = 23. The execute
  // without new words adds none.
  EXPECT_EQ(board.configWords().size(), 8u + 7u + 8u);
  closeAccess(a);
}

// ---- The DMA stream ---------------------------------------------------------------

// Set by the destructor of a static object made before the rig is first
// used, so it runs after the rig's own exit-time clean-up: a callback that
// still comes after it would run into a process whose statics are gone.
std::atomic<bool> gStaticsGone{false};
// Statics are destroyed in the reverse order of their construction, so an object built early goes
// late. The flag is an atomic with a trivial destructor and can still be read afterwards.
struct StaticsWatch {
  ~StaticsWatch() { gStaticsGone = true; }
} gStaticsWatch;

// An open slot with a ring of receives that re-queue themselves from their
// callback, as the library's reception does.
class Receiver {
 public:
  // Brings the slot up in the library's order: create and bind both objects, open the device,
  // prepare the transfers, open the stream, and only then queue the receives. The queue order is
  // the order of slots_, which the tests rely on when they check which buffer completes.
  Receiver(int index, size_t buffers, uint32_t size) : size_(size) {
    int32_t error = 0;
    device_ = DeviceApi_CreateObj(deviceText(index).c_str(), 2, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(MmAccessApi_Create(&mm_), 0);
    EXPECT_EQ(DeviceApi_CreateMmAccess(device_, mm_, 0), 0);
    EXPECT_EQ(StreamApi_Create(&stream_), 0);
    EXPECT_EQ(DeviceApi_CreateStream(device_, stream_, 1, 1, 1, 1), 0);
    EXPECT_EQ(DeviceApi_Open(device_), 0);
    EXPECT_EQ(MmAccessApi_Open(mm_), 0);
    for (size_t i = 0; i < buffers; ++i) {
      // Held by pointer because the callback gets the slot's address as its context: that address
      // must stay the same while the vector grows.
      auto slot = std::make_unique<Slot>();
      slot->owner = this;
      slot->index = static_cast<int>(i);
      slot->buffer.resize(size);
      slot->transfer = TransferApi_CreateObj(&error);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(TransferApi_SetCallback(slot->transfer, &Receiver::callback, slot.get()), 0);
      slots_.push_back(std::move(slot));
    }
    EXPECT_EQ(StreamApi_Open(stream_), 0);
    for (auto& s : slots_) EXPECT_EQ(StreamApi_Receive(stream_, s->buffer.data(), size_, s->transfer), 0);
  }
  ~Receiver() {
    // First of all, since closing waits for a running callback. After it nothing uses the buffers,
    // the slots or the mutex, and they can go.
    closeStream();
    // Whatever a test took down already answers an error here.
    (void)MmAccessApi_Close(mm_, 1);
    (void)MmAccessApi_Delete(&mm_);
    (void)StreamApi_Delete(&stream_);
    for (auto& s : slots_) (void)TransferApi_Delete(&s->transfer);
    (void)DeviceApi_Close(device_, 1);
    (void)DeviceApi_Delete(&device_);
  }

  void closeStream() {
    // Keeps the destructor from closing again after a test has closed the stream itself. A close
    // made inside a callback doesn't set the flag, so the destructor then closes a second time and
    // expects 0 for that too.
    if (!closed_) {
      EXPECT_EQ(StreamApi_Close(stream_, 1), 0);
    }
    closed_ = true;
  }
  void write(uint32_t address, uint32_t value) { EXPECT_EQ(writeReg(mm_, address, value), 0); }
  void startAcquisition() {
    // The stream is enabled before the trigger, because the trigger is what starts the ticks, at
    // timestamp 0.
    write(kStreamControl, 1);
    write(kBsCommand, 1);  // software trigger
  }
  // The callback reads this plain member from another thread without a lock, so it has to be set
  // before startAcquisition. The same holds for closeFromCallback.
  void setCallbackDelay(std::chrono::milliseconds d) { delay_ = d; }
  // The nth callback closes the stream from inside the callback.
  void closeFromCallback(int nth) { closeAt_ = nth; }
  // Deletes the transfer of one buffer while its callback runs; returns how
  // many callbacks had been seen when the delete returned. The buffer keeps
  // the stale handle (its re-queue then fails, as it should).
  size_t deleteTransferDuringItsCallback(size_t buffer) {
    Slot& slot = *slots_[buffer];
    // Limits the wait for the callback, so a stream that has stalled fails the test after 10 s and
    // doesn't hang it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!slot.running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(slot.running);
    // A copy, because the delete clears the handle it is given, while the running callback still
    // reads slot.transfer.
    FpgaHandle handle = slot.transfer;
    EXPECT_EQ(TransferApi_Delete(&handle), 0);
    EXPECT_FALSE(slot.running) << "the delete returned while its callback ran";
    std::lock_guard lock(mutex_);
    // Counted after the delete has returned, so each later entry in the order belongs to a
    // callback that started without this transfer.
    return order_.size();
  }

  int callbacks() const { return callbacks_.load(); }
  bool inCallback() const { return inCallback_.load(); }
  std::vector<uint8_t> bytes() {
    // Returns a copy made under the lock, since the callback may be appending at the same time.
    // order() and statuses() do the same.
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::vector<int> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::vector<int32_t> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  struct Slot {
    Receiver* owner;
    int index;
    std::vector<uint8_t> buffer;
    FpgaHandle transfer;
    // Atomic because the test thread polls it while the callback sets it.
    std::atomic<bool> running{false};
  };

  static void callback(int32_t error, void*, void* context) {
    // Leaves at once, without running any further exit handlers, and with a code other than the 7
    // that the exit test expects.
    if (gStaticsGone) std::_Exit(3);
    auto* slot = static_cast<Slot*>(context);
    Receiver& r = *slot->owner;
    r.inCallback_ = true;
    slot->running = true;
    int32_t status = -1;
    EXPECT_EQ(TransferApi_GetStatus(slot->transfer, &status), 0);
    {
      std::lock_guard lock(r.mutex_);
      // An error given to the callback is stored as -1, so a later check for completed transfers
      // catches it too.
      r.statuses_.push_back(error == 0 ? status : -1);
      r.order_.push_back(slot->index);
      // The bytes have to be saved before the receive is queued again further down, because the
      // stream may refill the buffer from that moment.
      r.bytes_.insert(r.bytes_.end(), slot->buffer.begin(), slot->buffer.end());
    }
    // Sleeps outside the lock, so the test can read the records meanwhile, and while `running` and
    // inCallback_ are still set, which widens the window for a close or a delete to meet the
    // callback.
    if (r.delay_.count() > 0) std::this_thread::sleep_for(r.delay_);
    const int n = ++r.callbacks_;
    // The count starts at 1, so the default closeAt_ of 0 never matches.
    if (n == r.closeAt_) {
      EXPECT_EQ(StreamApi_Close(r.stream_, 1), 0);
    } else {
      // A receive refused after the test closed the stream is expected.
      (void)StreamApi_Receive(r.stream_, slot->buffer.data(), r.size_, slot->transfer);
    }
    // Among the last steps, after the last use of the transfer: a delete that returns while this
    // is still true has not waited.
    slot->running = false;
    r.inCallback_ = false;
  }

  uint32_t size_;
  FpgaHandle device_ = nullptr, mm_ = nullptr, stream_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool closed_ = false;
  std::chrono::milliseconds delay_{0};
  int closeAt_ = 0;
  std::atomic<int> callbacks_{0};
  std::atomic<bool> inCallback_{false};
  // Guards bytes_, order_ and statuses_, which the callback fills and the tests read.
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<int> order_;
  std::vector<int32_t> statuses_;
};

// 496 bytes per packet of 384 packed 10-bit samples, ten per receive.
constexpr uint32_t kPacketBytes = 496;
// A whole number of packets, so no packet is split between two receives and a dropped or deleted
// receive can't tear one apart.
constexpr uint32_t kReceiveBytes = 10 * kPacketBytes;

class SimStream : public SimCore {};

TEST_F(SimStream, RealTime_TriggeredPort_CompletesReceivesInQueueOrderWithCheckedPackets) {
  qsim::Station& station = *qsim::station(0);
  // One bit per port, port 1 lowest, so 0b0010 streams port 2.
  station.setStreamingPorts(0b0010);  // port 2
  Receiver r(0, 3, kReceiveBytes);
  r.startAcquisition();
  // Nine receives take the ring of three round three times, which proves that queuing again from
  // the callback works.
  ASSERT_TRUE(station.waitReceives(9, 10s));
  // Closed before the records are read, so they no longer change and the three copies belong
  // together.
  r.closeStream();

  const auto order = r.order();
  ASSERT_GE(order.size(), 9u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i % 3)) << i;
  for (int32_t s : r.statuses()) EXPECT_EQ(s, qsim::transfer_status::kCompleted);

  const auto bytes = r.bytes();
  size_t leftover = 0;
  const auto packets = parsePackets(bytes, &leftover);
  EXPECT_EQ(leftover, 0u);
  ASSERT_EQ(packets.size(), order.size() * 10);
  expectSequenceContinuous(packets);
  EXPECT_EQ(packets.front().timestamp, 0u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].source, 2) << i;  // port 2
    EXPECT_EQ(packets[i].count, 384) << i;
    if (i > 0) {
      // Equal timestamps are fine: a tick can give an LFP packet besides the AP one.
      EXPECT_GE(packets[i].timestamp, packets[i - 1].timestamp) << i;
    }
  }
}

// A probe configured while the stream thread generates its packets: from
// the next tick on, the samples follow the new configuration.
TEST_F(SimStream, ProbeUploadWhileStreaming_LaterPacketsFollowTheNewConfiguration) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamContent(qsim::Content::Signal);
  station.setStreamingPorts(0b0010);  // port 2
  Receiver r(0, 8, kReceiveBytes);
  r.startAcquisition();
  // Makes sure that packets from before the upload exist, or the last check of the test would have
  // nothing to count.
  ASSERT_TRUE(station.waitReceives(20, 30s));

  const uint32_t transmit = qsim::UartPort::portBase(2) + qsim::UartPort::kUartTransmit;
  const auto writeProbe = [&](uint8_t reg, uint8_t value) {
    const uint32_t words[] = {0x79, 0xE0, reg, 1, value};
    // The stream thread uses the same station, so the write and the clearing of the port's receive
    // FIFO happen under its lock, as one step.
    auto lock = station.lock();
    station.writeBlock(transmit, words);
    station.uart(2).clearReceiveFifo();
  };
  simtest::Plan plan;
  plan.all({.standby = true});
  plan.channels[191].standby = true;
  simtest::uploadPlan(writeProbe, plan);
  writeProbe(0x00, 0x40);  // OP_MODE: recording
  uint32_t from = 0;
  {
    auto lock = station.lock();
    // Read under the lock after the last probe write. Ticks from this one on are generated with
    // the new configuration; earlier ones may fall before, within or after the upload.
    from = station.generator().tick();
  }
  // Counts on from the receives completed so far. A fixed number could already have been reached,
  // and the close would then come before any new tick was delivered.
  ASSERT_TRUE(station.waitReceives(station.streamStats().receivesCompleted + 30, 30s));
  r.closeStream();

  size_t flatAfter = 0, liveBefore = 0;
  const std::vector<uint8_t> bytes = r.bytes();
  for (const simtest::Pkt& p : simtest::parse(bytes)) {
    const auto v = simtest::unpack(p);
    // With every channel in standby the samples are exactly 0, so any other value after the switch
    // is a leftover of the old configuration.
    const bool flat = std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == 0; });
    if (p.timestamp >= from) {
      EXPECT_TRUE(flat) << "tick " << p.timestamp;
      flatAfter += flat;
    } else {
      liveBefore += !flat;
    }
  }
  // The checks in the loop pass trivially if no packet falls on one side of the switch; these two
  // lines rule that out.
  EXPECT_GT(flatAfter, 0u);
  EXPECT_GT(liveBefore, 0u);
}

TEST_F(SimStream, Close_WhileCallbacksRun_NoCallbackAfterReturn) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b1111);
  Receiver r(0, 4, kReceiveBytes);
  r.setCallbackDelay(2ms);  // so that the close usually meets a running callback
  r.startAcquisition();
  ASSERT_TRUE(station.waitReceives(5, 10s));
  r.closeStream();
  // Asked right after the close returns: the close must have waited for the callback that was
  // running.
  EXPECT_FALSE(r.inCallback());
  const int after = r.callbacks();
  // Time for a late callback to show itself, long compared with the 2 ms each one takes here.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.callbacks(), after);
  EXPECT_FALSE(station.streamOpen());
}

TEST_F(SimStream, CloseFromInsideCallback_ReturnsAndNoFurtherCallbackRuns) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b0001);
  Receiver r(0, 3, kReceiveBytes);
  // Closing normally waits for the running callback. Called from within that callback it would
  // wait for itself, so the stream has to recognise this case and return.
  r.closeFromCallback(4);
  r.startAcquisition();
  ASSERT_TRUE(station.waitReceives(4, 10s));
  // The receive is counted apart from callbacks_, so this leaves time for the fourth callback to
  // end and for a wrong fifth to appear.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.callbacks(), 4);
  EXPECT_FALSE(station.streamOpen());
}

TEST_F(SimStream, TransferDeletedDuringItsCallback_DeleteWaitsAndNoCallbackFollows) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b0001);
  Receiver r(0, 2, kReceiveBytes);
  r.setCallbackDelay(5ms);
  r.startAcquisition();
  ASSERT_TRUE(station.waitReceives(4, 10s));
  // Buffer 0 leaves the ring. The callback that was running tries to queue its stale handle again
  // and is refused, so buffer 1 carries the stream alone.
  const size_t seen = r.deleteTransferDuringItsCallback(0);
  // Four receives beyond those already seen, so the loop below has entries to check.
  ASSERT_TRUE(station.waitReceives(seen + 4, 10s));
  const auto order = r.order();
  for (size_t i = seen; i < order.size(); ++i) EXPECT_EQ(order[i], 1) << i;
  // The stream goes on without a gap: the deleted receive took no bytes.
  r.closeStream();
  const auto packets = parsePackets(r.bytes());
  expectSequenceContinuous(packets);
}

TEST_F(SimStream, ProcessExit_WithStreamRunning_EndsCleanly) {
  // This style runs the test binary anew for the child process, where a plain fork of a process
  // with running threads could inherit locks that nobody will release.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qsim::Station& station = *qsim::station(0);
        station.setStreamingPorts(0b1111);
        Receiver r(0, 4, kReceiveBytes);  // exit() leaves it open
        r.startAcquisition();
        station.waitReceives(3, 10s);
        std::exit(7);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(SimStream, ArmCommand_StopsAcquisitionUntilNextTriggerWhichRestartsTimestamps) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b0001);
  station.setPacing(qsim::Pacing::Unpaced);
  // 120 ticks give 120 AP packets and 120 / 12 = 10 LFP packets; 130 packets fill 13 receives with
  // nothing left over.
  station.setTickBudget(120);  // 120 AP + 10 LFP packets = 13 receives exactly
  Receiver r(0, 4, kReceiveBytes);
  r.startAcquisition();
  ASSERT_TRUE(station.waitStreamIdle(10s));
  EXPECT_EQ(r.callbacks(), 13);

  r.write(kBsCommand, 2);  // arm
  // A fresh budget, so that it is the arm command and not a lack of ticks that keeps the stream
  // still.
  station.setTickBudget(120);
  // False because budgeted ticks are waiting to be generated; the unchanged counts below show that
  // none of them was.
  EXPECT_FALSE(station.waitStreamIdle(50ms));
  EXPECT_EQ(station.streamStats().ticks, 120u);
  EXPECT_EQ(r.callbacks(), 13);

  r.write(kBsCommand, 1);  // trigger
  ASSERT_TRUE(station.waitStreamIdle(10s));
  EXPECT_EQ(r.callbacks(), 26);
  const auto packets = parsePackets(r.bytes());
  ASSERT_EQ(packets.size(), 260u);
  expectSequenceContinuous(packets);
  std::vector<size_t> restarts;
  // A timestamp that goes down marks a restart. There has to be exactly one, at packet 130, the
  // first after the second trigger, while the sequence numbers run on across it.
  for (size_t i = 1; i < packets.size(); ++i)
    if (packets[i].timestamp < packets[i - 1].timestamp) restarts.push_back(i);
  EXPECT_EQ(restarts, std::vector<size_t>{130});
  EXPECT_EQ(packets[130].timestamp, 0u);
}

TEST_F(SimStream, UnpacedWithTickBudget_DeliversExactlyTheBudgetedPackets) {
  struct Case {
    uint32_t ports;
    uint64_t ticks;
    size_t packets;  // AP per port and tick, LFP per port every 12 ticks
    int receives;    // only completely filled receives complete
  };
  // Two ports for 60 ticks give 2 * (60 + 5) = 130 packets, as many as one port for 120. With 100
  // ticks the LFP packets come at ticks 0, 12, ... 96, which is 9 and not 8, so 109 packets: ten
  // full receives and nine packets in the eleventh.
  const Case cases[] = {
      {0b0001, 120, 130, 13},
      {0b1010, 60, 130, 13},
      {0b0001, 100, 109, 10},  // the eleventh receive stays partly filled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ports " << c.ports << " ticks " << c.ticks);
    // A new station for each case, so the counters start at zero and nothing is left over from the
    // previous budget.
    qsim::Station& station = qsim::setStation(0, {.geographicAddress = 2});
    station.setStreamingPorts(c.ports);
    station.setPacing(qsim::Pacing::Unpaced);
    station.setTickBudget(c.ticks);
    Receiver r(0, 4, kReceiveBytes);
    r.startAcquisition();
    ASSERT_TRUE(station.waitStreamIdle(10s));
    std::this_thread::sleep_for(20ms);  // nothing more may arrive
    const auto stats = station.streamStats();
    EXPECT_EQ(stats.ticks, c.ticks);
    EXPECT_EQ(stats.packetsGenerated, c.packets);
    EXPECT_EQ(stats.packetsDropped, 0u);
    EXPECT_EQ(stats.receivesCompleted, static_cast<uint64_t>(c.receives));
    EXPECT_EQ(r.callbacks(), c.receives);
    const auto packets = parsePackets(r.bytes());
    // Only full receives reach the callback, so in the last case the nine packets of the
    // unfinished one are generated but not seen here.
    EXPECT_EQ(packets.size(), static_cast<size_t>(c.receives) * 10);
    expectSequenceContinuous(packets);
  }
}

TEST_F(SimStream, RealTime_NoReceiveQueued_DropsWholePacketsAndCountsThem) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b0001);
  station.setTickBudget(300);       // 10 ms of real time
  Receiver r(0, 0, kReceiveBytes);  // a stream with nothing queued
  r.startAcquisition();
  ASSERT_TRUE(station.waitStreamIdle(10s));
  const auto stats = station.streamStats();
  EXPECT_EQ(stats.ticks, 300u);
  // With no receive queued in real time, the packets are dropped and not held back: all 300 AP and
  // 300 / 12 = 25 LFP packets are lost.
  EXPECT_EQ(stats.packetsDropped, stats.packetsGenerated);
  EXPECT_EQ(stats.packetsGenerated, 300u + 25u);
  // Whole packets only: 325 * 496 = 161200 bytes.
  EXPECT_EQ(stats.bytesDropped, stats.packetsDropped * kPacketBytes);
  EXPECT_EQ(stats.receivesCompleted, 0u);
}

}  // namespace
