/*
 * Models the flash as a small state machine driven by the chip select. The first byte after
 * select() picks the command, exchange() answers reads while the bytes pass and merely collects
 * addresses and page data, and deselect() carries out erases, programs and write-enable changes.
 * An erase or program alters the array at once; its duration exists only as a deadline that busy()
 * compares with the clock, so nothing here waits. The contents live in chunks allocated on first
 * write, which keeps a mostly erased 16 MiB part cheap. The identification table is computed from
 * the same geometry and timing that the commands use, so the two agree unless a fault is switched
 * on.
 */
#include "nor_flash.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace qsim {

namespace {

constexpr uint32_t kAddressMask = 0xFFFFFF;  // three address bytes

// Smallest n with 2^n >= v (0 for v <= 1).
uint8_t ceilLog2(uint64_t v) {
  // Besides giving 0 for 1, this keeps v - 1 from wrapping round when v is 0.
  if (v <= 1) return 0;
  // Subtracting 1 first keeps exact powers of two from rounding up: 256 gives bit_width(255) = 8,
  // while 257 gives 9.
  return static_cast<uint8_t>(std::bit_width(v - 1));  // at most 64
}

// Every failed check throws, so later checks and the rest of the class can rely on earlier ones: a
// nonzero size and page size make the modulo operations valid, and full region coverage lets
// blockAt() find a block for any address.
void validate(const FlashGeometry& g) {
  auto fail = [](const std::string& what) { throw std::invalid_argument("NorFlash geometry: " + what); };
  if (g.size == 0 || g.size > (1u << 24)) fail("size must be 1 byte .. 16 MiB");
  if (!std::has_single_bit(g.pageSize) || g.pageSize > g.size || g.size % g.pageSize != 0)
    fail("page size must be a power of two dividing the size");
  if (g.regions.empty() || g.regions.size() > FlashGeometry::kMaxRegions) fail("1 to 3 erase regions");
  uint64_t total = 0;
  for (const EraseRegion& r : g.regions) {
    // The two block limits match the 16-bit fields of the identification table, which hold the
    // block count minus one and the block size divided by 256.
    if (r.blockCount == 0 || r.blockCount > 0x10000) fail("block count must be 1 .. 65536");
    if (r.blockSize == 0 || r.blockSize % 256 != 0 || r.blockSize / 256 > 0xFFFF)
      fail("block size must be a multiple of 256 below 16 MiB");
    // Summed in 64 bits because 65536 blocks of nearly 16 MiB would overflow 32 bits and could
    // wrap to a total that seems to match.
    total += uint64_t{r.blockCount} * r.blockSize;
  }
  if (total != g.size) fail("erase regions must cover the array exactly");
}

}  // namespace

NorFlash::NorFlash(FlashGeometry geometry) : geometry_(std::move(geometry)) {
  validate(geometry_);
  // Rounds up so that an array smaller than a chunk, or ending inside one, still has a slot for
  // its last bytes.
  chunks_.resize((geometry_.size + kChunkSize - 1) / kChunkSize);
  pageData_.assign(geometry_.pageSize, 0xFF);
  pageTouched_.assign(geometry_.pageSize, false);
}

void NorFlash::setGeometry(FlashGeometry geometry) {
  // Checked before any member changes, so a rejected geometry throws and leaves the present part
  // as it was.
  validate(geometry);
  geometry_ = std::move(geometry);
  chunks_.clear();
  chunks_.resize((geometry_.size + kChunkSize - 1) / kChunkSize);
  pageData_.assign(geometry_.pageSize, 0xFF);
  pageTouched_.assign(geometry_.pageSize, false);
  eraseAll();
}

// --- serial interface -------------------------------------------------------

void NorFlash::select() {
  if (selected_) return;
  selected_ = true;
  state_ = State::Idle;
  index_ = 0;
  address_ = 0;
}

void NorFlash::deselect() {
  if (!selected_) return;
  // Must run before the resets below, because it judges the command by state_, index_ and
  // address_.
  finishCommand();
  selected_ = false;
  state_ = State::Idle;
  index_ = 0;
  address_ = 0;
}

