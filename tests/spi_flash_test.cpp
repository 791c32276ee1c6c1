// The SPI flash driver over a bench transport wired straight to a NOR flash
// model (every byte and chip-select period recorded), and both register
// transports end to end on the simulated rig.
#include "flash/spi_flash.h"

#include <algorithm>
#include <chrono>

#include "bus/pcieslot.h"
#include "flash/bscdata.h"
#include "nor_flash.h"
#include "spi_transports.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using qptest::lastError;

// ---- bench transport ------------------------------------------------------------

// One chip-select period as the flash saw it.
struct Transaction {
  Clock::time_point start;
  Bytes sent;
};

struct Bench {
  qsim::NorFlash flash;
  std::vector<Transaction> transactions;
  int selectCalls = 0;
  int releaseCalls = 0;
};
Bench* bench = nullptr;  // the driver's callbacks carry no user pointer

void benchChipSelect(qp::spi_context&, int end) {
  if (end == 0) {
    ++bench->selectCalls;
    bench->flash.select();
    bench->transactions.push_back({Clock::now(), {}});
  } else {
    ++bench->releaseCalls;
    bench->flash.deselect();
  }
}

void benchExchange(qp::spi_context&, uint8_t& byte) {
  bench->transactions.back().sent.push_back(byte);
  byte = bench->flash.exchange(byte);
}

class FlashDriver : public testing::Test {
 protected:
  explicit FlashDriver(qsim::FlashGeometry geometry = qsim::FlashGeometry::uniform16M())
      : bench_{qsim::NorFlash(std::move(geometry)), {}, 0, 0} {
    bench = &bench_;
    flash().setEraseTime(2ms);
    flash().setProgramTime(200us);
    ctx.chipselect = benchChipSelect;
    ctx.exchange = benchExchange;
    ctx.flash = "connect board flash";
    ctx.eraseLimit = 200ms;
    ctx.programLimit = 50ms;
  }
  ~FlashDriver() override { bench = nullptr; }

  qsim::NorFlash& flash() { return bench_.flash; }
  const std::vector<Transaction>& transactions() const { return bench_.transactions; }
  // The first byte of each chip-select period.
  Bytes commands() const {
    Bytes c;
    for (const auto& t : bench_.transactions) c.push_back(t.sent.empty() ? 0 : t.sent[0]);
    return c;
  }
  size_t count(uint8_t command) const { return static_cast<size_t>(std::ranges::count(commands(), command)); }

  Bench bench_;
  qp::spi_context ctx;
};

// ---- transactions ---------------------------------------------------------------

// A loopback transport: answers the n-th byte of a transaction with n.
struct Loopback {
  Bytes sent;
  std::vector<int> chipSelect;
};
Loopback* loop = nullptr;

TEST(SpiTransaction, ListsAdvanceTogether_LongerOneSetsTheLength) {
  Loopback l;
  loop = &l;
  qp::spi_context c;
  c.chipselect = [](qp::spi_context&, int end) { loop->chipSelect.push_back(end); };
  c.exchange = [](qp::spi_context&, uint8_t& b) {
    loop->sent.push_back(b);
    b = static_cast<uint8_t>(loop->sent.size());
  };

  uint8_t out[3] = {0xA1, 0xA2, 0xA3};
  uint8_t in[4] = {};
  // Send: 3 bytes, an empty segment, 2 zeros. Receive: skip 2, then 4 bytes
  // filled backwards, so the transaction is 6 bytes long.
  const qp::spi_segment zeros{nullptr, nullptr, 2, 1};
  const qp::spi_segment empty{&zeros, out, 0, 1};
  const qp::spi_segment send{&empty, out, 3, 1};
  const qp::spi_segment backwards{nullptr, in + 3, 4, -1};
  const qp::spi_segment skip{&backwards, nullptr, 2, 1};
  qp::spi_transaction(c, &send, &skip);

  EXPECT_EQ(l.sent, (Bytes{0xA1, 0xA2, 0xA3, 0, 0, 0}));
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{6, 5, 4, 3}));
  EXPECT_EQ(l.chipSelect, (std::vector<int>{0, 1}));

  // Both lists empty: the chip select still frames an empty period.
  l = {};
  qp::spi_transaction(c, nullptr, nullptr);
  EXPECT_TRUE(l.sent.empty());
  EXPECT_EQ(l.chipSelect, (std::vector<int>{0, 1}));
  loop = nullptr;
}

// ---- CFI ----------------------------------------------------------------------

