/*
 * Encodes a TaskRecord as state.json or as an API object, and decodes state.json, all driven by
 * the field list in fields.h. VANTOR_TASK_FIELDS expands into one switch case per field in
 * PutField, which passes that member to the Put overload for its C++ type. TextWriter (compact
 * text appended to a string) and TreeWriter (an OJson tree) offer the same methods, so the
 * templated Put, WriteProcess and WriteUsage code drives either one. State.json is written in
 * kFields order, skipping Api-only fields, while the API form walks the fields sorted by JSON key.
 * ApiField binary-searches that sorted list, and the generated TypeScript interface follows the
 * same order.
 */
#include "taskrecord/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vantor::taskrecord {
namespace {

using base::OJson;

// Which of the record's two forms is being written.
enum class Form { kStateFile, kApi };

// Writes the members of one JSON object as compact text, in the order they are given. Keys are
// our own ASCII names, which need no escaping.
class TextWriter {
 public:
  // The constructor writes '{' and the destructor writes '}', so an object is complete only when
  // its writer goes out of scope.
  explicit TextWriter(std::string& out) : out_(out) { out_ += '{'; }
  // A copy would close the same object twice.
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter() { out_ += '}'; }

  // Key writes the separator and the quoted key, then returns the buffer, so the value is appended
  // directly after the colon.
  void String(std::string_view key, std::string_view v) { base::AppendJsonString(Key(key), v); }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  void Int(std::string_view key, int64_t v) { AppendInt(Key(key), v); }
  void Float(std::string_view key, double v) { base::AppendJsonFloat(Key(key), v); }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    std::string& out = Key(key);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, v[i]);
    }
    out += ']';
  }
  void Ints(std::string_view key, const std::vector<int>& v) {
    std::string& out = Key(key);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      AppendInt(out, v[i]);
    }
    out += ']';
  }
  // An array of objects, each written by write(TextWriter&, item).
  template <class T, class F>
  void Objects(std::string_view key, const std::vector<T>& items, F write) {
    std::string& out = Key(key);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      // A fresh writer per item gives each element its own first_ flag. Its destructor closes the
      // element's brace before the next comma is written.
      TextWriter w(out);
      write(w, items[i]);
    }
    out += ']';
  }
  template <class F>
  void Object(std::string_view key, F write) {
    // The nested writer's '{' lands right after the key's colon.
    TextWriter w(Key(key));
    write(w);
  }

 private:
  std::string& Key(std::string_view key) {
    // Only the first member goes without a leading comma, giving {"a":1,"b":2}.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  static void AppendInt(std::string& out, int64_t v) {
    // An int64 takes at most 20 characters in decimal (a sign and 19 digits), which fits in 24.
    // to_chars adds no terminator, so only the bytes up to res.ptr are appended.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }

  std::string& out_;
  bool first_ = true;
};

// The same members into a JSON tree.
class TreeWriter {
 public:
  // Replaces whatever `j` held with an empty object.
  explicit TreeWriter(OJson& j) : j_(j) { j_ = OJson::object(); }

  void String(std::string_view key, std::string_view v) { Put(key, std::string(v)); }
  void Bool(std::string_view key, bool v) { Put(key, v); }
  void Int(std::string_view key, int64_t v) { Put(key, v); }
  void Float(std::string_view key, double v) { Put(key, v); }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    OJson a = OJson::array();
    for (const auto& s : v) a.push_back(s);
    Put(key, std::move(a));
  }
  void Ints(std::string_view key, const std::vector<int>& v) {
    OJson a = OJson::array();
    for (int i : v) a.push_back(i);
    Put(key, std::move(a));
  }
  template <class T, class F>
  void Objects(std::string_view key, const std::vector<T>& items, F write) {
    OJson a = OJson::array();
    for (const auto& item : items) {
      // Each element starts as its own value and is made an object by the TreeWriter constructor.
      OJson e;
      TreeWriter w(e);
      write(w, item);
      a.push_back(std::move(e));
    }
    Put(key, std::move(a));
  }
  template <class F>
  void Object(std::string_view key, F write) {
    OJson e;
    TreeWriter w(e);
    write(w);
    Put(key, std::move(e));
  }

 private:
  void Put(std::string_view key, OJson v) {
    base::AppendNewMember(j_, std::string(key), std::move(v));
  }

  OJson& j_;
};