uint8_t NorFlash::exchange(uint8_t mosi) {
  if (!selected_) return 0xFF;

  if (state_ == State::Idle) {
    // Command byte. A busy part only answers read status.
    command_ = mosi;
    lastCommand_ = mosi;
    index_ = 1;
    // Decided once, at the command byte. A command begun while busy stays ignored until deselect,
    // even if the busy time ends halfway through it.
    state_ = (busy() && mosi != kCmdReadStatus) ? State::Ignored : State::Command;
    if (state_ == State::Command && mosi == kCmdPageProgram) {
      std::fill(pageData_.begin(), pageData_.end(), uint8_t{0xFF});
      std::fill(pageTouched_.begin(), pageTouched_.end(), false);
    }
    return 0xFF;
  }

  // The command byte left index_ at 1, so positions 1 to 3 are the address, high byte first, and
  // position 4 is the first data byte.
  const std::size_t pos = index_++;  // position of this byte within the command
  if (state_ == State::Ignored) return 0xFF;

  const bool addressByte = pos >= 1 && pos <= 3;
  switch (command_) {
    case kCmdReadStatus:
      // Status is sampled per byte, so one long status read watches busy clear.
      return status();

    case kCmdIdentify:
      if (pos - 1 < kIdLength) return identification()[pos - 1];
      return 0xFF;

    case kCmdRead:
      if (addressByte) {
        address_ = (address_ << 8) | mosi;
        // Folding the address into the array makes a smaller part repeat through the 24-bit
        // address space: on a 1 MiB array, 0x100010 becomes 0x000010.
        if (pos == 3) address_ = (address_ & kAddressMask) % geometry_.size;
        return 0xFF;
      }
      // Sequential read runs on past the end of the array from address 0.
      return byteAt(static_cast<uint32_t>((address_ + (pos - 4)) % geometry_.size));

    case kCmdSectorErase:
      if (addressByte) {
        address_ = (address_ << 8) | mosi;
        if (pos == 3) address_ = (address_ & kAddressMask) % geometry_.size;
      }
      return 0xFF;

    case kCmdPageProgram:
      if (addressByte) {
        address_ = (address_ << 8) | mosi;
        if (pos == 3) address_ = (address_ & kAddressMask) % geometry_.size;
        return 0xFF;
      } else {
        // Data past the end of the page wraps to the page start; when more
        // than a page is sent the latest bytes win, as in the part's buffer.
        const uint32_t page = geometry_.pageSize;
        // With 256-byte pages and address 0x1FE, the data bytes land at offsets 0xFE, 0xFF, 0x00
        // and so on, never in the next page.
        const std::size_t offset = (address_ % page + (pos - 4)) % page;
        pageData_[offset] = mosi;
        pageTouched_[offset] = true;
      }
      return 0xFF;

    default: return 0xFF;
  }
}

// Read commands fall through to the default, having done their work in exchange(). Ignored
// commands leave at the first test, so a reset sent while busy does not cut the running operation
// short.
void NorFlash::finishCommand() {
  if (state_ != State::Command) return;
  switch (command_) {
    case kCmdWriteEnable:
      settle();
      wel_ = true;
      // Cancels a clear still pending from an earlier operation; otherwise the next settle() would
      // drop the latch just set.
      welClearsWhenIdle_ = false;
      break;
    case kCmdWriteDisable:
    case kCmdReset:
      wel_ = false;
      welClearsWhenIdle_ = false;
      break;
    case kCmdSectorErase:
      // Executed only when chip select rises right after the third address
      // byte, and only with the write-enable latch set.
      if (index_ == 4 && writeEnabled()) {
        const auto [start, length] = blockAt(address_);
        if (!deafEraseBlock_ || blockAt(*deafEraseBlock_).first != start) eraseRange(start, length);
        ++eraseCount_;
        startBusy(eraseTime_);
      }
      break;
    case kCmdPageProgram:
      // More than 4 means at least one data byte followed the address; without data the program is
      // not accepted and the latch stays set.
      if (index_ > 4 && writeEnabled()) {
        const uint32_t page = geometry_.pageSize;
        const uint32_t base = address_ - address_ % page;
        const bool deaf = deafPage_ && (*deafPage_ % geometry_.size) / page == base / page;
        for (uint32_t i = 0; i < page && !deaf; ++i) {
          // NOR programming can only pull bits from 1 to 0.
          if (pageTouched_[i]) byteRef(base + i) &= pageData_[i];
        }
        ++programCount_;
        startBusy(programTime_);
      }
      break;
    default: break;
  }
}

// The closing settle() matters for a duration of zero: the part is already idle then, so the latch
// clears at once. The hang flag has to be set before it, or the latch would clear although the
// part stays busy.
void NorFlash::startBusy(Clock::duration t) {
  busyUntil_ = Clock::now() + t;
  if (busyHangs_) hung_ = true;
  welClearsWhenIdle_ = true;
  settle();
}

// Runs from const queries, hence the mutable latch members. No timer clears the latch; it drops
// when somebody next asks after the busy time has passed.
void NorFlash::settle() const {
  if (welClearsWhenIdle_ && !busy()) {
    wel_ = false;
    welClearsWhenIdle_ = false;
  }
}

bool NorFlash::busy() const { return stuckBusy_ || hung_ || Clock::now() < busyUntil_; }

bool NorFlash::writeEnabled() const {
  settle();
  return wel_;
}

