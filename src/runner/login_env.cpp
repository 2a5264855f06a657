#include "runner/login_env.h"

#include "base/strings.h"
#include "envfile/reference.h"
#include "taskconfig/login_files.h"

namespace vantor::runner {
namespace {

constexpr char kMarkOpen = '\x01';
constexpr char kMarkClose = '\x02';

// A value the shell reads back byte for byte: quoted literals, and the variable's own value at
// that point where the layers took the inherited one. Nothing in it is evaluated.
std::string ShellValue(std::string_view name, const std::vector<ShellPiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (p.inherited) {
      // "-": a login file may have left it unset, and may have turned on `set -u`.
      out += "\"${";
      out += name;
      out += "-}\"";
    } else if (!p.text.empty()) {
      out += base::ShellQuote(p.text);
    }
  }
  return out.empty() ? "''" : out;
}

}  // namespace

std::string LoginEnvScript(const std::vector<LoginVar>& vars,
                           const std::optional<std::string>& user_bash_env) {
  // `builtin`: a login file may define functions of these names.
  std::string out =
      "# The task's env values, set again after the login files (read through BASH_ENV).\n";
  for (const auto& v : vars) {
    out += "builtin export ";
    out += v.name;
    out += '=';
    out += ShellValue(v.name, v.value);
    out += '\n';
  }
  if (!user_bash_env) {
    out += "builtin unset BASH_ENV\n";
    return out;
  }
  out += "builtin export BASH_ENV=" + base::ShellQuote(*user_bash_env) + "\n";
  if (user_bash_env->empty()) return out;
  // As bash reads it: relative to the working directory (`.` would search PATH for a bare
  // name), and nothing said when it does not exist. The value is taken as a file name as it
  // stands; it is not expanded again.
  std::string file = *user_bash_env;
  if (file.find('/') == std::string::npos) file = "./" + file;
  std::string quoted = base::ShellQuote(file);
  out += "if builtin test -e " + quoted + "; then builtin . " + quoted + "; fi\n";
  return out;
}

std::string BashEnvEntry(std::string_view path) {
  std::string out = "BASH_ENV=";
  for (char c : path) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::vector<ShellPiece>> RebuildMarked(std::string_view name, std::string_view marked,
                                                     std::string_view nonce,
                                                     std::string_view want) {
  std::string lead(1, kMarkOpen);
  lead += nonce;
  std::vector<ShellPiece> pieces;
  std::string text, resolved;
  size_t pos = 0;
  while (true) {
    size_t at = marked.find(lead, pos);
    if (at == std::string_view::npos) break;
    size_t close = marked.find(kMarkClose, at + lead.size());
    if (close == std::string_view::npos) break;
    std::string_view literal = marked.substr(pos, at - pos);
    std::string_view of = marked.substr(at + lead.size(), close - at - lead.size());
    std::string_view daemon_value = envfile::ProcessEnv(of).value_or(std::string_view());
    text += literal;
    resolved += literal;
    resolved += daemon_value;
    if (of == name) {
      if (!text.empty()) pieces.push_back({false, std::move(text)});
      text.clear();
      pieces.push_back({true, {}});
    } else {
      text += daemon_value;
    }
    pos = close + 1;
  }
  text += marked.substr(pos);
  resolved += marked.substr(pos);
  if (resolved != want) return std::nullopt;
  if (!text.empty() || pieces.empty()) pieces.push_back({false, std::move(text)});
  return pieces;
}

std::vector<LoginVar> LoginVars(const std::vector<std::string>& env,
                                const std::set<std::string>& layered, const EnvMap& marked,
                                std::string_view nonce) {
  std::vector<LoginVar> out;
  EnvMap final_env = envMapFromSlice(env).value_or(EnvMap{});
  for (const auto& name : layered) {
    if (!taskconfig::SetAfterLoginFiles(name)) continue;
    auto it = final_env.find(name);
    if (it == final_env.end()) continue;
    std::optional<std::vector<ShellPiece>> pieces;
    if (auto m = marked.find(name); m != marked.end()) {
      pieces = RebuildMarked(name, m->second, nonce, it->second);
    }
    if (!pieces) pieces = std::vector<ShellPiece>{{false, it->second}};
    out.push_back({name, std::move(*pieces)});
  }
  return out;
}

bool HasLoginVars(const taskconfig::Defaults& d,
                  const std::vector<taskconfig::Process>& processes) {
  auto any = [](const auto& set) {
    for (const auto& [k, v] : set) {
      if (taskconfig::SetAfterLoginFiles(k)) return true;
    }
    return false;
  };
  if (any(d.EnvFiles) || any(d.EnvOverrides)) return true;
  for (const auto& p : processes) {
    if (any(p.Env)) return true;
  }
  return false;
}

}  // namespace vantor::runner
