/*
 * Runs the vantor binary and other programs for end-to-end tests, and talks to a running daemon
 * over HTTP. RunProgram and RunVantor run a program to the end, with a 60 s limit, and capture its
 * output. Daemon starts the binary in the background with stdout and stderr sent to files in a
 * temp directory of its own. WaitForURL polls the stdout file for the announced address, and Stop
 * sends SIGTERM and waits. Every child gets its environment from EnvWith, and Http makes one
 * libcurl request per call.
 */
#include "e2e_util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::e2e {

using namespace std::chrono_literals;

RunResult RunVantor(const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<std::string>& extra_env) {
  return RunProgram(VANTOR_BINARY, args, dir, extra_env);
}

namespace {

// This process's environment with `extra` laid over it: a variable the test sets replaces the
// one inherited from the shell that runs the tests (say a VANTOR_ADDR of the user's own daemon),
// which would otherwise come first and win.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // An inherited variable is dropped when an extra entry starts with its exact name followed by
  // '='. For example, extra "HOME=/t" drops "HOME=/x" but keeps "HOMEDIR=/y"; the size check keeps
  // e[name.size()] in range.
  for (std::string& kv : base::Environ()) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
    if (!replaced) env.push_back(std::move(kv));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::string& dir, const std::vector<std::string>& extra_env) {
  base::Spawn s;
  s.argv.push_back(binary);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.dir = dir;
  s.env = EnvWith(extra_env);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto r = base::RunCapture(ctx, std::move(s));
  RunResult out;
  if (!r) {
    out.err = r.error().Message();
    return out;
  }
  // A child killed by signal 15 reports 143, as a shell would. When spawning or capturing fails,
  // code keeps its default and err holds the error message.
  out.code = r->exit.exited ? r->exit.code : 128 + r->exit.signal;
  out.out = r->out;
  out.err = r->err;
  return out;
}

Daemon::Daemon(const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::string>& extra_env)
    : dir_(dir) {
  // Each Daemon gets its own output directory, so daemons running at once never share files; the
  // destructor removes it.
  auto tmp = base::fs::MakeTempDir("vantor-e2e-out-");
  out_path_ = *tmp + "/out";
  err_path_ = *tmp + "/err";
  base::Spawn s;
  s.argv.push_back(VANTOR_BINARY);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.dir = dir;
  s.env = EnvWith(extra_env);
  s.out = std::move(*base::OpenFile(out_path_, O_WRONLY | O_CREAT | O_TRUNC));
  s.err = std::move(*base::OpenFile(err_path_, O_WRONLY | O_CREAT | O_TRUNC));
  auto c = base::Start(std::move(s));
  // When Start fails, child_ keeps its default, so Stop returns -1 through the Pid() <= 0 check.
  if (c) child_ = std::move(*c);
}

Daemon::~Daemon() {
  if (!stopped_) Stop();
  (void)base::fs::RemoveAll(base::path::Dir(out_path_));
}

std::string Daemon::WaitForURL() {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto text = base::fs::ReadFile(out_path_);
    if (text) {
      auto pos = text->find("vantor: web: ");
      if (pos != std::string::npos) {
        auto end = text->find('\n', pos);
        // 13 is the length of "vantor: web: ". Only a line ending in '\n' is returned, so a
        // half-written line is read again 50 ms later.
        if (end != std::string::npos) return text->substr(pos + 13, end - pos - 13);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

int Daemon::Stop() {
  // Later calls return the first result without signalling again, which lets the destructor call
  // Stop safely after a test already has.
  if (stopped_) return code_;
  stopped_ = true;
  if (child_.Pid() <= 0) return -1;
  ::kill(child_.Pid(), SIGTERM);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto ex = child_.Wait(ctx);
  // A failed wait or the 30 s timeout gives -1.
  code_ = ex ? (ex->exited ? ex->code : 128 + ex->signal) : -1;
  return code_;
}

std::string Daemon::Stderr() const {
  auto text = base::fs::ReadFile(err_path_);
  return text ? *text : "";
}

namespace {
// Returning size * n tells libcurl that every byte was taken; a smaller count would abort the
// transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

std::pair<int, std::string> Http(const std::string& method, const std::string& url,
                                 const std::string& body) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  long status = 0;
  // Status stays 0 when the transfer itself fails, for example when the connection is refused or
  // times out.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {static_cast<int>(status), out};
}

}  // namespace vantor::e2e
