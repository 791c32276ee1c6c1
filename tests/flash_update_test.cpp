// Firmware update over the connect board's transport on the simulated rig:
// geometry checks, erase and program order, the padded tail, the progress
// callback, the refusals before anything is erased, the read-back, and both
// exported updates end to end.
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bus/pcieslot.h"
#include "flash/update.h"
#include "nor_flash.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qptest::lastError;
using Bytes = std::vector<uint8_t>;

using qptest::kSlot;
constexpr int kDevice = 0;
// The expected messages below spell this address out as 0x400000, and sector 64 of 64 KiB starts
// there (64 x 65536), so a changed address means changed texts and flash sizes in the cases.
constexpr uint32_t kImage = qp::kFirmwareImageAddress;
// The shared answer for an unusable flash, an image too large, a mismatch in the read-back and a
// callback that stops the update. Timeouts, bus errors and a missing file keep codes of their own,
// which the tests tell apart from it.
constexpr QPStatus kFailed = QP_STATUS_UPDATE_FAILED;

qsim::Station& station() { return *qsim::station(kDevice); }

// A recognisable image: no byte of it is the erased value by accident at
// the places the tests look at.
Bytes pattern(size_t n) {
  // The values repeat after 256 bytes, because 7 is odd. A 256-byte page therefore starts with
  // 01h, which the read-back failure test expects in its message, while index 146 gives 1023, cut
  // to FFh, the same as an erased byte.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The recorders are plain functions that can capture nothing, so what they record and when they
// stop lives at namespace scope and has to be reset between updates.
std::vector<uint64_t> gCalls;
// With -1 no call answers 0, since the index compared with it starts at 0.
int32_t gAbortAt = -1;  // the call (0 = first) that answers 0
int32_t recordProgress(uint64_t bytes) {
  gCalls.push_back(bytes);
  // The call is recorded before the answer is chosen, so the aborting call is in the list too:
  // with gAbortAt at 3 the list ends up with four entries.
  return static_cast<int32_t>(gCalls.size() - 1) == gAbortAt ? 0 : 1;
}
// The read-back's callback, when a test gives one.
std::vector<uint64_t> gVerifiedCalls;
int32_t gVerifiedAbortAt = -1;
int32_t recordVerified(uint64_t bytes) {
  gVerifiedCalls.push_back(bytes);
  return static_cast<int32_t>(gVerifiedCalls.size() - 1) == gVerifiedAbortAt ? 0 : 1;
}

// Shared ground of the tests: a fresh temporary directory for the image files, cleared recorders
// and a simulated rig whose flashes erase and program without delay. The helpers write an image,
// run the update and then look into the connect board's flash directly.
class FlashUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because image() writes to relative names, which land in the current directory.
    qptest::enterTempDir("flash_update_test");
    qsim::setCallRecording(false);
    gCalls.clear();
    gAbortAt = -1;
    gVerifiedCalls.clear();
    gVerifiedAbortAt = -1;
    auto hold = station().lock();
    for (qsim::NorFlash* f : {&flash(), &station().bsFlash()}) {
      // Zero times keep the tests quick; the one on an interrupted erase sets its own erase time
      // afterwards.
      f->setEraseTime(0us);
      f->setProgramTime(0us);
    }
  }

  static qsim::NorFlash& flash() { return station().bscFlash(); }

  // The geometry is total size, page size and then regions as block count and block size, which
  // should add up: 16 MiB is 256 blocks of 64 KiB.
  void reshape(qsim::FlashGeometry geometry) {
    auto hold = station().lock();
    flash().setGeometry(std::move(geometry));
  }

  static std::string image(const Bytes& bytes, const std::string& name = "image.bin") {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when its name is returned. Empty bytes still create a file, of length zero, which is not the
    // same case as a missing one.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return name;
  }

  // flash_update over the connect board's transport of an opened slot.
  QPStatus update(const std::string& file, qp::FlashProgressHooks progress = recordProgress,
                  std::chrono::milliseconds eraseLimit = qp::kFlashEraseLimit) {
    // A slot that is already open is used as it is, so a test may open it beforehand or call
    // update() several times. A failure here or in the set-up answers -1 without reaching
    // flash_update.
    if (qp::openSlot(kSlot) == nullptr && qp::pcie_open(kSlot, 0) != SUCCESS) return -1;
    qp::spi_context context;
    if (qp::qbsc_spi_init(*qp::openSlot(kSlot), context) != SUCCESS) return -1;
    // Set after the set-up and before the update, so a test can shorten the wait for an erase.
    context.eraseLimit = eraseLimit;
    return qp::flash_update(context, file.c_str(), progress);
  }

  static Bytes content(uint32_t address, size_t n) {
    auto hold = station().lock();
    // Looks into the simulated flash itself, not through the transport, so the check does not lean
    // on the read-back under test.
    return flash().peek(address, n);
  }
  static uint64_t erases() {
    auto hold = station().lock();
    return flash().eraseCount();
  }
  // Takes the station's lock itself; tests that already hold it ask programCount() directly.
  static uint64_t programs() {
    auto hold = station().lock();
    return flash().programCount();
  }
};

