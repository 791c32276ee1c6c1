#include "plot.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "recording_file.h"

extern char** environ;

namespace qptool {
namespace {

// The interpreter Debian's numpy and matplotlib belong to, whatever else is
// first on PATH; QUILMAR_PYTHON names another.
std::string interpreter() {
  const char* named = std::getenv("QUILMAR_PYTHON");
  return named != nullptr && *named != '\0' ? named : "/usr/bin/python3";
}

// The package's folder: QUILMAR_PYTHON_DIR; else the installed copy beside
// the tool (<prefix>/lib/python3/dist-packages for <prefix>/bin/quilmar);
// else the source tree's, for the tool in the build tree.
std::string packageDir() {
  const char* named = std::getenv("QUILMAR_PYTHON_DIR");
  if (named != nullptr && *named != '\0') return named;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed = (self.parent_path() / QP_PYTHON_FROM_BIN).lexically_normal();
    if (std::filesystem::exists(installed / "quilmar" / "__main__.py", ec)) return installed.string();
  }
  return QP_PYTHON_DIR;
}

}  // namespace

int drawRecording(const std::string& recording, const std::string& picture, std::string* error) {
  const std::string python = interpreter();
  // Drawn under a temporary name: a drawing that fails leaves no picture.
  OutputFile out(picture);
  if (!out.ok()) {
    if (error != nullptr) *error = out.error();
    return -1;
  }
  std::vector<std::string> args{python, "-m", "quilmar", "plot", recording, "--out", out.temporary()};
  // The environment with the package's folder in front of PYTHONPATH.
  std::vector<std::string> env;
  std::string path = "PYTHONPATH=" + packageDir();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PYTHONPATH=", 11) == 0) {
      if ((*e)[11] != '\0') path += std::string(":") + (*e + 11);
    } else {
      env.emplace_back(*e);
    }
  }
  env.push_back(path);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
    if (error != nullptr) *error = python + ": " + std::strerror(rc);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (error != nullptr) *error = std::string("waiting for ") + python + ": " + std::strerror(errno);
      return -1;
    }
  }
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (rc == 0 && !out.commit()) {
    if (error != nullptr) *error = out.error();
    return -1;
  }
  return rc;
}

}  // namespace qptool
