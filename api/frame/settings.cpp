// Library parameters, their defaults at library load, and library unload.
#include "frame/settings.h"

#include <array>
#include <cmath>
#include <limits>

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

namespace {

// Filled during static initialisation, before anything runs concurrently.
constinit std::array<Teardown, kMaxTeardowns> teardowns{};
constinit int teardownCount = 0;

}  // namespace

void atLibraryUnload(Teardown teardown) noexcept {
  if (teardown != nullptr && teardownCount < kMaxTeardowns) teardowns[static_cast<size_t>(teardownCount++)] = teardown;
}

void libraryUnload() noexcept {
  print(kProgress, "quilmar API DLL_PROCESS_DETACH\r\n");
  // The bus's teardown frees every slot with its probes, buffers, FIFOs, log
  // files and recording file; the hardware keeps its state (supplies and
  // stream stay as they are).
  for (int i = teardownCount; i-- > 0;) teardowns[static_cast<size_t>(i)]();
}

// ---- Library parameters -------------------------------------------------------

int32_t truncatedToInt32(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool qp_settings_get(int32_t number, int64_t& value) noexcept {
  const Settings& s = settings();
  switch (number) {
    case QP_PARAM_BUFFERSIZE: value = s.bufferSize; return true;
    case QP_PARAM_BUFFERCOUNT: value = s.bufferCount; return true;
    case QP_PARAM_GAININVERT: value = s.gainInvert.load() ? 1 : 0; return true;
    default: return false;
  }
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
    case QP_PARAM_GAININVERT: s.gainInvert = value != 0; return SUCCESS;
    default: return PARAMETER_INVALID;
  }
}

}  // namespace qp
