/*
 * Creates output files under temporary names beside their targets and gives them the final name by
 * a rename, which works because both names lie in one directory. Constructors report trouble
 * through error_ rather than by throwing, so callers test ok() before they write. RecordingFile
 * checks the target first and, if the last rename fails, leaves its data on disk. OutputFile drops
 * its temporary file unless commit() succeeded. writeOutput fills such a file without committing
 * it, and writeWholeFile adds the commit.
 */
#include "recording_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qptool {
namespace {

std::string reason(int error) { return std::strerror(error); }

}  // namespace

RecordingFile::RecordingFile(std::string target, bool replace) : target_(std::move(target)), replace_(replace) {
  const size_t slash = target_.rfind('/');
  // "a.dat" gives ".", "/a.dat" gives "/" and "out/a.dat" gives "out".
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (base.empty()) {
    error_ = target_ + " names a directory, not a file";
    return;
  }
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    // Both type checks come before the look at replace_, so --force cannot override them.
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
    // Only ENOENT, a target that does not exist yet, lets the checks go on; with any other error
    // the state of the target is unknown.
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
  // mkstemp writes the name it chose over the X's, so it needs a writable copy ending in a null
  // character.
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
  // Set only on success: after an early return it stays empty and the destructor has nothing to
  // remove.
  partial_ = buffer.data();
}

RecordingFile::~RecordingFile() {
  if (!partial_.empty() && !kept_) ::unlink(partial_.c_str());
}

uint64_t RecordingFile::freeBytes() const {
  struct statvfs fs {};
  if (::statvfs(directory_.c_str(), &fs) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes that unprivileged users may still take.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

uint64_t RecordingFile::size() const {
  struct stat st {};
  return !partial_.empty() && ::stat(partial_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Needs a successful constructor, since partial_ is empty otherwise.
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

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  const size_t slash = target_.rfind('/');
  const size_t dot = target_.rfind('.');
  // The dot must lie in the last path part and not start it: "out/data.csv" has the extension
  // ".csv", while "out/.data" and "a.b/data" have none.
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string suffix = extension ? target_.substr(dot) : std::string();
  // "out/data.csv" becomes "out/data.partial-XXXXXX.csv"; mkstemps is told the suffix length, 4
  // here, to find the X's.
  std::string name = (extension ? target_.substr(0, dot) : target_) + ".partial-XXXXXX" + suffix;
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    error_ = "cannot write " + target_ + ": " + reason(errno);
    return;
  }
  // The usual permissions of a new file, not mkstemp's.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  temporary_ = buffer.data();
}

// Emptying the source's temporary_ passes on ownership, so the source's destructor does not delete
// the file.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      error_(std::move(other.error_)),
      committed_(other.committed_) {}

OutputFile::~OutputFile() {
  if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

bool OutputFile::commit() {
  if (!ok()) return false;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    error_ = "cannot write " + target_ + ": " + reason(errno);
    return false;
  }
  committed_ = true;
  return true;
}

bool writeOutput(OutputFile& out, const std::string& text, std::string& error) {
  std::FILE* file = out.ok() ? std::fopen(out.temporary().c_str(), "wb") : nullptr;
  if (file == nullptr) {
    error = out.ok() ? "cannot write " + out.target() + ": " + reason(errno) : out.error();
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved because fclose may change errno.
  const int writeErrno = errno;
  // fclose flushes buffered text, so a full disk may show up only here.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write " + out.target() + ": " + reason(written ? errno : writeErrno);
    return false;
  }
  return true;
}

bool writeWholeFile(const std::string& path, const std::string& text, std::string& error) {
  OutputFile out(path);
  // On this return the destructor of out removes the temporary file, and an existing file at path
  // stays as it was.
  if (!writeOutput(out, text, error)) return false;
  if (!out.commit()) {
    error = out.error();
    return false;
  }
  return true;
}

}  // namespace qptool
