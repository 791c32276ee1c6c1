// The recording writer.
#include "stream/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  // while recording loses no buffer between the two files, and a name that
  // cannot be created leaves the recording running as it was.
  std::FILE* file = nullptr;
  if (name != nullptr) {
    file = createRecording(name);
    if (file == nullptr) {
      detailMessage("cannot create recording file %s: %s", name, std::strerror(errno));
      return report("pcie_setfilestream", FILE_IO_ERR);
    }
  }
  std::FILE* old = nullptr;
  {
    // Not while the reception writes a buffer to the old file.
    LockGuard hold(slot.processing);
    old = slot.recording;
    slot.recording = file;
    if (old == nullptr) slot.flags.fetch_and(~kFlagRecording);
    if (file != nullptr) {
      slot.recordingStatus = {};
      slot.recordingFailing = false;
    }
  }
  if (old != nullptr) std::fclose(old);
  return SUCCESS;
}

void pcie_recordbuffer(SlotRecord& slot, const uint8_t* bytes, size_t n) noexcept {
  const int fd = ::fileno(slot.recording);
  size_t done = 0;
  int error = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      error = w < 0 ? errno : ENOSPC;  // a write that takes nothing: no room left
      break;
    }
  }
  QPRecordingStatus& status = slot.recordingStatus;
  status.bytesWritten += done;
  if (done == n) {
    slot.recordingFailing = false;
    return;
  }
  status.bytesLost += n - done;
  ++status.failures;
  status.lastError = error;
  if (!slot.recordingFailing) {
    slot.recordingFailing = true;
    detailMessage("recording on slot %u: %zu of %zu bytes written: %s", slot.slot, done, n, std::strerror(error));
  }
}

void pcie_enablefilestream(SlotRecord& slot, bool enable) noexcept {
  LockGuard hold(slot.processing);
  if (enable && slot.recording != nullptr)
    slot.flags.fetch_or(kFlagRecording);
  else
    slot.flags.fetch_and(~kFlagRecording);
}

}  // namespace qp
