/*
 * Runs a shell command for a run, with its stdout and stderr sharing one pipe, and records what it
 * prints in the run directory's log. runShell starts bash with the environment built by commandEnv
 * and mergeEnv. Pump copies the pipe into a CommandLogWriter until end of file or the end of ctx.
 * Only after that does runShell wait for the child and Close the writer, which flushes a last
 * unterminated line.
 */
#include "runner/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fd.h"
#include "base/paths.h"
#include "base/subprocess.h"

namespace vantor::runner {

CommandLogWriter::CommandLogWriter(RunDir dir, std::string label)
    : dir_(std::move(dir)), label_(std::move(label)) {}

void CommandLogWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Keeps at most kCaptureLimit bytes in all: with 65530 kept and 10 new bytes, only the first 6
  // are added, and later Writes add none.
  if (capture_.size() < kCaptureLimit) {
    capture_.append(data.substr(0, kCaptureLimit - capture_.size()));
  }
  // A line may span several Writes. After Write("a\nb"), "a" is logged and "b" waits in lineBuf_.
  // A later Write("c\r\n") logs "bc\r", keeping the carriage return.
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    lineBuf_.append(data.substr(start, i - start));
    dir_.AppendLog("[" + label_ + "] out: " + lineBuf_);
    lineBuf_.clear();
    start = i + 1;
  }
  lineBuf_.append(data.substr(start));
}

void CommandLogWriter::Close() {
  std::lock_guard lock(mu_);
  // With nothing pending nothing is logged, so a second Close (runShell's fail runs after its own
  // Close) adds no entry.
  if (lineBuf_.empty()) return;
  dir_.AppendLog("[" + label_ + "] out: " + lineBuf_);
  lineBuf_.clear();
}

std::string CommandLogWriter::String() const {
  std::lock_guard lock(mu_);
  return capture_;
}

std::vector<std::string> mergeEnv(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const auto* list : lists) {
    for (const auto& entry : *list) {
      // The name is the text before the first '='; find returns npos for an entry without '=', so
      // the whole entry is its name.
      std::string_view name = std::string_view(entry).substr(0, entry.find('='));
      auto it = index.find(name);
      // A repeated name overwrites the earlier entry where it stands, so it keeps the position of
      // its first appearance.
      if (it != index.end()) {
        out[it->second] = entry;
        continue;
      }
      index.emplace(std::string(name), out.size());
      out.push_back(entry);
    }
  }
  return out;
}

std::vector<std::string> commandEnv(const std::string& workdir,
                                    const std::vector<std::string>& env) {
  std::vector<std::string> ours = base::Environ();
  std::vector<std::string> pwd;
  // An empty workdir adds no PWD, leaving any inherited one in place; the path given is used as is
  // when Abs fails.
  if (!workdir.empty()) {
    auto abs = base::path::Abs(workdir);
    pwd.push_back("PWD=" + (abs ? *abs : workdir));
  }
  // env comes last, so the caller's entries override both the inherited environment and the PWD
  // computed here.
  return mergeEnv({&ours, &pwd, &env});
}

namespace {

// Reads the pipe into w until every writer has closed it or ctx ends.
void Pump(const base::Context& ctx, const base::Fd& rd, CommandLogWriter& w) {
  char buf[8192];
  while (true) {
    pollfd fds[2] = {{rd.Get(), POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    // The context's wake descriptor is polled only when it has one.
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, ctx.PollTimeoutMs(-1));
    // EINTR falls through to the Done check and then polls again.
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(rd.Get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read of zero means every write end is closed, which needs the parent's copies closed by
      // Start.
      if (got <= 0) return;
      w.Write(std::string_view(buf, static_cast<size_t>(got)));
      continue;
    }
    // Reached on timeout, on interruption, or when the wake descriptor fired.
    if (ctx.Done()) return;
  }
}

}  // namespace

ShellResult runShell(const base::Context& ctx, const std::string& workdir,
                     const std::vector<std::string>& env, const RunDir& run_dir,
                     const std::string& label, const std::string& cmd) {
  ShellResult res;
  // An empty cmd returns an empty result and logs nothing, not even the cmd entry.
  if (cmd.empty()) return res;
  run_dir.AppendLog("[" + label + "] cmd: " + cmd);
  CommandLogWriter writer(run_dir, label);
  // Every failure path flushes the pending line and logs the error, and it still returns the
  // output captured so far.
  auto fail = [&](base::Error e) {
    writer.Close();
    run_dir.AppendLog("[" + label + "] err: " + e.Message());
    res.output = writer.String();
    res.err = std::move(e);
    return res;
  };

  auto pipe = base::MakePipe();
  if (!pipe) return fail(pipe.error());
  // stderr gets its own descriptor for the same write end, so both streams merge into one sequence
  // of lines. CLOEXEC keeps this descriptor from being inherited across exec.
  int dup = ::fcntl(pipe->second.Get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(base::Error::Errno("dup", errno));
  base::Spawn spawn;
  spawn.argv = {"bash", "-lc", cmd};
  spawn.dir = workdir;
  spawn.env = commandEnv(workdir, env);
  spawn.out = std::move(pipe->second);
  spawn.err = base::Fd(dup);
  auto child = base::Start(std::move(spawn));  // closes our copies of the write ends
  if (!child) return fail(child.error());

  // The pipe is drained before waiting, because a child blocked writing to a full pipe would never
  // exit.
  Pump(ctx, pipe->first, writer);
  auto exit = child->Wait(ctx);
  // Flushing before the exit check logs a last unterminated line whether the command succeeded or
  // not.
  writer.Close();
  if (!exit) return fail(exit.error());
  if (!exit->Success()) return fail(base::Error::New(exit->String()));
  res.output = writer.String();
  return res;
}

}  // namespace vantor::runner
