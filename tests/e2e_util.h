#pragma once

#include <string>
#include <vector>

#include "base/subprocess.h"

namespace vantor::e2e {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program with args (cwd = dir when given) and waits up to 60 s.
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::string& dir = "", const std::vector<std::string>& extra_env = {});

// Runs the vantor binary with args (cwd = dir when given) and waits up to 60 s.
RunResult RunVantor(const std::vector<std::string>& args, const std::string& dir = "",
                    const std::vector<std::string>& extra_env = {});

// A running daemon: started with args, stopped with SIGTERM at destruction.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::string& dir = "",
         const std::vector<std::string>& extra_env = {});
  ~Daemon();
  // Waits (up to 20 s) for the "vantor: web:" line and returns the base URL ("" on failure).
  std::string WaitForURL();
  // Sends SIGTERM and waits; returns the exit code.
  int Stop();
  std::string Stderr() const;
  pid_t Pid() const { return child_.Pid(); }

 private:
  base::Child child_;
  std::string out_path_, err_path_, dir_;
  bool stopped_ = false;
  int code_ = -1;
};

// GET/POST with libcurl; returns {status, body}.
std::pair<int, std::string> Http(const std::string& method, const std::string& url,
                                 const std::string& body = "");

}  // namespace vantor::e2e
