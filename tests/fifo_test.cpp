// The FIFO's producer operations beside fifo_push: several elements under one
// lock, and elements built in place and published later; and the probe
// records that own the FIFOs.
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "bus/pcieslot.h"
#include "headstage/i2c.h"
#include "stream/proberecord.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<qp::Fifo> wordFifo(uint64_t capacity) { return qp::fifo_create(capacity, sizeof(uint32_t)); }

uint64_t fillOf(qp::Fifo* fifo) {
  uint64_t n = 0;
  qp::fifo_state(fifo, &n, nullptr);
  return n;
}

std::vector<uint32_t> readAll(qp::Fifo* fifo) {
  std::vector<uint32_t> out(fillOf(fifo));
  auto* cursor = reinterpret_cast<uint8_t*>(out.data());
  EXPECT_EQ(qp::fifo_read(fifo, &cursor, out.size()), out.size());
  return out;
}

// Builds an element in place, as the reception builds an electrode data block.
void produceInPlace(qp::Fifo* fifo, uint32_t ahead, uint32_t value) {
  uint8_t* place = qp::fifo_reserve(fifo, ahead);
  ASSERT_NE(place, nullptr);
  std::memcpy(place, &value, sizeof value);
}

// Both batch pushes, of listed elements and of elements side by side, do
// what single pushes do, across the ring's wrap and beyond its capacity.
TEST(Fifo, PushManyAndContiguous_ArePushInOrderWithTheOverwrite) {
  const struct {
    uint32_t before;  // elements in the FIFO already
    size_t n;
  } cases[] = {{0, 0}, {0, 3}, {0, 4}, {0, 9}, {3, 2}, {3, 3}, {4, 2}};
  for (const auto& [before, n] : cases) {
    auto a = wordFifo(4), b = wordFifo(4), c = wordFifo(4);
    for (uint32_t v = 1; v <= before; ++v) {
      qp::fifo_push(a.get(), &v);
      qp::fifo_push(b.get(), &v);
      qp::fifo_push(c.get(), &v);
    }
    std::vector<uint32_t> values(n);
    std::vector<const uint8_t*> elements;
    for (size_t i = 0; i < n; ++i) {
      values[i] = static_cast<uint32_t>(100 + i);
      elements.push_back(reinterpret_cast<const uint8_t*>(&values[i]));
    }
    EXPECT_EQ(qp::fifo_pushmany(a.get(), elements), n);
    EXPECT_EQ(qp::fifo_pushcontiguous(c.get(), values.data(), n), n);
    for (uint32_t v : values) qp::fifo_push(b.get(), &v);
    const auto pushed = readAll(b.get());
    EXPECT_EQ(readAll(a.get()), pushed) << before << " + " << n << " elements";
    EXPECT_EQ(readAll(c.get()), pushed) << before << " + " << n << " elements side by side";
  }
  EXPECT_EQ(qp::fifo_pushmany(nullptr, {}), 0u);
  EXPECT_EQ(qp::fifo_pushcontiguous(nullptr, nullptr, 1), 0u);
}

// Elements lined up with cache lines: the chosen byte of every place starts
// a line, and elements go in and come out whole across the ring's wrap.
TEST(Fifo, LineAlignedElements_StartTheChosenByteOnALineAndKeepTheirBytes) {
  constexpr uint64_t kSize = 100, kAligned = 10;
  auto fifo = qp::fifo_create(4, kSize, nullptr, nullptr, {.lineAligned = kAligned});
  ASSERT_NE(fifo, nullptr);
  EXPECT_EQ(fifo->stride % qp::kCacheLine, 0u);
  EXPECT_GE(fifo->stride, kSize);
  for (uint32_t count = 0; count < 4; ++count)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fifo->place(count) + kAligned) % qp::kCacheLine, 0u) << count;
  std::vector<std::array<uint8_t, kSize>> in(6);
  for (size_t e = 0; e < in.size(); ++e)
    for (size_t b = 0; b < kSize; ++b) in[e][b] = static_cast<uint8_t>(e * 31 + b);
  for (const auto& element : in) qp::fifo_push(fifo.get(), element.data());  // two are dropped
  std::vector<std::array<uint8_t, kSize>> out(4);
  auto* cursor = reinterpret_cast<uint8_t*>(out.data());
  ASSERT_EQ(qp::fifo_take(fifo.get(), &cursor, 4), 4u);
  for (size_t e = 0; e < 4; ++e) EXPECT_EQ(out[e], in[e + 2]) << e;
}