// Tenths of a percent: the sample's clock ticks are no finer.
double Percent(double v) { return std::round(v * 10) / 10; }

// RFC 3339 with nanoseconds; the API writes an unset process start as the zero time.
std::string ApiTime(base::SysTime t) {
  // A default SysTime is written as this fixed year-1 text rather than formatted.
  return t == base::SysTime{} ? "0001-01-01T00:00:00Z" : base::FormatRFC3339Nano(t);
}

template <class W>
void WriteProcess(W& w, const ProcessState& p, Form form) {
  // The API form lists process keys in alphabetical order (cmd, name, pid, ports, startedAt,
  // stderrLog, stdoutLog), while the state file uses its own order. Both leave out empty ports.
  if (form == Form::kApi) {
    w.String("cmd", p.Cmd);
    w.String("name", p.Name);
    w.Int("pid", p.PID);
    if (!p.Ports.empty()) w.Ints("ports", p.Ports);
    w.String("startedAt", ApiTime(p.StartedAt));
    w.String("stderrLog", p.StderrLog);
    w.String("stdoutLog", p.StdoutLog);
    return;
  }
  w.String("name", p.Name);
  w.String("cmd", p.Cmd);
  if (!p.Ports.empty()) w.Ints("ports", p.Ports);
  w.Int("pid", p.PID);
  // Unlike the API form, the state file formats a zero start time directly.
  w.String("startedAt", base::FormatRFC3339Nano(p.StartedAt));
  w.String("stdoutLog", p.StdoutLog);
  w.String("stderrLog", p.StderrLog);
}

// One field's value, by its type. `always`: written even when empty.
struct Context {
  const TaskRecord& record;
  Form form;
  UsageDetail usage;
};

// PutField picks among these overloads by the member's C++ type, so all of them share one
// signature for the macro's single call.
template <class W>
void Put(W& w, std::string_view key, const std::string& v, bool always, const Context&) {
  if (always || !v.empty()) w.String(key, v);
}
template <class W>
void Put(W& w, std::string_view key, bool v, bool always, const Context&) {
  // An IfSet Bool is written only while true.
  if (always || v) w.Bool(key, v);
}
template <class W>
void Put(W& w, std::string_view key, const std::optional<base::SysTime>& v, bool always,
         const Context&) {
  // A set time is written as RFC 3339 with nanoseconds. An unset one is written as the zero-time
  // text only when `always` is true, and is otherwise left out.
  if (v) {
    w.String(key, base::FormatRFC3339Nano(*v));
  } else if (always) {
    w.String(key, "0001-01-01T00:00:00Z");
  }
}
template <class W>
void Put(W& w, std::string_view key, const std::vector<std::string>& v, bool always,
         const Context&) {
  if (always || !v.empty()) w.Strings(key, v);
}
template <class W>
void Put(W& w, std::string_view key, const std::vector<ProcessState>& v, bool always,
         const Context& c) {
  if (!always && v.empty()) return;
  w.Objects(key, v, [&](auto& e, const ProcessState& p) { WriteProcess(e, p, c.form); });
}
template <class W>
void Put(W& w, std::string_view key, const std::vector<DeclaredProcessState>& v, bool always,
         const Context&) {
  if (!always && v.empty()) return;
  // Empty ports are left out, as for running processes.
  w.Objects(key, v, [](auto& e, const DeclaredProcessState& d) {
    e.String("name", d.Name);
    if (!d.Ports.empty()) e.Ints("ports", d.Ports);
  });
}
template <class W>
void Put(W& w, std::string_view key, const std::vector<HTTPProbeState>& v, bool always,
         const Context&) {
  if (!always && v.empty()) return;
  w.Objects(key, v, [](auto& e, const HTTPProbeState& p) {
    e.String("name", p.Name);
    e.String("url", p.URL);
  });
}
template <class W>
void WriteUsage(W& u, const TaskUsage& v, UsageDetail detail) {
  // Keys come in alphabetical order, which is why rssBytes follows processes. Per-process figures
  // are written only for UsageDetail::kProcesses.
  u.Float("cpuPercent", Percent(v.CPUPercent));
  u.Int("processCount", v.ProcessCount);
  if (detail == UsageDetail::kProcesses) {
    u.Objects("processes", v.Processes, [](auto& e, const ProcessUsage& p) {
      e.String("command", p.Command);
      e.Float("cpuPercent", Percent(p.CPUPercent));
      e.Int("pid", p.PID);
      e.Int("rssBytes", static_cast<int64_t>(p.RSSBytes));
    });
  }
  u.Int("rssBytes", static_cast<int64_t>(v.RSSBytes));
}

