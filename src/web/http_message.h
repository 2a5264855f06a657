#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vantor::web {

// Header names compare without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
using Params = std::multimap<std::string, std::string>;

// Where a pulled body writes its next piece.
struct DataSink {
  std::function<bool(const char* data, size_t n)> write;
};
// Writes up to `length` bytes of the body from `offset` into the sink; false ends the answer.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;

class StreamConn;
// Called once the head of a streamed answer is on its way, with the connection to feed.
using StreamStart = std::function<void(std::shared_ptr<StreamConn>)>;

// A request as the engine parsed it: line, headers, decoded path and query, body.
struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // percent-decoded, query removed
  std::string version;
  Headers headers;
  Params params;
  std::string body;
  std::string remote_addr;
  int remote_port = -1;

  bool has_header(const std::string& key) const;
  // The id-th value of the header, "" when absent.
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  size_t get_header_value_count(const std::string& key) const;
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key, size_t id = 0) const;
};

// An answer under construction. A body is either `body` or pulled from a provider as the socket
// takes it.
struct Response {
  int status = -1;
  Headers headers;
  std::string body;
  size_t content_length = 0;
  ContentProvider content_provider;
  // Set by StartStream: the answer becomes an open chunked stream handed to this callback.
  StreamStart stream_start;

  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  // Adds a header; a name or value carrying CR or LF is dropped, as it would split the answer.
  void set_header(const std::string& key, const std::string& val);
  void set_redirect(const std::string& url, int status = 302);
  void set_content(std::string s, const std::string& content_type);
  void set_content(const char* s, size_t n, const std::string& content_type);
  void set_content_provider(size_t length, const std::string& content_type,
                            ContentProvider provider);
};

// Percent-decoding of a path or query component; '+' is a space only in queries.
std::string DecodeURL(const std::string& s, bool plus_is_space);
// Splits a query ("a=1&b=2") into decoded parameters; a repeated pair counts once.
void ParseQuery(const std::string& query, Params& params);

}  // namespace vantor::web
