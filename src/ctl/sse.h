#pragma once

#include <string>
#include <string_view>
#include <vector>

// Reading a server-sent event stream piece by piece.
namespace vantor::ctl {

struct Event {
  std::string name;  // "" for an unnamed event
  std::string data;  // the data lines joined with "\n"
};

// Feeds bytes as they arrive and returns the events they complete. Comment lines (": ping") and
// fields other than event and data are skipped; "\r\n" line ends are accepted.
class EventParser {
 public:
  std::vector<Event> Feed(std::string_view bytes);

 private:
  void Line(std::string_view line, std::vector<Event>& out);

  std::string pending_;  // an incomplete line
  Event current_;
  bool has_data_ = false;
};

}  // namespace vantor::ctl
