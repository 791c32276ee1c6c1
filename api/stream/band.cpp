// The band FIFOs' copy functions.
#include "stream/band.h"

#include <algorithm>
#include <cstring>

#include "frame/report.h"
#include "stream/fifo.h"
#include "stream/packet.h"

namespace qp {

// A band element is the raw packet from its header on. Only the header and
// the payload it announces are ever read back, so only those are copied.
void bandCopyIn(Fifo& fifo, uint8_t* place, const void* source, uint64_t n) {
  const auto* from = static_cast<const uint8_t*>(source);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* packet = from + i * fifo.elementSize;
    const uint16_t count = packet_count(packet);
    const uint8_t format = packet_format(packet);
    const size_t payload =
        std::max<size_t>(packet_payloadlength(count, format), packet_unpack_readlength(format, count));
    const size_t used = std::min<size_t>(kHeaderSize + payload, fifo.elementSize);
    std::memcpy(place + i * fifo.stride, packet, used);
  }
}

void bandCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto& band = *static_cast<BandCursor*>(cursor);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* packet = source + i * fifo.stride;
    if (band.timestamps != nullptr) *band.timestamps++ = packet_timestamp(packet);
    if (band.samples != nullptr) {
      const uint16_t count = packet_count(packet);
      // Only packets whose payload fits the element are ever pushed.
      band.samples += packet_unpack(packet_format(packet), packet + kHeaderSize, band.samples, count);
    }
  }
}

// The AP band's copy-out: the timestamp and the row the reference names.
void apRowCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto& band = *static_cast<BandCursor*>(cursor);
  for (uint64_t i = 0; i < n; ++i) {
    ApRowRef ref;
    std::memcpy(&ref, source + i * fifo.stride, sizeof ref);
    if (band.timestamps != nullptr) *band.timestamps++ = ref.timestamp;
    if (band.samples != nullptr) {
      std::memcpy(band.samples, ref.samples, 384 * sizeof(int16_t));
      band.samples += 384;
    }
  }
}

void band_traceread(const char* name, uint8_t slot, uint8_t port, const void* timestamps, const void* samples,
                    int32_t count) noexcept {
  QP_PROGRESS_AT(kTrace, name, "%s(%i.%i), timestamps: %p, data:%p, count %i\r\n", name, static_cast<int>(slot),
                 static_cast<int>(port), timestamps, samples, count);
}

int32_t band_readpackets(BandDescriptor& band, uint32_t* timestamps, uint16_t* samples, int32_t count) noexcept {
  BandCursor cursor{timestamps, samples};
  return static_cast<int32_t>(fifo_read(band.fifo.get(), &cursor, static_cast<uint64_t>(count)));
}

}  // namespace qp
