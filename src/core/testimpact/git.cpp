/*
 * Runs one git command and returns its standard output, or a single error that names the
 * subcommand, the cause and git's own message. The output callback and the stop condition share
 * the flag over, which ends the run once a stream passes its cap.
 */
#include "core/testimpact/git.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"

namespace zv::testimpact {

Result<std::string> GitOutput(const ctx::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                              const std::string& index_file) {
  const std::string sub = args.empty() ? "" : args.front();
  std::string out;
  std::string err;
  bool over = false;

  procx::RunSpec spec;
  spec.program = "git";
  spec.args = {"-c", "core.fsmonitor=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  std::vector<std::string> environ;
  for (const std::string& e : env::Environ()) {
    // Inherited entries are dropped before the new ones are added, so no variable appears twice
    // with different values.
    if (strutil::HasPrefix(e, "GIT_OPTIONAL_LOCKS=")) continue;
    if (!index_file.empty() && strutil::HasPrefix(e, "GIT_INDEX_FILE=")) continue;
    environ.push_back(e);
  }
  environ.push_back("GIT_OPTIONAL_LOCKS=0");
  if (!index_file.empty()) environ.push_back("GIT_INDEX_FILE=" + index_file);
  spec.env = std::move(environ);
  spec.cwd = dir;
  spec.timeout = procx::kNoTimeout;  // the caller's context bounds it
  spec.on_output = [&](procx::OutputStream stream, std::string_view chunk) {
    std::string& into = stream == procx::OutputStream::Stdout ? out : err;
    const size_t cap = stream == procx::OutputStream::Stdout ? kGitStdoutMax : kGitStderrMax;
    // A chunk that would pass the cap is dropped whole: 8190 bytes of standard error plus 3 more
    // exceed 8192.
    if (over || into.size() + chunk.size() > cap) {
      over = true;
      return;
    }
    into.append(chunk);
  };
  spec.stop_when = [&] { return over; };
  spec.end_group = true;

  auto fail = [&](const std::string& why) {
    return Error::New(fmt::format("test impact: git {}: {}: {}", sub, why, strutil::TrimSpace(err)));
  };
  auto ran = procx::Run(ctx, spec);
  if (!ran.ok()) return fail(ran.error().Message());
  // Tested before the exit state, since a run stopped by stop_when should be reported by its
  // cause.
  if (over) return fail("git output exceeds limit");
  // With no timeout set on the spec, this means that the context ended the run.
  if (ran->timed_out) {
    Error e = ctx.Err();
    return fail(e ? e.Message() : "interrupted");
  }
  if (!ran->ok()) return fail(procx::DescribeExit(*ran, procx::kNoTimeout));
  return out;
}

}  // namespace zv::testimpact
