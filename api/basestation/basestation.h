// The base station module: the sequences behind the exported base station
// operations that other sequences also run (a probe open opens its base
// station, a slot reopened with another image is closed first). Each reports
// under the exported operation's name, as the operation itself does.
#pragma once

#include <cstdint>

#include "quilmarapi.h"

namespace qp {

// Boot version of the base station, or of the connect board; each output may
// be absent. Reported under "getBSBootVersion" / "getBSCBootVersion".
[[nodiscard]] QPStatus bs_bootversion(bool connectBoard, uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) noexcept;
// openBS: the slot, the boot version checks, supply, packet format, port
// offsets, trigger and sync routing, then arming.
[[nodiscard]] QPStatus bs_open(uint8_t slot) noexcept;
// closeBS: armed state, stream off, emulation off, triggers and sync off,
// supply off, then the slot is closed (it stays open if the supply cannot be
// switched off).
[[nodiscard]] QPStatus bs_close(uint8_t slot) noexcept;
// arm: both arm commands, then the stream is restarted on new stream objects.
[[nodiscard]] QPStatus bs_arm(uint8_t slot) noexcept;
[[nodiscard]] QPStatus bs_setdatamode(uint8_t slot, uint8_t mode) noexcept;
// The data mode the connect board is in, with the result line of getDataMode.
[[nodiscard]] QPStatus bs_getdatamode(uint8_t slot, uint8_t& mode) noexcept;
// One software trigger, with the result line of setSWTrigger.
[[nodiscard]] QPStatus bs_swtrigger(uint8_t slot) noexcept;
[[nodiscard]] QPStatus bs_setrecnreset(uint8_t slot, int8_t port, uint8_t enable) noexcept;
[[nodiscard]] QPStatus bs_settriggerinput(uint8_t slot, uint32_t line) noexcept;
[[nodiscard]] QPStatus bs_settriggeroutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine) noexcept;
[[nodiscard]] QPStatus bs_setemulatormode(uint8_t slot, uint32_t mode) noexcept;
[[nodiscard]] QPStatus bs_setprobeemulation(uint8_t slot, int8_t port, uint8_t on) noexcept;

}  // namespace qp