struct CfiCase {
  const char* name;
  qsim::FlashGeometry geometry;
  bool noCfi;
  uint32_t regions;
  uint32_t pageSize;
  std::array<qp::flash_region, 2> expected;
};
void PrintTo(const CfiCase& c, std::ostream* os) { *os << c.name; }

class FlashCfi : public FlashDriver, public testing::WithParamInterface<CfiCase> {
 protected:
  FlashCfi() : FlashDriver(GetParam().geometry) {}
};

TEST_P(FlashCfi, ReadCFI_ReportsAtMostTwoRegions_LeavesOutputsWithoutTable) {
  const CfiCase& c = GetParam();
  flash().setNoCfiFault(c.noCfi);
  uint32_t pageSize = 0xDEAD;
  std::array<qp::flash_region, 2> regions{{{7, 7}, {9, 9}}};
  EXPECT_EQ(qp::flash_readCFI(ctx, pageSize, regions), c.regions);
  EXPECT_EQ(pageSize, c.pageSize);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(regions[i].blocks, c.expected[i].blocks) << "region " << i;
    EXPECT_EQ(regions[i].blockSize, c.expected[i].blockSize) << "region " << i;
  }
  ASSERT_EQ(transactions().size(), 1u);
  EXPECT_EQ(transactions()[0].sent.size(), 65u);  // command byte + 64 identification bytes
  EXPECT_EQ(transactions()[0].sent[0], 0x9F);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, FlashCfi,
    testing::Values(
        CfiCase{"Uniform", qsim::FlashGeometry::uniform16M(), false, 1, 256, {{{256, 65536}, {9, 9}}}},
        CfiCase{
            "ThreeRegionsGiveTwo", qsim::FlashGeometry::threeRegion16M(), false, 2, 256, {{{16, 4096}, {254, 65536}}}},
        CfiCase{"LargePage",
                {1u << 20, 1024, {{8, 64u << 10}, {8, 64u << 10}}},
                false,
                2,
                1024,
                {{{8, 65536}, {8, 65536}}}},
        CfiCase{"NoQueryTable", qsim::FlashGeometry::uniform16M(), true, 0, 0xDEAD, {{{7, 7}, {9, 9}}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- read and addresses ---------------------------------------------------------

struct ReadCase {
  const char* name;
  uint32_t address;
  uint32_t length;
  Bytes command;    // the four bytes that go out first
  uint32_t source;  // where the data comes from
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FlashRead : public FlashDriver, public testing::WithParamInterface<ReadCase> {};

TEST_P(FlashRead, SendsCommandAndTwentyFourBitAddress_ThenReadsLength) {
  const ReadCase& c = GetParam();
  Bytes pattern(c.length);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x40 + i);
  flash().load(c.source, pattern);

  Bytes buffer(c.length + 1, 0xEE);  // one byte more than asked: must stay
  EXPECT_EQ(qp::flash_read(ctx, c.address, std::span(buffer).first(c.length)), SUCCESS);
  ASSERT_EQ(transactions().size(), 1u);
  const Bytes& sent = transactions()[0].sent;
  ASSERT_EQ(sent.size(), 4u + c.length);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), c.command);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.length), pattern);
  EXPECT_EQ(buffer[c.length], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRead,
    testing::Values(ReadCase{"IdentityRecord", 0x800000, 40, {0x03, 0x80, 0x00, 0x00}, 0x800000},
                    ReadCase{"ZeroBytesStillSendsTheCommand", 0x123456, 0, {0x03, 0x12, 0x34, 0x56}, 0x123456},
                    ReadCase{"TopAddressByteDropped", 0xAB345678, 8, {0x03, 0x34, 0x56, 0x78}, 0x345678},
                    ReadCase{"LastBytesOfTheArray", 0xFFFFF0, 16, {0x03, 0xFF, 0xFF, 0xF0}, 0xFFFFF0}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- erase and program ------------------------------------------------------------

TEST_F(FlashDriver, EraseSector_PollsUntilIdleTenMillisecondsApart) {
  flash().setEraseTime(35ms);
  const Bytes old(256, 0x00);
  flash().load(0x810000, old);  // the sector after stays
  flash().load(0x80FF00, old);
  const uint32_t address = 0x0180FF00;  // top byte dropped: sector 0x800000

  const auto start = Clock::now();
  EXPECT_EQ(qp::flash_eraseSector(ctx, address), SUCCESS);
  EXPECT_GE(Clock::now() - start, 35ms);  // it waited for the flash

  const Bytes c = commands();
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(c.front(), 0x06);
  EXPECT_EQ(transactions()[1].sent, (Bytes{0xD8, 0x80, 0xFF, 0x00}));
  EXPECT_EQ(c.back(), 0x04);
  // Status reads only between the erase and the write disable: busy at
  // first, then polled no faster than every 10 ms, so a 35 ms erase takes
  // 2 to 5 of them.
  const size_t polls = c.size() - 3;
  EXPECT_EQ(count(0x05), polls);
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 5u);
  for (size_t i = 3; i < 2 + polls; ++i)
    EXPECT_GE(transactions()[i].start - transactions()[i - 1].start, 10ms) << "poll " << i - 2;
  EXPECT_EQ(flash().eraseCount(), 1u);
  EXPECT_EQ(flash().peek(0x80FF00, 256), Bytes(256, 0xFF));
  EXPECT_EQ(flash().peek(0x810000, 256), old);
  EXPECT_FALSE(flash().writeEnabled());
}

TEST_F(FlashDriver, ProgramPage_SendsDataAfterTheAddress_PollsBriefly) {
  flash().setProgramTime(3ms);
  const Bytes data{0x12, 0x34, 0x56, 0x78, 0x9A};
  flash().load(0x800010, Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0xF0});
  EXPECT_EQ(qp::flash_programPage(ctx, 0x800010, data), SUCCESS);

  const Bytes c = commands();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c.front(), 0x06);
  EXPECT_EQ(transactions()[1].sent, (Bytes{0x02, 0x80, 0x00, 0x10, 0x12, 0x34, 0x56, 0x78, 0x9A}));
  EXPECT_EQ(c.back(), 0x04);
  // Pauses of at least 100 us between status reads: at most 32 polls of a
  // 3 ms program (a poll without pause would read thousands of times).
  EXPECT_GE(count(0x05), 1u);
  EXPECT_LE(count(0x05), 32u);
  EXPECT_EQ(flash().programCount(), 1u);
  // Programming only clears bits: the old 0xF0 bytes stay ANDed in.
  EXPECT_EQ(flash().peek(0x800010, 6), (Bytes{0x10, 0x30, 0x50, 0x70, 0x90, 0xFF}));
}

