// One child step of a pass, and how its end is named. A child is this
// same executable with fixed arguments; the pass reads only its exit code,
// plus one short redacted line of its standard error when it failed, so
// the status view can say why without keeping what a child printed.
#include <utf8proc.h>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/autoupdate/runner.h"
#include "platform/diagnostics/redact.h"
#include "platform/procx/procx.h"
#include "state/autoupdate/idle.h"

namespace zv::autoupdate {

namespace {

// A version query gets five seconds to answer and then three seconds of grace, so a hung
// executable holds up a pass only briefly. The two-minute grace below is for children whose
// command sets none.
constexpr auto kVersionLimit = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kVersionGrace{3000};
constexpr std::chrono::milliseconds kDefaultGrace{120000};
constexpr std::string_view kChildMarker = "ZV_AUTO_UPDATE_CHILD";

// Standard error goes to the run log first, then to the tail.
class Tee : public io::Writer {
 public:
  // Neither writer is owned; both have to outlive the Tee.
  Tee(io::Writer* a, io::Writer* b) : a_(a), b_(b) {}
  Error Write(std::string_view s) override {
    // The log's error is the one reported. The tail gets the text even when the log write failed,
    // so a failure can still be explained.
    Error e = a_->Write(s);
    (void)b_->Write(s);
    return e;
  }

 private:
  io::Writer* a_;
  io::Writer* b_;
};

class StringSink : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    text.append(s);
    return {};
  }
  std::string text;
};

// The text with every invalid UTF-8 sequence left out.
std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = 0;
    // A length of 0 marks bytes that do not decode. One byte is dropped and decoding resumes at
    // the next, so "a", 0xFF, "b" becomes "ab".
    size_t n = strutil::DecodeRune(s, &cp);
    if (n == 0) {
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

bool IsControl(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CC; }
bool IsFormat(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF; }

template <typename F>
void ForEachRune(std::string_view s, F&& f) {
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s, &cp);
    // An undecodable byte is handed to f as a chunk of its own; without this step of one the loop
    // would not end.
    if (n == 0) n = 1;
    f(cp, s.substr(0, n));
    s.remove_prefix(n);
  }
}

std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  std::string_view ta = strutil::TrimSpace(a);
  if (!ta.empty()) return std::string(ta);
  return std::string(strutil::TrimSpace(b));
}

}  // namespace

Error StderrTail::Write(std::string_view s) {
  std::lock_guard<std::mutex> g(mu_);
  buf_.append(s);
  // Only the newest kTailLimit bytes stay. The cut may fall inside a line or a rune, and clipped_
  // is not reset here, so Cause gives no text from then on. Exactly kTailLimit bytes still count
  // as whole.
  if (buf_.size() > kTailLimit) {
    buf_.erase(0, buf_.size() - kTailLimit);
    clipped_ = true;
  }
  return {};
}

// Copies the buffer under the lock and does the rest on the copy, so a writer is not held up by
// redaction. An empty result means there is nothing fit to show.
std::string StderrTail::Cause(const std::function<std::string(std::string_view)>& redact) const {
  std::string text;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (clipped_) return "";
    text = DropInvalidUTF8(buf_);
  }
  // An invisible character inside a path or secret could keep a redaction pattern from matching.
  // One such character, for example the ESC of a colour code, therefore gives up the whole text;
  // line ends and tabs are let through.
  bool doubtful = false;
  ForEachRune(text, [&](char32_t cp, std::string_view) {
    if (cp == '\n' || cp == '\r' || cp == '\t') return;
    if (IsControl(cp) || IsFormat(cp)) doubtful = true;
  });
  if (doubtful) return "";
  // Redaction sees the whole text before a line is picked or shortened. Cutting first could leave
  // part of a secret that no longer matches.
  if (redact) text = redact(text);
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  text = diagnostics::RedactSecrets(text, opts);
  text = strutil::ReplaceAll(text, "\r\n", "\n");

  std::string last, last_error;
  // Indented lines are passed over as continuation text. The last line starting with "Error:" wins
  // over a later plain one: "Error: no route", "  at dial", "bye" gives "Error: no route", and
  // without the first line it gives "bye".
  for (const std::string& line : strutil::Split(text, "\n")) {
    if (strutil::TrimSpace(line).empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') continue;
    const std::string trimmed(strutil::TrimSpace(line));
    last = trimmed;
    if (strutil::HasPrefix(line, "Error:")) last_error = trimmed;
  }
  std::string pick = last_error.empty() ? last : last_error;
  std::string clean;
  ForEachRune(pick, [&](char32_t cp, std::string_view bytes) {
    // Tabs and lone carriage returns passed the check above; as spaces they keep the detail on one
    // line.
    if (IsControl(cp))
      clean.push_back(' ');
    else
      clean.append(bytes);
  });
  return TruncateDetail(clean);
}

