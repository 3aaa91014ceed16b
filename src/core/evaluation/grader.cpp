/*
 * Runs a task's grader command and turns its exit into an evaluation. RunGrader gives the command
 * its own receipt path, times the run, settles the measurement's state and then reads the receipt
 * the command may have left. ReadReceipt parses that file strictly, and its model, provider, usage
 * and cost are adopted together or not at all, depending on ValidMeasurement. The verdict comes
 * from the exit alone; a receipt cannot change it.
 */
#include <fmt/format.h>

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "core/effectiveness/service.h"
#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "platform/fsutil/file.h"

namespace zv::evaluation {

namespace em = effectivenessmodel;

namespace {

constexpr int64_t kReceiptLimit = 65536;

// Fills a local and assigns it at the end, so a failed read leaves *out as it was. Null means no
// usage, while an empty object gives a usage with its default values.
Error ReadUsage(const json::Value& v, const std::string& path, std::optional<em::Usage>* out) {
  if (v.is_null()) return {};
  em::Usage u;
  auto i = [](int64_t* t) {
    return [t](const json::Value& x, const std::string& p) { return ReadInt(x, p, t); };
  };
  ZV_TRY_STATUS(ReadObject(v, path,
                           {{"input", i(&u.Input)},
                            {"output", i(&u.Output)},
                            {"cacheRead", i(&u.CacheRead)},
                            {"cacheWrite", i(&u.CacheWrite)},
                            {"reasoning", i(&u.Reasoning)}}));
  *out = u;
  return {};
}

Error ReadCost(const json::Value& v, const std::string& path, std::optional<em::Cost>* out) {
  if (v.is_null()) return {};
  em::Cost c;
  auto s = [](std::string* t) {
    return [t](const json::Value& x, const std::string& p) { return ReadString(x, p, t); };
  };
  ZV_TRY_STATUS(ReadObject(v, path,
                           {{"micros", [&c](const json::Value& x, const std::string& p) {
                              return ReadInt(x, p, &c.Micros);
                            }},
                            {"currency", s(&c.Currency)},
                            {"kind", s(&c.Kind)},
                            {"priceVersion", s(&c.PriceVersion)}}));
  *out = c;
  return {};
}

// Whether a grader measurement keeps every rule of a recorded one: an
// evaluation that differs from a valid one only in its measurement passes
// exactly when the measurement does.
bool ValidMeasurement(const em::GraderMeasurement& g) {
  // The other fields get fixed values meant to pass, so a validation failure points at the
  // measurement.
  em::Evaluation probe;
  probe.ID = probe.ExecutionID = probe.Evaluator = probe.EvaluatorRevision = probe.EvidenceID = "probe";
  probe.Kind = "code";
  probe.Rubric = "acceptance";
  probe.EvidenceKind = "tests";
  probe.CreatedAt = std::max<int64_t>(g.EndedAt, 1);
  // A verdict is set for the two states in which RunGrader can give one; the other states go in
  // without.
  if (g.State == "completed" || g.State == "failed") probe.Accepted = true;
  probe.Grader = g;
  return !probe.Validate();
}

}  // namespace

std::optional<Receipt> ReadReceipt(const std::string& path) {
  auto info = fsutil::Lstat(path);
  // Lstat does not follow links, so a link fails the regular-file test here; no_follow below
  // repeats that refusal at the open, since the path may have changed in between.
  if (!info.ok() || !info->IsRegular() || info->size > kReceiptLimit) return std::nullopt;
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return std::nullopt;
  auto text = f->ReadAll(kReceiptLimit + 1);
  if (!text.ok()) return std::nullopt;
  size_t end = 0;
  auto doc = json::DecodePrefix(*text, &end);
  // Text left after the first JSON value refuses the whole receipt.
  if (!doc.ok() || end < text->size()) return std::nullopt;
  Receipt r;
  Error bad = ReadObject(
      *doc, "",
      {{"model", [&r](const json::Value& x, const std::string& p) { return ReadString(x, p, &r.Model); }},
       {"provider",
        [&r](const json::Value& x, const std::string& p) { return ReadString(x, p, &r.Provider); }},
       {"usage", [&r](const json::Value& x, const std::string& p) { return ReadUsage(x, p, &r.Usage); }},
       {"cost", [&r](const json::Value& x, const std::string& p) { return ReadCost(x, p, &r.Cost); }}});
  if (bad) return std::nullopt;
  return r;
}

Grading RunGrader(const ctx::Context& ctx, const std::string& trial_root,
                  const std::string& suite_dir, int64_t repetition, const ProcessRunner& runner,
                  const Suite& suite, const Task& task, const em::Execution& execution,
                  const std::vector<std::string>& trial_env) {
  // Derived from the caller's context, so the grader ends at its own time limit or when the run is
  // cancelled, whichever comes first.
  auto limited = ctx::WithTimeout(ctx, std::chrono::seconds(task.TimeoutSeconds));
  const std::string receipt = trial_root + "/grader-receipt.json";
  std::vector<std::string> env;
  for (const std::string& entry : trial_env) {
    // Names are compared in upper case, so an entry spelled "zv_eval_receipt=x" is dropped too.
    // Without this the grader could inherit the trial's receipt path beside its own.
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name != "ZV_EVAL_RECEIPT") env.push_back(entry);
  }
  env.push_back("ZV_EVAL_RECEIPT=" + receipt);
  // Counted from 1 for the grader: repetition 0 becomes "1".
  env.push_back("ZV_EVAL_TRIAL=" + std::to_string(repetition + 1));
  env.push_back("ZV_EVAL_STATE=" + execution.State);

