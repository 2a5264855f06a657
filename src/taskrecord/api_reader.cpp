#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "taskrecord/record.h"

// The client's reader of API records, driven by the field list: a field added there is read
// here by its kind, with no key of its own to add.
namespace vantor::taskrecord {
namespace {

using Json = nlohmann::json;

// The member of `r` that `f` names when it has type T, else null.
template <class T>
T* MemberAs(TaskRecord& r, Field f) {
  switch (f) {
#define VANTOR_RECORD_MEMBER_AS(K, M, J, P, W, S)     \
  case Field::k##M:                                   \
    if constexpr (std::is_same_v<decltype(r.M), T>) { \
      return &r.M;                                    \
    } else {                                          \
      return nullptr;                                 \
    }
    VANTOR_TASK_FIELDS(VANTOR_RECORD_MEMBER_AS)
#undef VANTOR_RECORD_MEMBER_AS
  }
  return nullptr;
}

class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  // `text_size` sizes the list up front: a record is a few hundred bytes of text, and a list
  // that grows by copying touches twice the memory.
  RecordReader(bool list, size_t text_size) : list_(list) {
    if (list) records_.reserve(text_size / 256 + 1);
  }

  base::Status Result() const {
    if (!error_.empty()) return base::Fail(error_);
    if (malformed_ || !done_) return base::Fail("daemon answered malformed json");
    return base::Ok();
  }
  std::vector<TaskRecord> Take() { return std::move(records_); }

  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(std::string& k) override {
    key_ = std::move(k);
    return true;
  }
  bool string(std::string& v) override {
    if (!Scalar()) return false;
    Store(v);
    return true;
  }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v), v); }
  bool number_unsigned(number_unsigned_t v) override {
    return Number(static_cast<double>(v), static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // Converting a value beyond the integer range is undefined; such a figure reads as 0.
    bool fits = std::isfinite(v) && std::fabs(v) < 9.2e18;
    return Number(v, fits ? static_cast<int64_t>(v) : 0);
  }
  bool boolean(bool v) override {
    if (!Scalar()) return false;
    if (Where() == Slot::kRecord) {
      if (auto f = ApiField(key_)) {
        if (bool* b = MemberAs<bool>(records_.back(), f->field)) *b = v;
      }
    }
    return true;
  }
  bool null() override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    malformed_ = true;
    return false;
  }

 private:
  // What each open container is, outermost first.
  enum class Slot {
    kNone,
    kList,
    kRecord,
    kTexts,      // a list of strings of the record (field_)
    kProcesses,  // the record's processes
    kProcess,
    kPorts,
    kDeclared,  // the record's declared processes
    kDeclaredItem,
    kDeclaredPorts,
    kProbes,  // the record's HTTP probes
    kProbe,
    kUsage,
    kUsageProcesses,
    kUsageProcess,
    kOther,
  };

  Slot Where() const { return stack_.empty() ? Slot::kNone : stack_.back(); }
  TaskRecord& Record() { return records_.back(); }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // A value at the top or as an item of the list must be the expected container.
  bool Scalar() {
    if (Where() == Slot::kNone)
      return Fail(list_ ? "task list is not an array" : "task record is not an object");
    if (Where() == Slot::kList) return Fail("task record is not an object");
    return true;
  }

  bool Open(bool object) {
    Slot child = Slot::kOther;
    switch (Where()) {
      case Slot::kNone:
        if (list_ && object) return Fail("task list is not an array");
        if (!list_ && !object) return Fail("task record is not an object");
        child = list_ ? Slot::kList : Slot::kRecord;
        break;
      case Slot::kList:
        if (!object) return Fail("task record is not an object");
        child = Slot::kRecord;
        break;
      case Slot::kRecord:
        child = RecordChild(object);
        break;
      case Slot::kProcesses:
        if (object) child = Slot::kProcess;
        break;
      case Slot::kProcess:
        if (key_ == "ports" && !object) child = Slot::kPorts;
        break;
      case Slot::kDeclared:
        if (object) child = Slot::kDeclaredItem;
        break;
      case Slot::kDeclaredItem:
        if (key_ == "ports" && !object) child = Slot::kDeclaredPorts;
        break;
      case Slot::kProbes:
        if (object) child = Slot::kProbe;
        break;
      case Slot::kUsage:
        if (key_ == "processes" && !object) child = Slot::kUsageProcesses;
        break;
      case Slot::kUsageProcesses:
        if (object) child = Slot::kUsageProcess;
        break;
      default:
        break;
    }
    if (child == Slot::kRecord) records_.emplace_back();
    if (child == Slot::kProcess) Record().Processes.emplace_back();
    if (child == Slot::kDeclaredItem) Record().DeclaredProcesses.emplace_back();
    if (child == Slot::kProbe) Record().HTTPProbes.emplace_back();
    if (child == Slot::kUsage) Record().Usage.emplace();
    if (child == Slot::kUsageProcess) Record().Usage->Processes.emplace_back();
    stack_.push_back(child);
    return true;
  }

  // What a container that is a member of a record holds, by the field's kind.
  Slot RecordChild(bool object) {
    auto f = ApiField(key_);
    if (!f) return Slot::kOther;
    switch (f->kind) {
      case Kind::kTexts:
        if (object) return Slot::kOther;
        texts_ = MemberAs<std::vector<std::string>>(Record(), f->field);
        return texts_ != nullptr ? Slot::kTexts : Slot::kOther;
      case Kind::kProcesses:
        return object ? Slot::kOther : Slot::kProcesses;
      case Kind::kDeclaredProcesses:
        return object ? Slot::kOther : Slot::kDeclared;
      case Kind::kHTTPProbes:
        return object ? Slot::kOther : Slot::kProbes;
      case Kind::kUsage:
        return object ? Slot::kUsage : Slot::kOther;
      default:
        return Slot::kOther;
    }
  }

  bool Close() {
    Slot closed = stack_.back();
    stack_.pop_back();
    if (closed == Slot::kRecord) {
      auto done = Finish(Record());
      if (!done) return Fail(done.error().Message());
    }
    if (stack_.empty()) done_ = true;
    return true;
  }

  void Store(std::string& v) {
    switch (Where()) {
      case Slot::kRecord: {
        auto f = ApiField(key_);
        if (!f) return;
        if (auto* s = MemberAs<std::string>(Record(), f->field)) {
          *s = std::move(v);
        } else if (auto* t = MemberAs<std::optional<base::SysTime>>(Record(), f->field)) {
          *t = base::ParseRFC3339(v);
        }
        return;
      }
      case Slot::kTexts:
        texts_->push_back(std::move(v));
        return;
      case Slot::kProcess: {
        ProcessState& p = Record().Processes.back();
        if (key_ == "name") p.Name = std::move(v);
        if (key_ == "cmd") p.Cmd = std::move(v);
        if (key_ == "stdoutLog") p.StdoutLog = std::move(v);
        if (key_ == "stderrLog") p.StderrLog = std::move(v);
        // The API writes an unknown start as the zero time of year 1.
        if (key_ == "startedAt" && !v.starts_with("0001-01-01T")) {
          p.StartedAt = base::ParseRFC3339(v).value_or(base::SysTime{});
        }
        return;
      }
      case Slot::kDeclaredItem:
        if (key_ == "name") Record().DeclaredProcesses.back().Name = std::move(v);
        return;
      case Slot::kProbe:
        if (key_ == "name") Record().HTTPProbes.back().Name = std::move(v);
        if (key_ == "url") Record().HTTPProbes.back().URL = std::move(v);
        return;
      case Slot::kUsageProcess:
        if (key_ == "command") Record().Usage->Processes.back().Command = std::move(v);
        return;
      default:
        return;
    }
  }

  bool Number(double real, int64_t whole) {
    switch (Where()) {
      case Slot::kProcess:
        if (key_ == "pid") Record().Processes.back().PID = static_cast<int>(whole);
        break;
      case Slot::kPorts:
        if (static_cast<double>(whole) == real) {
          Record().Processes.back().Ports.push_back(static_cast<int>(whole));
        }
        break;
      case Slot::kDeclaredPorts:
        if (static_cast<double>(whole) == real) {
          Record().DeclaredProcesses.back().Ports.push_back(static_cast<int>(whole));
        }
        break;
      case Slot::kUsage: {
        TaskUsage& u = *Record().Usage;
        if (key_ == "cpuPercent") u.CPUPercent = real;
        if (key_ == "rssBytes") u.RSSBytes = static_cast<uint64_t>(std::max<int64_t>(whole, 0));
        if (key_ == "processCount") u.ProcessCount = static_cast<int>(whole);
        break;
      }
      case Slot::kUsageProcess: {
        ProcessUsage& p = Record().Usage->Processes.back();
        if (key_ == "cpuPercent") p.CPUPercent = real;
        if (key_ == "rssBytes") p.RSSBytes = static_cast<uint64_t>(std::max<int64_t>(whole, 0));
        if (key_ == "pid") p.PID = static_cast<pid_t>(whole);
        break;
      }
      default:
        return Scalar();
    }
    return true;
  }

  // Checks a whole record and derives what its key tells.
  static base::Status Finish(TaskRecord& r) {
    if (r.Key.empty() || r.Name.empty()) return base::Fail("task record without key or name");
    if (r.Project.empty()) {
      auto parts = base::Split(r.Key, ":");
      if (parts.size() == 3) r.Project = parts[1];
      if (parts.size() == 2) r.Project = parts[0];
    }
    return base::Ok();
  }

  const bool list_;
  std::vector<Slot> stack_;
  std::string key_;                            // the member being read in the innermost object
  std::vector<std::string>* texts_ = nullptr;  // the list a kTexts slot fills
  std::vector<TaskRecord> records_;
  std::string error_;
  bool done_ = false;       // the outermost container closed
  bool malformed_ = false;  // the text is not JSON, or more follows the value
};

}  // namespace

base::Result<std::vector<TaskRecord>> ReadApiRecords(std::string_view text, bool list) {
  RecordReader reader(list, text.size());
  Json::sax_parse(text, &reader);
  VANTOR_TRY(reader.Result());
  return reader.Take();
}

}  // namespace vantor::taskrecord
