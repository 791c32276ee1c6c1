#include "selftest/fourier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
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

// In-place radix-2 transform of n = 2^L values with tables cos/sin of n/2 entries.
void butterflies(double* re, double* im, std::size_t n, const double* cosTable,
                 const double* sinTable) noexcept {
  // Bit-reversal permutation; j runs through the reversed indexes by adding
  // one at the top bit and carrying downwards.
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
  for (std::size_t size = 2; size <= n; size *= 2) {
    const std::size_t half = size / 2;
    const std::size_t step = n / size;
    for (std::size_t g = 0; g < n; g += size) {
      for (std::size_t j = g, k = 0; j < g + half; ++j, k += step) {
        const std::size_t l = j + half;
        const double tre = re[l] * cosTable[k] + im[l] * sinTable[k];
        const double tim = -re[l] * sinTable[k] + im[l] * cosTable[k];
        re[l] = re[j] - tre;
        im[l] = im[j] - tim;
        re[j] += tre;
        im[j] += tim;
      }
    }
  }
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
  const std::size_t half = n / 2;
  auto tables = allocateDoubles(2 * half);
  if (!tables) return false;
  double* cosTable = tables.get();
  double* sinTable = tables.get() + half;
  fillTwiddles(n, cosTable, sinTable);
  butterflies(real.data(), imag.data(), n, cosTable, sinTable);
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
  const auto length = bluesteinLength(n);
  if (!length) return false;
  const std::size_t m = *length;
  // Chirp tables of n entries, then a, b and c of m entries each.
  const auto total = checkedSize(2 * n, m, 6);
  if (!total) return false;
  auto storage = allocateDoubles(*total);
  if (!storage) return false;
  double* const cosTable = storage.get();
  double* const sinTable = cosTable + n;
  const std::span<double> areal(sinTable + n, m), aimag(areal.data() + m, m), breal(aimag.data() + m, m),
      bimag(breal.data() + m, m), creal(bimag.data() + m, m), cimag(creal.data() + m, m);
  std::fill(areal.begin(), bimag.end(), 0.0);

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
  for (std::size_t k = 0; k < n; ++k) {
    areal[k] = real[k] * cosTable[k] + imag[k] * sinTable[k];
    aimag[k] = -real[k] * sinTable[k] + imag[k] * cosTable[k];
  }
  breal[0] = cosTable[0];
  bimag[0] = sinTable[0];
  for (std::size_t k = 1; k < n; ++k) {
    breal[k] = breal[m - k] = cosTable[k];
    bimag[k] = bimag[m - k] = sinTable[k];
  }
  if (!circularConvolution(areal, aimag, breal, bimag, creal, cimag)) return false;
  for (std::size_t k = 0; k < n; ++k) {
    real[k] = creal[k] * cosTable[k] + cimag[k] * sinTable[k];
    imag[k] = -creal[k] * sinTable[k] + cimag[k] * cosTable[k];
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
