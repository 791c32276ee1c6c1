// The file a recording goes into, made so that no existing data is lost:
// the output is checked before any hardware is touched, the recording is
// written into a new file beside the target and takes the target's name
// only once it holds data (an existing target only with --force).
#pragma once

#include <cstdint>
#include <utility>
#include <string>

namespace qptool {

class RecordingFile {
 public:
  // Checks that `target` can be written (its directory exists and takes a
  // new file, a file of that name is kept unless `replace`, anything other
  // than a regular file is never replaced) and creates the new file beside
  // it. On failure, error() says why, naming the file and the system's reason.
  RecordingFile(std::string target, bool replace);
  ~RecordingFile();  // removes the new file unless it was kept
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& target() const { return target_; }
  const std::string& directory() const { return directory_; }
  // The new file the recording is written into.
  const std::string& partial() const { return partial_; }
  // Bytes the directory's file system still has room for (for the user;
  // 0 when unknown).
  uint64_t freeBytes() const;
  // Bytes written into the new file so far.
  uint64_t size() const;

  // Gives the new file the target's name; false with error() set when that
  // fails (the new file is then kept under its own name and named in the
  // message).
  bool keep();

 private:
  std::string target_;
  std::string directory_;
  std::string partial_;
  std::string error_;
  bool replace_;
  bool kept_ = false;
};

// Any other output of a command (a sidecar, a picture, an export's files):
// written under a temporary name beside its target and given the target's
// name only once it is whole, so that a failure never leaves a truncated or
// empty file behind. The temporary file is removed unless it was committed.
class OutputFile {
 public:
  // The temporary name keeps the target's extension (a program that writes
  // the file may choose its format by it).
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& target() const { return target_; }
  const std::string& temporary() const { return temporary_; }
  // Renames the temporary file to the target (replacing it); false with
  // error() set (the temporary file is then removed).
  bool commit();

 private:
  std::string target_;
  std::string temporary_;
  std::string error_;
  bool committed_ = false;
};

// Writes `text` into the output's temporary file (not committed); false
// with a message naming the file and the reason.
bool writeOutput(OutputFile& out, const std::string& text, std::string& error);
// Writes `text` into `path` whole (through an OutputFile); false with a
// message naming the file and the reason.
bool writeWholeFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace qptool