// ---- geometry -----------------------------------------------------------------------

struct PageCase {
  uint32_t pageSize;
  QPStatus expected;
};

class FlashPageSize : public FlashUpdate, public ::testing::WithParamInterface<PageCase> {};

TEST_P(FlashPageSize, AboveSixteenKiB_IsRefusedBeforeAnythingIsErased) {
  const PageCase& c = GetParam();
  // The flash stays 16 MiB in both cases and the image is exactly one page, so the page size alone
  // decides: 16384 is the largest accepted here and 32768 is refused.
  reshape({16u << 20, c.pageSize, {{256, 64u << 10}}});
  const Bytes bytes = pattern(c.pageSize);
  ASSERT_EQ(update(image(bytes)), c.expected);
  if (c.expected == SUCCESS) {
    EXPECT_EQ(content(kImage, bytes.size()), bytes);
  } else {
    // The text ends in a blank, and the comparison is exact.
    EXPECT_EQ(lastError(), "flash page size (" + std::to_string(c.pageSize) + ") out of bound ");
    EXPECT_EQ(erases(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, FlashPageSize,
                         ::testing::Values(PageCase{16384, SUCCESS}, PageCase{32768, kFailed}),
                         [](const auto& test) { return "PageSize" + std::to_string(test.param.pageSize); });

struct RefusalCase {
  const char* name;
  // Run on the connect board's flash with the station locked, before the update starts.
  std::function<void(qsim::NorFlash&)> fault;
  size_t imageBytes;
  const char* message;
};

class FlashRefusal : public FlashUpdate, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FlashRefusal, UnusableFlashOrOversizedImage_NothingIsErased) {
  // The inner block gives the lock back before update() runs, and the same shape returns wherever
  // a test plants a fault.
  const RefusalCase& c = GetParam();
  {
    auto hold = station().lock();
    c.fault(flash());
  }
  ASSERT_EQ(update(image(pattern(c.imageBytes))), kFailed);
  EXPECT_EQ(lastError(), c.message);
  EXPECT_EQ(erases(), 0u);
  EXPECT_EQ(programs(), 0u);
  EXPECT_TRUE(gCalls.empty());
}

// The two size cases sit on the edge. 65 sectors end at 0x410000, so 65536 bytes are left and
// 65537 are one too many; a flash of 4 MiB ends exactly where the image would start, so not even
// one byte fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRefusal,
    ::testing::Values(
        RefusalCase{"NoCfiTable", [](qsim::NorFlash& f) { f.setNoCfiFault(true); }, 256,
                    "No or invalid flash CFI table."},
        RefusalCase{"BlockSizeZero", [](qsim::NorFlash& f) { f.setZeroBlockSizeFault(true); }, 256,
                    "No or invalid flash CFI table."},
        // 65 sectors of 64 KiB: 64 KiB from 0x400000 to the end.
        RefusalCase{"ImageBeyondTheEnd", [](qsim::NorFlash& f) { f.setGeometry({65u << 16, 256, {{65, 1u << 16}}}); },
                    (1u << 16) + 1,
                    "firmware image of 65537 bytes does not fit in the flash: 65536 bytes from 0x400000 to its end"},
        RefusalCase{"FlashNoLargerThanTheBootArea", [](qsim::NorFlash& f) { f.setGeometry({4u << 20, 256, {{64, 1u << 16}}}); },
                    1, "firmware image of 1 bytes does not fit in the flash: 0 bytes from 0x400000 to its end"}),
    [](const auto& test) { return std::string(test.param.name); });

// The accepted side of the edge in ImageBeyondTheEnd: the same flash with one byte less, the last
// of which lands on the flash's final byte.
TEST_F(FlashUpdate, ImageThatFillsTheFlashToItsEnd_IsWritten) {
  reshape({65u << 16, 256, {{65, 1u << 16}}});
  const Bytes bytes = pattern(1u << 16);
  ASSERT_EQ(update(image(bytes)), SUCCESS);
  EXPECT_EQ(content(kImage, bytes.size()), bytes);
}

TEST_F(FlashUpdate, Geometry_IsReadFromTheCfiTableOfEitherFlash) {
  reshape({16u << 20, 4096, {{256, 64u << 10}}});
  QPFlashGeometry geometry{};
  // The second argument picks the flash: 1 is the connect board's, reshaped above, and 0 the base
  // station's.
  ASSERT_EQ(dbg_getFlashGeometry(kSlot, 1, &geometry), SUCCESS);
  EXPECT_EQ(geometry.pageSize, 4096u);
  EXPECT_EQ(geometry.regionCount, 1u);
  EXPECT_EQ(geometry.blocks[0], 256u);
  EXPECT_EQ(geometry.blockSize[0], 64u << 10);
  {
    auto hold = station().lock();
    station().bsFlash().setNoCfiFault(true);
  }
  // A flash without a CFI table is not an error here; it shows as a region count of 0. The
  // structure still holds the 1 from the first call, so the 0 proves that it was written.
  ASSERT_EQ(dbg_getFlashGeometry(kSlot, 0, &geometry), SUCCESS);
  EXPECT_EQ(geometry.regionCount, 0u);
  EXPECT_EQ(dbg_getFlashGeometry(kSlot, 0, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(dbg_getFlashGeometry(10, 0, &geometry), WRONG_SLOT);
}

TEST_F(FlashUpdate, MissingImageFile_FileOpenErrorBeforeAnythingIsErased) {
  EXPECT_EQ(update("no-such-image.bin"), FILE_OPEN_ERROR);
  EXPECT_EQ(erases(), 0u);
}

// ---- erase, program, progress ----------------------------------------------------------

TEST_F(FlashUpdate, OnePage_OneEraseOneProgramAndProgressNeverAboveTheImageSize) {
  const Bytes bytes = pattern(256);
  ASSERT_EQ(update(image(bytes)), SUCCESS);
  EXPECT_EQ(erases(), 1u);
  EXPECT_EQ(programs(), 1u);
  // One callback serves both passes, so the image size comes twice.
  EXPECT_EQ(gCalls, (std::vector<uint64_t>{256, 256})) << "programmed, then once for the page read back";
  EXPECT_EQ(content(kImage, 256), bytes);
}

TEST_F(FlashUpdate, TwoAndAHalfPages_TheTailIsProgrammedPaddedWithErasedBytes) {
  const Bytes bytes = pattern(640);
  ASSERT_EQ(update(image(bytes)), SUCCESS);
  // 640 bytes are two full pages of 256 and 128 bytes more; the third program covers offsets 512
  // to 767, of which the last 128 are padding.
  EXPECT_EQ(programs(), 3u);
  EXPECT_EQ(content(kImage, 640), bytes);
  EXPECT_EQ(content(kImage + 640, 128), Bytes(128, 0xFF));
  // The third call reports 640 and not 768, as padding is not counted. The read-back then repeats
  // the full size once for each of the three pages.
  EXPECT_EQ(gCalls, (std::vector<uint64_t>{256, 512, 640, 640, 640, 640}));
}

// With a second callback the read-back counts up from zero there, and the first one falls silent
// after the programming.
TEST_F(FlashUpdate, ReadBackCallback_CountsTheBytesVerifiedApartFromTheProgramming) {
  ASSERT_EQ(update(image(pattern(640)), {recordProgress, recordVerified}), SUCCESS);
  EXPECT_EQ(gCalls, (std::vector<uint64_t>{256, 512, 640}));
  EXPECT_EQ(gVerifiedCalls, (std::vector<uint64_t>{256, 512, 640}));
}

// A callback answering 0 during the read-back stops it there, with one
// callback or two.
struct ReadBackAbortCase {
  const char* name;
  bool twoCallbacks;
  // What the two recorders should hold afterwards; the second stays empty when there is one
  // callback.
  std::vector<uint64_t> calls, verifiedCalls;
};

TEST_F(FlashUpdate, AbortDuringTheReadBack_StopsAfterThatPage) {
  const ReadBackAbortCase cases[] = {
      {"one callback", false, {256, 512, 768, 768}, {}},
      {"two callbacks", true, {256, 512, 768}, {256}},
  };
  // 768 bytes are three pages, so the programming takes calls 0 to 2 and call 3 belongs to the
  // first page read back.
  const std::string file = image(pattern(768));
  for (const ReadBackAbortCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, and the abort positions count from an empty list, so
    // each round clears both lists.
    gCalls.clear();
    gVerifiedCalls.clear();
    gAbortAt = c.twoCallbacks ? -1 : 3;  // the first call after the programming
    gVerifiedAbortAt = c.twoCallbacks ? 0 : -1;
    EXPECT_EQ(update(file, c.twoCallbacks ? qp::FlashProgressHooks{recordProgress, recordVerified}
                                          : qp::FlashProgressHooks{recordProgress}),
              kFailed);
    EXPECT_EQ(gCalls, c.calls);
    EXPECT_EQ(gVerifiedCalls, c.verifiedCalls);
  }
}

TEST_F(FlashUpdate, EmptyImage_ErasesAndProgramsNothing) {
  ASSERT_EQ(update(image({})), SUCCESS);
  EXPECT_EQ(erases(), 0u);
  EXPECT_EQ(programs(), 0u);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(FlashUpdate, CallbackAnsweringZero_StopsAfterThatPageWithoutAReportLine) {
  gAbortAt = 0;
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(update(image(pattern(1024))), kFailed);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The page is programmed before its callback is asked, so stopping at the first call still
  // leaves one page written.
  EXPECT_EQ(programs(), 1u);
  EXPECT_EQ(gCalls, (std::vector<uint64_t>{256}));
  EXPECT_EQ(lines.find("flash_update()"), std::string::npos) << lines;
}

TEST_F(FlashUpdate, SectorsOf64KiB_EachErasedBeforeItsFirstPage) {
  reshape({16u << 20, 4096, {{256, 64u << 10}}});
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  // 65536 bytes fill sector 64 with 16 pages of 4096, and the remaining 4096 open sector 65. The
  // null callback also shows that an update runs without one.
  ASSERT_EQ(update(image(pattern((64u << 10) + 4096)), nullptr), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The order of the text carries the check: 16 dots, one for a page, stand between the two erase
  // lines, so the second sector is erased when its first page is due and not up front.
  const std::string expected = "flash device geometry: page size:4096, region count: 1\r\n"
                               "flash region 0: 256 x 65536 Bytes\r\n"
                               "erase flash sector 64\r\n" + std::string(16, '.') + "erase flash sector 65\r\n.";
  EXPECT_NE(lines.find(expected), std::string::npos) << lines;
  EXPECT_EQ(erases(), 2u);
}

// ---- flash failures --------------------------------------------------------------------

TEST_F(FlashUpdate, PageThatKeepsItsOldData_FailsTheReadBackWithItsAddress) {
  {
    auto hold = station().lock();
    // The second page, at 0x400100, ignores its program and stays erased, hence FFh against the
    // 01h that starts the pattern.
    flash().setDeafPageFault(kImage + 256);
  }
  ASSERT_EQ(update(image(pattern(768))), kFailed);
  EXPECT_EQ(lastError(), "flash verification failed at 0x400100: 01h written, FFh read back");
  // Programming does not notice the fault and reports all three pages. The fourth call is the
  // first page read back; the second page fails before it can report.
  EXPECT_EQ(gCalls, (std::vector<uint64_t>{256, 512, 768, 768})) << "progress up to the failing page";
}

TEST_F(FlashUpdate, BusyBitThatNeverClears_StopsAtTheFirstEraseWithTimeout) {
  {
    auto hold = station().lock();
    flash().setBusyHangsFault(true);
  }
  // The short limit keeps the test from waiting out the default one, and the answer is TIMEOUT,
  // not the general failure.
  ASSERT_EQ(update(image(pattern(512)), recordProgress, 30ms), TIMEOUT);
  EXPECT_EQ(lastError(), "connect board flash sector erase at 0x400000 timed out");
  EXPECT_EQ(programs(), 0u);
  EXPECT_TRUE(gCalls.empty());
}

struct TransportCase {
  const char* name;
  QPStatus (*init)(qp::SlotRecord&, qp::spi_context&) noexcept;
  // Picks the flash whose programs are counted, as the two transports reach different ones.
  bool connectBoard;
  uint32_t failingRead;  // falls inside the second page's program
};

class FlashRegisterFailure : public FlashUpdate, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(FlashRegisterFailure, FailedReadWhileProgramming_StopsWithItsStatus) {
  const TransportCase& c = GetParam();
  ASSERT_EQ(qp::pcie_open(kSlot, 0), SUCCESS);
  qp::spi_context context;
  c.init(*qp::openSlot(kSlot), context);
  // At one read per byte the 400th read is about byte 400, and at two per byte the 900th is about
  // byte 450: both past the first page's 256 bytes and short of 512. Command bytes cost reads as
  // well, so a changed command sequence can move the failure to another page.
  qsim::failCall("MmAccessApi_Read", c.failingRead, qsim::fpga_error::kNotOpen);
  const std::string file = image(pattern(1024));
  EXPECT_EQ(qp::flash_update(context, file.c_str(), recordProgress), PCIE_IO_ERROR);
  auto hold = station().lock();
  // Stopped during the second page: its program may or may not have been
  // accepted, nothing after it was tried.
  const uint64_t programs = (c.connectBoard ? flash() : station().bsFlash()).programCount();
  // The first page was finished before the failure, so one program is certain.
  EXPECT_GE(programs, 1u);
  EXPECT_LE(programs, 2u);
  EXPECT_EQ(gCalls, (std::vector<uint64_t>{256})) << "no progress past the failing page";
}

// A byte costs one read over the connect board's bridge, two over the base
// station's SPI master.
INSTANTIATE_TEST_SUITE_P(Transports, FlashRegisterFailure,
                         ::testing::Values(TransportCase{"ConnectBoard", qp::qbsc_spi_init, true, 400},
                                           TransportCase{"BaseStation", qp::bs_spi_init, false, 900}),
                         [](const auto& test) { return std::string(test.param.name); });

// A set-up or chip-select write of either transport that fails: the update
// answers PCIE_IO_ERROR, whatever the read-back would have shown.
struct TransportWriteCase {
  const char* name;
  QPStatus (*init)(qp::SlotRecord&, qp::spi_context&) noexcept;
  uint32_t address;
  QPStatus setUp;  // the set-up answers its final write (the master's enable)
};

TEST_F(FlashUpdate, FailedTransportSetUpOrChipSelectWrite_IsPcieIoError) {
  const TransportWriteCase cases[] = {
      {"bridge set-up", qp::qbsc_spi_init, qp::reg::bsc::kSpiBridgeControl, PCIE_IO_ERROR},
      {"bridge chip select", qp::qbsc_spi_init, qp::reg::bsc::kSpiBridgeChipSelect, SUCCESS},
      {"SPI master enable", qp::bs_spi_init, qp::reg::bs::kSpiEnable, PCIE_IO_ERROR},
      // The set-up releases the chip select through the same register: the
      // set-up itself fails and answers it.
      {"SPI master chip select", qp::bs_spi_init, qp::reg::bs::kSpiConfig, PCIE_IO_ERROR},
  };
  const std::string file = image(pattern(512));
  ASSERT_EQ(qp::pcie_open(kSlot, 0), SUCCESS);
  for (const TransportWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted before the set-up, so that both the set-up and the update meet it, and for writes
    // alone, so that reads of the same register still work.
    qsim::failAddress(c.address, qsim::fpga_error::kNotOpen, qsim::Access::Write);
    qp::spi_context context;
    // The bridge's chip select is the case where the set-up succeeds and the failure first appears
    // in the update.
    EXPECT_EQ(c.init(*qp::openSlot(kSlot), context), c.setUp);
    // Run even after a failed set-up: the update must not report success to a caller who passed
    // over the first status.
    EXPECT_EQ(qp::flash_update(context, file.c_str(), recordProgress), PCIE_IO_ERROR);
    EXPECT_TRUE(gCalls.empty());
    // Otherwise the next case would run with this fault as well as its own.
    qsim::clearFaults();
  }
}

// An erase whose wait ran out leaves the flash busy: the next update waits
// for it before its first command instead of talking to a flash that
// ignores it.
TEST_F(FlashUpdate, FlashStillBusyFromAnInterruptedErase_TheUpdateWaitsForIt) {
  {
    auto hold = station().lock();
    // Far longer than the 1 ms limit below, so the wait gives up while the erase is still going
    // on.
    flash().setEraseTime(200ms);
  }
  ASSERT_EQ(qp::pcie_open(kSlot, 0), SUCCESS);
  qp::spi_context interrupted;
  ASSERT_EQ(qp::qbsc_spi_init(*qp::openSlot(kSlot), interrupted), SUCCESS);
  interrupted.eraseLimit = 1ms;
  ASSERT_EQ(qp::flash_eraseSector(interrupted, kImage), TIMEOUT);
  const Bytes bytes = pattern(300);
  // Runs with a new context and the default limit, which has to cover the rest of the old erase
  // and then the 200 ms of its own.
  EXPECT_EQ(update(image(bytes)), SUCCESS) << lastError();
  EXPECT_EQ(content(kImage, bytes.size()), bytes);
}

// ---- the exported updates ------------------------------------------------------------------

TEST_F(FlashUpdate, QbscUpdate_WritesTheImageAndReopensWithTheNormalImage) {
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  const Bytes bytes = pattern(1000);
  ASSERT_EQ(qbsc_update(kSlot, image(bytes).c_str(), nullptr), SUCCESS);
  EXPECT_EQ(content(kImage, bytes.size()), bytes);
  // The record is fetched after the update, which has to leave the slot open again.
  const qp::SlotRecord* record = qp::openSlot(kSlot);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->imageAddress, qp::reg::flashmap::kNormalImage);
}

TEST_F(FlashUpdate, QbscUpdate_SlotAboveNine_WrongSlot) {
  EXPECT_EQ(qbsc_update(12, image(pattern(256)).c_str(), nullptr), WRONG_SLOT);
  // The call above has already written image.bin, so a missing file cannot be the reason for the
  // refusal.
  EXPECT_EQ(bs_update(12, "image.bin", nullptr), WRONG_SLOT);
}

TEST_F(FlashUpdate, BsUpdate_WritesTheBaseStationFlashAndLeavesTheSlotClosed) {
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  const Bytes bytes = pattern(700);
  ASSERT_EQ(bs_update(kSlot, image(bytes).c_str(), recordProgress), SUCCESS);
  // Unlike the connect board's update, this one ends with the slot closed, so the flash is checked
  // through the simulation.
  EXPECT_EQ(qp::openSlot(kSlot), nullptr);
  auto hold = station().lock();
  EXPECT_EQ(station().bsFlash().peek(kImage, bytes.size()), bytes);
  EXPECT_EQ(flash().programCount(), 0u) << "the connect board's flash is untouched";
}

}  // namespace
