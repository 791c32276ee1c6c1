/*
 * Turns host register accesses into single-byte exchanges and chip-select edges on a NorFlash. The
 * connect board path exchanges and latches within one register write, so the reply can be read
 * straight away. The base station path also exchanges during the transmit write, but parks the
 * reply in inFlight_ until readStatus() moves it to rxFifo_, from where the receive register pops
 * it. Addresses with no case of their own go to other_.
 */
#include "spi_transports.h"

namespace qsim {

// --- connect board bridge ----------------------------------------------------

uint32_t QbscSpiBridge::read(uint32_t address) {
  switch (address) {
    case kControl: return control_;
    case kDataOut: return dataOut_;
    case kDataIn: return received_;
    case kChipSelect: return chipSelect_;
    default: return other_.read(address);
  }
}

void QbscSpiBridge::write(uint32_t address, uint32_t value) {
  switch (address) {
    case kControl: control_ = value; break;
    case kDataOut:
      dataOut_ = value;
      received_ = flash_.exchange(static_cast<uint8_t>(value & 0xFF));
      ++exchanges_;
      break;
    case kDataIn: break;  // read-only
    case kChipSelect: {
      // The flash sees edges of the line, not register writes: writing the
      // level it already has changes nothing.
      const bool wasAsserted = chipSelectAsserted();
      chipSelect_ = value;
      if (chipSelectAsserted() && !wasAsserted) flash_.select();
      if (!chipSelectAsserted() && wasAsserted) flash_.deselect();
      break;
    }
    default: other_.write(address, value); break;
  }
}

// --- base station SPI master -------------------------------------------------

void BsSpiMaster::injectStaleReceiveData(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) pushReceived(b);
}

void BsSpiMaster::pushReceived(uint8_t byte) {
  // A full FIFO keeps its oldest 64 bytes and counts the newcomer as lost.
  if (rxFifo_.size() >= kRxFifoDepth) {
    ++rxOverflows_;
    return;
  }
  rxFifo_.push_back(byte);
}

// Polling is what moves replies on. With readsBeforeAvailable_ at 2, the first two reads only
// count delayLeft_ down to 0 and the third moves all waiting bytes into rxFifo_, oldest first.
uint32_t BsSpiMaster::readStatus() {
  ++statusReads_;
  if (neverAvailable_) return 0;
  if (!inFlight_.empty()) {
    if (delayLeft_ > 0) {
      --delayLeft_;
    } else {
      for (uint8_t b : inFlight_) pushReceived(b);
      inFlight_.clear();
    }
  }
  return rxFifo_.empty() ? 0u : kStatusRxAvailable;
}

uint32_t BsSpiMaster::read(uint32_t address) {
  switch (address) {
    case kConfig: return config_;
    case kStatus: return readStatus();
    case kEnable: return enable_;
    case kRxData: {
      if (neverAvailable_ || rxFifo_.empty()) return 0;
      const uint8_t b = rxFifo_.front();
      rxFifo_.pop_front();
      // The byte sits in bits 31-24: 0x9F is returned as 0x9F000000.
      return uint32_t{b} << 24;
    }
    case kTxData: return 0;  // write-only
    default: return other_.read(address);
  }
}

void BsSpiMaster::write(uint32_t address, uint32_t value) {
  switch (address) {
    case kConfig: {
      const bool wasAsserted = chipSelectAsserted();
      config_ = value;
      if (chipSelectAsserted() && !wasAsserted) flash_.select();
      if (!chipSelectAsserted() && wasAsserted) flash_.deselect();
      break;
    }
    case kEnable: enable_ = value; break;
    case kTxData:
      if (!enabled()) {
        ++droppedTransmits_;
        break;
      }
      inFlight_.push_back(flash_.exchange(static_cast<uint8_t>(value & 0xFF)));
      // Restarts the wait for every byte still in flight, not just this one.
      delayLeft_ = readsBeforeAvailable_;
      ++transfers_;
      break;
    case kStatus:
    case kRxData: break;  // read-only
    default: other_.write(address, value); break;
  }
}

}  // namespace qsim
