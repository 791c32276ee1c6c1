/*
 * Checks a simulated NOR flash first on its own and then through two SPI transports that carry the
 * same commands. Small helpers build a command, run it inside one chip-select period and hand back
 * the answer; the tests then compare it with the array, the counters and the latch, which they
 * reach directly without a command. Erase and program act on the release of chip select and need
 * the write-enable latch, which clears once they finish, so a write enable precedes each one that
 * is meant to take effect. Each test works on a flash of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nor_flash.h"
#include "spi_transports.h"

namespace {

using qsim::BsSpiMaster;
using qsim::FlashGeometry;
using qsim::NorFlash;
using qsim::QbscSpiBridge;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// One chip-select period: sends `send`, then `receive` zero bytes; returns
// what came back during the zero bytes.
Bytes transact(NorFlash& f, const Bytes& send, std::size_t receive = 0) {
  // Whatever the part returns while `send` goes out is dropped, so the result has exactly
  // `receive` bytes and is empty for a plain command. The final deselect matters even then,
  // because erase and program only start there.
  Bytes out;
  f.select();
  for (uint8_t b : send) f.exchange(b);
  for (std::size_t i = 0; i < receive; ++i) out.push_back(f.exchange(0));
  f.deselect();
  return out;
}

// The address goes out high byte first in 24 bits: 0x1ABCD becomes 01 AB CD after the command
// byte. Bits 24 and up are cut off.
Bytes withAddress(uint8_t cmd, uint32_t address) {
  return {cmd, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

// Steps of 7 modulo 256 give 256 different values before the sequence repeats, so within a page a
// byte at a wrong offset shows up. With seed 0x40, index 28 gives 0x40 + 196 = 260, stored as 4.
Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

// The latch lasts for one erase or program only, so callers repeat this before each of them.
void writeEnable(NorFlash& f) { transact(f, {NorFlash::kCmdWriteEnable}); }
// The part answers this command even while busy, which is what makes it usable for polling.
uint8_t readStatus(NorFlash& f) { return transact(f, {NorFlash::kCmdReadStatus}, 1).at(0); }
// While the part is busy the read is ignored and the bytes come back as 0xFF, so callers that need
// real data wait for idle first. A count of zero gives an empty result.
Bytes readBytes(NorFlash& f, uint32_t address, std::size_t n) {
  return transact(f, withAddress(NorFlash::kCmdRead, address), n);
}
// Leaves the write enable to the caller, so that a test can also show what happens without it.
void erase(NorFlash& f, uint32_t address) { transact(f, withAddress(NorFlash::kCmdSectorErase, address)); }
// The data must follow the address in the same chip-select period; a second period would make the
// part take the first data byte as a new command.
void program(NorFlash& f, uint32_t address, const Bytes& data) {
  Bytes cmd = withAddress(NorFlash::kCmdPageProgram, address);
  cmd.insert(cmd.end(), data.begin(), data.end());
  transact(f, cmd);
}

// Waits for status bit 0 to clear, at most `limit`.
bool waitIdle(NorFlash& f, std::chrono::milliseconds limit) {
  // A steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The deadline is tested before the status, so a limit of zero returns false without asking the
  // part. The sleep comes after the test, so the call can overrun the limit by about one sleep.
  while (std::chrono::steady_clock::now() < end) {
    if ((readStatus(f) & NorFlash::kStatusBusy) == 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Both durations are zero here so that an erase or program is finished by the next status read.
// Tests about the busy bit set a longer time themselves before they start the operation.
class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flash.setEraseTime(0ms);
    flash.setProgramTime(0ms);
  }
  NorFlash flash;
};

// --- identification ------------------------------------------------------

struct GeometryCase {
  // Becomes the suffix of the test name, so it must be unique in its suite and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  FlashGeometry geometry;
};

class CfiTest : public ::testing::TestWithParam<GeometryCase> {};

// Decodes the identification table back into sizes and counts and compares them with the geometry
// the part was built from, so encoder and decoder have to agree on every region.
TEST_P(CfiTest, NorFlash_Identification_CfiFieldsDecodeToGeometry) {
  const FlashGeometry& g = GetParam().geometry;
  NorFlash f(g);
  const Bytes id = transact(f, {NorFlash::kCmdIdentify}, NorFlash::kIdLength);
  ASSERT_EQ(id.size(), NorFlash::kIdLength);
  EXPECT_EQ(id[0], NorFlash::kDefaultId[0]);
  EXPECT_EQ(id[1], NorFlash::kDefaultId[1]);
  EXPECT_EQ(id[2], NorFlash::kDefaultId[2]);
  EXPECT_EQ(std::string(id.begin() + 0x10, id.begin() + 0x13), "QRY");
  // The page size is stored as a power of two: 8 stands for 256 bytes, 9 for 512.
  EXPECT_EQ(1u << id[0x2A], g.pageSize);
  // Has to stop the test on a mismatch, because the loop below takes its number of table entries
  // from the geometry and not from the table.
  ASSERT_EQ(id[0x2C], g.regions.size());
  for (std::size_t i = 0; i < g.regions.size(); ++i) {
    // Each region takes four bytes, low byte first in both halves. The count is stored less one,
    // which lets 65536 blocks fit in 16 bits as FF FF.
    const uint32_t blocks = (id[0x2D + 4 * i] | (id[0x2E + 4 * i] << 8)) + 1u;
    // Block sizes are stored in units of 256 bytes, so 64 KiB is 0x0100, held as 00 then 01.
    const uint32_t blockSize = (id[0x2F + 4 * i] | (id[0x30 + 4 * i] << 8)) * 256u;
    EXPECT_EQ(blocks, g.regions[i].blockCount) << "region " << i;
    EXPECT_EQ(blockSize, g.regions[i].blockSize) << "region " << i;
  }
  EXPECT_EQ(f.lastCommand(), NorFlash::kCmdIdentify);
}

// The last geometry sits on the upper limit of the count field: 65536 blocks of 256 bytes make
// exactly 16 MiB.
INSTANTIATE_TEST_SUITE_P(Geometries, CfiTest,
                         ::testing::Values(GeometryCase{"Uniform16M", FlashGeometry::uniform16M()},
                                           GeometryCase{"ThreeRegions", FlashGeometry::threeRegion16M()},
                                           GeometryCase{"Small512BytePages",
                                                        FlashGeometry{1u << 20, 512, {{16, 64u << 10}}}},
                                           GeometryCase{"Blocks65536", FlashGeometry{16u << 20, 256, {{65536, 256}}}}),
                         [](const auto& p) { return std::string(p.param.name); });

// The fault takes away only the query signature at 0x10; a host that looks at the first id bytes
// alone would not notice it.
TEST_F(FlashTest, NorFlash_NoCfiFault_IdentificationHasNoQryButKeepsIds) {
  flash.setNoCfiFault(true);
  const Bytes id = transact(flash, {NorFlash::kCmdIdentify}, NorFlash::kIdLength);
  EXPECT_EQ(id[0], NorFlash::kDefaultId[0]);
  EXPECT_NE(std::string(id.begin() + 0x10, id.begin() + 0x13), "QRY");
}

TEST(NorFlashGeometry, NorFlash_InvalidGeometry_Throws) {
  // Each entry gives total size, page size and then regions as count and block size. The limits
  // follow from the table: 0x10080 / 256 is not whole, and 16 MiB / 256 = 65536 is one more than
  // 16 bits hold. The four regions do add up to 1 MiB, so their number alone is what gets refused.
  const std::vector<FlashGeometry> bad = {
      {0, 256, {{1, 256}}},                                                    // empty array
      {32u << 20, 256, {{512, 64u << 10}}},                                    // beyond 24-bit addressing
      {16u << 20, 300, {{256, 64u << 10}}},                                    // page not a power of two
      {16u << 20, 256, {}},                                                    // no region
      {16u << 20, 256, {{255, 64u << 10}}},                                    // regions do not cover the array
      {0x10080, 128, {{1, 0x10080}}},                                          // block not a multiple of 256
      {16u << 20, 256, {{1, 16u << 20}}},                                      // block too large for the table
      {1u << 20, 256, {{1, 256}, {1, 256}, {1, 256}, {1, (1u << 20) - 768}}},  // four regions
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_THROW(NorFlash{bad[i]}, std::invalid_argument) << "case " << i;
  }
}

// --- erase ----------------------------------------------------------------

struct EraseCase {
  const char* name;
  FlashGeometry geometry;
  // Any byte inside the block will do; the part has to round it down to `blockStart` by the block
  // size of the region it falls in.
  uint32_t address;
  uint32_t blockStart;
  uint32_t blockSize;
};

class EraseTest : public ::testing::TestWithParam<EraseCase> {};

// Runs the same erase twice, without and with the latch, on a block whose neighbours also hold
// zeros. An erase that reaches too far turns some of them into 0xFF.
TEST_P(EraseTest, NorFlash_SectorErase_ErasesHoldingBlockOnlyAfterWriteEnable) {
  const EraseCase& c = GetParam();
  NorFlash f(c.geometry);
  f.setEraseTime(0ms);
  // Programmed zeros from 16 bytes before to 16 bytes after the block.
  const uint32_t from = c.blockStart >= 16 ? c.blockStart - 16 : 0;
  // Cut at the end of the array: for the last sector 0xFF0000 + 0x10000 + 16 would be 0x1000010,
  // past the size of 0x1000000.
  const uint32_t to = std::min(c.blockStart + c.blockSize + 16, f.size());
  // A fresh part reads 0xFF, just like an erased one, so the range is filled with zeros to make an
  // erase visible.
  f.load(from, Bytes(to - from, 0x00));

  erase(f, c.address);  // no write enable
  EXPECT_EQ(f.eraseCount(), 0u);
  EXPECT_EQ(f.peek(c.blockStart, c.blockSize), Bytes(c.blockSize, 0x00));

  writeEnable(f);
  // The exact match also shows that the refused erase left no busy bit behind.
  EXPECT_EQ(readStatus(f), NorFlash::kStatusWriteEnable);
  erase(f, c.address);
  EXPECT_EQ(f.eraseCount(), 1u);
  EXPECT_EQ(f.peek(c.blockStart, c.blockSize), Bytes(c.blockSize, 0xFF));
  EXPECT_EQ(f.peek(from, c.blockStart - from), Bytes(c.blockStart - from, 0x00));
  // For the last sector this equals the array size, so the peek below asks for zero bytes at the
  // very end and has to return an empty result instead of throwing.
  const uint32_t after = c.blockStart + c.blockSize;
  EXPECT_EQ(f.peek(after, to - after), Bytes(to - after, 0x00));
  EXPECT_EQ(readStatus(f), 0u) << "latch must clear once the erase is done";
}

// The three-region cases hit 4 KiB blocks at both ends and a 64 KiB block between them, so 0x2345
// belongs to 0x2000 while 0x123456 belongs to 0x120000.
INSTANTIATE_TEST_SUITE_P(
    Blocks, EraseTest,
    ::testing::Values(EraseCase{"UniformMidSector", FlashGeometry::uniform16M(), 0x1ABCD, 0x10000, 0x10000},
                      EraseCase{"UniformLastSector", FlashGeometry::uniform16M(), 0xFFFFFF, 0xFF0000, 0x10000},
                      EraseCase{"ThreeRegionsBottom", FlashGeometry::threeRegion16M(), 0x2345, 0x2000, 0x1000},
                      EraseCase{"ThreeRegionsMiddle", FlashGeometry::threeRegion16M(), 0x123456, 0x120000, 0x10000},
                      EraseCase{"ThreeRegionsTop", FlashGeometry::threeRegion16M(), 0xFFF123, 0xFFF000, 0x1000}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FlashTest, NorFlash_SectorErase_EndingOffTheAddressByteBoundaryIsIgnored) {
  flash.load(0x30000, Bytes(4, 0x00));
  writeEnable(flash);
  Bytes cmd = withAddress(NorFlash::kCmdSectorErase, 0x30000);
  cmd.push_back(0x00);  // chip select released one byte late
  transact(flash, cmd);
  // Sets the latch again so that the short command below can only fail because of its length.
  writeEnable(flash);
  transact(flash, {NorFlash::kCmdSectorErase, 0x03, 0x00});  // one address byte short
  EXPECT_EQ(flash.eraseCount(), 0u);
  EXPECT_EQ(flash.peek(0x30000, 4), Bytes(4, 0x00));
}

// --- program -----------------------------------------------------------------

TEST_F(FlashTest, NorFlash_PageProgram_OnlyClearsBits) {
  // Programming ANDs new data into the old: 0xF0 with 0x3C leaves 0x30, and a cleared 0x00 stays
  // 0x00 even when 0xFF is sent.
  flash.load(0x100, Bytes{0xF0, 0x0F, 0x00, 0xFF});
  writeEnable(flash);
  program(flash, 0x100, {0x3C, 0xFF, 0xFF, 0xA5});
  EXPECT_EQ(flash.peek(0x100, 4), (Bytes{0x30, 0x0F, 0x00, 0xA5}));
  EXPECT_EQ(flash.programCount(), 1u);
  EXPECT_EQ(readStatus(flash), 0u) << "latch must clear after the program";
}

// Goes through three ways to be without the latch: never set, withdrawn by write disable, and
// dropped by a reset. Each of the last two sets it first so that the following command is what
// removes it.
TEST_F(FlashTest, NorFlash_PageProgram_WithoutWriteEnableChangesNothing) {
  program(flash, 0x200, {0x00, 0x00});
  writeEnable(flash);
  transact(flash, {NorFlash::kCmdWriteDisable});
  program(flash, 0x200, {0x00, 0x00});
  writeEnable(flash);
  transact(flash, {NorFlash::kCmdReset});
  program(flash, 0x200, {0x00, 0x00});
  EXPECT_EQ(flash.programCount(), 0u);
  EXPECT_EQ(flash.peek(0x200, 2), Bytes(2, 0xFF));
}

TEST_F(FlashTest, NorFlash_PageProgram_WrapsWithinThePage) {
  // The address reaches 0x200 after six bytes and falls back to 0x100, since only the offset
  // within the 256-byte page counts up.
  const Bytes data = pattern(10, 0x11);
  writeEnable(flash);
  program(flash, 0x1FA, data);  // 6 bytes to the end of page 0x100, 4 wrap
  EXPECT_EQ(flash.peek(0x1FA, 6), Bytes(data.begin(), data.begin() + 6));
  EXPECT_EQ(flash.peek(0x100, 4), Bytes(data.begin() + 6, data.end()));
  // Covers 0x104 to 0x1F9, the gap between the wrapped tail and the start address, which the
  // program must leave alone.
  EXPECT_EQ(flash.peek(0x104, 0xF6), Bytes(0xF6, 0xFF));
  EXPECT_EQ(flash.peek(0x200, 4), Bytes(4, 0xFF)) << "next page must stay erased";
}

// With 260 bytes the offset passes the page end by 4 and starts over at 0x300, so the last four
// bytes land on the first four places and nothing reaches 0x400.
TEST_F(FlashTest, NorFlash_PageProgram_MoreThanAPageKeepsTheLatestBytes) {
  const Bytes data = pattern(260, 0x40);
  writeEnable(flash);
  program(flash, 0x300, data);
  EXPECT_EQ(flash.peek(0x300, 4), Bytes(data.begin() + 256, data.end()));
  EXPECT_EQ(flash.peek(0x304, 252), Bytes(data.begin() + 4, data.begin() + 256));
  EXPECT_EQ(flash.peek(0x400, 1), Bytes(1, 0xFF));
}

// --- busy ------------------------------------------------------------------

TEST_F(FlashTest, NorFlash_Status_BusyWhileErasingThenClears) {
  // Long enough for the next few transactions to run while the erase is still going on.
  flash.setEraseTime(300ms);
  flash.load(0x50000, Bytes{0x12});
  writeEnable(flash);
  erase(flash, 0x10000);
  // The latch stays set during the erase and goes away together with the busy bit.
  EXPECT_EQ(readStatus(flash), NorFlash::kStatusBusy | NorFlash::kStatusWriteEnable);
  // A busy part ignores everything but read status.
  EXPECT_EQ(readBytes(flash, 0x50000, 1), Bytes{0xFF});
  // This pair would erase a second sector if the part listened; the unchanged count and the 0x12
  // read back at the end show that it did not.
  writeEnable(flash);
  erase(flash, 0x50000);
  EXPECT_EQ(flash.eraseCount(), 1u);
  EXPECT_EQ(flash.lastCommand(), NorFlash::kCmdSectorErase);

  // The wait ends as soon as the part is idle, so the wide limit costs no time on a normal run.
  ASSERT_TRUE(waitIdle(flash, 5000ms));
  EXPECT_EQ(readStatus(flash), 0u);
  EXPECT_EQ(readBytes(flash, 0x50000, 1), Bytes{0x12});
}

TEST_F(FlashTest, NorFlash_Status_OneLongReadSeesBusyClear) {
  flash.setProgramTime(20ms);
  writeEnable(flash);
  program(flash, 0, {0x00});
  // Driven by hand because `transact` would release chip select between the two status bytes. The
  // part has to work out its status anew for each byte, not once per command.
  flash.select();
  flash.exchange(NorFlash::kCmdReadStatus);
  EXPECT_EQ(flash.exchange(0) & NorFlash::kStatusBusy, NorFlash::kStatusBusy);
  // Twice the program time, which leaves room for the finish before the second status byte.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(flash.exchange(0), 0u);
  flash.deselect();
}

// Here the part looks busy from the start, so it ignores the write enable and the erase alike.
// That is why the count stays 0 and no latch bit is left when the fault is lifted.
TEST_F(FlashTest, NorFlash_StuckBusyFault_StatusNeverClears) {
  flash.load(0x20000, Bytes{0x00});
  flash.setStuckBusyFault(true);
  writeEnable(flash);
  erase(flash, 0x20000);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waitIdle(flash, 100ms));
  EXPECT_EQ(flash.peek(0x20000, 1), Bytes{0x00});
  EXPECT_EQ(flash.eraseCount(), 0u);
  flash.setStuckBusyFault(false);
  EXPECT_EQ(readStatus(flash), 0u);
}

// --- faults of a firmware update ---------------------------------------------

TEST_F(FlashTest, NorFlash_BusyHangsFault_BusyNeverClearsAfterTheEraseItStarted) {
  // Unlike the stuck fault, this one lets the erase be accepted and counted, and only the end of
  // the busy state is withheld.
  flash.setBusyHangsFault(true);
  EXPECT_EQ(readStatus(flash), 0u) << "idle until an erase or program starts";
  writeEnable(flash);
  erase(flash, 0x30000);
  EXPECT_EQ(flash.eraseCount(), 1u);
  EXPECT_EQ(readStatus(flash) & NorFlash::kStatusBusy, NorFlash::kStatusBusy);
  // The erase time is zero, so without the fault the bit would have cleared long before this ends.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(readStatus(flash) & NorFlash::kStatusBusy, NorFlash::kStatusBusy);
  flash.setBusyHangsFault(false);
  EXPECT_EQ(readStatus(flash), 0u);
}

TEST_F(FlashTest, NorFlash_DeafPageFault_ProgramIsAcceptedButTheArrayKeepsItsData) {
  // Any address in a page selects the whole page: 0x4000FF is the last byte of page 0x400000, and
  // the neighbour at 0x400100 still programs normally.
  flash.setDeafPageFault(0x4000FF);
  for (const uint32_t page : {0x400000u, 0x400100u}) {
    writeEnable(flash);
    program(flash, page, pattern(256, 0x21));
  }
  // The counter follows accepted commands and not changed data, so the deaf page counts as well.
  EXPECT_EQ(flash.programCount(), 2u);
  EXPECT_EQ(flash.peek(0x400000, 256), Bytes(256, 0xFF)) << "the page holding the fault address";
  EXPECT_EQ(flash.peek(0x400100, 256), pattern(256, 0x21));
}

TEST(NorFlashFaults, NorFlash_ZeroBlockSizeFault_LastRegionOfTheTableGivesZero) {
  NorFlash flash(FlashGeometry::threeRegion16M());
  flash.setZeroBlockSizeFault(true);
  const auto id = flash.identification();
  // Table entries are four bytes apart, so + 8 is the third and last region and + 4 the middle
  // one, which still reads 0x0100 for 64 KiB.
  EXPECT_EQ(id[0x2F + 8], 0);
  EXPECT_EQ(id[0x30 + 8], 0);
  EXPECT_EQ(id[0x2F + 4] | (id[0x30 + 4] << 8), (64 << 10) / 256) << "the other regions keep theirs";
}

TEST(NorFlashFaults, NorFlash_SetGeometry_ReshapesAndErasesThePart) {
  NorFlash flash;
  flash.load(0x10, Bytes{0x00});
  flash.setGeometry({1u << 20, 32768, {{16, 64u << 10}}});
  EXPECT_EQ(flash.size(), 1u << 20);
  // 32768 is two to the power of 15.
  EXPECT_EQ(flash.identification()[0x2A], 15);
  EXPECT_EQ(flash.peek(0x10, 1), Bytes{0xFF});
  EXPECT_THROW(flash.setGeometry({1u << 20, 300, {{16, 64u << 10}}}), std::invalid_argument);
}

// --- read and direct access ----------------------------------------------------

TEST_F(FlashTest, NorFlash_Read_RunsAcrossSectorsAndWrapsAtTheEnd) {
  const Bytes across = pattern(64, 0x01);
  // Sector 1 starts at 0x10000, so 32 of the 64 bytes lie on each side.
  flash.load(0xFFE0, across);  // straddles sectors 0 and 1
  EXPECT_EQ(readBytes(flash, 0xFFE0, 64), across);

  const Bytes tail = pattern(4, 0x80);
  const Bytes head = pattern(4, 0x90);
  flash.load(flash.size() - 4, tail);
  flash.load(0, head);
  Bytes expected = tail;
  expected.insert(expected.end(), head.begin(), head.end());
  // The first four bytes come from the end of the array and the next four from address 0, all in
  // one chip-select period.
  EXPECT_EQ(readBytes(flash, flash.size() - 4, 8), expected);
  EXPECT_EQ(readBytes(flash, 0x123456, 0), Bytes{}) << "a read of nothing is harmless";
}

TEST(NorFlashSmall, NorFlash_Read_AddressBitsBeyondTheArrayAreIgnored) {
  NorFlash f(FlashGeometry{1u << 20, 256, {{16, 64u << 10}}});
  f.load(0x10, Bytes{0x5A});
  // A 1 MiB array uses 20 address bits, so 0x100010 reads the same byte as 0x10.
  EXPECT_EQ(readBytes(f, 0x100010, 1), Bytes{0x5A});
}

TEST_F(FlashTest, NorFlash_DirectAccess_OutOfRangeThrowsAndCommandsNeedSelect) {
  // Direct access refuses to run past the end, where a read command would wrap around.
  EXPECT_THROW(flash.load(flash.size() - 1, Bytes(2, 0)), std::out_of_range);
  EXPECT_THROW((void)flash.peek(flash.size(), 1), std::out_of_range);
  EXPECT_EQ(flash.peek(flash.size() - 1, 1), Bytes{0xFF});
  // Bytes while chip select is high reach nothing.
  flash.exchange(NorFlash::kCmdWriteEnable);
  EXPECT_FALSE(flash.writeEnabled());
  // Direct access leaves no trace here, and neither does the unselected byte, so no command has
  // been recorded at all.
  EXPECT_FALSE(flash.lastCommand().has_value());
}

TEST_F(FlashTest, NorFlash_EraseAll_ReturnsToErasedState) {
  flash.load(0x700000, pattern(16, 3));
  writeEnable(flash);
  // Drops the write-enable latch as well as the data.
  flash.eraseAll();
  EXPECT_EQ(flash.peek(0x700000, 16), Bytes(16, 0xFF));
  EXPECT_FALSE(flash.writeEnabled());
}

// --- identity record -------------------------------------------------------------

TEST(BscDataRecord, MakeBscDataRecord_LaysOutFieldsAndPadsPartNumber) {
  const auto r = qsim::makeBscDataRecord(3, 7, 0x0123456789ABCDEFull, "QBSC-1");
  EXPECT_EQ(r[0], 3);
  EXPECT_EQ(r[1], 7);
  uint64_t sn = 0;
  // The serial number lies at 8 to 15 with its low byte first, so the loop starts at the top byte
  // and shifts down to it.
  for (int i = 7; i >= 0; --i) sn = (sn << 8) | r[8 + i];
  EXPECT_EQ(sn, 0x0123456789ABCDEFull);
  EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 22), "QBSC-1");
  // The part number field is 20 bytes: six characters and 14 zeros. A longer text is cut to 20
  // with no closing zero.
  EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 36), Bytes(14, 0x00));

  const auto longPn = qsim::makeBscDataRecord(1, 0, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(std::string(longPn.begin() + 16, longPn.begin() + 36), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(longPn[36], 0xFF) << "part number must not spill into the unused tail";

  NorFlash f;
  f.load(qsim::kBscDataRecordAddress, r);
  EXPECT_EQ(readBytes(f, qsim::kBscDataRecordAddress, qsim::kBscDataRecordSize), Bytes(r.begin(), r.end()));
}

// --- transports at register level ------------------------------------------------

// Host side of a transport, reduced to chip select and byte exchange, the way
// the flash driver uses it.
struct HostPort {
  // `end` is true to release the line and false to assert it, the reverse of a "select" flag.
  std::function<void(bool end)> chipselect;
  std::function<uint8_t(uint8_t)> exchange;
};

// Follows the same steps as the overload for the bare flash, so one test body can run over either
// transport.
Bytes transact(HostPort& p, const Bytes& send, std::size_t receive) {
  Bytes out;
  p.chipselect(false);
  for (uint8_t b : send) p.exchange(b);
  for (std::size_t i = 0; i < receive; ++i) out.push_back(p.exchange(0));
  p.chipselect(true);
  return out;
}

// Keeps every poll loop finite, so a status that never changes makes a test fail instead of hang.
constexpr int kPollLimit = 1000;

// Returns false when the status never showed data within the poll limit.
bool pollAvailable(BsSpiMaster& m) {
  // Reading the status is not free of effects: a received byte can be read only after a poll has
  // shown it, and the polls are counted.
  for (int i = 0; i < kPollLimit; ++i) {
    if (m.read(BsSpiMaster::kStatus) & BsSpiMaster::kStatusRxAvailable) return true;
  }
  return false;
}

// The order is disable, release chip select, drain, enable. Old received bytes must be gone before
// the first transfer, or later reads no longer line up with the bytes sent.
void bsInit(BsSpiMaster& m) {
  m.write(BsSpiMaster::kEnable, 0);
  m.write(BsSpiMaster::kConfig, BsSpiMaster::kConfigReleased);
  for (int i = 0; i < kPollLimit && (m.read(BsSpiMaster::kStatus) & BsSpiMaster::kStatusRxAvailable); ++i) {
    m.read(BsSpiMaster::kRxData);
  }
  m.write(BsSpiMaster::kEnable, 1);
}

// Both functions hold a reference to the master, so it has to outlive the returned port.
HostPort bsPort(BsSpiMaster& m) {
  return {[&m](bool end) {
            m.write(BsSpiMaster::kConfig, end ? BsSpiMaster::kConfigReleased : BsSpiMaster::kConfigSelected);
          },
          [&m](uint8_t b) {
            m.write(BsSpiMaster::kTxData, b);
            // An ASSERT would not compile here, since it returns without a value from a function
            // that yields a byte. After a failed poll the exchange still goes on.
            EXPECT_TRUE(pollAvailable(m));
            // The received byte sits in the top eight bits of the register.
            return static_cast<uint8_t>(m.read(BsSpiMaster::kRxData) >> 24);
          }};
}

// The chip-select register follows the line level, 0 for selected. The answer is there right after
// the write, so no poll is needed.
HostPort bridgePort(QbscSpiBridge& q) {
  return {[&q](bool end) { q.write(QbscSpiBridge::kChipSelect, end ? 1 : 0); },
          [&q](uint8_t b) {
            q.write(QbscSpiBridge::kDataOut, b);
            return static_cast<uint8_t>(q.read(QbscSpiBridge::kDataIn) & 0xFF);
          }};
}

enum class Transport { Bridge, BsMaster };

class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    flash.setEraseTime(0ms);
    flash.setProgramTime(0ms);
    if (GetParam() == Transport::Bridge) {
      auto q = std::make_unique<QbscSpiBridge>(flash);
      q->write(QbscSpiBridge::kControl, 0x66);
      port = bridgePort(*q);
      // Moving the pointer does not move the object, so the references held by `port` stay good.
      device = std::move(q);
    } else {
      auto m = std::make_unique<BsSpiMaster>(flash);
      const Bytes stale{0xDE, 0xAD, 0xBE};
      // Left over on purpose, so that every test on this transport also depends on the drain in
      // `bsInit`.
      m->injectStaleReceiveData(stale);
      bsInit(*m);
      port = bsPort(*m);
      device = std::move(m);
    }
  }
  NorFlash flash;
  // Keeps the transport alive for `port`. It is declared after `flash`, so it is destroyed before
  // the flash it works on.
  std::unique_ptr<qsim::Device> device;
  HostPort port;
};

TEST_P(TransportTest, Transport_ReadIdAndRead_CarryFlashBytes) {
  const Bytes id = transact(port, {NorFlash::kCmdIdentify}, NorFlash::kIdLength);
  const auto expectedId = flash.identification();
  EXPECT_EQ(id, Bytes(expectedId.begin(), expectedId.end()));

  const Bytes data = pattern(300, 0x21);
  // The boundary is at 0xAC0000, after 128 of the 300 bytes.
  flash.load(0xABFF80, data);  // across a sector boundary
  EXPECT_EQ(transact(port, withAddress(NorFlash::kCmdRead, 0xABFF80), data.size()), data);
  EXPECT_EQ(flash.lastCommand(), NorFlash::kCmdRead);
  EXPECT_FALSE(flash.selected());
}

TEST_P(TransportTest, Transport_EraseAndProgram_ReachTheFlash) {
  transact(port, {NorFlash::kCmdWriteEnable}, 0);
  transact(port, withAddress(NorFlash::kCmdSectorErase, 0x800000), 0);
  // The erase used up the latch, so the program needs a new one.
  transact(port, {NorFlash::kCmdWriteEnable}, 0);
  Bytes cmd = withAddress(NorFlash::kCmdPageProgram, 0x800000);
  const Bytes data = pattern(40, 0x33);
  cmd.insert(cmd.end(), data.begin(), data.end());
  transact(port, cmd, 0);
  EXPECT_EQ(flash.eraseCount(), 1u);
  EXPECT_EQ(flash.programCount(), 1u);
  EXPECT_EQ(flash.peek(0x800000, data.size()), data);
  EXPECT_EQ(transact(port, {NorFlash::kCmdReadStatus}, 1), Bytes{0x00});
}

INSTANTIATE_TEST_SUITE_P(Both, TransportTest, ::testing::Values(Transport::Bridge, Transport::BsMaster),
                         [](const auto& p) {
                           return std::string(p.param == Transport::Bridge ? "QbscBridge" : "BsSpiMaster");
                         });

TEST(QbscSpiBridgeRegs, QbscSpiBridge_Registers_RememberControlAndActOnChipSelectEdges) {
  NorFlash f;
  QbscSpiBridge q(f);
  q.write(QbscSpiBridge::kControl, 0x66);
  EXPECT_EQ(q.control(), 0x66u);
  EXPECT_EQ(q.read(QbscSpiBridge::kControl), 0x66u);
  q.write(0x4000207C, 0x12345678);
  // Addresses without a function of their own keep what is written, and read 0 before that.
  EXPECT_EQ(q.read(0x4000207C), 0x12345678u);
  EXPECT_EQ(q.read(0x40002064), 0u);

  f.load(0x40, Bytes{0xAB, 0xCD});
  q.write(QbscSpiBridge::kChipSelect, 0);
  for (uint8_t b : withAddress(NorFlash::kCmdRead, 0x40)) q.write(QbscSpiBridge::kDataOut, b);
  q.write(QbscSpiBridge::kDataOut, 0);
  EXPECT_EQ(q.read(QbscSpiBridge::kDataIn), 0xABu);
  q.write(QbscSpiBridge::kChipSelect, 0);  // line already low: the read goes on
  q.write(QbscSpiBridge::kDataOut, 0);
  EXPECT_EQ(q.read(QbscSpiBridge::kDataIn), 0xCDu);
  q.write(QbscSpiBridge::kChipSelect, 1);
  EXPECT_FALSE(f.selected());
  // Four command and address bytes plus two dummy bytes; chip-select writes do not count.
  EXPECT_EQ(q.exchangeCount(), 6u);
}

class BsSpiMasterTest : public ::testing::Test {
 protected:
  NorFlash flash;
  // Takes the flash above, so it must stay declared after it. The master starts disabled until a
  // test enables it.
  BsSpiMaster m{flash};

  // Sends the identification command and one dummy byte, leaving the first
  // id byte shifted in but not yet seen by a status poll.
  void startIdRead() {
    m.write(BsSpiMaster::kConfig, BsSpiMaster::kConfigSelected);
    m.write(BsSpiMaster::kTxData, NorFlash::kCmdIdentify);
    ASSERT_TRUE(pollAvailable(m));
    // Throws away what came in during the command byte, which carries no id data.
    m.read(BsSpiMaster::kRxData);
    m.write(BsSpiMaster::kTxData, 0);
  }
};

TEST_F(BsSpiMasterTest, BsSpiMaster_ReceivedByte_OnlyAfterStatusShowsIt) {
  bsInit(m);
  startIdRead();
  // The early read returns 0 but does not lose the byte, which the next poll still brings up.
  EXPECT_EQ(m.read(BsSpiMaster::kRxData), 0u) << "receive read before the status poll";
  ASSERT_TRUE(pollAvailable(m));
  EXPECT_EQ(m.read(BsSpiMaster::kRxData), uint32_t{NorFlash::kDefaultId[0]} << 24);
  EXPECT_EQ(m.read(BsSpiMaster::kStatus) & BsSpiMaster::kStatusRxAvailable, 0u) << "reading must clear";
}

TEST_F(BsSpiMasterTest, BsSpiMaster_StatusDelay_NeedsSeveralPolls) {
  bsInit(m);
  m.setStatusReadsBeforeAvailable(3);
  startIdRead();
  const uint64_t before = m.statusReadCount();
  ASSERT_TRUE(pollAvailable(m));
  // Three polls without data and the fourth that shows it. The count starts after `startIdRead`,
  // so its own polls stay out.
  EXPECT_EQ(m.statusReadCount() - before, 4u);
  EXPECT_EQ(m.read(BsSpiMaster::kRxData) >> 24, NorFlash::kDefaultId[0]);
}

TEST_F(BsSpiMasterTest, BsSpiMaster_StaleData_IsReadInsteadWhenNotDrained) {
  const Bytes stale{0x5A};
  m.injectStaleReceiveData(stale);
  m.write(BsSpiMaster::kEnable, 1);  // no drain
  startIdRead();
  ASSERT_TRUE(pollAvailable(m));
  // The read inside `startIdRead` meets the old byte first, so the sequence is out of step and
  // this is not the first id byte.
  EXPECT_NE(m.read(BsSpiMaster::kRxData) >> 24, NorFlash::kDefaultId[0]);
}

TEST_F(BsSpiMasterTest, BsSpiMaster_NeverAvailableFault_StatusNeverShowsData) {
  bsInit(m);
  m.setNeverAvailableFault(true);
  m.write(BsSpiMaster::kConfig, BsSpiMaster::kConfigSelected);
  m.write(BsSpiMaster::kTxData, NorFlash::kCmdReadStatus);
  EXPECT_FALSE(pollAvailable(m));
  // The byte did go out to the flash; only the status keeps quiet about it.
  EXPECT_EQ(m.transferCount(), 1u);
}

// Chip select follows the configuration register even with the master disabled, while a
// transmitted byte is dropped and counted and never reaches the flash.
TEST_F(BsSpiMasterTest, BsSpiMaster_Disabled_DropsTransmitsAndKeepsChipSelect) {
  m.write(BsSpiMaster::kConfig, BsSpiMaster::kConfigSelected);
  EXPECT_TRUE(flash.selected());
  m.write(BsSpiMaster::kTxData, NorFlash::kCmdIdentify);
  EXPECT_FALSE(pollAvailable(m));
  EXPECT_EQ(m.droppedTransmitCount(), 1u);
  EXPECT_FALSE(flash.lastCommand().has_value());
  m.write(BsSpiMaster::kConfig, BsSpiMaster::kConfigReleased);
  EXPECT_FALSE(flash.selected());
  m.write(0xE000D0F0, 7);
  EXPECT_EQ(m.read(0xE000D0F0), 7u);
}

}  // namespace