TEST(Fifo, Take_GivesWhatIsThereWithoutWaiting) {
  auto fifo = wordFifo(4);
  std::vector<uint32_t> out(8, 0);
  auto* cursor = reinterpret_cast<uint8_t*>(out.data());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qp::fifo_take(fifo.get(), &cursor, 8), 0u);
  for (uint32_t v = 1; v <= 6; ++v) qp::fifo_push(fifo.get(), &v);
  EXPECT_EQ(qp::fifo_take(fifo.get(), &cursor, 3), 3u);
  EXPECT_EQ(qp::fifo_take(fifo.get(), &cursor, 8), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(out.data() + 4));
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 4, 5, 6, 0, 0, 0, 0}));
  EXPECT_EQ(qp::fifo_take(nullptr, &cursor, 1), 0u);
}

TEST(Fifo, ReservedPlaces_AreUnseenUntilPublished) {
  auto fifo = wordFifo(8);
  produceInPlace(fifo.get(), 0, 1);
  produceInPlace(fifo.get(), 1, 2);
  produceInPlace(fifo.get(), 2, 3);
  EXPECT_EQ(fillOf(fifo.get()), 0u);
  qp::fifo_publish(fifo.get(), 2);
  EXPECT_EQ(readAll(fifo.get()), (std::vector<uint32_t>{1, 2}));
  // The third, reserved before, is now the first one ahead.
  qp::fifo_publish(fifo.get(), 1);
  EXPECT_EQ(readAll(fifo.get()), std::vector<uint32_t>{3});
}

TEST(Fifo, ReservingBeyondAFullRing_DropsTheOldestPublished) {
  auto fifo = wordFifo(4);
  for (uint32_t v = 1; v <= 4; ++v) {
    produceInPlace(fifo.get(), 0, v);
    qp::fifo_publish(fifo.get(), 1);
  }
  EXPECT_EQ(fillOf(fifo.get()), 4u);
  produceInPlace(fifo.get(), 0, 5);  // the place of 1
  produceInPlace(fifo.get(), 1, 6);  // the place of 2
  EXPECT_EQ(fillOf(fifo.get()), 2u);
  EXPECT_EQ(qp::fifo_reserve(fifo.get(), 4), nullptr);  // more than the ring holds
  qp::fifo_publish(fifo.get(), 2);
  EXPECT_EQ(readAll(fifo.get()), (std::vector<uint32_t>{3, 4, 5, 6}));
}

// With a spare place, a full ring keeps every element while the next one is
// built; publishing it drops the oldest.
TEST(Fifo, SparePlace_AFullRingKeepsAllItsElementsWhileTheNextIsBuilt) {
  auto fifo = qp::fifo_create(4, sizeof(uint32_t), nullptr, nullptr, {.spare = 1});
  ASSERT_NE(fifo, nullptr);
  for (uint32_t v = 1; v <= 6; ++v) {
    produceInPlace(fifo.get(), 0, v);
    EXPECT_EQ(fillOf(fifo.get()), std::min(v - 1, 4u)) << v;
    qp::fifo_publish(fifo.get(), 1);
  }
  produceInPlace(fifo.get(), 0, 7);
  EXPECT_EQ(readAll(fifo.get()), (std::vector<uint32_t>{3, 4, 5, 6}));
  produceInPlace(fifo.get(), 1, 8);  // two built at once, in an empty ring
  qp::fifo_publish(fifo.get(), 2);
  EXPECT_EQ(readAll(fifo.get()), (std::vector<uint32_t>{7, 8}));
}

