#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

// A small command-line flag parser: one or two leading dashes, "=value" or the next argument as
// the value, boolean-style flags that take a value only after "=", and parsing that stops at the
// first argument that is not a flag (or after a lone "--").
namespace vantor::app {

// A value a flag can hold. Set() parses text (an error becomes the parser's error line);
// String() prints the value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual base::Status Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // Boolean-style flags may appear without a value; they are then set with "true".
  virtual bool IsBoolFlag() const { return false; }
};

class BoolValue : public FlagValue {
 public:
  base::Status Set(const std::string& text) override;
  std::string String() const override { return v ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool v = false;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string def = "") : v(std::move(def)) {}
  base::Status Set(const std::string& text) override {
    v = text;
    return base::Ok();
  }
  std::string String() const override { return v; }
  std::string v;
};

// A string that remembers whether it was given on the command line (even empty).
class StringFlag : public FlagValue {
 public:
  explicit StringFlag(std::string def = "") : v(std::move(def)) {}
  base::Status Set(const std::string& text) override {
    v = text;
    set = true;
    return base::Ok();
  }
  std::string String() const override { return v; }
  std::string v;
  bool set = false;
};

// "--check-project-envs[=text|json|true|false]".
class CheckModeFlag : public FlagValue {
 public:
  base::Status Set(const std::string& text) override;
  std::string String() const override { return enabled ? mode : ""; }
  bool IsBoolFlag() const override { return true; }
  std::string mode;
  bool enabled = false;
};

// Every occurrence appends its text.
class MultiFlag : public FlagValue {
 public:
  base::Status Set(const std::string& text) override {
    values.push_back(text);
    return base::Ok();
  }
  std::string String() const override;
  std::vector<std::string> values;
};

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // Registers a flag; the value object must outlive the set.
  void Var(FlagValue* value, const std::string& name, const std::string& usage);
  // Parses args (without the program name). On kError, Error() holds the parser's error line.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& Error() const { return error_; }
  // Arguments left after the first non-flag.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    FlagValue* value;
    std::string usage;
  };
  // Parses one flag at args[i]; advances i. Returns false with error_ set, or sets done_.
  bool ParseOne(const std::vector<std::string>& args, size_t& i, Outcome& outcome);

  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace vantor::app
