// Env file parsing, expansion and project env layering.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "envcalc/envcalc.h"
#include "envfile/envfile.h"
#include "envplan/envplan.h"

namespace {

using vantor::envfile::EnvSet;
namespace fs = vantor::base::fs;
namespace path = vantor::base::path;

// Realistic env text of about `bytes` bytes: comments, exports, quotes, references to earlier and
// later keys, defaults and unresolved references. Key names carry `prefix` so files can differ.
std::string MakeEnvText(size_t bytes, const std::string& prefix = "") {
  // Appends whole blocks until the text reaches `bytes`, so the result overshoots by up to one
  // block; every 20th block also opens with a comment line.
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    std::string n = prefix + std::to_string(i);
    if (i % 20 == 0) out += "# section " + n + ": settings of the service\n";
    // This line alone ends in \r\n, so CRLF and LF endings are mixed; HOST_n and PORT_n are
    // defined only on the following lines, and VERSION is never defined here, leaving only its :-
    // default.
    out += "URL_" + n + "=http://${HOST_" + n + "}:${PORT_" + n + "}/api/${VERSION:-v1}\r\n";
    out += "HOST_" + n + "=host-" + n + ".internal.example\n";
    // The export prefix is exercised; ports wrap every 1000 blocks, e.g. i = 1234 gives 8234.
    out += "export PORT_" + n + "=" + std::to_string(8000 + i % 1000) + "\n";
    out += "NAME_" + n + "='a quoted value with some words " + n + "'\n";
    // Spaces before the key, around the = and after the closing quote test trimming.
    out += "  DESC_" + n + " = \"plain text, no references at all, just a value\"  \n";
    // UNSET_TOKEN is never defined by this generator, so this reference stays unresolved.
    out += "TOKEN_" + n + "=${UNSET_TOKEN}\n";
  }
  return out;
}