TEST(Fifo, PublishToAWaitingReader_HandsTheElementsOverInOrder) {
  auto fifo = wordFifo(8);
  std::vector<uint32_t> out(3);
  uint64_t got = 0;
  std::thread reader([&] {
    auto* cursor = reinterpret_cast<uint8_t*>(out.data());
    got = qp::fifo_read(fifo.get(), &cursor, 3);
  });
  for (;;) {
    qp::LockGuard hold(fifo->lock);
    if (fifo->waiting != nullptr) break;
  }
  for (uint32_t v = 1; v <= 5; ++v) produceInPlace(fifo.get(), v - 1, v);
  qp::fifo_publish(fifo.get(), 5);
  reader.join();
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(readAll(fifo.get()), (std::vector<uint32_t>{4, 5}));
}

// ---- A reader copying without the lock ---------------------------------------------

// A copy-out that takes its time, so that the producer runs during it.
std::atomic<bool> gCopying{false};
void slowCopyOut(qp::Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  gCopying = true;
  std::this_thread::sleep_for(100ms);
  auto*& destination = *static_cast<uint8_t**>(cursor);
  std::memcpy(destination, source, n * fifo.elementSize);
  destination += n * fifo.elementSize;
  gCopying = false;
}

TEST(Fifo, PushDuringACopyOut_NeitherWaitsNorOverwritesWhatIsBeingCopied) {
  auto fifo = qp::fifo_create(8, sizeof(uint32_t), nullptr, slowCopyOut);
  for (uint32_t v = 1; v <= 4; ++v) qp::fifo_push(fifo.get(), &v);
  std::vector<uint32_t> out(4);
  std::thread reader([&] {
    auto* cursor = reinterpret_cast<uint8_t*>(out.data());
    EXPECT_EQ(qp::fifo_read(fifo.get(), &cursor, 4), 4u);
  });
  while (!gCopying) std::this_thread::yield();
  // Room for four more: these pushes do not wait for the copy.
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t v = 5; v <= 8; ++v) qp::fifo_push(fifo.get(), &v);
  EXPECT_TRUE(gCopying.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  // The ninth would reuse the place of the first, which is still being
  // copied: it waits for the copy.
  uint32_t nine = 9;
  qp::fifo_push(fifo.get(), &nine);
  EXPECT_FALSE(gCopying.load());
  reader.join();
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3, 4}));
  std::vector<uint32_t> rest(5);
  auto* cursor = reinterpret_cast<uint8_t*>(rest.data());
  EXPECT_EQ(qp::fifo_read(fifo.get(), &cursor, 5), 5u);
  EXPECT_EQ(rest, (std::vector<uint32_t>{5, 6, 7, 8, 9}));
}

TEST(Fifo, ReserveOfAPlaceBeingCopied_WaitsForTheCopy) {
  auto fifo = qp::fifo_create(4, sizeof(uint32_t), nullptr, slowCopyOut);
  for (uint32_t v = 1; v <= 4; ++v) {
    produceInPlace(fifo.get(), 0, v);
    qp::fifo_publish(fifo.get(), 1);
  }
  std::vector<uint32_t> out(2);
  std::thread reader([&] {
    auto* cursor = reinterpret_cast<uint8_t*>(out.data());
    EXPECT_EQ(qp::fifo_read(fifo.get(), &cursor, 2), 2u);
  });
  while (!gCopying) std::this_thread::yield();
  produceInPlace(fifo.get(), 0, 5);  // the place of 1, being copied
  EXPECT_FALSE(gCopying.load());
  reader.join();
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
  qp::fifo_publish(fifo.get(), 1);
  EXPECT_EQ(readAll(fifo.get()), (std::vector<uint32_t>{3, 4, 5}));
}

// Elements of 16 words, all the same number: a torn element shows.
struct Element {
  std::array<uint32_t, 16> words;
};

