// Library parameters: the sync scheme's, and the frame's through its settings.
#include "basestation/parameters.h"

#include "basestation/sync.h"
#include "frame/settings.h"

namespace qp {

QPStatus param_set(uint32_t number, int32_t value) noexcept {
  SyncSettings& s = syncSettings();
  switch (number) {
    case QP_PARAM_SYNCMASTER: return sync_setMaster(static_cast<uint32_t>(value));
    case QP_PARAM_SYNCFREQUENCY_HZ: return param_setdouble(QP_PARAM_SYNCFREQUENCY_HZ, static_cast<double>(value));
    case QP_PARAM_SYNCPERIOD_MS: return sync_setPeriod_ms(value);
    case QP_PARAM_SYNCSOURCE:
      // Line 9 is the shared sync line itself.
      if (value == kSharedSyncLine) return PARAMETER_INVALID;
      s.source = value;
      return sync_configuresharedsync(s.master.load());
    default: return qp_settings_set(number, value);
  }
}

QPStatus param_setdouble(uint32_t number, double value) noexcept {
  if (number != QP_PARAM_SYNCFREQUENCY_HZ) return param_set(number, truncatedToInt32(value));
  // No positive frequency: the longest period (half period 65535 ms).
  if (!(value > 0.0)) return sync_setPeriod_ms(0x1FFFF);
  return sync_setPeriod_ms(truncatedToInt32(1000.0 / value));
}

bool param_get(int32_t number, int64_t& value) noexcept {
  const SyncSettings& s = syncSettings();
  switch (number) {
    case QP_PARAM_SYNCMASTER: value = s.master.load(); return true;
    case QP_PARAM_SYNCFREQUENCY_HZ: value = 1000 / (2 * static_cast<int64_t>(s.halfPeriod.load())); return true;
    case QP_PARAM_SYNCPERIOD_MS: value = 2 * static_cast<int64_t>(s.halfPeriod.load()); return true;
    case QP_PARAM_SYNCSOURCE: value = s.source; return true;
    default: return qp_settings_get(number, value);
  }
}

}  // namespace qp