// During an erase or program both bits read as set (0x03), and both clear together once it ends.
uint8_t NorFlash::status() const {
  uint8_t s = 0;
  if (busy()) s |= kStatusBusy;
  if (writeEnabled()) s |= kStatusWriteEnable;
  return s;
}

// Index 0 is the first byte after the command byte. Positions not assigned below keep the 0xFF
// fill.
std::array<uint8_t, NorFlash::kIdLength> NorFlash::identification() const {
  std::array<uint8_t, kIdLength> t{};
  t.fill(0xFF);
  t[0] = idBytes_[0];
  t[1] = idBytes_[1];
  t[2] = idBytes_[2];
  if (noCfi_) return t;

  t[0x03] = static_cast<uint8_t>(kIdLength - 4);         // bytes of id data that follow
  t[0x04] = geometry_.regions.size() > 1 ? 0x01 : 0x00;  // uniform / hybrid sectors
  t[0x05] = 0x80;                                        // family
  std::fill(t.begin() + 0x06, t.begin() + 0x10, uint8_t{0x00});

  // JEDEC CFI query table, at its standard offsets.
  t[0x10] = 'Q';
  t[0x11] = 'R';
  t[0x12] = 'Y';
  t[0x13] = 0x02;  // primary command set
  t[0x14] = 0x00;
  t[0x15] = 0x40;  // primary extended table address
  t[0x16] = 0x00;
  std::fill(t.begin() + 0x17, t.begin() + 0x1B, uint8_t{0x00});  // no alternate set
  t[0x1B] = 0x27;                                                // Vcc min 2.7 V
  t[0x1C] = 0x36;                                                // Vcc max 3.6 V
  t[0x1D] = 0x00;                                                // no Vpp
  t[0x1E] = 0x00;
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Negative durations are raised to 0 before the cast, since as unsigned values they would become
  // huge.
  const auto programUs = static_cast<uint64_t>(std::max<int64_t>(duration_cast<microseconds>(programTime_).count(), 0));
  const auto eraseMs = static_cast<uint64_t>(std::max<int64_t>(duration_cast<milliseconds>(eraseTime_).count(), 0));
  uint64_t blocks = 0;
  for (const EraseRegion& r : geometry_.regions) blocks += r.blockCount;
  // The default 1 ms program time gives 1000 / 256 = 3 us per byte, stored as 2 (4 us), and 10
  // (1024 us) for the page. The default 50 ms erase is stored as 6 (64 ms), and 256 such blocks,
  // 12800 ms, as 14.
  t[0x1F] = ceilLog2(programUs / std::max<uint32_t>(geometry_.pageSize, 1));  // typ. byte program, 2^n us
  t[0x20] = ceilLog2(programUs);                                              // typ. page program, 2^n us
  t[0x21] = ceilLog2(eraseMs);                                                // typ. block erase, 2^n ms
  t[0x22] = ceilLog2(eraseMs * blocks);                                       // typ. chip erase, 2^n ms
  t[0x23] = t[0x24] = t[0x25] = t[0x26] = 0x02;                               // max = 4 x typ.
  t[0x27] = ceilLog2(geometry_.size);                                         // device size 2^n bytes
  t[0x28] = 0x01;                                                             // interface code
  t[0x29] = 0x00;
  t[0x2A] = ceilLog2(geometry_.pageSize);  // page (write buffer) size 2^n bytes
  t[0x2B] = 0x00;
  t[0x2C] = static_cast<uint8_t>(geometry_.regions.size());
  for (std::size_t i = 0; i < geometry_.regions.size(); ++i) {
    const EraseRegion& r = geometry_.regions[i];
    // Each region takes four bytes, low byte first. 256 blocks of 64 KiB become FF 00 00 01: 255
    // for the count and 256 for the size. Three regions end at 0x38, inside the 64 bytes.
    const uint32_t n = r.blockCount - 1;
    const uint32_t sz = r.blockSize / 256;
    t[0x2D + 4 * i] = static_cast<uint8_t>(n & 0xFF);
    t[0x2E + 4 * i] = static_cast<uint8_t>(n >> 8);
    t[0x2F + 4 * i] = static_cast<uint8_t>(sz & 0xFF);
    t[0x30 + 4 * i] = static_cast<uint8_t>(sz >> 8);
  }
  if (zeroBlockSize_) {
    const std::size_t last = geometry_.regions.size() - 1;
    t[0x2F + 4 * last] = t[0x30 + 4 * last] = 0;
  }
  return t;
}

// --- storage -----------------------------------------------------------------

uint8_t NorFlash::byteAt(uint32_t address) const {
  const auto& chunk = chunks_[address / kChunkSize];
  return chunk ? (*chunk)[address % kChunkSize] : uint8_t{0xFF};
}