  em::GraderMeasurement m;
  m.StartedAt = NowMillis();
  const auto began = ctx::Clock::now();
  Error ran = runner(limited.ctx, task.Grader, suite_dir, "", env);
  const auto elapsed = ctx::Clock::now() - began;
  // Keeps the end from falling before the start if the wall clock steps back. The duration is
  // taken from ctx::Clock instead of the difference of these two times.
  m.EndedAt = std::max(NowMillis(), m.StartedAt);
  m.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Both flags must be read before limited.cancel(), which would itself mark the context as done.
  // A passed deadline counts as a timeout only while the caller's context is still live.
  const bool timed_out = errors::Is(limited.ctx.Err(), errors::ErrDeadlineExceeded()) && !ctx.Done();
  const bool ended = limited.ctx.Done();
  limited.cancel();
  const bool infrastructure = IsProcessInfrastructureError(ran);
  // Later assignments win: an infrastructure error outranks timeout and cancellation, and those
  // outrank the command's own result. A grader that exits with success after its deadline is
  // therefore still a timeout.
  m.State = "completed";
  if (ran) m.State = "failed";
  if (timed_out) {
    m.State = "timeout";
  } else if (ctx.Done()) {
    m.State = "cancelled";
  }
  if (infrastructure) m.State = "infrastructure-error";

  if (auto r = ReadReceipt(receipt)) {
    // Tried on a copy, so a receipt with values that break the record rules costs its own data but
    // not the measured times and state.
    em::GraderMeasurement copy = m;
    copy.Model = r->Model;
    copy.Provider = r->Provider;
    copy.Usage = r->Usage;
    copy.Cost = r->Cost;
    if (ValidMeasurement(copy)) m = copy;
  }

  Grading g;
  em::Evaluation& e = g.Evaluation;
  e.ID = effectiveness::NewID();
  e.ExecutionID = execution.ID;
  e.Kind = "code";
  e.Evaluator = "suite-" + suite.ID;
  e.EvaluatorRevision = suite.Revision;
  e.Rubric = "acceptance";
  e.EvidenceKind = "tests";
  // Covers the evaluation's own ID, so e.ID must be set first. For the grader "make test" and
  // revision "r1" the digest is taken over "[make test]:r1:" followed by that ID.
  e.EvidenceID = effectiveness::Digest("[" + strutil::Join(task.Grader, " ") + "]:" + suite.Revision +
                                       ":" + e.ID);
  // Never earlier than the end of the grader's run, even if the clock has stepped back since.
  e.CreatedAt = std::max(NowMillis(), m.EndedAt);

  if (infrastructure) {
    g.Err = ran;
  } else if (ended) {
    // No verdict: the grader's time ran out or the run was cancelled.
  } else if (!ran || ExitStatusOf(ran) != nullptr) {
    // Exit code 0 gives accepted with quality 1.0; a non-zero exit or a signal gives rejected with
    // 0.0. A rejection is a normal result, so g.Err stays empty.
    e.Accepted = !ran;
    e.Quality = ran ? 0.0 : 1.0;
  } else {
    // The grader could not start, or its output was not drained in time.
    m.State = "infrastructure-error";
  }
  // Copied last, because the branch above may still change the state.
  e.Grader = m;
  return g;
}

}  // namespace zv::evaluation
