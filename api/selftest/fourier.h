// Forward discrete Fourier transform of complex signals held as two arrays of
// doubles (real parts, imaginary parts), computed in place:
//   X[k] = sum over t of x[t] * exp(-2*pi*i*t*k/n), natural order, no scaling.
// Powers of two go through the iterative radix-2 transform, every other length
// through Bluestein's chirp-z transform. The tables of a length (twiddle
// factors, the bit-reversal permutation, Bluestein's chirp and the transform
// of its filter) are made on its first transform and kept in a cache shared
// by all threads, bounded in count and size (the least recently used go
// first), so repeated transforms of a length pay for them once. Bluestein's
// working storage is taken on each call. A call answers false when memory
// cannot be had (or the length is too large to allocate), and the arrays then
// hold no defined result.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace qp::spectral {

// An array of count doubles (uninitialised), or null when the count is too
// large for an array of doubles or the memory cannot be had.
std::unique_ptr<double[]> allocateDoubles(std::size_t count) noexcept;

// Dispatches by length; n = 0 does nothing and succeeds. The two spans must
// have the same length.
bool transform(std::span<double> real, std::span<double> imag) noexcept;

// Radix-2 transform; false unless the length is an exact power of two.
bool radix2(std::span<double> real, std::span<double> imag) noexcept;

// Bluestein transform of any length n >= 1 (n = 0 succeeds trivially).
bool bluestein(std::span<double> real, std::span<double> imag) noexcept;

// Complex circular convolution of x and y (all of one length n) into out; the
// inputs are left unchanged. Meant for power-of-two lengths.
bool circularConvolution(std::span<const double> xreal, std::span<const double> ximag,
                         std::span<const double> yreal, std::span<const double> yimag,
                         std::span<double> outreal, std::span<double> outimag) noexcept;

// The convolution length Bluestein's transform uses for n: the smallest power
// of two above 2n, or nothing when that or n itself cannot be allocated as an
// array of doubles.
std::optional<std::size_t> bluesteinLength(std::size_t n) noexcept;

// True when n = 2^L for some L >= 0 and a table of n/2 doubles can be allocated.
bool radix2Length(std::size_t n) noexcept;

}  // namespace qp::spectral
