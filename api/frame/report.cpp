// Process-wide diagnostic state and the one result-report helper.
//
// The debug level and the last-error buffer are single process-wide values,
// kept free of data races (an atomic and a small lock) because the reception
// thread may set a detail message while an application thread reads it. The
// log file selected by the last probe lookup is a value of each thread, so
// that threads working on different slots each write their result lines into
// their own probe's log.
#include "frame/report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "frame/thread_safety.h"

namespace qp {
namespace {

std::atomic<int32_t> gDebugLevel{2};

// Constant-initialised and trivially destroyed, so usable from any thread at
// any time, also while the process exits.
struct LastError {
  Mutex lock;
  char text[1024] GUARDED_BY(lock) = {};
  int64_t length GUARDED_BY(lock) = 0;
};
constinit LastError gLastError;

// The log files selected since they were opened, each with a serial number
// of its own, and each thread's selection (a file and its serial). Closing a
// log removes it from the table, so a report whose thread selected it before
// the close finds it gone and writes nothing: it never writes into a closed
// stream, nor into a new stream that the C library placed at the same
// address. Everything here is constant-initialised and trivially destroyed
// (a thread_local with a destructor would keep the library from being
// unloaded).
struct OpenLog {
  std::FILE* file = nullptr;
  uint64_t serial = 0;
};
struct LogTable {
  // Serialises writes to probe log files with their closing.
  Mutex lock;
  // A probe has at most one log open; the spare places take streams that
  // are closed elsewhere. When the table is full the entry added longest ago
  // gives way.
  std::array<OpenLog, 64> logs GUARDED_BY(lock){};
  uint64_t nextSerial GUARDED_BY(lock) = 1;
};
constinit LogTable gLogs;
constinit thread_local OpenLog tSelection;

// The entry of an open log, or nullptr.
OpenLog* findLog(std::FILE* file) noexcept REQUIRES(gLogs.lock) {
  for (OpenLog& log : gLogs.logs)
    if (log.file == file) return &log;
  return nullptr;
}

uint64_t serialOf(std::FILE* file) noexcept REQUIRES(gLogs.lock) {
  if (OpenLog* known = findLog(file)) return known->serial;
  OpenLog* place = &gLogs.logs.front();
  for (OpenLog& log : gLogs.logs) {
    if (log.file == nullptr) {
      place = &log;
      break;
    }
    if (log.serial < place->serial) place = &log;
  }
  *place = OpenLog{file, gLogs.nextSerial++};
  return place->serial;
}

// Whether this thread's selection is still the open log it selected.
bool selectionOpen() noexcept REQUIRES(gLogs.lock) {
  const OpenLog* log = findLog(tSelection.file);
  return log != nullptr && log->serial == tSelection.serial;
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
  if (tSelection.file != nullptr) {
    // The selection is checked under the log lock: checked outside it, a log
    // closed by another thread between the check and the write would be
    // written after its fclose.
    LockGuard hold(gLogs.lock);
    if (selectionOpen()) std::fprintf(tSelection.file, "%s: [%s] (code %i)\r\n", name, text, status);
    tSelection = OpenLog{};
  }
  return status;
}

void setLastErrorMessageV(const char* fmt, va_list args) {
  LastError& e = gLastError;
  LockGuard hold(e.lock);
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

void selectLogFile(std::FILE* file) noexcept {
  if (file == nullptr) {
    tSelection = OpenLog{};
    return;
  }
  LockGuard hold(gLogs.lock);
  tSelection = OpenLog{file, serialOf(file)};
}

std::FILE* currentLogFile() noexcept {
  if (tSelection.file == nullptr) return nullptr;
  LockGuard hold(gLogs.lock);
  return selectionOpen() ? tSelection.file : nullptr;
}

int closeLogFile(std::FILE* file) noexcept {
  LockGuard hold(gLogs.lock);
  if (OpenLog* log = findLog(file)) *log = OpenLog{};
  return std::fclose(file);
}

size_t copyLastError(char* buffer, size_t size) noexcept {
  LastError& e = gLastError;
  LockGuard hold(e.lock);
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
