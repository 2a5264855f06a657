#include "runner/control_files.h"

#include <optional>

#include "base/fs.h"
#include "base/strings.h"

namespace vantor::runner {
namespace {

// The file's contents, or nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().IsNotExist()) return std::optional<std::string>();
  return base::Fail(data.error());
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first two white-space separated words of line.
std::pair<std::string_view, std::string_view> FirstWords(std::string_view line) {
  std::string_view words[2];
  size_t i = 0;
  for (auto& w : words) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    w = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

}  // namespace

base::Result<bool> readStopFile(const std::string& path) {
  if (path.empty()) return false;
  auto data = ReadIfExists(path);
  if (!data) return base::Fail(data.error());
  return data->has_value() && (*data)->find("STOP") != std::string::npos;
}

void clearStopFile(const std::string& path) { (void)base::fs::WriteFile(path, "", 0600); }

base::Result<StateFileCommand> readStateFileCommand(const std::string& path) {
  if (path.empty()) return StateFileCommand{};
  auto data = ReadIfExists(path);
  if (!data) return base::Fail(data.error());
  if (!data->has_value()) return StateFileCommand{};
  std::string_view text = base::TrimSpace(**data);
  std::string_view line = base::TrimSpace(text.substr(0, text.find('\n')));
  auto [verb_word, token] = FirstWords(line);
  std::string verb = base::ToUpper(verb_word);
  if (verb != "STOP" && verb != "RESTART") return StateFileCommand{};
  StateFileCommand cmd{verb, verb};
  if (!token.empty()) cmd.fingerprint += " " + std::string(token);
  return cmd;
}

}  // namespace vantor::runner
