/*
 * Works out where the daemon listens and which access token to send, taking each from command-line
 * flags first, then environment variables, then a default. Address and token are resolved
 * independently, and only a token file that cannot be read or holds nothing makes the whole call
 * fail.
 */
#include "ctl/endpoint.h"

#include "base/fs.h"
#include "base/strings.h"

namespace vantor::ctl {

namespace {

std::string EnvText(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

std::string CleanAddr(std::string_view addr) {
  addr = base::TrimSpace(addr);
  if (addr.starts_with("http://")) addr.remove_prefix(7);
  while (addr.ends_with("/")) addr.remove_suffix(1);
  return std::string(addr);
}

// A token is short; a larger file is surely the wrong one.
constexpr size_t kTokenFileLimit = 64 * 1024;

// A file holding only white space trims to nothing and is rejected; a read failure keeps its
// original error wrapped under "token file".
base::Result<std::string> ReadToken(const std::string& path) {
  auto text = base::fs::ReadFile(path, kTokenFileLimit);
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "token file"));
  std::string token(base::TrimSpace(*text));
  if (token.empty()) return base::Fail("token file " + path + " is empty");
  return token;
}

}  // namespace

base::Result<Endpoint> ResolveEndpoint(const EndpointFlags& flags, const EnvLookup& env) {
  Endpoint e;
  e.addr = CleanAddr(flags.addr);
  if (e.addr.empty()) e.addr = CleanAddr(EnvText(env, "VANTOR_ADDR"));
  if (e.addr.empty()) e.addr = kDefaultAddr;

  // The first source that yields a non-empty value wins. A blank VANTOR_TOKEN falls through to
  // VANTOR_TOKEN_FILE, but a token file that fails to read returns the error at once instead of
  // trying later sources.
  if (!flags.token.empty()) {
    e.token = std::string(base::TrimSpace(flags.token));
  } else if (!flags.token_file.empty()) {
    auto t = ReadToken(flags.token_file);
    if (!t) return base::Fail(t.error());
    e.token = *t;
  } else if (std::string t = EnvText(env, "VANTOR_TOKEN"); !t.empty()) {
    e.token = t;
  } else if (std::string f = EnvText(env, "VANTOR_TOKEN_FILE"); !f.empty()) {
    auto t = ReadToken(f);
    if (!t) return base::Fail(t.error());
    e.token = *t;
  }
  return e;
}

}  // namespace vantor::ctl
