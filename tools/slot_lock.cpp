/*
 * Claims a slot by locking a file whose path depends only on lockDirectory() and the slot number,
 * so two programs exclude each other only when they arrive at the same directory. The constructor
 * opens the file, tries the lock without waiting, then writes the holder's name; the destructor
 * undoes this in reverse. The file itself is never deleted.
 */
#include "slot_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qptool {
namespace {

bool writableDirectory(const char* path) {
  struct stat st {};
  return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, W_OK) == 0;
}

}  // namespace

std::string lockDirectory() {
  // Taken without a check: an unusable directory makes open() fail with its path in the message.
  if (const char* named = std::getenv("QUILMAR_RUNTIME_DIR"); named != nullptr && *named != '\0') return named;
  if (writableDirectory("/run/quilmar")) return "/run/quilmar";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); writableDirectory(runtime)) return runtime;
  return "/tmp";
}

SlotLock::SlotLock(uint8_t slot, const std::string& command) {
  const std::string path = lockDirectory() + "/quilmar-slot" + std::to_string(slot) + ".lock";
  // Readable and writable by every user: the slot is the machine's, not one user's.
  const mode_t mask = ::umask(0);
  // No O_TRUNC, since the file may hold the present holder's name. O_CLOEXEC keeps a program
  // started from this one from inheriting the descriptor, and the lock with it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ::umask(mask);
  if (fd < 0) {
    error_ = "cannot take the lock of slot " + std::to_string(slot) + " (" + path + "): " + std::strerror(errno);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because pread() and close() may change errno.
    const int err = errno;
    char holder[256] = {};
    const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    std::string who = n > 0 ? std::string(holder, static_cast<size_t>(n)) : std::string();
    while (!who.empty() && (who.back() == '\n' || who.back() == '\0')) who.pop_back();
    if (err == EWOULDBLOCK)
      error_ = "slot " + std::to_string(slot) + " is in use by " + (who.empty() ? "another program" : who) +
               "; one program at a time may use a base station";
    else
      error_ = "cannot take the lock of slot " + std::to_string(slot) + " (" + path + "): " + std::strerror(err);
    return;
  }
  // Written only once the lock is held, and after truncating, or a shorter name would leave the
  // tail of a longer one.
  const std::string holder = "quilmar " + command + ", process " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    // The lock holds all the same; only the holder's name is missing.
  }
  fd_ = fd;
}

SlotLock::~SlotLock() {
  if (fd_ < 0) return;
  // The name goes before the lock, so that nobody reads a stale holder.
  if (::ftruncate(fd_, 0) != 0) {
  }
  ::close(fd_);
}

}  // namespace qptool