template <class W>
void Put(W& w, std::string_view key, const std::optional<TaskUsage>& v, bool, const Context& c) {
  // Figures of a run that has ended would only mislead.
  if (!v || !c.record.Running) return;
  w.Object(key, [&](auto& u) { WriteUsage(u, *v, c.usage); });
}

template <class W>
void PutField(W& w, const FieldInfo& f, const Context& c) {
  const bool always = f.presence == Presence::kAlways;
  const TaskRecord& r = c.record;
  switch (f.field) {
#define VANTOR_RECORD_PUT(K, M, J, P, W, S) \
  case Field::k##M:                         \
    Put(w, f.json, r.M, always, c);         \
    break;
    VANTOR_TASK_FIELDS(VANTOR_RECORD_PUT)
#undef VANTOR_RECORD_PUT
  }
}

// Built once, on first use, as a function-local static. It drops StateFile-only fields and sorts
// by byte order of the key, so "declaredProcesses" comes before "description" and "logDir" before
// "logURLBase".
const std::vector<FieldInfo>& SortedApiFields() {
  static const std::vector<FieldInfo> fields = [] {
    std::vector<FieldInfo> out;
    for (const auto& f : kFields) {
      if (f.where != Where::kStateFile) out.push_back(f);
    }
    std::sort(out.begin(), out.end(),
              [](const FieldInfo& a, const FieldInfo& b) { return a.json < b.json; });
    return out;
  }();
  return fields;
}

template <class W>
void WriteApi(W& w, const TaskRecord& r, UsageDetail usage) {
  // Walking the sorted list makes both writers emit API keys in the same order.
  const Context c{r, Form::kApi, usage};
  for (const auto& f : SortedApiFields()) PutField(w, f, c);
}