std::string TruncateDetail(std::string_view line) {
  if (strutil::RuneCount(line) <= kDetailLimit) return std::string(line);
  std::string out;
  size_t kept = 0;
  ForEachRune(line, [&](char32_t, std::string_view bytes) {
    // Three runes are reserved for the dots, so a shortened line is exactly kDetailLimit runes
    // long. A line one rune over the limit loses four runes and gains three dots.
    if (kept < kDetailLimit - 3) out.append(bytes);
    ++kept;
  });
  return out + "...";
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (std::string& e : WithoutGitEnv(environ)) {
    // For an entry without "=", find gives npos and the whole entry is taken as the name.
    const std::string name = e.substr(0, e.find('='));
    // An inherited marker is dropped in any letter case, so the one appended below is the only one
    // the child sees.
    if (strutil::ToUpper(name) == kChildMarker) continue;
    out.push_back(std::move(e));
  }
  out.push_back(std::string(kChildMarker) + "=1");
  return out;
}

// An error means the run itself failed. A nonzero exit is still an ok result, and RunStep relies
// on that to tell the codes apart.
Result<int> ExecChild(const ctx::Context& ctx, const ChildCommand& cmd) {
  procx::RunSpec spec;
  spec.program = cmd.Path;
  spec.args = cmd.Args;
  spec.env = cmd.Env;
  spec.cwd = cmd.Dir;
  // The step's limit is the context's deadline; the grace follows it.
  spec.timeout = procx::kNoTimeout;
  const auto grace = cmd.Grace > std::chrono::milliseconds::zero() ? cmd.Grace : kDefaultGrace;
  spec.term_grace = grace;
  spec.wait_grace = grace;
  io::Writer* out = cmd.Stdout ? cmd.Stdout : &io::Discard();
  io::Writer* err = cmd.Stderr ? cmd.Stderr : &io::Discard();
  // The two pointers are captured by value, so the writers must live until Run returns. Their
  // write errors are ignored: a full log does not end the child.
  spec.on_output = [out, err](procx::OutputStream stream, std::string_view chunk) {
    (void)(stream == procx::OutputStream::Stdout ? out : err)->Write(chunk);
  };
  auto r = procx::Run(ctx, spec);
  if (!r.ok()) return r.error();
  return r->exit_code;
}

// "zv 1.4.2 extra" gives "1.4.2". "zvx 1.4.2" and a bare "zv" give an empty string, because a
// blank must follow the name.
std::string VersionFromOutput(std::string_view out) {
  std::string_view t = strutil::TrimSpace(out);
  if (!strutil::HasPrefix(t, "zv")) return "";
  t.remove_prefix(2);
  size_t blanks = 0;
  while (blanks < t.size() && (t[blanks] == ' ' || t[blanks] == '\t' || t[blanks] == '\n' ||
                               t[blanks] == '\r' || t[blanks] == '\f' || t[blanks] == '\v'))
    ++blanks;
  if (blanks == 0) return "";
  t.remove_prefix(blanks);
  size_t end = 0;
  while (end < t.size() && !(t[end] == ' ' || t[end] == '\t' || t[end] == '\n' || t[end] == '\r' ||
                             t[end] == '\f' || t[end] == '\v'))
    ++end;
  return std::string(t.substr(0, end));
}

// Standard error goes to the run log unless the caller replaces it, as RunStep does to add its
// tail. Without an Environ function the child's environment is built from an empty list.
ChildCommand Runner::ChildSpec(const std::vector<std::string>& args, io::Writer* out) {
  ChildCommand c;
  c.Path = opts_.Executable;
  c.Args = args;
  c.Env = ChildEnv(deps_.Environ ? deps_.Environ() : std::vector<std::string>{});
  c.Dir = opts_.Paths.Home;
  c.Stdout = out;
  c.Stderr = log_;
  c.Grace = opts_.ChildGrace;
  return c;
}

std::string Runner::InstalledVersion(const ctx::Context& ctx) {
  // WithoutCancel detaches the query from the pass, so a cancelled pass can still learn the
  // version; the five-second limit is then what bounds it.
  ctx::Cancellable limited = ctx::WithTimeout(ctx::WithoutCancel(ctx), kVersionLimit);
  StringSink buf;
  ChildCommand cmd = ChildSpec({"--version"}, &buf);
  cmd.Grace = kVersionGrace;
  auto code = deps_.RunChild(limited.ctx, cmd);
  limited.cancel();
  // A failed query is not reported. The empty string makes LifecycleOptionsFor fall back to
  // opts_.Version.
  if (!code.ok() || *code != 0) return "";
  return VersionFromOutput(buf.text);
}

