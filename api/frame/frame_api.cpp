// The exported frame operations: status names, versions, the last-error
// read, the debug level and the build time; and the library's load and
// unload.
#include <cstring>

#include "frame/report.h"
#include "frame/settings.h"
#include "quilmarapi.h"

using namespace qp;

namespace {

// Library load and unload of the host process.
__attribute__((constructor)) void onLoad() { libraryLoad(); }
__attribute__((destructor)) void onUnload() { libraryUnload(); }

// "Thu May  9 08:33:32 2019" from the compiler's __DATE__ ("May  9 2019") and
// __TIME__ ("08:33:32"), with the weekday computed from the date.
struct BuildStamp {
  char text[25] = {};
  constexpr BuildStamp() {
    constexpr const char* date = __DATE__;
    constexpr const char* time = __TIME__;
    constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    constexpr const char* days = "SunMonTueWedThuFriSat";
    int month = 0;
    for (int m = 0; m < 12; ++m)
      if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] && date[2] == months[3 * m + 2]) month = m + 1;
    const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    const int year = (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
    // Sakamoto's day-of-week method.
    constexpr int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int y = month < 3 ? year - 1 : year;
    const int weekday = (y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + day) % 7;
    int i = 0;
    for (int k = 0; k < 3; ++k) text[i++] = days[3 * weekday + k];
    text[i++] = ' ';
    for (int k = 0; k < 6; ++k) text[i++] = date[k];  // "May  9"
    text[i++] = ' ';
    for (int k = 0; k < 8; ++k) text[i++] = time[k];
    text[i++] = ' ';
    for (int k = 7; k < 11; ++k) text[i++] = date[k];
    text[i] = '\0';
  }
};
constexpr BuildStamp kBuildStamp;

}  // namespace

extern "C" {

// ---- Status, diagnostics, version ----------------------------------------------

const char* qp_GetErrorMessage(int32_t code) { return statusName(code); }

void getAPIVersion(uint8_t* major, uint8_t* minor) {
  if (major != nullptr) *major = QP_VERSION_MAJOR;
  if (minor != nullptr) *minor = QP_VERSION_MINOR;
}

size_t getLastErrorMessage(char* buffer, size_t size) { return copyLastError(buffer, size); }

void dbg_setlevel(int32_t level) { setDebugLevel(level); }

int32_t dbg_getlevel(void) { return debugLevel(); }

int32_t dbg_getversion_datetime(char* buffer, size_t size) {
  const size_t length = std::strlen(kBuildStamp.text);
  if (buffer == nullptr) return 1;
  if (size <= length) {
    if (size >= 1) buffer[0] = '\0';
    return 1;
  }
  std::memcpy(buffer, kBuildStamp.text, length + 1);
  return 0;
}

}  // extern "C"
