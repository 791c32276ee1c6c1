// Process-wide diagnostic state and the one result-report helper.
//
// The debug level, the last-error buffer and the current log file are single
// process-wide values. They are kept free of data races (atomics and a small
// lock) because the reception thread may set a detail message while an
// application thread reads it.
#include "frame/report.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace qp {
namespace {

std::atomic<int32_t> gDebugLevel{2};

struct LastError {
  std::mutex lock;
  char text[1024] = {};
  int64_t length = 0;
};
LastError& lastError() {
  static LastError e;
  return e;
}

std::atomic<std::FILE*> gCurrentLog{nullptr};
// Serialises writes to probe log files with their closing.
std::mutex& logLock() {
  static std::mutex m;
  return m;
}

void vprintLine(const char* fmt, va_list args) { std::vfprintf(stderr, fmt, args); }

#define QP_STATUS_NAME_ENTRY(name, code) {code, #name},
struct StatusName {
  int32_t code;
  const char* name;
};
constexpr StatusName kStatusNames[] = {QP_STATUS_LIST(QP_STATUS_NAME_ENTRY)};
#undef QP_STATUS_NAME_ENTRY
}  // namespace

const char* statusName(int32_t code) noexcept {
  for (const StatusName& entry : kStatusNames)
    if (entry.code == code) return entry.name;
  return "[unknown error code]";
}

int32_t debugLevel() noexcept { return gDebugLevel.load(std::memory_order_relaxed); }
void setDebugLevel(int32_t level) noexcept { gDebugLevel.store(level, std::memory_order_relaxed); }

void print(int32_t threshold, const char* fmt, ...) {
  if (!printing(threshold)) return;
  va_list args;
  va_start(args, fmt);
  vprintLine(fmt, args);
  va_end(args);
}

void progressAt(int32_t threshold, const char* file, unsigned line, const char* name, const char* fmt, ...) {
  if (!printing(threshold)) return;
  // One write per line so that lines of different threads do not interleave.
  char text[1280];
  int head = std::snprintf(text, sizeof text, "%s:%u:%s(): ", file, line, name);
  if (head < 0) return;
  size_t used = std::min(static_cast<size_t>(head), sizeof text - 1);
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text + used, sizeof text - used, fmt, args);
  va_end(args);
  std::fputs(text, stderr);
}

QPStatus report(const char* name, QPStatus status, std::source_location where) noexcept {
  const char* text = statusName(status);
  if (printing(kProgress)) {
    std::fprintf(stderr, "%s:%u:%s(): return [%s] (code %i)\r\n", where.file_name(),
                 static_cast<unsigned>(where.line()), name, text, status);
  }
  if (gCurrentLog.load() != nullptr) {
    // The selection is taken under the log lock: taken outside it, a log
    // closed by another thread between the take and the write would be
    // written after its fclose.
    std::lock_guard<std::mutex> hold(logLock());
    if (std::FILE* log = gCurrentLog.exchange(nullptr)) std::fprintf(log, "%s: [%s] (code %i)\r\n", name, text, status);
  }
  return status;
}

void setLastErrorMessageV(const char* fmt, va_list args) {
  LastError& e = lastError();
  std::lock_guard<std::mutex> hold(e.lock);
  int n = std::vsnprintf(e.text, sizeof e.text, fmt, args);
  if (n < 0) e.text[0] = '\0';  // an encoding error leaves the buffer undefined
  e.length = n < 0 ? 0 : std::min<int64_t>(n, static_cast<int64_t>(sizeof e.text) - 1);
}

void setLastErrorMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  setLastErrorMessageV(fmt, args);
  va_end(args);
}

void detailMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  setLastErrorMessageV(fmt, args);
  va_end(args);
  if (printing(kDetail)) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, again);
    std::fprintf(stderr, "%s\r\n", text);
  }
  va_end(again);
}

void selectLogFile(std::FILE* file) noexcept { gCurrentLog.store(file); }
std::FILE* currentLogFile() noexcept { return gCurrentLog.load(); }

int closeLogFile(std::FILE* file) noexcept {
  std::lock_guard<std::mutex> hold(logLock());
  std::FILE* expected = file;
  gCurrentLog.compare_exchange_strong(expected, nullptr);
  return std::fclose(file);
}

size_t copyLastError(char* buffer, size_t size) noexcept {
  LastError& e = lastError();
  std::lock_guard<std::mutex> hold(e.lock);
  const auto length = static_cast<size_t>(e.length);
  if (buffer != nullptr) {
    if (size > length) {
      std::memcpy(buffer, e.text, length);
      buffer[length] = '\0';
    } else if (size >= 1) {
      buffer[0] = '\0';
    }
  }
  return length;
}

}  // namespace qp
