#include "selftest/fourier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <utility>

namespace qp::spectral {
namespace {

// The largest element count an array of doubles can have.
constexpr std::size_t kMaxDoubles = std::numeric_limits<std::size_t>::max() / sizeof(double);

// count1 + count2 * times, or nothing when it overflows.
std::optional<std::size_t> checkedSize(std::size_t count1, std::size_t count2, std::size_t times) noexcept {
  if (count2 != 0 && times > (kMaxDoubles - count1) / count2) return std::nullopt;
  return count1 + count2 * times;
}

// cos(2 pi i / n) and sin(2 pi i / n) for i < n/2. From n = 4 on, only the
// first quarter turn is computed; the rest follows by symmetry, exactly:
// sin(i) = cos(n/4 - i), and beyond the quarter cos(i) = -cos(n/2 - i),
// sin(i) = sin(n/2 - i).
void fillTwiddles(std::size_t n, double* cosTable, double* sinTable) noexcept {
  const std::size_t half = n / 2;
  const double scale = 2.0 * std::numbers::pi / static_cast<double>(n);
  if (n < 4) {
    for (std::size_t i = 0; i < half; ++i) {
      cosTable[i] = std::cos(scale * static_cast<double>(i));
      sinTable[i] = std::sin(scale * static_cast<double>(i));
    }
    return;
  }
  const std::size_t quarter = n / 4;
  for (std::size_t i = 0; i < quarter; ++i) cosTable[i] = std::cos(scale * static_cast<double>(i));
  cosTable[quarter] = 0.0;  // the quarter turn itself, exactly
  for (std::size_t i = 0; i <= quarter; ++i) sinTable[i] = cosTable[quarter - i];
  for (std::size_t i = quarter + 1; i < half; ++i) {
    cosTable[i] = -cosTable[half - i];
    sinTable[i] = sinTable[half - i];
  }
}

struct Plan;

// A counted reference to a plan (the cache holds one, each transform using
// the plan another), so that a plan dropped from the cache lives on until
// the transforms using it are done.
class PlanPtr {
 public:
  PlanPtr() = default;
  PlanPtr(std::nullptr_t) noexcept {}  // NOLINT: no plan, as from a failed build
  explicit PlanPtr(Plan* plan) noexcept : plan_(plan) {}  // takes the plan's first reference
  PlanPtr(const PlanPtr& other) noexcept;
  PlanPtr(PlanPtr&& other) noexcept : plan_(std::exchange(other.plan_, nullptr)) {}
  PlanPtr& operator=(PlanPtr other) noexcept {
    std::swap(plan_, other.plan_);
    return *this;
  }
  ~PlanPtr() { reset(); }
  void reset() noexcept;
  Plan* operator->() const noexcept { return plan_; }
  Plan& operator*() const noexcept { return *plan_; }
  explicit operator bool() const noexcept { return plan_ != nullptr; }

