#include "base/yaml_guard.h"

#include <yaml-cpp/eventhandler.h>

#include <exception>
#include <map>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace vantor::base::yaml {

std::string PositionPrefix(const YAML::Mark& m) {
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) +
         ": ";
}

std::string ExceptionText(const YAML::Exception& e) {
  return PositionPrefix(e.mark) + ToValidUtf8(e.msg);
}

namespace {

// Walks the event stream once before the tree is built: yaml-cpp neither reports duplicate keys
// nor a document that starts without "---", and the tree no longer shows either.
class Guard : public YAML::EventHandler {
 public:
  const std::string& Err() const { return err_; }
  const YAML::Mark& DocStart() const { return doc_start_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    doc_start_ = mark;
    stack_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    static const std::string kNullKey("\0null", 5);
    Node(mark, &kNullKey);
    Done();
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    Node(mark, nullptr);
    Done();
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Node(mark, &value);
    Done();
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Node(mark, nullptr);
    stack_.push_back(Frame{false, true, {}});
  }
  void OnSequenceEnd() override { Pop(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Node(mark, nullptr);
    stack_.push_back(Frame{true, true, {}});
  }
  void OnMapEnd() override { Pop(); }

 private:
  struct Frame {
    bool map;
    bool want_key;
    std::map<std::string, int> keys;  // key text -> 1-based line of its first use
  };

  // A node starts; `key` is its text when it is a scalar (or null) that can be compared.
  void Node(const YAML::Mark& mark, const std::string* key) {
    if (stack_.empty() || !stack_.back().map || !stack_.back().want_key || key == nullptr) return;
    auto [it, fresh] = stack_.back().keys.emplace(*key, mark.line + 1);
    if (fresh || !err_.empty()) return;
    std::string shown = (*key)[0] == '\0' ? "null" : Quote(*key);
    err_ = PositionPrefix(mark) + "duplicate key " + shown + " (first at line " +
           std::to_string(it->second) + ")";
  }
  // A node ended: in a mapping, keys and values alternate.
  void Done() {
    if (!stack_.empty() && stack_.back().map) stack_.back().want_key = !stack_.back().want_key;
  }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
    Done();
  }

  std::vector<Frame> stack_;
  YAML::Mark doc_start_;
  std::string err_;  // first problem found
};

}  // namespace

std::string ParseDocument(std::string_view text, YAML::Node& out) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Guard guard;
    int docs = 0;
    while (parser.HandleNextDocument(guard)) {
      if (!guard.Err().empty()) return guard.Err();
      if (++docs > 1) return PositionPrefix(guard.DocStart()) + "more than one document";
    }
    // reset, not assignment: assigning writes through to whatever node `out` referred to.
    out.reset(docs == 0 ? YAML::Node(YAML::NodeType::Null) : YAML::Load(std::string(text)));
    return "";
  } catch (const YAML::Exception& e) {
    return ExceptionText(e);
  } catch (const std::exception& e) {
    return std::string("yaml: ") + e.what();
  }
}

}  // namespace vantor::base::yaml
