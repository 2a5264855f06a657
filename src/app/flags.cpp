/*
 * Parses command-line flags into registered FlagValue objects. Var maps a name to a value pointer,
 * and Parse walks the arguments from the front, handing each flag to ParseOne, which splits off
 * any "=value", finds the registered value and calls its Set. Parsing stops at the first non-flag
 * or after "--", and the remaining arguments are kept for Args(). An error fills error_ and
 * returns before rest_ is assigned.
 */
#include "app/flags.h"

#include "base/strings.h"

namespace vantor::app {

base::Status BoolValue::Set(const std::string& text) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      v = true;
      return base::Ok();
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      v = false;
      return base::Ok();
    }
  }
  return base::Fail("parse error");
}

base::Status CheckModeFlag::Set(const std::string& text) {
  // Spaces and case are dropped first, so " JSON " selects json. An empty value and "true" both
  // mean text, and "true" is what a bare flag gets from ParseOne.
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty() || t == "text" || t == "true") {
    enabled = true;
    mode = "text";
  } else if (t == "json") {
    enabled = true;
    mode = "json";
  } else if (t == "false") {
    enabled = false;
    mode.clear();
  } else {
    return base::Fail("invalid check mode " + base::Quote(t) + " (want text or json)");
  }
  return base::Ok();
}

std::string MultiFlag::String() const { return base::Join(values, ","); }

void FlagSet::Var(FlagValue* value, const std::string& name, const std::string& usage) {
  flags_[name] = Flag{value, usage};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  Outcome outcome = Outcome::kOk;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not a flag ("-" alone included)
    if (a == "--") {
      ++i;
      break;
    }
    if (!ParseOne(args, i, outcome)) return outcome;
  }
  // i points just past the last consumed argument, including a "--". For example, {"-o", "x", "y"}
  // with -o a string flag leaves rest_ = {"y"}.
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, Outcome& outcome) {
  std::string s = args[i++];
  // Two dashes are stripped only when the second character is '-'. So "---x" yields the name "-x"
  // and is rejected below.
  size_t dashes = (s.size() > 1 && s[1] == '-') ? 2 : 1;
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error_ = "bad flag syntax: " + s;
    outcome = Outcome::kError;
    return false;
  }
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // -h and --help give kHelp only when no flag of that name is registered.
    if (name == "help" || name == "h") {
      outcome = Outcome::kHelp;
      return false;
    }
    error_ = "flag provided but not defined: -" + name;
    outcome = Outcome::kError;
    return false;
  }
  FlagValue* fv = it->second.value;
  // Boolean-style flags take a value only after "=". So "-v false" sets -v to true, and "false"
  // ends parsing as a non-flag.
  if (fv->IsBoolFlag()) {
    auto st = fv->Set(has_value ? value : "true");
    if (!st) {
      if (dynamic_cast<BoolValue*>(fv) != nullptr) {
        error_ = "invalid boolean value " + base::Quote(value) + " for -" + name + ": " +
                 st.error().Message();
      } else {
        error_ = "invalid value " + base::Quote(value) + " for flag -" + name + ": " +
                 st.error().Message();
      }
      outcome = Outcome::kError;
      return false;
    }
    return true;
  }
  // Any other flag without "=" takes the next argument as its value, even one that starts with a
  // dash.
  if (!has_value) {
    if (i >= args.size()) {
      error_ = "flag needs an argument: -" + name;
      outcome = Outcome::kError;
      return false;
    }
    value = args[i++];
  }
  if (auto st = fv->Set(value); !st) {
    error_ =
        "invalid value " + base::Quote(value) + " for flag -" + name + ": " + st.error().Message();
    outcome = Outcome::kError;
    return false;
  }
  return true;
}

}  // namespace vantor::app
