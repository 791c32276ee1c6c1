// The recording reader over a fuzzer-made file: a few reads, seeks and
// position changes chosen by the input's first bytes, the rest is the file.
// Buffers are exactly as large as what was asked, so a sample written beyond
// them is a sanitizer report; counts are never above what was asked, and a
// packet handed out lies whole inside the file behind a valid header.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/report.h"
#include "fuzz_support.h"
#include "stream/acquisitionstream.h"
#include "stream/packet.h"

namespace {

using qpfuzz::Bytes;

struct Navigator {
  QPStreamNavigator* nav = nullptr;
  ~Navigator() { streamClose(nav); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbg_setlevel(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in({data, size});
  const uint8_t select = in.byte();
  std::array<uint8_t, 12> ops{};
  for (uint8_t& op : ops) op = in.byte();
  const std::span<const uint8_t> file = in.rest();

  const int fd = ::memfd_create("recording", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Navigator reader;
  const QPStatus opened = streamOpenFile(path.c_str(), static_cast<int8_t>(1 + (select & 3)), (select >> 2) & 1, &reader.nav);
  FUZZ_CHECK(opened == SUCCESS);

  Bytes args(std::span<const uint8_t>(ops).subspan(4));
  for (size_t i = 0; i < 4; ++i) {
    // A packet read whole lies inside the file; a failed read leaves the
    // position inside the file (or where it was set). Skipping a packet of
    // another source may move beyond the end: that is where the packet after
    // it will begin once the file has grown.
    const uint64_t limit = std::max<uint64_t>(streamTell(reader.nav), file.size());
    switch (ops[i] % 4) {
      case 0: {
        const int32_t wanted = 1 + args.byte() % 4;
        std::vector<uint32_t> timestamps(static_cast<size_t>(wanted));
        std::vector<int16_t> samples(static_cast<size_t>(wanted) * 384);
        const int32_t got = streamRead(reader.nav, timestamps.data(), samples.data(), wanted);
        FUZZ_CHECK(got >= 0 && got <= wanted);
        break;
      }
      case 1: {
        const uint64_t maximum = args.u16() % 1200;
        std::vector<int16_t> samples(maximum);
        std::array<uint8_t, qp::kHeaderSize> header{};
        uint64_t read = 99;
        const QPStatus st = streamReadPacket(reader.nav, header.data(), samples.data(), maximum, &read);
        FUZZ_CHECK(st == SUCCESS || st == STREAM_EOF);
        FUZZ_CHECK(read <= maximum);
        if (st == SUCCESS) {
          FUZZ_CHECK(qp::packet_checkheader(header.data()) == qp::kHdrOk);
          FUZZ_CHECK(streamTell(reader.nav) <= file.size());
        } else {
          FUZZ_CHECK(read == 0 && streamTell(reader.nav) <= limit);
        }
        break;
      }
      case 2: {
        uint32_t timestamp = 0;
        const QPStatus st = streamSeek(reader.nav, args.u16() % (file.size() + 64), &timestamp);
        FUZZ_CHECK(st == SUCCESS || st == TIMESTAMPNOTFOUND);
        break;
      }
      default:
        FUZZ_CHECK(streamSetPos(reader.nav, args.u16() % (file.size() + 64)) == SUCCESS);
        break;
    }
  }
  streamClose(reader.nav);
  reader.nav = nullptr;
  ::close(fd);
  return 0;
}
