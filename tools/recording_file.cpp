#include "recording_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qptool {

bool recordingOutOfRoom(const QPRecordingStatus& status) {
  return status.failures > 0 && (status.lastError == ENOSPC || status.lastError == EDQUOT || status.lastError == EFBIG);
}
namespace {

std::string reason(int error) { return std::strerror(error); }

}  // namespace

RecordingFile::RecordingFile(std::string target, bool replace) : target_(std::move(target)), replace_(replace) {
  const size_t slash = target_.rfind('/');
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (base.empty()) {
    error_ = target_ + " names a directory, not a file";
    return;
  }
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error_ = target_ + " is a directory";
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      error_ = target_ + " exists and is not a regular file; it is never replaced";
      return;
    }
    if (!replace_) {
      error_ = target_ + " exists; it is kept (give --force to replace it once the new recording is made)";
      return;
    }
  } else if (errno != ENOENT) {
    error_ = "cannot use " + target_ + ": " + reason(errno);
    return;
  }
  if (::stat(directory_.c_str(), &st) != 0) {
    error_ = "cannot write into " + directory_ + ": " + reason(errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    error_ = "cannot write into " + directory_ + ": " + reason(ENOTDIR);
    return;
  }
  std::string name = directory_ + "/" + base + ".partial-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    error_ = "cannot create a file in " + directory_ + ": " + reason(errno);
    return;
  }
  // A recording is an ordinary file: the usual permissions, not mkstemp's
  // owner-only ones.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  partial_ = buffer.data();
}

RecordingFile::~RecordingFile() {
  if (!partial_.empty() && !kept_) ::unlink(partial_.c_str());
}

uint64_t RecordingFile::freeBytes() const {
  struct statvfs fs {};
  if (::statvfs(directory_.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

uint64_t RecordingFile::size() const {
  struct stat st {};
  return !partial_.empty() && ::stat(partial_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool RecordingFile::keep() {
  // Without --force a file that appeared meanwhile is not replaced either.
  const unsigned flags = replace_ ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), flags) != 0) {
    kept_ = true;  // the data stays, under the new file's name
    error_ = "cannot name the recording " + target_ + ": " + reason(errno) + "; it is kept as " + partial_;
    return false;
  }
  kept_ = true;
  return true;
}

}  // namespace qptool
