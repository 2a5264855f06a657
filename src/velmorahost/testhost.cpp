/*
 * Serves canned HTTP answers for tests on a loopback port chosen at bind time, from a listener
 * thread that the constructor starts. Each GET, POST, PUT or DELETE goes through Impl::Handle,
 * which records the request, wakes WaitForRequests through the shared condition variable, and
 * copies the answer for its decoded path, all under one mutex that also guards stopping. Hanging
 * answers park their handler thread until Stop sets stopping and notifies that same condition
 * variable. Huge answers are streamed by Stream in chunks of at most 1 MiB. The destructor runs
 * Stop, so the thread is joined before Impl goes away.
 */
#include "velmorahost/testhost.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/strings.h"

namespace vantor::velmorahost {

// data_json is spliced in unchecked, so the caller must pass valid JSON text; Ok("null") gives
// data null.
HostAnswer HostAnswer::Ok(std::string data_json) {
  return Raw(R"({"success":true,"data":)" + data_json + R"(,"message":null})");
}

// A present message is written as a JSON string by AppendJsonString; a nullopt message leaves the
// key out rather than writing null.
HostAnswer HostAnswer::Failure(std::optional<std::string> message) {
  std::string body = R"({"success":false,"data":null)";
  if (message) {
    body += R"(,"message":)";
    base::AppendJsonString(body, *message);
  }
  return Raw(body + "}");
}

HostAnswer HostAnswer::Raw(std::string body) {
  HostAnswer a;
  a.body = std::move(body);
  return a;
}

// Handle sends this body as text/plain for any status but 200.
HostAnswer HostAnswer::Code(int status) {
  HostAnswer a;
  a.status = status;
  a.body = "canned answer " + std::to_string(status) + "\n";
  return a;
}

HostAnswer HostAnswer::Huge(size_t bytes) {
  HostAnswer a;
  a.huge_bytes = bytes;
  return a;
}

HostAnswer HostAnswer::Hang() {
  HostAnswer a;
  a.hang = true;
  return a;
}

// Linear scan over lowercased names, so "content-type" matches "Content-Type"; when a name
// repeats, the first recorded pair wins.
std::optional<std::string> HostRequest::Header(std::string_view name) const {
  std::string want = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) return v;
  }
  return std::nullopt;
}

struct TestHost::Impl {
  httplib::Server svr;
  int port = -1;
  // Set by the listener thread once listen_after_bind returns; Stop keeps calling stop() until it
  // sees this.
  std::atomic<bool> listening_done{false};
  std::jthread listener;

  mutable std::mutex mu;
  mutable std::condition_variable cv;         // a request arrived, or stopping
  bool stopping = false;                      // guarded by mu
  std::map<std::string, HostAnswer> answers;  // guarded by mu
  std::vector<HostRequest> requests;          // guarded by mu

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Stream(size_t total, httplib::Response& res);
};

void TestHost::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  // The request is recorded before the answer is chosen, so a request that hangs or gets a 404
  // still shows in Requests and counts for WaitForRequests.
  HostRequest rec{req.method, req.path, req.target, req.body, {}};
  for (const auto& [k, v] : req.headers) {
    // The library adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(k, v);
  }
  HostAnswer answer;
  {
    std::unique_lock lock(mu);
    requests.push_back(std::move(rec));
    // The condition variable is shared, so this also wakes hanging handlers; they recheck stopping
    // and sleep again.
    cv.notify_all();
    auto it = answers.find(req.path);
    if (it == answers.end()) {
      answer = HostAnswer::Code(404);
    } else {
      // The answer is copied under the lock, so a SetAnswer made while this reply is being sent
      // does not change it.
      answer = it->second;
    }
    if (answer.hang) {
      // Holds this server thread until Stop; the client then gets a 503 with no body.
      cv.wait(lock, [&] { return stopping; });
      res.status = 503;
      return;
    }
  }
  // huge_bytes takes precedence over status and body, which Huge leaves at their defaults.
  if (answer.huge_bytes > 0) {
    Stream(answer.huge_bytes, res);
    return;
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.status == 200 ? "application/json" : "text/plain");
}