uint8_t& NorFlash::byteRef(uint32_t address) {
  auto& chunk = chunks_[address / kChunkSize];
  if (!chunk) {
    chunk = std::make_unique<Chunk>();
    // A new chunk starts out as zeros, which would read as fully programmed, and the AND of a page
    // program could never raise those bits again.
    chunk->fill(0xFF);
  }
  return (*chunk)[address % kChunkSize];
}

void NorFlash::eraseRange(uint32_t begin, uint32_t length) {
  const uint32_t end = begin + length;
  while (begin < end) {
    const uint32_t ci = begin / kChunkSize;
    const uint32_t chunkStart = ci * kChunkSize;
    // The last chunk may reach past the array, so its end is cut to the array size; erasing all
    // its valid bytes then still frees it.
    const uint32_t chunkEnd = std::min(chunkStart + kChunkSize, geometry_.size);
    const uint32_t stop = std::min(end, chunkEnd);
    auto& chunk = chunks_[ci];
    if (chunk) {
      // A fully covered chunk is released and reads as 0xFF again; a partly covered one must keep
      // its other bytes, so only the range is filled.
      if (begin == chunkStart && stop == chunkEnd) {
        chunk.reset();
      } else {
        std::fill(chunk->begin() + (begin - chunkStart), chunk->begin() + (stop - chunkStart), uint8_t{0xFF});
      }
    }
    begin = stop;
  }
}

std::pair<uint32_t, uint32_t> NorFlash::blockAt(uint32_t address) const {
  address %= geometry_.size;
  uint32_t regionStart = 0;
  for (const EraseRegion& r : geometry_.regions) {
    const uint32_t regionSize = r.blockCount * r.blockSize;
    // The subtraction cannot wrap, since earlier regions were already passed. On the three-region
    // part 0x25000 lies 0x15000 into the second region, which starts at 0x10000, so its block
    // starts at 0x20000.
    if (address - regionStart < regionSize) {
      const uint32_t block = (address - regionStart) / r.blockSize;
      return {regionStart + block * r.blockSize, r.blockSize};
    }
    regionStart += regionSize;
  }
  // Unreachable: the constructor checked that the regions cover the array.
  throw std::logic_error("NorFlash: address outside erase regions");
}

void NorFlash::load(uint32_t address, std::span<const uint8_t> bytes) {
  // Added in 64 bits so that an address near the 32-bit limit cannot wrap round and pass the
  // check.
  if (uint64_t{address} + bytes.size() > geometry_.size)
    throw std::out_of_range("NorFlash::load: range beyond the end of the array");
  // Assigns instead of ANDing, so bits can also go from 0 to 1; latch, busy time and counters play
  // no part.
  for (std::size_t i = 0; i < bytes.size(); ++i) byteRef(static_cast<uint32_t>(address + i)) = bytes[i];
}

std::vector<uint8_t> NorFlash::peek(uint32_t address, std::size_t n) const {
  if (uint64_t{address} + n > geometry_.size)
    throw std::out_of_range("NorFlash::peek: range beyond the end of the array");
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = byteAt(static_cast<uint32_t>(address + i));
  return out;
}

void NorFlash::eraseAll() {
  for (auto& c : chunks_) c.reset();
  wel_ = false;
  welClearsWhenIdle_ = false;
  busyUntil_ = {};
  // Deselects without finishCommand(), so a half-sent command has no effect and the transport must
  // call select() again.
  selected_ = false;
  state_ = State::Idle;
  index_ = 0;
  address_ = 0;
}

// --- identity record ---------------------------------------------------------

std::array<uint8_t, kBscDataRecordSize> makeBscDataRecord(uint8_t versionMajor, uint8_t versionMinor,
                                                          uint64_t serialNumber, std::string_view partNumber) {
  std::array<uint8_t, kBscDataRecordSize> r{};
  r.fill(0xFF);
  r[0] = versionMajor;
  r[1] = versionMinor;
  // Serial number 0x0102 puts 0x02 in r[8] and 0x01 in r[9].
  for (std::size_t i = 0; i < 8; ++i) r[8 + i] = static_cast<uint8_t>(serialNumber >> (8 * i));
  constexpr std::size_t kPartOffset = 16;
  constexpr std::size_t kPartLength = 20;
  // The zeros go in first and serve as padding behind a short part number. One of 20 bytes or more
  // fills the field and leaves no terminating zero.
  std::fill(r.begin() + kPartOffset, r.begin() + kPartOffset + kPartLength, uint8_t{0x00});
  const std::size_t n = std::min(partNumber.size(), kPartLength);
  for (std::size_t i = 0; i < n; ++i) r[kPartOffset + i] = static_cast<uint8_t>(partNumber[i]);
  return r;
}

}  // namespace qsim
