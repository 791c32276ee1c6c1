// Library parameters, their defaults at library load, and library unload.
#include "frame/settings.h"

#include <cmath>
#include <limits>

#include "basestation/sync.h"
#include "bus/pcieslot.h"
#include "frame/report.h"

namespace qp {

Settings& settings() noexcept {
  static Settings instance;
  return instance;
}

void currentBufferParameters(int32_t& size, int32_t& count) noexcept {
  size = settings().bufferSize;
  count = settings().bufferCount;
}

void libraryLoad() noexcept {
  Settings& s = settings();
  s.bufferSize = kDefaultBufferSize;
  s.bufferCount = kDefaultBufferCount;
  s.gainInvert = true;
}

void libraryUnload() noexcept {
  print(kProgress, "quilmar API DLL_PROCESS_DETACH\r\n");
  // Frees every slot with its probes, buffers, FIFOs, log files and recording
  // file; the hardware keeps its state (supplies and stream stay as they are).
  pcie_closeall();
}

// ---- Library parameters -------------------------------------------------------

namespace {

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int32_t truncated(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

bool qp_settings_get(int32_t number, int64_t& value) noexcept {
  const Settings& s = settings();
  switch (number) {
    case QP_PARAM_BUFFERSIZE: value = s.bufferSize; return true;
    case QP_PARAM_BUFFERCOUNT: value = s.bufferCount; return true;
    case QP_PARAM_SYNCMASTER: value = s.syncMaster.load(); return true;
    case QP_PARAM_SYNCFREQUENCY_HZ: value = 1000 / (2 * static_cast<int64_t>(s.syncHalfPeriod.load())); return true;
    case QP_PARAM_SYNCPERIOD_MS: value = 2 * static_cast<int64_t>(s.syncHalfPeriod.load()); return true;
    case QP_PARAM_SYNCSOURCE: value = s.syncSource; return true;
    case QP_PARAM_GAININVERT: value = s.gainInvert.load() ? 1 : 0; return true;
    default: return false;
  }
}

QPStatus qp_settings_setdouble(uint32_t number, double value) noexcept {
  if (number != QP_PARAM_SYNCFREQUENCY_HZ) return qp_settings_set(number, truncated(value));
  // No positive frequency: the longest period (half period 65535 ms).
  if (!(value > 0.0)) return sync_setPeriod_ms(0x1FFFF);
  return sync_setPeriod_ms(truncated(1000.0 / value));
}

QPStatus qp_settings_set(uint32_t number, int32_t value) noexcept {
  Settings& s = settings();
  switch (number) {
    case QP_PARAM_BUFFERSIZE:
      if (value < kMinBufferSize) {
        QP_PROGRESS_AT(kDetail, "qp_settings_set",
                       "setparameter. QP_PARAM_BUFFERSIZE (%i) smaller than MINSTREAMBUFFERSIZE(%i)\r\n", value,
                       kMinBufferSize);
        return QP_STATUS_OUT_OF_RANGE;
      }
      if (value > kMaxBufferSize) {
        QP_PROGRESS_AT(kDetail, "qp_settings_set",
                       "setparameter. QP_PARAM_BUFFERSIZE (%i) greater than MAXSTREAMBUFFERSIZE(%i)\r\n", value,
                       kMaxBufferSize);
        return QP_STATUS_OUT_OF_RANGE;
      }
      QP_PROGRESS("qp_settings_set", "setparameter. set QP_PARAM_BUFFERSIZE = %i\r\n", value);
      s.bufferSize = value;  // slots opened from now on
      return SUCCESS;
    case QP_PARAM_BUFFERCOUNT:
      // The count messages name the buffer size limits, with the count limits as values.
      if (value < kMinBufferCount) {
        QP_PROGRESS_AT(kDetail, "qp_settings_set",
                       "setparameter. QP_PARAM_BUFFERCOUNT (%i) smaller than MINSTREAMBUFFERSIZE(%i)\r\n", value,
                       kMinBufferCount);
        return QP_STATUS_OUT_OF_RANGE;
      }
      if (value > kMaxBufferCount) {
        QP_PROGRESS_AT(kDetail, "qp_settings_set",
                       "setparameter. QP_PARAM_BUFFERCOUNT (%i) greater than MAXSTREAMBUFFERSIZE(%i)\r\n", value,
                       kMaxBufferCount);
        return QP_STATUS_OUT_OF_RANGE;
      }
      QP_PROGRESS("qp_settings_set", "setparameter. set QP_PARAM_BUFFERCOUNT = %i\r\n", value);
      s.bufferCount = value;
      return SUCCESS;
    case QP_PARAM_SYNCMASTER: return sync_setMaster(static_cast<uint32_t>(value));
    case QP_PARAM_SYNCFREQUENCY_HZ: return qp_settings_setdouble(QP_PARAM_SYNCFREQUENCY_HZ, static_cast<double>(value));
    case QP_PARAM_SYNCPERIOD_MS: return sync_setPeriod_ms(value);
    case QP_PARAM_SYNCSOURCE:
      // Line 9 is the shared sync line itself.
      if (value == kSharedSyncLine) return PARAMETER_INVALID;
      s.syncSource = value;
      return sync_configuresharedsync(s.syncMaster.load());
    case QP_PARAM_GAININVERT: s.gainInvert = value != 0; return SUCCESS;
    default: return PARAMETER_INVALID;
  }
}

}  // namespace qp
