// One program per base station: an exclusive advisory lock (flock) on a
// file per slot under the run-time directory, taken before the slot is
// opened and held until the program lets go of it or ends (the kernel
// releases it when the process dies, however it dies). The file names the
// holder ("quilmar view, process 1234"), so that a second program is refused
// with a message that says who has the slot.
//
// The directory: $QUILMAR_RUNTIME_DIR when set, else /run/quilmar when it is
// a directory this user may write into (shared by all users of the
// machine), else $XDG_RUNTIME_DIR, else /tmp.
#pragma once

#include <cstdint>
#include <string>

namespace qptool {

// The directory the slot locks are kept in.
std::string lockDirectory();

class SlotLock {
 public:
  // Takes the lock of `slot` for the tool command `command` (e.g. "view");
  // on failure ok() is false and error() names the holder or the reason.
  SlotLock(uint8_t slot, const std::string& command);
  ~SlotLock();
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace qptool
