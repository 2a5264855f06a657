#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "velmorahost/wire.h"

namespace vantor::velmorahost {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
// A host answer larger than this is refused rather than held in memory.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// Client of the host application's API. Any thread may use it; requests in flight keep the
// address and token they started with. Nothing is retried here.
class Client {
 public:
  // Trailing "/" are removed from base_url; an empty token sends no Authorization header.
  // `timeout` bounds each request as a whole, connection included; a 2xx answer body longer
  // than `max_answer_bytes` is refused.
  Client(std::string_view base_url, std::string_view token,
         std::chrono::milliseconds timeout = kDefaultTimeout,
         size_t max_answer_bytes = kMaxAnswerBytes);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET /catalog. Failures that suggest the host lost us wake the registration loop.
  base::Result<velmorahost::Catalog> Catalog(const base::Context& ctx);
  // GET /context?project_id=..[&task_id=..]; project_id is always sent. Wakes like Catalog.
  base::Result<velmorahost::Context> Context(const base::Context& ctx, std::string_view project_id,
                                             std::string_view task_id);
  // POST /runtime with the registration; the answer's data is checked and dropped. Never wakes
  // the registration loop (that loop is the caller and retries by itself).
  base::Status RegisterRuntime(const base::Context& ctx, const RuntimeRegistration& reg);

  // Switches to another host: base URL and token trimmed, trailing "/" removed.
  void UpdateConfig(std::string_view api_base, std::string_view token);
  // Installs the wake-up callback (empty to remove it). It is called without the lock held and
  // must not block.
  void SetRuntimeRegistrationSignal(std::function<void()> fn);

 private:
  struct Snapshot {
    std::string base_url;
    std::string token;
    std::chrono::milliseconds timeout;
  };
  // Decodes the `data` of an answer; empty when the caller wants no result.
  using DecodeData = std::function<base::Status(const nlohmann::json& data)>;

  base::Status doRequest(const base::Context& ctx, std::string_view method, const std::string& path,
                         const base::OJson* body, const DecodeData& decode,
                         bool signal_recoverable_failure);
  Snapshot snapshot() const;
  void signalRuntimeRegistration() const;

  mutable std::shared_mutex mu_;
  std::string base_url_;                               // guarded by mu_
  std::string token_;                                  // guarded by mu_
  std::chrono::milliseconds timeout_;                  // guarded by mu_
  std::function<void()> runtime_registration_signal_;  // guarded by mu_
  const size_t max_answer_bytes_;
};

}  // namespace vantor::velmorahost
