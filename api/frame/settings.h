// Library parameters: process-wide settings with their load-time defaults.
#pragma once

#include <atomic>
#include <cstdint>

#include "quilmarapi.h"

namespace qp {

inline constexpr int32_t kDefaultBufferSize = 0x20000;
inline constexpr int32_t kMinBufferSize = 0x8000;
inline constexpr int32_t kMaxBufferSize = 0x2000000;
inline constexpr int32_t kDefaultBufferCount = 64;
inline constexpr int32_t kMinBufferCount = 2;
inline constexpr int32_t kMaxBufferCount = 1024;

// Every thread may read them (a slot opened on one thread, a parameter set
// on another), so each is an atomic of its own; none depends on another.
struct Settings {
  std::atomic<int32_t> bufferSize{0};
  std::atomic<int32_t> bufferCount{0};
  std::atomic<bool> gainInvert{false};
};
Settings& settings() noexcept;

// Receive buffer size and count read when a slot is opened.
void currentBufferParameters(int32_t& size, int32_t& count) noexcept;

// Library load: the parameter defaults. Library unload: runs the teardowns
// the layers above registered, the latest registered first (the bus frees
// every slot there without touching the hardware).
void libraryLoad() noexcept;
void libraryUnload() noexcept;
using Teardown = void (*)() noexcept;
// Registers a teardown for library unload; meant for static initialisation
// (at most kMaxTeardowns, more are ignored).
inline constexpr int kMaxTeardowns = 8;
void atLibraryUnload(Teardown teardown) noexcept;

// Sets one of the frame's parameters (buffer size and count, gain
// inversion); prints its own messages and writes no result line.
// PARAMETER_INVALID for any other number (the sync parameters are the base
// station's, basestation/parameters.h).
[[nodiscard]] QPStatus qp_settings_set(uint32_t number, int32_t value) noexcept;
// The value one of those reads back as; false for any other number.
bool qp_settings_get(int32_t number, int64_t& value) noexcept;
// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int32_t truncatedToInt32(double value) noexcept;

}  // namespace qp
