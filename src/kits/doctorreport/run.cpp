/*
 * Carries a doctor request from its options to a DoctorResult. Selected builds the list and
 * narrows it by adapter; RunDoctor then validates the requested names, runs the checks, applies
 * fixes if asked and only then counts, so the summary reflects the state after the fixes.
 * CheckListNames goes through Selected too, so listing and running agree on which checks exist. A
 * fix passes from ApplyFixes to RunFixCmd, which has ParseFixCommand accept the whole text before
 * the first program starts.
 */
#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <map>
#include <set>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/render/diagnostic.h"
#include "kits/doctorreport/doctorreport.h"
#include "platform/procx/procx.h"

namespace zv::doctorreport {

namespace {

// JSON quoting shows line breaks and quotes as escapes, so text from a check cannot spread a
// message over several lines.
std::string Quoted(const std::string& s) { return json::Quote(s, false); }

// Writes to the process's standard error.
io::Writer& ProcessStderr() { return io::Stderr(); }

}  // namespace

// The summary and the healthy flag are written as stored, not recounted. Code that changes Checks
// must update both first.
json::Value DoctorResult::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  json::Array checks;
  for (const doctor::CheckResult& r : Checks) checks.push_back(r.ToJSON());
  o.Set("checks", json::Value(std::move(checks)));
  json::Object s;
  s.Set("total", Summary.Total);
  s.Set("ok", Summary.OK);
  s.Set("warn", Summary.Warn);
  s.Set("fail", Summary.Fail);
  s.Set("skip", Summary.Skip);
  o.Set("summary", std::move(s));
  o.Set("healthy", Healthy);
  return json::Value(std::move(o));
}

