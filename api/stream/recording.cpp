// The recording writer.
#include "stream/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "bus/pcieslot.h"
#include "frame/report.h"

namespace qp {

namespace {

// A recording file: created for appending, replacing a file of that name, and
// open to other readers while it grows. Unbuffered, so each receive buffer
// goes to the file in one write straight from the receive buffer and a reader
// sees whole buffers.
std::FILE* createRecording(const char* name) noexcept {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "ab");
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace

QPStatus pcie_setfilestream(SlotRecord& slot, const char* name) noexcept {
  // The new file is made before the old one is let go, so that a switch
  // while recording loses no buffer between the two files.
  std::FILE* file = name != nullptr ? createRecording(name) : nullptr;
  std::FILE* old = nullptr;
  {
    // Not while the reception writes a buffer to the old file.
    std::lock_guard<std::mutex> hold(slot.processing);
    old = slot.recording;
    slot.recording = file;
    if (old == nullptr || (name != nullptr && file == nullptr)) slot.flags.fetch_and(~kFlagRecording);
  }
  if (old != nullptr) std::fclose(old);
  if (name != nullptr && file == nullptr) return report("pcie_setfilestream", FILE_IO_ERR);
  return SUCCESS;
}

void pcie_enablefilestream(SlotRecord& slot, bool enable) noexcept {
  std::lock_guard<std::mutex> hold(slot.processing);
  if (enable && slot.recording != nullptr)
    slot.flags.fetch_or(kFlagRecording);
  else
    slot.flags.fetch_and(~kFlagRecording);
}

}  // namespace qp