// A temporary directory for the life of one benchmark.
class BenchDir {
 public:
  // The directory lives exactly as long as the object, so a benchmark's files go when it returns;
  // a failed removal is ignored.
  BenchDir() : path_(fs::MakeTempDir("vantor-bench-").value()) {}
  ~BenchDir() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_ParseRaw1MiB(benchmark::State& state) {
  // The text is built before the loop, so only parsing is timed.
  std::string text = MakeEnvText(1 << 20);
  for (auto _ : state) {
    auto set = vantor::envfile::ParseRaw(text);
    benchmark::DoNotOptimize(set);
  }
  // Throughput counts the env text each iteration consumed, e.g. 50 iterations of 1 MiB report 50
  // MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRaw1MiB)->Unit(benchmark::kMillisecond);

// The line syntax alone: splitting and KEY=value parsing, without building a set.
void BM_LineSyntax1MiB(benchmark::State& state) {
  std::string text = MakeEnvText(1 << 20);
  for (auto _ : state) {
    vantor::envfile::LineSplitter lines;
    size_t defined = 0;
    // Each line ParseLine accepts adds one; the total goes to DoNotOptimize so the parsing is
    // kept.
    lines.Feed(text, [&](std::string_view l) { defined += vantor::envfile::ParseLine(l) ? 1 : 0; });
    benchmark::DoNotOptimize(defined);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineSyntax1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseAndExpand1MiB(benchmark::State& state) {
  std::string text = MakeEnvText(1 << 20);
  for (auto _ : state) {
    // Parse adds expansion to what ParseRaw does, so the difference from BM_ParseRaw1MiB is the
    // expansion cost.
    auto set = vantor::envfile::Parse(text);
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndExpand1MiB)->Unit(benchmark::kMillisecond);

void BM_LoadFile1MiB(benchmark::State& state) {
  BenchDir dir;
  std::string text = MakeEnvText(1 << 20);
  std::string file = path::Join(dir.path(), "big.env");
  (void)fs::WriteFile(file, text);
  for (auto _ : state) {
    auto set = vantor::envfile::Load(file);
    if (!set) state.SkipWithError(set.error().Message().c_str());
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadFile1MiB)->Unit(benchmark::kMillisecond);

void BM_ExpandValues1MiB(benchmark::State& state) {
  std::string text = MakeEnvText(1 << 20);
  // Parsed once outside the loop so that only ExpandValues is timed; value() assumes the generated
  // text parses.
  EnvSet raw = vantor::envfile::ParseRaw(text).value();
  EnvSet builtins{{"PROJECT_ROOT", "/p"}, {"PROJECT_VANTOR_DIR", "/p/.vantor"}};
  for (auto _ : state) {
    auto set = vantor::envplan::ExpandValues(raw, &builtins);
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExpandValues1MiB)->Unit(benchmark::kMillisecond);

void BM_ExpandString(benchmark::State& state) {
  // STAGE is unknown to the lookup below, so its :- default is the path taken; PROJECT_ROOT and
  // NAME resolve.
  std::string s = "${PROJECT_ROOT}/.vantor/envs/${STAGE:-dev}/${NAME}.env";
  vantor::envplan::LookupFunc lookup = [](std::string_view n) -> std::optional<std::string> {
    if (n == "PROJECT_ROOT") return "/home/dev/src/project";
    if (n == "NAME") return "web";
    return std::nullopt;
  };
  for (auto _ : state) benchmark::DoNotOptimize(vantor::envplan::ExpandString(s, lookup));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ExpandString);

// A project with 2 explicit env files and 48 ordered files of about 4 KiB each; every file
// refers to keys of earlier files, and a quarter carry a selector on STAGE.
void BM_LoadProjectEnv50Files(benchmark::State& state) {
  BenchDir dir;
  std::string root = dir.path();
  (void)fs::MkdirAll(path::Join({root, ".vantor", "envs"}));
  size_t bytes = 0;
  std::vector<std::string> explicit_files;
  for (int i = 0; i < 50; ++i) {
    // The prefix keeps keys distinct per file, e.g. file 3 defines HOST_F3_0.
    std::string text = MakeEnvText(4096, "F" + std::to_string(i) + "_");
    // Each file after the first refers to a key of the one before, e.g. file 5 gets
    // PREV_5=${HOST_F4_0}.
    if (i > 0) text += "PREV_" + std::to_string(i) + "=${HOST_F" + std::to_string(i - 1) + "_0}\n";
    if (i == 0) text += "STAGE=dev\n";
    std::string file;
    // Files 0 and 1 go under config/ and are passed explicitly; files 2 to 49 are the ordered
    // layers.
    if (i < 2) {
      file = path::Join({root, "config", "env" + std::to_string(i) + ".env"});
      explicit_files.push_back(file);
      (void)fs::MkdirAll(path::Dir(file));
    } else {
      char name[64];
      // The prefix is i*10 in three digits: i = 2 gives 020-layer.env, i = 4 gives
      // 040-layer@STAGE=prod.env, i = 8 gives 080-layer@STAGE=dev.env; of the 12 selector files, 6
      // are dev and 6 prod.
      std::snprintf(name, sizeof name, "%03d-layer%s.env", i * 10,
                    i % 4 == 0 ? (i % 8 == 0 ? "@STAGE=dev" : "@STAGE=prod") : "");
      file = path::Join({root, ".vantor", "envs", name});
    }
    (void)fs::WriteFile(file, text);
    bytes += text.size();
  }
  EnvSet builtins{{"PROJECT_ROOT", root}, {"PROJECT_VANTOR_DIR", root + "/.vantor"}};
  size_t keys = 0;
  for (auto _ : state) {
    auto got = vantor::envcalc::LoadProjectEnv(root, explicit_files, &builtins);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    // Holds the key count of the last iteration, reported as the keys counter.
    keys = got ? got->Values.size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadProjectEnv50Files)->Unit(benchmark::kMillisecond);

void BM_ParseOrderedEnvFileName(benchmark::State& state) {
  // Hyphen and underscore separators, a lowercase selector key, a non-env name and a four-digit
  // prefix.
  std::vector<std::string> names = {"000-defaults.env", "010_db@APP_ENV=dev.env",
                                    "020-x@app_env=dev.env", "notes.txt", "1000-x.env"};
  for (auto _ : state) {
    for (const auto& n : names)
      benchmark::DoNotOptimize(vantor::envplan::ParseOrderedEnvFileName(n));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_ParseOrderedEnvFileName);

}  // namespace

BENCHMARK_MAIN();
