// The connect-board identity record, kept in the connect board's flash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quilmarapi.h"

namespace qp {

inline constexpr size_t kBscDataSize = 40;
using BscDataRecord = std::array<uint8_t, kBscDataSize>;
// Failures are reported under their own names; success is not reported.
[[nodiscard]] QPStatus readBSC_Data(uint8_t slot, BscDataRecord& record) noexcept;
[[nodiscard]] QPStatus writeBSC_Data(uint8_t slot, const BscDataRecord& record) noexcept;

}  // namespace qp
