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

// One thread's log selection. Every thread's selection is in one list, so
// that closing a log can clear the selections of that log on all threads:
// a report must never write into a stream that was closed after its lookup.
struct LogSelection;
struct LogSelections {
  // Serialises writes to probe log files with their closing.
  Mutex lock;
  LogSelection* first GUARDED_BY(lock) = nullptr;
};
constinit LogSelections gLogs;

struct LogSelection {
  // Written by its own thread (the lookup) and by a thread that closes the
  // selected log; the report takes it under the lock.
  std::atomic<std::FILE*> file{nullptr};
  LogSelection* next GUARDED_BY(gLogs.lock) = nullptr;
  LogSelection* previous GUARDED_BY(gLogs.lock) = nullptr;

  LogSelection() {
    LockGuard hold(gLogs.lock);
    next = gLogs.first;
    if (next != nullptr) next->previous = this;
    gLogs.first = this;
  }
  ~LogSelection() {
    LockGuard hold(gLogs.lock);
    if (previous != nullptr) previous->next = next;
    else gLogs.first = next;
    if (next != nullptr) next->previous = previous;
  }
  LogSelection(const LogSelection&) = delete;
  LogSelection& operator=(const LogSelection&) = delete;
};

LogSelection& threadSelection() noexcept {
  thread_local LogSelection selection;
  return selection;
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
  LogSelection& selection = threadSelection();
  if (selection.file.load() != nullptr) {
    // The selection is taken under the log lock: taken outside it, a log
    // closed by another thread between the take and the write would be
    // written after its fclose.
    LockGuard hold(gLogs.lock);
    if (std::FILE* log = selection.file.exchange(nullptr))
      std::fprintf(log, "%s: [%s] (code %i)\r\n", name, text, status);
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

void selectLogFile(std::FILE* file) noexcept { threadSelection().file.store(file); }
std::FILE* currentLogFile() noexcept { return threadSelection().file.load(); }

int closeLogFile(std::FILE* file) noexcept {
  LockGuard hold(gLogs.lock);
  for (LogSelection* s = gLogs.first; s != nullptr; s = s->next) {
    std::FILE* expected = file;
    s->file.compare_exchange_strong(expected, nullptr);
  }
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
