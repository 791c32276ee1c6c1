// Library parameters as setParameter and getParameter see them: the sync
// scheme's here (master, period or frequency, source), the others in the
// frame's settings (frame/settings.h).
#pragma once

#include <cstdint>

#include "quilmarapi.h"

namespace qp {

// Sets a parameter; prints its own messages and writes no result line.
[[nodiscard]] QPStatus param_set(uint32_t number, int32_t value) noexcept;
// The same for a value given as a double (setParameter_double): truncated
// toward zero, the sync frequency converted to a period.
[[nodiscard]] QPStatus param_setdouble(uint32_t number, double value) noexcept;
// The value a parameter reads back as; false for an unknown number.
bool param_get(int32_t number, int64_t& value) noexcept;

}  // namespace qp