TEST_F(FlashDriver, ResetAndWriteEnable_AreSingleByteCommands) {
  EXPECT_EQ(qp::flash_reset(ctx), SUCCESS);
  EXPECT_EQ(qp::flash_writeEnable(ctx, true), SUCCESS);
  EXPECT_TRUE(flash().writeEnabled());
  EXPECT_EQ(qp::flash_writeEnable(ctx, false), SUCCESS);
  EXPECT_FALSE(flash().writeEnabled());
  ASSERT_EQ(transactions().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(transactions()[i].sent.size(), 1u);
  EXPECT_EQ(commands(), (Bytes{0xF0, 0x06, 0x04}));
  EXPECT_EQ(bench_.selectCalls, 3);
  EXPECT_EQ(bench_.releaseCalls, 3);
}

// ---- time limits ------------------------------------------------------------------

struct LimitCase {
  const char* name;
  bool stuckBusy;
  std::chrono::milliseconds programTime;
  bool erase;  // else program
  const char* message;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FlashLimit : public FlashDriver, public testing::WithParamInterface<LimitCase> {};

TEST_P(FlashLimit, WaitRunsOut_GivesTimeoutAndStopsTheDriver) {
  const LimitCase& c = GetParam();
  flash().setStuckBusyFault(c.stuckBusy);
  flash().setProgramTime(c.programTime);
  ctx.eraseLimit = 60ms;
  ctx.programLimit = 20ms;
  const Bytes data(16, 0x5A);

  const auto start = Clock::now();
  const QPStatus st = c.erase ? qp::flash_eraseSector(ctx, 0x800000) : qp::flash_programPage(ctx, 0x000100, data);
  const auto took = Clock::now() - start;
  EXPECT_EQ(st, TIMEOUT);
  EXPECT_EQ(lastError(), c.message);
  EXPECT_GE(took, c.erase ? ctx.eraseLimit : ctx.programLimit);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(ctx.status, TIMEOUT);
  EXPECT_NE(commands().back(), 0x04);  // stopped: no write disable after the failed wait

  // A failed context stays failed: nothing more reaches the flash, and the
  // first failure's message stays.
  const size_t before = transactions().size();
  Bytes buffer(4);
  EXPECT_EQ(qp::flash_read(ctx, 0, buffer), TIMEOUT);
  EXPECT_EQ(qp::flash_reset(ctx), TIMEOUT);
  uint32_t page = 0;
  std::array<qp::flash_region, 2> regions{};
  EXPECT_EQ(qp::flash_readCFI(ctx, page, regions), 0u);
  EXPECT_EQ(transactions().size(), before);
  EXPECT_EQ(lastError(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashLimit,
                         testing::Values(LimitCase{"EraseOnStuckFlash", true, 1ms, true,
                                                   "connect board flash sector erase at 0x800000 timed out"},
                                         LimitCase{"ProgramOnStuckFlash", true, 1ms, false,
                                                   "connect board flash page program at 0x000100 timed out"},
                                         LimitCase{"ProgramSlowerThanItsLimit", false, 2000ms, false,
                                                   "connect board flash page program at 0x000100 timed out"}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the two register transports on the rig -----------------------------------------

class Transports : public testing::Test {
 protected:
  void SetUp() override {
    station_ = qsim::station(0);  // slot 2 of the default rig
    ASSERT_NE(station_, nullptr);
    station_->bsFlash().setEraseTime(3ms);
    station_->bscFlash().setEraseTime(3ms);
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    slot_ = qp::openSlot(2);
    ASSERT_NE(slot_, nullptr);
    qsim::clearCallRecord();
  }
  void TearDown() override { qp::pcie_close(2); }

  qsim::Station* station_ = nullptr;
  qp::SlotRecord* slot_ = nullptr;
  qp::spi_context ctx;
};

TEST_F(Transports, ConnectBoardBridge_ReadsTheIdentityRecordByteByByte) {
  EXPECT_EQ(qp::qbsc_spi_init(*slot_, ctx), SUCCESS);
  ASSERT_EQ(qptest::registerWrites(0), (std::vector<std::pair<uint32_t, uint32_t>>{{0x40002060, 0x66}}));
  qsim::clearCallRecord();

  qp::BscDataRecord record{};
  EXPECT_EQ(qp::flash_read(ctx, 0x800000, record), SUCCESS);
  const auto expected = qsim::makeBscDataRecord(1, 2, 20240002, "QBSC-PXIE-A2");
  EXPECT_EQ(record, expected);

  // Chip select, then per byte a data-out write and a data-in read, then release.
  std::vector<qsim::CallRecord> calls;
  for (const auto& call : qsim::callRecord())
    if (call.function.starts_with("MmAccessApi_")) calls.push_back(call);
  ASSERT_EQ(calls.size(), 2u + 2u * 44u);
  EXPECT_EQ(calls.front().address, 0x40002070u);
  EXPECT_EQ(calls.front().value, 0u);
  EXPECT_EQ(calls.back().address, 0x40002070u);
  EXPECT_EQ(calls.back().value, 1u);
  const uint32_t command[4] = {0x03, 0x80, 0x00, 0x00};
  for (size_t i = 0; i < 44; ++i) {
    const auto& out = calls[1 + 2 * i];
    const auto& in = calls[2 + 2 * i];
    EXPECT_EQ(out.function, "MmAccessApi_Write");
    EXPECT_EQ(out.address, 0x40002068u);
    if (i < 4) {
      EXPECT_EQ(out.value, command[i]);
    }
    EXPECT_EQ(in.function, "MmAccessApi_Read");
    EXPECT_EQ(in.address, 0x4000206Cu);
  }
}

TEST_F(Transports, BaseStationMaster_DrainsStaleDataThenReadsErasesAndPrograms) {
  qsim::BsSpiMaster& master = station_->bsSpiMaster();
  qsim::NorFlash& flash = station_->bsFlash();
  {
    auto lock = station_->lock();
    const Bytes stale{0x11, 0x22, 0x33};
    master.injectStaleReceiveData(stale);
    master.setStatusReadsBeforeAvailable(2);  // the byte shows after a few polls
    flash.load(0x020000, Bytes(64, 0x00));
  }

  EXPECT_EQ(qp::bs_spi_init(*slot_, ctx), SUCCESS);
  // Disabled, chip select released, drained, enabled last.
  const auto writes = qptest::registerWrites(0);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::make_pair(0xE000D014u, 0u));
  EXPECT_EQ(writes[1], std::make_pair(0xE000D000u, 0x800A44D1u));
  EXPECT_EQ(writes[2], std::make_pair(0xE000D014u, 1u));
  EXPECT_EQ(master.rxFifoLevel(), 0u);

  // A stale byte left in the FIFO would shift the table by one and lose "QRY".
  uint32_t page = 0;
  std::array<qp::flash_region, 2> regions{};
  EXPECT_EQ(qp::flash_readCFI(ctx, page, regions), 1u);
  EXPECT_EQ(page, 256u);
  EXPECT_EQ(regions[0].blocks, 256u);
  EXPECT_EQ(regions[0].blockSize, 65536u);

  const Bytes data{0xC0, 0xFF, 0xEE, 0x01};
  EXPECT_EQ(qp::flash_eraseSector(ctx, 0x020010), SUCCESS);
  EXPECT_EQ(qp::flash_programPage(ctx, 0x020010, data), SUCCESS);
  Bytes back(6);
  EXPECT_EQ(qp::flash_read(ctx, 0x02000F, back), SUCCESS);
  EXPECT_EQ(back, (Bytes{0xFF, 0xC0, 0xFF, 0xEE, 0x01, 0xFF}));
  auto lock = station_->lock();
  EXPECT_EQ(flash.peek(0x020000, 2), (Bytes{0xFF, 0xFF}));  // erased, not only overwritten
  EXPECT_EQ(flash.eraseCount(), 1u);
  EXPECT_FALSE(master.chipSelectAsserted());
}

TEST_F(Transports, BaseStationMaster_NeverReady_TimesOutAfterTheFirstByte) {
  station_->bsSpiMaster().setNeverAvailableFault(true);
  EXPECT_EQ(qp::bs_spi_init(*slot_, ctx), SUCCESS);
  ctx.exchangeLimit = 20ms;
  Bytes buffer(4096, 0);

  const auto start = Clock::now();
  EXPECT_EQ(qp::flash_read(ctx, 0x001000, buffer), TIMEOUT);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(lastError(), "base station flash read at 0x001000 timed out: the SPI master reported no received data");
  auto lock = station_->lock();
  EXPECT_EQ(station_->bsSpiMaster().transferCount(), 1u);  // the command byte only
  EXPECT_FALSE(station_->bsSpiMaster().chipSelectAsserted());
}

// Failed reads of the controller end its waits at once: the context fails
// with the read's status and the driver stops, instead of polling a failing
// register (one detail line per read) until a time limit runs out.
size_t failedReadsOf(uint32_t address) {
  size_t n = 0;
  for (const auto& c : qsim::callRecord())
    if (c.function == "MmAccessApi_Read" && c.address == address && c.result != 0) ++n;
  return n;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::ranges::count(text, '\n')); }

TEST_F(Transports, BaseStationMaster_StaleDataThatCannotBeRead_FailsTheSetUpAtOnce) {
  {
    auto lock = station_->lock();
    const Bytes stale{0x11};
    station_->bsSpiMaster().injectStaleReceiveData(stale);
  }
  qsim::failAddress(0xE000D020, -5, qsim::Access::Read);
  testing::internal::CaptureStderr();
  // The set-up answers the failure its context holds, as every later
  // operation on the context does.
  EXPECT_EQ(qp::bs_spi_init(*slot_, ctx), PCIE_IO_ERROR);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failedReadsOf(0xE000D020), 1u);
  EXPECT_LE(lineCount(out), 1u) << out.substr(0, 300);  // the one detail line
  qsim::clearFaults();
  EXPECT_EQ(ctx.status, PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "slot(2) R [E000D020h]-> FPGAManager Error Code -5");
  // Nothing is sent over a receive FIFO in an unknown state.
  Bytes buffer(4);
  EXPECT_EQ(qp::flash_read(ctx, 0, buffer), PCIE_IO_ERROR);
  auto lock = station_->lock();
  EXPECT_EQ(station_->bsSpiMaster().transferCount(), 0u);
  EXPECT_TRUE(station_->bsSpiMaster().enabled());
}

TEST_F(Transports, BaseStationMaster_StatusThatCannotBeRead_EndsTheTransferAtOnce) {
  EXPECT_EQ(qp::bs_spi_init(*slot_, ctx), SUCCESS);
  qsim::clearCallRecord();
  qsim::failAddress(0xE000D004, -5, qsim::Access::Read);
  Bytes buffer(64, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::flash_read(ctx, 0x001000, buffer), PCIE_IO_ERROR);
  const std::string out = testing::internal::GetCapturedStderr();
  qsim::clearFaults();
  EXPECT_EQ(failedReadsOf(0xE000D004), 1u);
  EXPECT_EQ(lineCount(out), 1u) << out.substr(0, 300);
  EXPECT_EQ(lastError(), "slot(2) R [E000D004h]-> FPGAManager Error Code -5");
  EXPECT_EQ(ctx.status, PCIE_IO_ERROR);
  EXPECT_EQ(qp::flash_reset(ctx), PCIE_IO_ERROR);
  auto lock = station_->lock();
  EXPECT_EQ(station_->bsSpiMaster().transferCount(), 1u);  // the command byte only
  EXPECT_FALSE(station_->bsSpiMaster().chipSelectAsserted());
}

}  // namespace