// Lenient getters for state.json: a value of the wrong type counts as absent.
const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::string GetString(const nlohmann::json& j, std::string_view key) {
  const auto* v = Member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
std::vector<int> GetInts(const nlohmann::json& j, std::string_view key) {
  std::vector<int> out;
  const auto* v = Member(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    // Non-integer items are dropped, so [80, "81"] reads as [80].
    if (e.is_number_integer()) out.push_back(e.get<int>());
  }
  return out;
}
std::optional<base::SysTime> GetTime(const nlohmann::json& j, std::string_view key) {
  const auto* v = Member(j, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return base::ParseRFC3339(v->get<std::string>());
}
template <class F>
void EachObject(const nlohmann::json& j, std::string_view key, F fn) {
  const auto* v = Member(j, key);
  if (v == nullptr || !v->is_array()) return;
  for (const auto& e : *v) {
    // Items that are not objects are skipped.
    if (e.is_object()) fn(e);
  }
}

void Get(const nlohmann::json& j, std::string_view key, std::string& out) {
  out = GetString(j, key);
}
void Get(const nlohmann::json& j, std::string_view key, bool& out) {
  const auto* v = Member(j, key);
  // Anything other than a JSON boolean reads as false.
  out = v != nullptr && v->is_boolean() && v->get<bool>();
}
void Get(const nlohmann::json& j, std::string_view key, std::optional<base::SysTime>& out) {
  out = GetTime(j, key);
}
void Get(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
  // JsonStrings takes a C string, and a string_view need not be null-terminated, hence the
  // std::string copy.
  out = base::JsonStrings(j, std::string(key).c_str());
}
void Get(const nlohmann::json& j, std::string_view key, std::vector<ProcessState>& out) {
  EachObject(j, key, [&](const nlohmann::json& e) {
    ProcessState p;
    p.Name = GetString(e, "name");
    p.Cmd = GetString(e, "cmd");
    p.Ports = GetInts(e, "ports");
    const auto* pid = Member(e, "pid");
    if (pid != nullptr && pid->is_number_integer()) p.PID = pid->get<int>();
    // A missing or unreadable start time becomes the zero SysTime.
    p.StartedAt = GetTime(e, "startedAt").value_or(base::SysTime{});
    p.StdoutLog = GetString(e, "stdoutLog");
    p.StderrLog = GetString(e, "stderrLog");
    out.push_back(std::move(p));
  });
}
void Get(const nlohmann::json& j, std::string_view key, std::vector<DeclaredProcessState>& out) {
  EachObject(j, key, [&](const nlohmann::json& e) {
    out.push_back({GetString(e, "name"), GetInts(e, "ports")});
  });
}
void Get(const nlohmann::json& j, std::string_view key, std::vector<HTTPProbeState>& out) {
  EachObject(j, key, [&](const nlohmann::json& e) {
    out.push_back({GetString(e, "name"), GetString(e, "url")});
  });
}
// Usage is Api-only and is never read from state.json. This overload exists so the macro expansion
// compiles for every member.
void Get(const nlohmann::json&, std::string_view, std::optional<TaskUsage>&) {}

}  // namespace

// Returns a copy of the sorted, state-file-free list.
std::vector<FieldInfo> ApiFields() { return SortedApiFields(); }

std::optional<FieldInfo> ApiField(std::string_view json) {
  const auto& fields = SortedApiFields();
  // lower_bound relies on SortedApiFields being sorted by json with the same comparison. For
  // example, "tag" lands on "tags", but the exact-match check then returns nullopt.
  auto it = std::lower_bound(fields.begin(), fields.end(), json,
                             [](const FieldInfo& f, std::string_view k) { return f.json < k; });
  if (it == fields.end() || it->json != json) return std::nullopt;
  return *it;
}

std::string EncodeStateFile(const TaskRecord& r) {
  OJson o;
  TreeWriter w(o);
  const Context c{r, Form::kStateFile, UsageDetail::kSummary};
  // Declaration order is the state.json order. Usage, the one Api-only field, is skipped, so the
  // kSummary detail above is never used.
  for (const auto& f : kFields) {
    if (f.where != Where::kApi) PutField(w, f, c);
  }
  // The file ends with a newline.
  return base::EncodeJson(o, true) + "\n";
}

base::Result<TaskRecord> DecodeStateFile(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return base::Fail("state record is not an object");
  TaskRecord r;
#define VANTOR_RECORD_GET(K, M, J, P, W, S) \
  if (Where::k##W != Where::kApi) Get(j, J, r.M);
  VANTOR_TASK_FIELDS(VANTOR_RECORD_GET)
#undef VANTOR_RECORD_GET
  return r;
}

base::OJson ApiJson(const TaskRecord& r, UsageDetail usage) {
  OJson o;
  TreeWriter w(o);
  WriteApi(w, r, usage);
  return o;
}

void AppendApiJson(std::string& out, const TaskRecord& r, UsageDetail usage) {
  // Appends to the caller's buffer. The object's closing brace is written when `w` is destroyed at
  // return.
  TextWriter w(out);
  WriteApi(w, r, usage);
}

void AppendApiUsage(std::string& out, const TaskUsage& u, UsageDetail detail) {
  TextWriter w(out);
  WriteUsage(w, u, detail);
}

namespace {

// Times map to string because both encoders write them as RFC 3339 text.
std::string_view TypeScriptType(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kTime:
      return "string";
    case Kind::kBool:
      return "boolean";
    case Kind::kTexts:
      return "string[]";
    case Kind::kProcesses:
      return "ProcessState[]";
    case Kind::kDeclaredProcesses:
      return "DeclaredProcessState[]";
    case Kind::kHTTPProbes:
      return "HTTPProbeState[]";
    case Kind::kUsage:
      return "TaskUsage";
  }
  // Reached only by a value outside the listed kinds.
  return "unknown";
}

}  // namespace

std::string TypeScriptInterface() {
  std::string out =
      "// Made from src/taskrecord/fields.h by `make task-record-ts`; edit that list, not this.\n"
      "import type {\n"
      "  DeclaredProcessState,\n"
      "  HTTPProbeState,\n"
      "  ProcessState,\n"
      "  TaskUsage,\n"
      "} from \"./types\";\n"
      "\n"
      "/** A task as the API answers it. */\n"
      "export interface TaskRecord {\n";
  // IfSet fields become optional with '?', matching the encoders leaving them out while empty.
  // Texts Tags, for example, becomes "  tags?: string[];".
  for (const auto& f : SortedApiFields()) {
    out += "  ";
    out += f.json;
    if (f.presence == Presence::kIfSet) out += '?';
    out += ": ";
    out += TypeScriptType(f.kind);
    out += ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace vantor::taskrecord
