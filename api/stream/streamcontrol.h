// Stream start and stop of a slot (the stream control's enable bit),
// reported under "startInfiniteStream" / "stopInfiniteStream" as the
// exported operations are.
#pragma once

#include <cstdint>

#include "quilmarapi.h"

namespace qp {

[[nodiscard]] QPStatus stream_start(uint8_t slot) noexcept;
[[nodiscard]] QPStatus stream_stop(uint8_t slot) noexcept;

}  // namespace qp