// A producer racing a reader that takes random amounts, waiting or not:
// what the reader gets is whole elements in increasing order.
void raceProducerAndReader(bool inPlace) {
  constexpr uint32_t kElements = 200000;
  auto fifo = qp::fifo_create(64, sizeof(Element));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<Element> batch(16);
    std::vector<const uint8_t*> pointers;
    uint32_t pending = 0;
    for (uint32_t v = 1; v <= kElements; ++v) {
      if (inPlace) {
        auto* e = reinterpret_cast<Element*>(qp::fifo_reserve(fifo.get(), pending));
        e->words.fill(v);
        if (++pending == 8 || v == kElements) {
          qp::fifo_publish(fifo.get(), pending);
          pending = 0;
        }
      } else {
        batch[pointers.size()].words.fill(v);
        pointers.push_back(reinterpret_cast<const uint8_t*>(&batch[pointers.size()]));
        if (pointers.size() == batch.size() || v == kElements) {
          qp::fifo_pushmany(fifo.get(), pointers);
          pointers.clear();
        }
      }
    }
    done = true;
  });
  std::vector<Element> out(50);
  uint32_t last = 0;
  uint64_t got = 0;
  std::minstd_rand rng(3);
  while (last != kElements && !(done && fillOf(fifo.get()) == 0)) {
    const uint64_t want = 1 + rng() % out.size();
    auto* cursor = reinterpret_cast<uint8_t*>(out.data());
    const uint64_t n = qp::fifo_read(fifo.get(), &cursor, want);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t v = out[i].words[0];
      for (uint32_t w : out[i].words) ASSERT_EQ(w, v) << "torn element";
      ASSERT_GT(v, last);
      last = v;
    }
    got += n;
  }
  producer.join();
  EXPECT_EQ(last, kElements);
  EXPECT_GT(got, 0u);
}

TEST(Fifo, PushManyRacingAReader_ElementsArriveWholeAndInOrder) { raceProducerAndReader(false); }

TEST(Fifo, InPlaceProductionRacingAReader_ElementsArriveWholeAndInOrder) { raceProducerAndReader(true); }

// ---- Probe records ---------------------------------------------------------------------

TEST(ProbeRecord, CreateProbe_FillsThePortsEntryOnceWithEmptyFifos) {
  qp::SlotRecord slot;
  slot.slot = 4;
  qp::ProbeRecord* probe = nullptr;
  EXPECT_EQ(qp::pcie_createprobe(slot, 0, probe), WRONG_PORT);
  EXPECT_EQ(qp::pcie_createprobe(slot, 5, probe), WRONG_PORT);
  EXPECT_EQ(probe, nullptr);
  ASSERT_EQ(qp::pcie_createprobe(slot, 2, probe), SUCCESS);
  EXPECT_EQ(slot.probes[1].get(), probe);
  EXPECT_EQ(probe->home, &slot.probes[1]);
  EXPECT_EQ(probe->slot, 4);
  EXPECT_EQ(probe->port, 2);
  uint64_t fill = 1, room = 0;
  qp::fifo_state(probe->electrodeFifo.get(), &fill, &room);
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(room, 4096u);
  for (qp::BandDescriptor* band : {&probe->ap, &probe->lfp, &probe->adc}) {
    qp::fifo_state(band->fifo.get(), &fill, &room);
    EXPECT_EQ(fill, 0u);
    EXPECT_EQ(room, 1024u);
  }
  EXPECT_EQ(probe->lfp.fifo->elementSize, 1040u);
  EXPECT_EQ(probe->ap.channelCount, 384);
  EXPECT_EQ(probe->lfp.channelCount, 384);
  EXPECT_EQ(probe->adc.channelCount, 32);
  qp::ProbeRecord* again = nullptr;
  EXPECT_EQ(qp::pcie_createprobe(slot, 2, again), SUCCESS);
  EXPECT_EQ(again, probe);

  EXPECT_EQ(qp::probe_free(slot.probes[1]), SUCCESS);
  EXPECT_EQ(slot.probes[1], nullptr);
  EXPECT_EQ(qp::probe_free(slot.probes[1]), SUCCESS);  // already empty
}

}  // namespace
