#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small host application for tests: real HTTP on 127.0.0.1, canned answers per path, every
// request recorded. Used by the host client's tests and by those of the modules above it.
namespace vantor::velmorahost {

// One canned answer. Build it with the factories.
struct HostAnswer {
  int status = 200;
  std::string body;
  size_t huge_bytes = 0;  // > 0: a 200 envelope of exactly this size, streamed in chunks
  bool hang = false;      // no answer until the host stops

  // 200 {"success":true,"data":<data_json>,"message":null}
  static HostAnswer Ok(std::string data_json);
  // 200 {"success":false,"data":null,"message":<message>}; without a message the key is absent.
  static HostAnswer Failure(std::optional<std::string> message);
  // 200 with this exact body.
  static HostAnswer Raw(std::string body);
  // The given status with a short plain-text body.
  static HostAnswer Code(int status);
  // A 200 envelope of `bytes` bytes (at least 41) with a long string as data.
  static HostAnswer Huge(size_t bytes);
  static HostAnswer Hang();
};

// A request as the host saw it.
struct HostRequest {
  std::string method;
  std::string path;    // decoded path without the query
  std::string target;  // path and query exactly as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (case-insensitive name), nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

class TestHost {
 public:
  // Answers, until changed: "/catalog" an empty catalog, "/context" an empty context of scope
  // "all", "/runtime" data null; other paths 404.
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // False when the listener could not be bound.
  bool Ok() const;
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  int Port() const;

  // The answer to every later request for `path` (without query), whatever the method.
  void SetAnswer(const std::string& path, HostAnswer answer);
  void SetCatalog(std::string data_json) { SetAnswer("/catalog", HostAnswer::Ok(data_json)); }
  void SetContext(std::string data_json) { SetAnswer("/context", HostAnswer::Ok(data_json)); }

  // Requests received so far, in arrival order (a hanging request is recorded on arrival).
  std::vector<HostRequest> Requests() const;
  std::vector<HostRequest> Requests(std::string_view path) const;
  // Waits until at least n requests for `path` ("" for any path) have arrived, or `bound` has
  // passed; true when they have.
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds bound) const;

  // Releases hanging answers and stops listening; the destructor does it too.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor::velmorahost
