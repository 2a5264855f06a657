/*
 * Cuts a server-sent event stream into lines across Feed calls and builds events from their
 * fields. An event is emitted at a blank line only if it saw a data field.
 */
#include "ctl/sse.h"

namespace vantor::ctl {

std::vector<Event> EventParser::Feed(std::string_view bytes) {
  std::vector<Event> out;
  pending_.append(bytes);
  size_t start = 0;
  // Lines end only at \n, and a \r just before it is dropped. So \r\n and \n both end a line,
  // while a lone \r stays inside the line.
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Line(line, out);
  }
  pending_.erase(0, start);
  return out;
}

void EventParser::Line(std::string_view line, std::vector<Event>& out) {
  if (line.empty()) {
    // A blank line after only an event: field emits nothing, and the name is reset either way.
    if (has_data_) out.push_back(std::move(current_));
    current_ = Event{};
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  // A line with no colon is a field name with an empty value.
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    current_.name = value;
  } else if (field == "data") {
    if (has_data_) current_.data += '\n';
    current_.data += value;
    has_data_ = true;
  }
}

}  // namespace vantor::ctl
