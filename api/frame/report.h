// The reporting frame shared by every operation: message classes gated by the
// debug level, the result report, progress lines, detail messages with the
// last-error buffer, and the per-probe log file selected by the last lookup.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <source_location>

#include "quilmarapi.h"

namespace qp {

// A line of a class is printed while the debug level is below its threshold.
inline constexpr int32_t kTrace = 1;     // register accesses, sample-read entries
inline constexpr int32_t kProgress = 2;  // result lines, progress lines, scan lines
inline constexpr int32_t kExplain = 3;   // self-test explanations
inline constexpr int32_t kDetail = 5;    // detail messages and other error lines

// The status code's name from the status list ("[unknown error code]" for
// any other code); what qp_GetErrorMessage answers.
const char* statusName(int32_t code) noexcept;

int32_t debugLevel() noexcept;
void setDebugLevel(int32_t level) noexcept;
inline bool printing(int32_t threshold) noexcept { return debugLevel() < threshold; }

// Prints a formatted line to the standard error stream while the debug level
// is below threshold. The caller supplies the line end.
void print(int32_t threshold, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "<file>:<line>:<name>(): <text>" below debug level 2 (or the class given).
void progressAt(int32_t threshold, const char* file, unsigned line, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The result report of an operation: the result line on the error stream below
// debug level 2, the line in the log file selected by this thread's last probe
// lookup, then that selection is cleared. Returns status so that callers can write
// `return report("openBS", st);`.
QPStatus report(const char* name, QPStatus status,
                std::source_location where = std::source_location::current()) noexcept;

// Formats a detail message into the last-error buffer (cut at 1023
// characters) and, below debug level 5, prints it with "\r\n".
void detailMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Only the last-error buffer, without printing.
void setLastErrorMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void setLastErrorMessageV(const char* fmt, va_list args);

// The log file of the probe this thread looked up last; the thread's next
// report writes its line there. Each thread has its own selection, so
// threads working on different slots do not write into each other's logs.
void selectLogFile(std::FILE* file) noexcept;
std::FILE* currentLogFile() noexcept;
// Closes a probe's log file without racing a report that writes to it, and
// forgets it as the selected log file of every thread. Returns the result
// of fclose.
int closeLogFile(std::FILE* file) noexcept;

}  // namespace qp

// Progress line of the result-and-progress class, with this source position.
#define QP_PROGRESS(name, ...) ::qp::progressAt(::qp::kProgress, __FILE__, __LINE__, name, __VA_ARGS__)
// The same form, printed below the given class threshold.
#define QP_PROGRESS_AT(threshold, name, ...) ::qp::progressAt(threshold, __FILE__, __LINE__, name, __VA_ARGS__)

namespace qp {
// getLastErrorMessage's copy: the whole message when size exceeds its length,
// else an empty string; returns the stored length.
size_t copyLastError(char* buffer, size_t size) noexcept;
}  // namespace qp