 private:
  Plan* plan_ = nullptr;
};

// What a transform of one length needs beyond its data, computed once per
// length and kept in the plan cache below.
struct Plan {
  std::atomic<uint32_t> references{1};
  std::size_t n = 0;
  bool bluestein = false;
  std::size_t bytes = 0;  // what the plan holds, for the cache's bound
  // Radix-2: the twiddle factors of each stage side by side. The stage that
  // joins transforms of `half` values uses cos/sin(pi k / half), k < half,
  // at entries [half, 2 half) (cosine first n entries, sine the next n),
  // so its loop reads them in order.
  std::unique_ptr<double[]> twiddles;
  // Bluestein: the radix-2 plan of the convolution length m, the chirp
  // cos/sin(theta_k) (n entries each) and the transform of the chirp
  // filter (m real parts, then m imaginary parts).
  PlanPtr inner;
  std::size_t m = 0;
  std::unique_ptr<double[]> chirp;
  std::unique_ptr<double[]> filter;
};

PlanPtr::PlanPtr(const PlanPtr& other) noexcept : plan_(other.plan_) {
  if (plan_ != nullptr) plan_->references.fetch_add(1, std::memory_order_relaxed);
}

void PlanPtr::reset() noexcept {
  if (plan_ != nullptr && plan_->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    std::default_delete<Plan>{}(plan_);
  plan_ = nullptr;
}

// The bit-reversal permutation of n = 2^L values, with j running through
// the reversed indexes by adding one at the top bit and carrying downwards.
void permuteByCarry(std::size_t n, double* re, double* im) noexcept {
  for (std::size_t i = 0, j = 0; i < n; ++i) {
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    std::size_t bit = n >> 1;
    while (bit != 0 && (j & bit) != 0) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

// The lowest `bits` bits of v in reverse order.
constexpr std::size_t reverseBits(std::size_t v, unsigned bits) noexcept {
  std::size_t r = 0;
  for (unsigned b = 0; b < bits; ++b, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// The bit-reversal permutation in tiles, so that it goes through memory in
// whole cache lines instead of one random line per value: an index is
// (a, b, c) with a and c of kTileBits bits and b the bits between, its
// reversal (rev c, rev b, rev a), so tile b (its values (a, b, c) for all
// a, c: eight runs of eight consecutive values) exchanges with tile rev b,
// transposed.
constexpr unsigned kTileBits = 3;
constexpr std::size_t kTile = std::size_t{1} << kTileBits;
constexpr auto kTileReversed = [] {
  std::array<uint8_t, kTile> table{};
  for (std::size_t v = 0; v < kTile; ++v) table[v] = static_cast<uint8_t>(reverseBits(v, kTileBits));
  return table;
}();

void permute(std::size_t n, double* re, double* im) noexcept {
  const auto levels = static_cast<unsigned>(std::countr_zero(n));
  if (levels < 2 * kTileBits) {
    permuteByCarry(n, re, im);
    return;
  }
  const unsigned middle = levels - 2 * kTileBits;
  const unsigned highShift = middle + kTileBits;
  for (std::size_t b = 0; b < (std::size_t{1} << middle); ++b) {
    const std::size_t rb = reverseBits(b, middle);
    if (rb < b) continue;  // exchanged as tile rb
    for (std::size_t a = 0; a < kTile; ++a) {
      const std::size_t rowI = (a << highShift) | (b << kTileBits);
      const std::size_t columnJ = (rb << kTileBits) | kTileReversed[a];
      for (std::size_t c = 0; c < kTile; ++c) {
        const std::size_t i = rowI | c;
        const std::size_t j = (std::size_t{kTileReversed[c]} << highShift) | columnJ;
        if (b != rb || i < j) {
          std::swap(re[i], re[j]);
          std::swap(im[i], im[j]);
        }
      }
    }
  }
}

// Four doubles, one AVX register or two SSE2 ones.
using Lanes = double __attribute__((vector_size(32)));

// The butterflies of the stages that join transforms of `from` up to `to`
// values (powers of two, from >= 4) over [0, n). The stage tables are the
// same for every length, so the stages may run over any block of the data.
[[gnu::always_inline]] inline void laterStages(const double* cosines, const double* sines, double* re, double* im,
                                               std::size_t n, std::size_t from, std::size_t to) noexcept {
  for (std::size_t half = from; half < to; half *= 2) {
    const double* wc = cosines + half;
    const double* ws = sines + half;
    for (std::size_t g = 0; g < n; g += 2 * half) {
      double* r0 = re + g;
      double* i0 = im + g;
      double* r1 = r0 + half;
      double* i1 = i0 + half;
      for (std::size_t k = 0; k < half; k += 4) {
        // Loads and stores by memcpy: the arrays need not be aligned, and
        // no vector crosses a function boundary.
        Lanes c, s, xr, xi, ar, ai;
        std::memcpy(&c, wc + k, sizeof c);
        std::memcpy(&s, ws + k, sizeof s);
        std::memcpy(&xr, r1 + k, sizeof xr);
        std::memcpy(&xi, i1 + k, sizeof xi);
        std::memcpy(&ar, r0 + k, sizeof ar);
        std::memcpy(&ai, i0 + k, sizeof ai);
        const Lanes tre = xr * c + xi * s;
        const Lanes tim = xi * c - xr * s;
        const Lanes outr1 = ar - tre, outi1 = ai - tim, outr0 = ar + tre, outi0 = ai + tim;
        std::memcpy(r1 + k, &outr1, sizeof outr1);
        std::memcpy(i1 + k, &outi1, sizeof outi1);
        std::memcpy(r0 + k, &outr0, sizeof outr0);
        std::memcpy(i0 + k, &outi0, sizeof outi0);
      }
    }
  }
}

// Values a block of the data holds whose stages run together while it is in
// the first-level cache (16 KiB of real and imaginary parts).
constexpr std::size_t kBlockValues = 1024;

// The butterflies of every stage after the permutation. The first two
// stages multiply by 1 and -i only, so they are one pass of additions; the
// later ones take four butterflies at a time. The stages within a block of
// kBlockValues run block by block, so a long transform passes through
// memory once for them, and once per stage only for the wider ones.
[[gnu::always_inline]] inline void butterfliesBody(const Plan& plan, double* re, double* im) noexcept {
  const std::size_t n = plan.n;
  // x_j, x_l <- x_j + t, x_j - t.
  const auto butterfly = [re, im](std::size_t j, std::size_t l, double tre, double tim) {
    re[l] = re[j] - tre;
    im[l] = im[j] - tim;
    re[j] += tre;
    im[j] += tim;
  };
  if (n >= 2)
    for (std::size_t g = 0; g < n; g += 2) butterfly(g, g + 1, re[g + 1], im[g + 1]);
  if (n >= 4) {
    for (std::size_t g = 0; g < n; g += 4) {
      butterfly(g, g + 2, re[g + 2], im[g + 2]);
      butterfly(g + 1, g + 3, im[g + 3], -re[g + 3]);  // times -i: (r, i) -> (i, -r)
    }
  }
  const double* const cosines = plan.twiddles.get();
  const double* const sines = cosines + n;
  const std::size_t block = std::min(n, kBlockValues);
  for (std::size_t at = 0; at < n; at += block) laterStages(cosines, sines, re + at, im + at, block, 4, block);
  laterStages(cosines, sines, re, im, n, block, n);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void butterfliesAvx2(const Plan& plan, double* re, double* im) noexcept {
  butterfliesBody(plan, re, im);
}
#endif

void butterfliesPortable(const Plan& plan, double* re, double* im) noexcept { butterfliesBody(plan, re, im); }

using Butterflies = void (*)(const Plan&, double*, double*) noexcept;

Butterflies pickButterflies() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return butterfliesAvx2;
#endif
  return butterfliesPortable;
}

// In-place radix-2 transform with the plan of its length.
void runRadix2(const Plan& plan, double* re, double* im) noexcept {
  static const Butterflies butterflies = pickButterflies();
  permute(plan.n, re, im);
  butterflies(plan, re, im);
}

// A new plan object, or null when memory is short.
PlanPtr newPlan() noexcept { return PlanPtr(new (std::nothrow) Plan()); }

PlanPtr buildRadix2(std::size_t n) noexcept {
  auto plan = newPlan();
  if (!plan) return nullptr;
  plan->n = n;
  const auto doubles = checkedSize(0, n, 2);
  if (!doubles) return nullptr;
  plan->twiddles = allocateDoubles(*doubles);
  if (!plan->twiddles) return nullptr;
  double* const cosines = plan->twiddles.get();
  double* const sines = cosines + n;
  if (n >= 2) {
    // The full tables of n/2 entries, in the upper halves of the stage
    // tables (the last stage's place), spread downwards stage by stage:
    // stage `half` takes every (n / 2 half)-th entry.
    const std::size_t top = n / 2;
    fillTwiddles(n, cosines + top, sines + top);
    for (std::size_t half = top / 2; half >= 1; half /= 2) {
      const std::size_t step = top / half;
      for (std::size_t k = 0; k < half; ++k) {
        cosines[half + k] = cosines[top + k * step];
        sines[half + k] = sines[top + k * step];
      }
    }
    cosines[0] = sines[0] = 0.0;  // unused
  }
  plan->bytes = *doubles * sizeof(double);
  return plan;
}

PlanPtr planFor(std::size_t n, bool bluestein) noexcept;

PlanPtr buildBluestein(std::size_t n) noexcept {
  const auto length = bluesteinLength(n);
  if (!length) return nullptr;
  const std::size_t m = *length;
  const auto chirpDoubles = checkedSize(0, n, 2);
  const auto filterDoubles = checkedSize(0, m, 2);
  if (!chirpDoubles || !filterDoubles) return nullptr;
  auto plan = newPlan();
  if (!plan) return nullptr;
  plan->n = n;
  plan->bluestein = true;
  plan->m = m;
  plan->inner = planFor(m, false);
  plan->chirp = allocateDoubles(*chirpDoubles);
  plan->filter = allocateDoubles(*filterDoubles);
  if (!plan->inner || !plan->chirp || !plan->filter) return nullptr;
  double* const cosTable = plan->chirp.get();
  double* const sinTable = cosTable + n;
  // theta_k = pi * (k^2 mod 2n) / n. The reduced square is carried from one
  // k to the next, (k+1)^2 = k^2 + 2k + 1, in unsigned 64-bit arithmetic, so
  // it stays exact for every length however large k^2 grows, and the angle
  // stays below 2 pi.
  const uint64_t modulus = 2 * static_cast<uint64_t>(n);
  uint64_t reduced = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double theta = std::numbers::pi * static_cast<double>(reduced) / static_cast<double>(n);
    cosTable[k] = std::cos(theta);
    sinTable[k] = std::sin(theta);
    reduced = (reduced + 2 * static_cast<uint64_t>(k) + 1) % modulus;
  }
  // The filter b_k = exp(i theta_k) for |k| < n, circularly, transformed.
  double* const breal = plan->filter.get();
  double* const bimag = breal + m;
  std::fill(breal, bimag + m, 0.0);
  breal[0] = cosTable[0];
  bimag[0] = sinTable[0];
  for (std::size_t k = 1; k < n; ++k) {
    breal[k] = breal[m - k] = cosTable[k];
    bimag[k] = bimag[m - k] = sinTable[k];
  }
  runRadix2(*plan->inner, breal, bimag);
  plan->bytes = (*chirpDoubles + *filterDoubles) * sizeof(double);
  return plan;
}

// Plans of the lengths used last, shared by all threads. Bounded in count
// and in bytes: the least recently used plans go first, and a plan larger
// than the whole bound is made for its call alone. A plan in use stays
// alive after it left the cache.
class PlanCache {
 public:
  static constexpr std::size_t kEntries = 16;
  static constexpr std::size_t kBytes = 64u << 20;

  PlanPtr find(std::size_t n, bool bluestein) noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_)
      if (e.plan && e.plan->n == n && e.plan->bluestein == bluestein) {
        e.lastUse = ++uses_;
        return e.plan;
      }
    return nullptr;
  }

  // Keeps the plan (unless another thread made the same one meanwhile);
  // answers the plan to use.
  PlanPtr keep(PlanPtr plan) noexcept {
    if (plan->bytes > kBytes) return plan;
    const std::lock_guard<std::mutex> hold(lock_);
    std::size_t total = 0;
    for (Entry& e : entries_) {
      if (!e.plan) continue;
      if (e.plan->n == plan->n && e.plan->bluestein == plan->bluestein) return e.plan;
      total += e.plan->bytes;
    }
    for (;;) {
      Entry* free = nullptr;
      Entry* oldest = nullptr;
      for (Entry& e : entries_) {
        if (!e.plan) free = &e;
        else if (oldest == nullptr || e.lastUse < oldest->lastUse) oldest = &e;
      }
      if (free != nullptr && total + plan->bytes <= kBytes) {
        free->plan = plan;
        free->lastUse = ++uses_;
        return plan;
      }
      total -= oldest->plan->bytes;
      oldest->plan.reset();
    }
  }

 private:
  struct Entry {
    PlanPtr plan;
    uint64_t lastUse = 0;
  };
  std::mutex lock_;
  std::array<Entry, kEntries> entries_{};
  uint64_t uses_ = 0;
};

PlanCache& planCache() noexcept {
  static PlanCache cache;
  return cache;
}

// The plan of a length, from the cache or made now (outside the cache's
// lock, so threads transforming other lengths are not held up); null when
// memory is short.
PlanPtr planFor(std::size_t n, bool bluestein) noexcept {
  if (PlanPtr plan = planCache().find(n, bluestein)) return plan;
  PlanPtr made = bluestein ? buildBluestein(n) : buildRadix2(n);
  if (!made) return nullptr;
  return planCache().keep(std::move(made));
}

}  // namespace

std::unique_ptr<double[]> allocateDoubles(std::size_t count) noexcept {
  if (count > kMaxDoubles) return nullptr;
  return std::unique_ptr<double[]>(new (std::nothrow) double[count]);
}

bool radix2Length(std::size_t n) noexcept {
  return n != 0 && (n & (n - 1)) == 0 && n / 2 <= kMaxDoubles;
}

std::optional<std::size_t> bluesteinLength(std::size_t n) noexcept {
  if (n > kMaxDoubles) return std::nullopt;
  std::size_t m = 1;
  while (m / 2 <= n) {
    if (m > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
    m *= 2;
  }
  if (m > kMaxDoubles) return std::nullopt;
  return m;
}

bool radix2(std::span<double> real, std::span<double> imag) noexcept {
  const std::size_t n = real.size();
  if (imag.size() != n || !radix2Length(n)) return false;
  const PlanPtr plan = planFor(n, false);
  if (!plan) return false;
  runRadix2(*plan, real.data(), imag.data());
  return true;
}

bool circularConvolution(std::span<const double> xreal, std::span<const double> ximag,
                         std::span<const double> yreal, std::span<const double> yimag,
                         std::span<double> outreal, std::span<double> outimag) noexcept {
  const std::size_t n = xreal.size();
  if (ximag.size() != n || yreal.size() != n || yimag.size() != n || outreal.size() != n ||
      outimag.size() != n)
    return false;
  const auto total = checkedSize(0, n, 4);
  if (!total) return false;
  auto copies = allocateDoubles(*total);
  if (!copies) return false;
  const std::span<double> xr(copies.get(), n), xi(copies.get() + n, n), yr(copies.get() + 2 * n, n),
      yi(copies.get() + 3 * n, n);
  std::copy(xreal.begin(), xreal.end(), xr.begin());
  std::copy(ximag.begin(), ximag.end(), xi.begin());
  std::copy(yreal.begin(), yreal.end(), yr.begin());
  std::copy(yimag.begin(), yimag.end(), yi.begin());
  if (!transform(xr, xi) || !transform(yr, yi)) return false;
  for (std::size_t k = 0; k < n; ++k) {
    const double re = xr[k] * yr[k] - xi[k] * yi[k];
    xi[k] = xi[k] * yr[k] + xr[k] * yi[k];
    xr[k] = re;
  }
  // The inverse transform is the forward one with the two arrays exchanged.
  if (!transform(xi, xr)) return false;
  const double scale = static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    outreal[k] = xr[k] / scale;
    outimag[k] = xi[k] / scale;
  }
  return true;
}

bool bluestein(std::span<double> real, std::span<double> imag) noexcept {
  const std::size_t n = real.size();
  if (imag.size() != n) return false;
  if (n == 0) return true;
  const PlanPtr plan = planFor(n, true);
  if (!plan) return false;
  const std::size_t m = plan->m;
  auto storage = allocateDoubles(2 * m);  // the plan's filter holds as many
  if (!storage) return false;
  double* const areal = storage.get();
  double* const aimag = areal + m;
  const double* const cosTable = plan->chirp.get();
  const double* const sinTable = cosTable + n;
  const double* const breal = plan->filter.get();
  const double* const bimag = breal + m;

  // a = x times the conjugate chirp, padded with zeros to m, convolved
  // circularly with the filter: transformed, multiplied by the filter's
  // transform, and transformed back (the forward transform with the two
  // arrays exchanged, then divided by m).
  for (std::size_t k = 0; k < n; ++k) {
    areal[k] = real[k] * cosTable[k] + imag[k] * sinTable[k];
    aimag[k] = -real[k] * sinTable[k] + imag[k] * cosTable[k];
  }
  std::fill(areal + n, areal + m, 0.0);
  std::fill(aimag + n, aimag + m, 0.0);
  runRadix2(*plan->inner, areal, aimag);
  for (std::size_t k = 0; k < m; ++k) {
    const double re = areal[k] * breal[k] - aimag[k] * bimag[k];
    aimag[k] = aimag[k] * breal[k] + areal[k] * bimag[k];
    areal[k] = re;
  }
  runRadix2(*plan->inner, aimag, areal);
  const double scale = static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) {
    const double creal = areal[k] / scale;
    const double cimag = aimag[k] / scale;
    real[k] = creal * cosTable[k] + cimag * sinTable[k];
    imag[k] = -creal * sinTable[k] + cimag * cosTable[k];
  }
  return true;
}

bool transform(std::span<double> real, std::span<double> imag) noexcept {
  if (real.size() != imag.size()) return false;
  const std::size_t n = real.size();
  if (n == 0) return true;
  if ((n & (n - 1)) == 0) return radix2(real, imag);
  return bluestein(real, imag);
}

}  // namespace qp::spectral