binaryupdate::LifecycleOptions Runner::LifecycleOptionsFor(const ctx::Context& ctx,
                                                           const std::vector<std::string>& args) {
  binaryupdate::LifecycleOptions o;
  o.CurrentVersion = FirstNonEmpty(InstalledVersion(ctx), opts_.Version);
  o.Channel = channel_;
  o.Home = opts_.Paths.Home;
  o.ExecutablePath = opts_.Executable;
  // Args is a full command line, so the program name comes before the step's own arguments.
  o.Args.push_back("zv");
  o.Args.insert(o.Args.end(), args.begin(), args.end());
  return o;
}

Result<binaryupdate::LifecycleProbe> Runner::ProbeRelease(const ctx::Context& ctx,
                                                          const std::vector<std::string>& args) {
  if (!probed_) {
    // The probe runs at most once per Runner, and a failure is remembered like an answer. Later
    // calls get the first result even when their args differ.
    probed_ = true;
    auto r = deps_.ProbeLifecycle
                 ? deps_.ProbeLifecycle(ctx, LifecycleOptionsFor(ctx, args))
                 : Result<binaryupdate::LifecycleProbe>(Error::New("no release probe"));
    if (r.ok()) {
      probe_ = *r;
      probe_err_ = {};
    } else {
      probe_ = {};
      probe_err_ = r.error();
    }
  }
  if (probe_err_) return probe_err_;
  return probe_;
}

std::pair<std::string, std::string> Runner::ClassifyFailure(const ctx::Context& run,
                                                            const std::vector<std::string>& args) {
  // The busy check comes first, so a home in use is deferred without asking for a release. Unlike
  // ProbeLifecycle, LifecycleBusy is called without a check and must be set.
  if (deps_.LifecycleBusy(run, opts_.Paths.Home)) return {"deferred", "lifecycle_busy"};
  auto probe = ProbeRelease(run, args);
  if (!probe.ok()) {
    if (errors::Is(probe.error(), binaryupdate::ErrLifecycleHardGate()))
      return {"deferred", "hard_gate"};
    return {"failed", "update_failed"};
  }
  // Only an indeterminate probe puts the failure down to the network. With any other state the
  // release question was answered, so the step itself counts as failed.
  if (probe->State != "indeterminate") return {"failed", "update_failed"};
  return {"deferred", "network"};
}

StepResult Runner::RunStep(const ctx::Context& run, const std::vector<std::string>& args) {
  ctx::Cancellable step = ctx::WithTimeout(run, opts_.StepTimeout);
  Logf(fmt::format("run: zv {}", strutil::Join(args, " ")));
  StderrTail tail;
  Tee err(log_, &tail);
  ChildCommand cmd = ChildSpec(args, log_);
  cmd.Stderr = &err;
  Result<int> code = deps_.RunChild(step.ctx, cmd);

  StepResult r;
  // Success beats the clock: a child that exits 0 just as its deadline passes is still "updated".
  // Exit 2 counts as a failed end here, so after the deadline it reads as a timeout.
  const bool failed_end = !code.ok() || *code != 0;
  if (step.ctx.Done() && failed_end) {
    // The step's context also ends when the run's does, so the run is asked first: its end defers
    // the work, while the step's own limit is a failure.
    r = run.Done() ? StepResult{"deferred", "interrupted", ""} : StepResult{"failed", "timeout", ""};
  } else if (!code.ok()) {
    r = {"failed", "unexpected_exit", ""};
  } else if (*code == 0) {
    r = {"updated", "", ""};
  } else if (*code == 2) {
    r = {"nothing_to_refresh", "", ""};
  } else if (*code == 1) {
    // Exit 1 is the one code that needs a closer look, since it can hide a passing condition worth
    // deferring.
    auto [outcome, reason] = ClassifyFailure(run, args);
    r = {outcome, reason, ""};
  } else {
    r = {"failed", "unexpected_exit", ""};
  }

  // Detail is filled only through a working home redactor. If there is none, or it cannot be
  // built, the detail stays empty and the child's text remains in the log alone.
  if (r.Outcome == "failed" && deps_.HomeRedactor) {
    auto redact = deps_.HomeRedactor(opts_.Paths.Home);
    if (redact.ok()) r.Detail = tail.Cause(*redact);
  }
  if (!code.ok()) {
    Logf(fmt::format("result: {} ({}): {}", r.Outcome, r.Reason, code.error().Message()));
  } else {
    Logf(fmt::format("result: exit {}, {} {}", *code, r.Outcome, r.Reason));
  }
  // Cancelled only after Done() was read above; an earlier cancel would make an ordinary failure
  // look like a timeout.
  step.cancel();
  return r;
}

}  // namespace zv::autoupdate
