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
  std::atomic<uint8_t> syncMaster{0};
  std::atomic<int32_t> syncSource{10};      // the local sync generator
  std::atomic<uint32_t> syncHalfPeriod{1};  // milliseconds: a 2 ms period
  std::atomic<bool> gainInvert{false};
};
Settings& settings() noexcept;

// Receive buffer size and count read when a slot is opened.
void currentBufferParameters(int32_t& size, int32_t& count) noexcept;

// Library load: the parameter defaults. Library unload: frees every slot
// without touching the hardware.
void libraryLoad() noexcept;
void libraryUnload() noexcept;

// Sets a parameter (the value of setParameter); prints its own messages and
// writes no result line.
[[nodiscard]] QPStatus qp_settings_set(uint32_t number, int32_t value) noexcept;
// The same for a value given as a double (setParameter_double): truncated
// toward zero, the sync frequency converted to a period.
[[nodiscard]] QPStatus qp_settings_setdouble(uint32_t number, double value) noexcept;
// The value a parameter reads back as; false for an unknown number.
bool qp_settings_get(int32_t number, int64_t& value) noexcept;

}  // namespace qp