// Duplicates and order are kept: "a,,b, a" gives a, b, a.
std::vector<std::string> SplitCheckNames(const std::string& value) {
  std::vector<std::string> out;
  for (const std::string& piece : strutil::Split(value, ",")) {
    std::string t(strutil::TrimSpace(piece));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// An empty adapter means no narrowing. The two errors differ: an unknown adapter is answered with
// the valid ones, while a known adapter may still have no check in this list, for instance when
// the list was replaced.
Result<std::vector<doctor::CheckPtr>> SelectChecksByAdapter(
    const std::vector<doctor::CheckPtr>& checks, const std::string& adapter) {
  if (adapter.empty()) return checks;
  const std::vector<std::string> ids = DoctorAdapterIDs();
  if (std::find(ids.begin(), ids.end(), adapter) == ids.end())
    return Error::New(fmt::format("no doctor checks registered for adapter {}; valid adapters are [{}]",
                                  Quoted(adapter), strutil::Join(ids, ", ")));
  std::vector<doctor::CheckPtr> out;
  for (const doctor::CheckPtr& c : checks)
    if (SuiteOf(c->Name()) == adapter) out.push_back(c);
  if (out.empty())
    return Error::New(fmt::format("no doctor checks registered for adapter {}", Quoted(adapter)));
  return out;
}

// Sorted by name, so this order differs from the one in which checks run and are reported.
std::vector<std::string> SuiteCheckNames(const std::vector<doctor::CheckPtr>& checks) {
  std::vector<std::string> out;
  for (const doctor::CheckPtr& c : checks) out.push_back(c->Name());
  std::sort(out.begin(), out.end());
  return out;
}

// Names must match exactly. Since the list passed in is already narrowed by adapter, a check of
// another suite counts as unknown here.
std::vector<std::string> UnknownCheckNames(const std::vector<doctor::CheckPtr>& checks,
                                           const std::vector<std::string>& names) {
  std::set<std::string> known;
  for (const doctor::CheckPtr& c : checks) known.insert(c->Name());
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (known.count(n) == 0) out.push_back(n);
  return out;
}

// A status outside the four known ones counts in Total alone, so Total can exceed the sum of the
// others.
ResultSummary Summarise(const std::vector<doctor::CheckResult>& results) {
  ResultSummary s;
  s.Total = static_cast<int>(results.size());
  for (const doctor::CheckResult& r : results) {
    if (r.Status == doctor::kOK) ++s.OK;
    else if (r.Status == doctor::kWarn) ++s.Warn;
    else if (r.Status == doctor::kFail) ++s.Fail;
    else if (r.Status == doctor::kSkip) ++s.Skip;
  }
  return s;
}

namespace {

Result<std::vector<doctor::CheckPtr>> Selected(const DoctorOptions& o) {
  std::vector<doctor::CheckPtr> all = o.Checks ? o.Checks(o) : BuildChecks(o);
  return SelectChecksByAdapter(all, o.Adapter);
}

}  // namespace

Result<std::vector<std::string>> CheckListNames(const DoctorOptions& o) {
  auto checks = Selected(o);
  if (!checks.ok()) return checks.error();
  return SuiteCheckNames(*checks);
}

Result<DoctorResult> RunDoctor(const ctx::Context& ctx, const DoctorOptions& o) {
  auto checks = Selected(o);
  if (!checks.ok()) return checks.error();
  // Checked before anything runs, so one misspelled name stops the command instead of being
  // silently left out.
  if (const auto unmatched = UnknownCheckNames(*checks, o.CheckNames); !unmatched.empty())
    return Error::New(fmt::format(
        "no checks matched: {}; valid checks: {} (run `zv doctor --list` to see all)",
        strutil::Join(unmatched, ", "), strutil::Join(SuiteCheckNames(*checks), ", ")));
  // RunAll's summary error is not the command's: health is reported by
  // Healthy and the exit code.
  doctor::RunOutcome run = doctor::RunAll(ctx, *checks, o.CheckNames);
  std::vector<doctor::CheckResult> results = std::move(run.Results);
  if (o.Fix) results = ApplyFixes(ctx, std::move(results), *checks, o);
  DoctorResult out;
  out.Summary = Summarise(results);
  // Only failures make the result unhealthy; warnings and skips do not.
  out.Healthy = out.Summary.Fail == 0;
  out.Checks = std::move(results);
  return out;
}

// ---- fixes ------------------------------------------------------------------

namespace {

// Characters that carry meaning to a shell outside quotes. A fix holding
// one (other than the " && " that joins commands) is refused: it was meant
// for a shell, and none is started.
bool IsShellOperatorChar(char c) {
  return c == ';' || c == '|' || c == '&' || c == '>' || c == '<' || c == '`' || c == '$' ||
         c == '(' || c == ')' || c == '\n';
}

// Quotes may sit inside a word: a"b c"d is the single word ab cd. Within quotes, operator
// characters are plain text. A backslash has no special meaning and is kept as it stands.
Result<std::vector<std::string>> SplitWords(const std::string& command) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else cur += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // Opening a quote starts a word even if nothing follows, so "" yields an empty argument
      // instead of disappearing.
      in_word = true;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      // After the move the string's content is unspecified, so it must be cleared before the next
      // word.
      cur.clear();
      in_word = false;
      continue;
    }
    if (IsShellOperatorChar(c))
      return Error::New(fmt::format("fix command {} uses the shell operator {}; run it yourself",
                                    Quoted(command), Quoted(std::string(1, c))));
    cur += c;
    in_word = true;
  }
  if (quote != 0) return Error::New(fmt::format("fix command {} has an unclosed quote", Quoted(command)));
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// The whole fix is parsed before it is returned, so a refused second command also keeps the first
// from running. The split ignores quotes: echo "a && b" falls apart into two pieces with an
// unclosed quote and is refused, not run in a wrong form.
Result<std::vector<std::vector<std::string>>> ParseFixCommand(const std::string& command) {
  if (command.empty()) return Error::New("empty fix command");
  std::vector<std::vector<std::string>> out;
  for (const std::string& part : strutil::Split(command, " && ")) {
    auto words = SplitWords(part);
    if (!words.ok()) return words.error();
    // Guarantees RunFixCmd a first word to use as the program; a fix ending in " && " stops here.
    if (words->empty()) return Error::New("blank fix command after parsing");
    out.push_back(std::move(*words));
  }
  return out;
}

Error RunFixCmd(const ctx::Context& ctx, const std::string& command, io::Writer& out) {
  auto commands = ParseFixCommand(command);
  if (!commands.ok()) return commands.error();
  for (const std::vector<std::string>& words : *commands) {
    procx::RunSpec spec;
    spec.program = words[0];
    spec.args.assign(words.begin() + 1, words.end());
    spec.timeout = procx::kNoTimeout;
    spec.output_cap = 0;
    // Output is passed on chunk by chunk as it arrives. A failed write is ignored, so it does not
    // stop a fix halfway.
    spec.on_output = [&out](procx::OutputStream, std::string_view chunk) { (void)out.Write(chunk); };
    auto res = procx::Run(ctx, spec);
    if (!res.ok()) return Error::Wrapping(fmt::format("fix command {}", Quoted(command)), {res.error()});
    // The call above fails if the command could not be run; this branch is for a program that ran
    // and ended badly, by signal or exit status.
    if (!res->ok()) {
      const std::string why = res->signal != 0 ? fmt::format("killed by signal {}", res->signal)
                                               : fmt::format("exit status {}", res->exit_code);
      return Error::New(fmt::format("fix command {}: {}", Quoted(command), why));
    }
  }
  return {};
}

std::vector<doctor::CheckResult> ApplyFixes(const ctx::Context& ctx,
                                            std::vector<doctor::CheckResult> results,
                                            const std::vector<doctor::CheckPtr>& checks,
                                            const DoctorOptions& o) {
  std::map<std::string, doctor::CheckPtr> by_id;
  for (const doctor::CheckPtr& c : checks) by_id[c->Name()] = c;
  // Prompts and the output of the fixes share this writer. Standard error is the default, which
  // keeps them out of standard output.
  io::Writer& prompt = o.PromptOut != nullptr ? *o.PromptOut : ProcessStderr();
  const LineReader read = o.ReadAnswer ? o.ReadAnswer : []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(io::Stdin(), line)) return std::nullopt;
    return line;
  };
  const bool yes = o.Yes || o.Flags.Yes;
  for (doctor::CheckResult& r : results) {
    if (r.Status != doctor::kFail || r.FixCmd.empty()) continue;
    // On cancellation the remaining results stay as they are and are still returned.
    if (ctx.Done()) break;
    if (!yes) {
      (void)prompt.Write(fmt::format("[i] Fix {}: run {}? [y/N] ", r.Name, Quoted(r.FixCmd)));
      std::optional<std::string> answer = read();
      // End of input counts as a refusal, so an unattended run without the yes flag changes
      // nothing.
      if (!answer) continue;
      const std::vector<std::string> words = strutil::Fields(*answer);
      // The first word must be exactly y or Y: "yes" declines, as does an empty line.
      if (words.empty() || (words[0] != "y" && words[0] != "Y")) continue;
    }
    if (Error err = RunFixCmd(ctx, r.FixCmd, prompt)) {
      if (o.Diagnostics != nullptr)
        render::WriteDiagnostic(*o.Diagnostics, o.Flags,
                                fmt::format("Automatic fix for {} failed.", r.Name), err.Message(),
                                "Run the suggested fix manually.");
      continue;
    }
    auto it = by_id.find(r.Name);
    if (it == by_id.end()) continue;
    doctor::CheckResult again;
    // A command that succeeded does not prove the problem is gone, so the check itself decides by
    // running again. If that run returns an error, the old failing result stays.
    if (it->second->Run(ctx, again)) continue;
    // Keeps the id that the result had before, since names and groups are looked up by it.
    again.Name = r.Name;
    r = std::move(again);
  }
  return results;
}

}  // namespace zv::doctorreport
