#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

// Helpers for tests only (linked into every test binary, never into the daemon).
namespace vantor::testutil {

// A fresh directory removed at destruction, or kept (and its path printed) when the current
// test failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel
  std::string Path(std::string_view rel) const;
  // Writes content to path()/rel, creating parent directories; returns the full path.
  std::string Write(std::string_view rel, std::string_view content) const;
  // Creates path()/rel as a directory; returns the full path.
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// Kinds of non-regular files a cloned repository may hold where we expect a regular file: "fifo",
// "devzero" (a link to /dev/zero), "dir", "socket" (a bound unix socket, kept open until the
// process ends) and "fifolink" (a link to a FIFO beside it).
inline constexpr const char* kSpecialKinds[] = {"fifo", "devzero", "dir", "socket", "fifolink"};
// Creates a file of that kind at path (replacing what is there); false on failure.
bool MakeSpecial(const std::string& path, std::string_view kind);

// Sets an environment variable for the life of the object, then removes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Polls pred every `every` until it holds or `limit` has passed; its last value. The limit only
// bounds a failing test, so it is generous for a loaded machine.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Runs a shell command (bash -c) and returns its exit status; output goes to the test log.
int Sh(const std::string& cmd);
// Runs a shell command and returns its standard output, trimmed.
std::string ShOut(const std::string& cmd);

}  // namespace vantor::testutil