// A valid envelope of exactly `total` bytes (at least its frame) whose data is one long
// string, sent in chunks without a length.
void TestHost::Impl::Stream(size_t total, httplib::Response& res) {
  static constexpr std::string_view kHead = R"({"success":true,"data":")";
  static constexpr std::string_view kTail = R"(","message":null})";
  size_t frame = kHead.size() + kTail.size();
  // The frame is 41 bytes, so Huge(100) leaves 59 filler bytes, and any total under 41 leaves 0,
  // which makes the first chunk just the frame. The counters are shared by all copies of the
  // provider.
  auto fill = std::make_shared<size_t>(total > frame ? total - frame : 0);
  auto started = std::make_shared<bool>(false);
  res.set_chunked_content_provider("application/json",
                                   [this, fill, started](size_t, httplib::DataSink& sink) {
                                     {
                                       std::lock_guard lock(mu);
                                       // Ends the stream early once Stop has run, so a long
                                       // download does not hold up shutdown.
                                       if (stopping) return false;
                                     }
                                     std::string chunk;
                                     if (!*started) {
                                       chunk = kHead;
                                       *started = true;
                                     }
                                     // For total = 2 MiB + 41, the first chunk is the head plus 1
                                     // MiB, and the second is 1 MiB plus the tail, after which
                                     // done() ends the body.
                                     size_t n = std::min<size_t>(1 << 20, *fill);
                                     chunk.append(n, 'x');
                                     *fill -= n;
                                     if (*fill == 0) chunk += kTail;
                                     if (!sink.write(chunk.data(), chunk.size())) return false;
                                     if (*fill == 0) sink.done();
                                     return true;
                                   });
}

TestHost::TestHost() : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  // Defaults are stored before the server starts, so even the first request sees them.
  im.answers["/catalog"] =
      HostAnswer::Ok(R"({"version":1,"generation":1,"projects":[],"workspaces":[]})");
  im.answers["/context"] = HostAnswer::Ok(R"({"scope":"all","rootDirs":[]})");
  im.answers["/runtime"] = HostAnswer::Ok("null");

  im.svr.set_keep_alive_timeout(1);  // bounds Stop() when a client keeps a connection open
  httplib::Server::Handler h = [&im](const httplib::Request& req, httplib::Response& res) {
    im.Handle(req, res);
  };
  // One catch-all pattern per method, so the answers map decides what each path gets, not the
  // router.
  im.svr.Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h);
  im.port = im.svr.bind_to_any_port("127.0.0.1");
  // On bind failure no thread starts; Ok() then reports false and Stop only sets stopping.
  if (im.port <= 0) return;
  im.listener = std::jthread([&im] {
    im.svr.listen_after_bind();
    im.listening_done = true;
  });
}

TestHost::~TestHost() { Stop(); }

bool TestHost::Ok() const { return impl_->port > 0; }

std::string TestHost::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int TestHost::Port() const { return impl_->port; }

void TestHost::SetAnswer(const std::string& path, HostAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

std::vector<HostRequest> TestHost::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so callers can inspect it while new requests keep arriving.
  return impl_->requests;
}

std::vector<HostRequest> TestHost::Requests(std::string_view path) const {
  std::vector<HostRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool TestHost::WaitForRequests(std::string_view path, size_t n,
                               std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // The predicate recounts every record on each wakeup, and an empty path counts all requests; the
  // result is false if bound elapses first.
  return impl_->cv.wait_for(lock, bound, [&] {
    size_t seen = 0;
    for (const auto& r : impl_->requests) {
      if (path.empty() || r.path == path) ++seen;
    }
    return seen >= n;
  });
}

void TestHost::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
  }
  im.cv.notify_all();
  // A second Stop, such as the destructor's after an explicit call, finds the thread already
  // joined and returns here.
  if (!im.listener.joinable()) return;
  // stop() is lost when it comes before the listen loop has started, so repeat it.
  while (!im.listening_done) {
    im.svr.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  im.listener.join();
}

}  // namespace vantor::velmorahost
