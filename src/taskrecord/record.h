#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "taskrecord/fields.h"

// The state record of one task: what the runner keeps, state.json holds, the API answers and the
// client reads. Its fields are declared once, in fields.h; everything here is made from that list.
namespace vantor::taskrecord {

struct ProcessState {
  std::string Name;
  std::string Cmd;
  std::vector<int> Ports;
  int PID = 0;
  base::SysTime StartedAt{};
  std::string StdoutLog;
  std::string StderrLog;
};

struct DeclaredProcessState {
  std::string Name;
  std::vector<int> Ports;
};

struct HTTPProbeState {
  std::string Name;
  std::string URL;
};

// What one process of a running task uses, as the last usage sample saw it.
struct ProcessUsage {
  pid_t PID = 0;
  std::string Command;  // its command line, NULs as spaces; its short name when unreadable
  double CPUPercent = 0;
  uint64_t RSSBytes = 0;
};

// What all processes of a running task use together; never part of state.json.
struct TaskUsage {
  double CPUPercent = 0;  // over the last sample interval; 100 is one full core
  uint64_t RSSBytes = 0;
  int ProcessCount = 0;
  std::vector<ProcessUsage> Processes;  // by PID
};

enum class Kind {
  kText,
  kBool,
  kTime,
  kTexts,
  kProcesses,
  kDeclaredProcesses,
  kHTTPProbes,
  kUsage
};
enum class Presence { kAlways, kIfSet };
enum class Where { kBoth, kStateFile, kApi };

template <Kind K>
struct KindOf;
template <>
struct KindOf<Kind::kText> {
  using Type = std::string;
};
template <>
struct KindOf<Kind::kBool> {
  using Type = bool;
};
template <>
struct KindOf<Kind::kTime> {
  using Type = std::optional<base::SysTime>;
};
template <>
struct KindOf<Kind::kTexts> {
  using Type = std::vector<std::string>;
};
template <>
struct KindOf<Kind::kProcesses> {
  using Type = std::vector<ProcessState>;
};
template <>
struct KindOf<Kind::kDeclaredProcesses> {
  using Type = std::vector<DeclaredProcessState>;
};
template <>
struct KindOf<Kind::kHTTPProbes> {
  using Type = std::vector<HTTPProbeState>;
};
template <>
struct KindOf<Kind::kUsage> {
  using Type = std::optional<TaskUsage>;
};

struct TaskRecord {
#define VANTOR_RECORD_MEMBER(K, M, J, P, W, S) KindOf<Kind::k##K>::Type M{};
  VANTOR_TASK_FIELDS(VANTOR_RECORD_MEMBER)
#undef VANTOR_RECORD_MEMBER
};

// Every field by name, in the order of the list.
enum class Field : uint8_t {
#define VANTOR_RECORD_FIELD(K, M, J, P, W, S) k##M,
  VANTOR_TASK_FIELDS(VANTOR_RECORD_FIELD)
#undef VANTOR_RECORD_FIELD
};

struct FieldInfo {
  Field field;
  std::string_view json;
  Kind kind;
  Presence presence;
  Where where;
};

inline constexpr std::array kFields = {
#define VANTOR_RECORD_INFO(K, M, J, P, W, S) \
  FieldInfo{Field::k##M, J, Kind::k##K, Presence::k##P, Where::k##W},
    VANTOR_TASK_FIELDS(VANTOR_RECORD_INFO)
#undef VANTOR_RECORD_INFO
};

// The fields the API writes, in the order it writes them: alphabetical by JSON key.
std::vector<FieldInfo> ApiFields();
// The field the API calls `json`, if any.
std::optional<FieldInfo> ApiField(std::string_view json);

// The record as state.json holds it: two-space indented JSON with a final newline.
std::string EncodeStateFile(const TaskRecord& r);
// Decodes a state record leniently: unknown keys are ignored, missing ones and values of the
// wrong type stay empty.
base::Result<TaskRecord> DecodeStateFile(std::string_view text);

// How much of the usage the API writes: the summary, or also each process (the task detail).
enum class UsageDetail { kSummary, kProcesses };

// The record as the API answers it, keys in alphabetical order, empty fields left out. Usage is
// written only while the task runs, its percentages to a tenth (the clock ticks are no finer).
base::OJson ApiJson(const TaskRecord& r, UsageDetail usage = UsageDetail::kSummary);
// The compact text of ApiJson(r), byte for byte, written straight into `out` without a JSON tree:
// the task list is the most requested answer and the tree's allocations were most of its cost.
void AppendApiJson(std::string& out, const TaskRecord& r,
                   UsageDetail usage = UsageDetail::kSummary);

// The usage figures alone, as the API writes them in a record.
void AppendApiUsage(std::string& out, const TaskUsage& u,
                    UsageDetail detail = UsageDetail::kSummary);

// The compact JSON array of the records, as the API answers a task list.
template <class R>
std::string EncodeApiList(const std::vector<R>& records) {
  static_assert(std::is_base_of_v<TaskRecord, R>);
  std::string out;
  // A record is a few hundred bytes; one reservation spares most regrowth.
  out.reserve(64 + records.size() * 384);
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    AppendApiJson(out, records[i]);
  }
  out += ']';
  return out;
}
template <class R>
base::OJson ApiJsonList(const std::vector<R>& records) {
  static_assert(std::is_base_of_v<TaskRecord, R>);
  base::OJson out = base::OJson::array();
  for (const auto& r : records) out.push_back(ApiJson(r));
  return out;
}

// Reads API records from their JSON text as the parser meets each value, without building a
// document first (a one-shot client pays for every allocation). `list`: the text is an array of
// records, else one record. Unknown members are skipped however deep; a record without "key" or
// "name" is an error, and a missing "project" is taken from the key.
base::Result<std::vector<TaskRecord>> ReadApiRecords(std::string_view text, bool list);

// The TypeScript interface of the API record, as the UI declares it (web/src/lib/task_record.ts).
std::string TypeScriptInterface();

// Copies every field the definition `t` holds (those with a source in fields.h) into `r`.
template <class Task>
void CopyDefinitionFields(TaskRecord& r, const Task& t);
// Copies, from the definition `from` into `to`, what CopyDefinitionFields reads, so that a
// summary of a definition keeps every field the record takes from it.
template <class Task>
void CopyDefinitionSources(Task& to, const Task& from);

namespace detail {
inline constexpr auto Runtime = nullptr;
template <class T, class S>
void Assign(T& to, const S& from) {
  if constexpr (std::is_same_v<T, std::vector<DeclaredProcessState>>) {
    to.clear();
    for (const auto& p : from) to.push_back({p.Name, p.Ports});
  } else if constexpr (std::is_same_v<T, std::vector<HTTPProbeState>>) {
    to.clear();
    for (const auto& p : from) to.push_back({p.Name, p.URL});
  } else {
    to = from;
  }
}
template <class T, class Task, class Get>
void FromDefinition(T& to, const Task& t, Get get) {
  if constexpr (!std::is_same_v<Get, std::nullptr_t>) Assign(to, get(t));
}
template <class Task, class Get>
void CopySource(Task& to, const Task& from, Get get) {
  if constexpr (!std::is_same_v<Get, std::nullptr_t>) get(to) = get(from);
}
}  // namespace detail

template <class Task>
void CopyDefinitionFields(TaskRecord& r, const Task& t) {
  using detail::Runtime;
#define VANTOR_RECORD_COPY(K, M, J, P, W, S) detail::FromDefinition(r.M, t, S);
  VANTOR_TASK_FIELDS(VANTOR_RECORD_COPY)
#undef VANTOR_RECORD_COPY
}

template <class Task>
void CopyDefinitionSources(Task& to, const Task& from) {
  using detail::Runtime;
#define VANTOR_RECORD_SOURCE(K, M, J, P, W, S) detail::CopySource(to, from, S);
  VANTOR_TASK_FIELDS(VANTOR_RECORD_SOURCE)
#undef VANTOR_RECORD_SOURCE
}

}  // namespace vantor::taskrecord
