// The monthly contribution: aggregation, preview and submission.
#include "core/effectiveness/contribution.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/effectiveness/internal.h"
#include "core/effectiveness/service.h"
#include "platform/env/env.h"
#include "platform/httpx/httpx.h"
#include "state/operationalstore/store.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;
namespace os = operationalstore;
using Clock = std::chrono::system_clock;

namespace {

// The published artifacts whose measurements may be shared. Which kit
// revisions are approved is decided at release; until then nothing is.
constexpr std::string_view kApprovedCatalog = "[]";

// A cell describing fewer distinct tasks than this is withheld from the payload.
constexpr size_t kMinTasks = 20;
constexpr size_t kMaxCells = 1000;
constexpr const char* kRuntimes[] = {"codex",  "claude-code", "gemini", "opencode",
                                     "cursor", "copilot",     "grok"};
constexpr const char* kFamilies[] = {"gpt-6",         "gpt-5",        "gpt-4",  "claude-opus",
                                     "claude-sonnet", "claude-haiku", "gemini", "grok"};

// A family matches only as the whole name or when followed by a dash. "gpt-5-mini" becomes
// "gpt-5", while "gpt-4o" becomes "unknown" because an "o" follows the prefix. The length test
// comes first so that the index stays inside the string.
std::string Family(const std::string& model) {
  for (const char* f : kFamilies) {
    std::string_view fam(f);
    if (model == fam || (model.size() > fam.size() && model.starts_with(fam) && model[fam.size()] == '-')) {
      return std::string(fam);
    }
  }
  return "unknown";
}

// Amounts are in millionths of a dollar, and each limit belongs to the next bucket: exactly 100000
// is "under-1-usd". A missing cost is "unknown", not the lowest bucket.
std::string CostBucket(std::optional<double> micros) {
  if (!micros) return "unknown";
  if (*micros < 100000) return "under-0.1-usd";
  if (*micros < 1000000) return "under-1-usd";
  if (*micros < 10000000) return "under-10-usd";
  return "10-plus-usd";
}

// Limits work as in CostBucket, so exactly 60000 ms falls into "under-10m".
std::string TimeBucket(std::optional<double> ms) {
  if (!ms) return "unknown";
  if (*ms < 60000) return "under-1m";
  if (*ms < 600000) return "under-10m";
  return "10-plus-m";
}

// Each entry becomes "entity:id:revision", the same form AggregateContribution builds for its
// lookup, so the two must change together. An empty array is valid and approves nothing.
Result<std::set<std::string>> LoadCatalog(std::string_view text) {
  auto v = json::Decode(text);
  if (!v.ok() || !v->is_array()) return Error::New("approved artifact catalog is malformed");
  std::set<std::string> out;
  for (const json::Value& e : v->as_array()) {
    if (!e.is_object()) return Error::New("approved artifact catalog is malformed");
    out.insert(e.GetString("entity") + ":" + e.GetString("id") + ":" + e.GetString("revision"));
  }
  return out;
}

int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reduces a task's roots to one word. The list must not be empty, because front() is read at once;
// the groups built in AggregateContribution hold at least one root each.
std::string Quality(const std::vector<const em::Execution*>& roots,
                    const SelectedEvaluations& grades) {
  const std::string& source = roots.front()->Source;
  for (const em::Execution* r : roots)
    if (r->Source != source) return "unknown";
  std::vector<const em::Execution*> considered;
  // Benchmark trials are independent and must all agree, while for other sources only the latest
  // run speaks for the task. Equal start times are settled by the larger ID, so the choice does
  // not depend on input order.
  if (source == "benchmark") {
    considered = roots;
  } else {
    const em::Execution* latest = roots.front();
    for (const em::Execution* r : roots) {
      if (r->StartedAt > latest->StartedAt || (r->StartedAt == latest->StartedAt && r->ID > latest->ID)) {
        latest = r;
      }
    }
    considered = {latest};
  }
  std::optional<bool> verdict;
  for (const em::Execution* r : considered) {
    Verdict v = VerdictOf(grades, r->ID);
    // One missing verdict or one disagreement makes the result "unknown". The loop runs at least
    // once, so a verdict is set when it ends.
    if (!v.Accepted) return "unknown";
    if (verdict && *verdict != *v.Accepted) return "unknown";
    verdict = v.Accepted;
  }
  return *verdict ? "accepted" : "rejected";
}

// An unset member means the figure could not be established, and the bucket functions turn it into
// "unknown".
struct Resources {
  std::optional<double> Cost, Duration;
};

// Cost counts only if each observation was billed, and duration only if each has ended.
// Observations from more than one source give neither. Duration is the span from the first start
// to the last end, not a sum.
Resources Measure(const ObservationMap& obs) {
  Resources out;
  if (obs.empty()) return out;
  const std::string& source = obs.begin()->second->Source;
  bool one_source = true, billed = true, ended = true;
  // The extreme starting values make the first observation's times win the comparisons.
  int64_t micros = 0, first = INT64_MAX, last = INT64_MIN;
  for (const auto& [id, e] : obs) {
    one_source = one_source && e->Source == source;
    if (!e->Cost || e->Cost->Kind != "billed") billed = false;
    else micros += e->Cost->Micros;
    if (!e->EndedAt) ended = false;
    else last = std::max(last, *e->EndedAt);
    first = std::min(first, e->StartedAt);
  }
  if (one_source && billed) out.Cost = static_cast<double>(micros);
  if (one_source && ended && first > 0 && last >= first) out.Duration = static_cast<double>(last - first);
  return out;
}

// Benchmark trials are measured separately and averaged, while the roots of any other source are
// measured together as one total. Benchmark trials costing 100 and 300 give 200; two ordinary runs
// with the same separate costs give 400.
Resources TaskResources(const std::vector<const em::Execution*>& roots, const ChildIndex& children) {
  const std::string& source = roots.front()->Source;
  std::map<std::string, std::vector<const em::Execution*>> trials;
  for (const em::Execution* r : roots) {
    if (r->Source != source) return {};
    if (r->Source == "benchmark") {
      if (r->ExperimentID.empty() || r->Variant.empty() || r->Trial <= 0) return {};
      // Experiment, variant and trial together form the key, so trial 1 of two variants remains
      // two trials.
      trials[r->ExperimentID + "\n" + r->Variant + "\n" + std::to_string(r->Trial)].push_back(r);
    } else {
      // One shared key puts all these roots into a single group, so n is 1 and the averages below
      // equal the totals.
      trials[""].push_back(r);
    }
  }
  double cost = 0, duration = 0;
  bool all_cost = true, all_time = true;
  for (const auto& [key, group] : trials) {
    ObservationMap obs;
    AttemptSet attempts;
    // The collections are shared by the whole group but start empty for the next one, so nothing
    // carries over between trials.
    for (const em::Execution* r : group) AddResources(obs, attempts, children, 0, *r);
    Resources m = Measure(obs);
    if (m.Cost) cost += *m.Cost;
    else all_cost = false;
    if (m.Duration) duration += *m.Duration;
    else all_time = false;
  }
  double n = static_cast<double>(trials.size());
  Resources out;
  if (all_cost) out.Cost = cost / n;
  if (all_time) out.Duration = duration / n;
  return out;
}

// The compact text of a cell serves as a bucket key in AggregateContribution, so adding a member
// here splits the buckets more finely and leaves fewer tasks in each.
json::Value Cell(const std::string& entity, const std::string& artifact, const std::string& revision,
                 const std::string& runtime, const std::string& family, const std::string& exposure,
                 const std::string& quality, const std::string& cost, const std::string& time,
                 int64_t tasks) {
  json::Object o;
  o.Append("entity", json::Value(entity));
  o.Append("artifact", json::Value(artifact));
  o.Append("revision", json::Value(revision));
  o.Append("runtime", json::Value(runtime));
  o.Append("modelFamily", json::Value(family));
  o.Append("exposure", json::Value(exposure));
  o.Append("quality", json::Value(quality));
  o.Append("cost", json::Value(cost));
  o.Append("time", json::Value(time));
  o.Append("tasks", json::Value(static_cast<long long>(tasks)));
  return json::Value(std::move(o));
}

Error Unavailable() { return Error::New("contribution store unavailable"); }

}  // namespace

std::string_view EmbeddedApprovedCatalog() { return kApprovedCatalog; }

// The payload stays a string instead of becoming a nested object, so the exact text the digest was
// taken from is preserved.
json::Value ToJSON(const ContributionPreview& p) {
  json::Object o;
  o.Append("month", json::Value(p.Month));
  o.Append("digest", json::Value(p.Digest));
  o.Append("payload", json::Value(p.Payload));
  o.Append("suppressed", json::Value(static_cast<long long>(p.Suppressed)));
  o.Append("status", json::Value(p.Status));
  return json::Value(std::move(o));
}

json::Value ToJSON(const ContributionReceipt& r) {
  json::Object o;
  o.Append("month", json::Value(r.Month));
  o.Append("digest", json::Value(r.Digest));
  o.Append("status", json::Value(r.Status));
  o.Append("submittedAt", json::Value(static_cast<long long>(r.SubmittedAt)));
  return json::Value(std::move(o));
}

// Returns the first instant of the month in UTC, or an error if the text is malformed or the month
// is not over.
Result<Clock::time_point> ClosedMonth(std::string_view month, Clock::time_point now) {
  Error bad = Error::New("contributions require a closed UTC month (YYYY-MM)");
  if (month.size() != 7 || month[4] != '-') return bad;
  // Checking each digit first means the conversions below cannot throw and signs or spaces are
  // refused.
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (month[i] < '0' || month[i] > '9') return bad;
  int year = std::stoi(std::string(month.substr(0, 4)));
  unsigned mon = static_cast<unsigned>(std::stoi(std::string(month.substr(5, 2))));
  if (mon < 1 || mon > 12) return bad;
  using namespace std::chrono;
  year_month ym{std::chrono::year{year}, std::chrono::month{mon}};
  sys_days start{ym / 1};
  sys_days next{(ym + months{1}) / 1};
  // Compared in days: a far month's first instant does not fit the
  // clock's nanoseconds.
  sys_days today = floor<days>(now);
  // The month must be strictly past. For March, the exact midnight that opens 1 April is still
  // refused, and the next clock tick is accepted.
  if (next > today || (next == today && now == Clock::time_point(today))) return bad;
  return Clock::time_point(start);
}

// Groups the month's root executions by artifact, runtime, family, exposure and task, reduces each
// group to coarse labels, then counts the distinct tasks that share the same labels. Only cells
// with enough tasks reach the payload.
Result<ContributionPreview> AggregateContribution(std::string_view month, Clock::time_point now,
                                                  const em::Snapshot& s, std::string_view catalog) {
  ZV_ASSIGN_OR_RETURN(Clock::time_point start, ClosedMonth(month, now));
  if (s.Truncated) return Error::New("cannot contribute a truncated snapshot");
  ZV_ASSIGN_OR_RETURN(std::set<std::string> approved, LoadCatalog(catalog));
  SelectedEvaluations grades = SelectEvaluations("acceptance", s.Evaluations);
  ChildIndex children = IndexChildren(s.Executions);
  using namespace std::chrono;
  // The bounds include the month's first millisecond and exclude that of the next month. Adding a
  // month to a year_month carries December into January.
  year_month ym{year_month_day{floor<days>(start)}.year(), year_month_day{floor<days>(start)}.month()};
  int64_t from = Millis(start), to = Millis(Clock::time_point(sys_days{(ym + months{1}) / 1}));

  ContributionPreview out;
  out.Month = std::string(month);
  // Task groups: entity, artifact, revision, runtime, family, exposure, task.
  std::map<std::vector<std::string>, std::vector<const em::Execution*>> groups;
  for (const em::Execution& e : s.Executions) {
    // Executions outside the month are skipped without being counted as suppressed.
    if (e.StartedAt < from || e.StartedAt >= to) continue;
    bool allowed = false;
    for (const char* r : kRuntimes) allowed = allowed || e.Runtime == r;
    // Child executions form no group of their own; TaskResources reaches them through the child
    // index. They still add to the suppressed count.
    if (!e.ParentID.empty() || !allowed) {
      ++out.Suppressed;
      continue;
    }
    std::vector<std::pair<std::string, em::Identity>> artifacts;
    if (e.Skills) {
      for (const em::Identity& i : *e.Skills) {
        em::Identity folded = i;
        // Skill IDs are normalized before the lookup, so the catalog must list them in that form.
        // Agent IDs are looked up as recorded.
        folded.ID = NormalizeSkillID(i.ID);
        artifacts.emplace_back("skills", folded);
      }
    }
    artifacts.emplace_back("agents", e.Agent);
    // One execution can join several groups: two approved skills and an approved agent make three.
    // Suppression is likewise counted here per artifact, not per execution.
    for (const auto& [entity, id] : artifacts) {
      if (!approved.contains(entity + ":" + id.ID + ":" + id.Revision)) {
        ++out.Suppressed;
        continue;
      }
      groups[{entity, id.ID, id.Revision, e.Runtime, Family(e.Model), e.Exposure, e.TaskID}].push_back(&e);
    }
  }
  std::map<std::string, std::pair<json::Value, std::set<std::string>>> buckets;
  for (const auto& [key, roots] : groups) {
    Resources r = TaskResources(roots, children);
    // The task count is left at 0 so that it has no part in the bucket key; the real count is set
    // once the bucket is complete. The task ID, key[6], is only counted and does not enter the
    // cell.
    json::Value cell = Cell(key[0], key[1], key[2], key[3], key[4], key[5], Quality(roots, grades),
                            CostBucket(r.Cost), TimeBucket(r.Duration), 0);
    auto& bucket = buckets[json::Compact(cell)];
    bucket.first = cell;
    bucket.second.insert(key[6]);
  }
  json::Array cells;
  for (auto& [text, bucket] : buckets) {
    size_t n = bucket.second.size();
    if (n < kMinTasks) {
      out.Suppressed += static_cast<int64_t>(n);
      continue;
    }
    // Counts are rounded down to tens, so 27 is reported as 20. Because the minimum is checked
    // first, no cell reports fewer than 20, while a bucket of 19 is dropped and adds 19 to the
    // suppressed count.
    bucket.first.as_object().Set("tasks", json::Value(static_cast<long long>(n / 10 * 10)));
    cells.push_back(bucket.first);
  }
  if (cells.size() > kMaxCells) return Error::New("aggregate exceeds 1000 cells");
  bool any = !cells.empty();
  json::Object payload;
  // The ID is part of the digested text, so equal cells under another ID have another digest. A
  // frozen payload therefore has to be reused, not built again.
  payload.Append("contributionId", json::Value(NewID()));
  payload.Append("schemaVersion", json::Value(1LL));
  payload.Append("policyVersion", json::Value("1"));
  payload.Append("month", json::Value(std::string(month)));
  payload.Append("cells", json::Value(std::move(cells)));
  out.Payload = json::Compact(json::Value(std::move(payload)));
  out.Digest = Digest(out.Payload);
  out.Status = any ? "preview" : "insufficient-cohort";
  return out;
}

// Returns the frozen contribution for the month if there is one; otherwise it aggregates a new one
// and freezes it. The month is checked before the store is opened, and both checks use the same
// reading of the clock.
Result<ContributionPreview> Service::PreviewContribution(const ctx::Context& ctx,
                                                         std::string_view month) const {
  Clock::time_point now = Clock::now();
  if (auto closed = ClosedMonth(month, now); !closed.ok()) return closed.error();
  os::OpenResult w = os::Open(ctx, Home, std::chrono::milliseconds(0));
  if (w.err) return w.err;
  if (w.health != os::Health::kReady) return Unavailable();
  // Returns after the store is opened go through this helper. A failed close turns a success into
  // an error, but it does not replace an earlier error.
  auto close = [&](Result<ContributionPreview> r) -> Result<ContributionPreview> {
    Error closed = w.service->Close(ctx);
    if (r.ok() && closed) return closed;
    return r;
  };
  auto snapshot = w.service->Readers().EffectivenessSnapshot(ctx);
  if (!snapshot.ok()) return close(snapshot.error());
  if (!snapshot->Consent.Collection) return close(Error::New("local collection is disabled"));
  auto stored = w.service->Readers().EffectivenessContribution(ctx, month);
  if (!stored.ok()) return close(stored.error());
  // A stored record is returned unchanged, even if local data has changed since. The suppressed
  // count is not part of the record, so it is reported as 0.
  if (stored->has_value()) {
    const em::ContributionRecord& rec = **stored;
    return close(ContributionPreview{rec.Month, rec.Digest, rec.Payload, 0, rec.Status});
  }
  auto preview = AggregateContribution(month, now, *snapshot,
                                       ApprovedCatalog.empty() ? kApprovedCatalog : ApprovedCatalog);
  if (!preview.ok()) return close(preview.error());
  // The record is saved before it is shown, so that SubmitContribution finds the digest the caller
  // has seen. An "insufficient-cohort" result is not saved, which lets a later call aggregate
  // again.
  if (preview->Status == "preview") {
    em::ContributionRecord rec{preview->Month, preview->Digest, preview->Payload, "pending", 0};
    if (Error err = w.service->SaveEffectivenessContribution(ctx, rec)) return close(err);
  }
  return close(preview);
}

// Sends the frozen payload and marks it submitted only after a matching acknowledgement. A failure
// before that leaves the record as it was, so the call can be repeated with the same month and
// digest.
Result<ContributionReceipt> Service::SubmitContribution(const ctx::Context& ctx,
                                                        std::string_view month,
                                                        std::string_view digest,
                                                        std::string_view endpoint) const {
  std::string url(endpoint.empty() ? env::Get("ZOLVANE_CONTRIBUTION_ENDPOINT") : std::string(endpoint));
  Error config = Error::New(
      "configure an approved HTTPS contribution endpoint without credentials or query");
  if (url.find_first_of("?#") != std::string::npos) return config;
  auto parsed = httpx::ParseURL(url);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->host.empty()) return config;

  // The 12 seconds cover store access and delivery together, while the request has its own limit
  // of 10.
  ctx::Cancellable deadline = ctx::WithTimeout(ctx, std::chrono::seconds(12));
  const ctx::Context& bounded = deadline.ctx;
  os::OpenResult w = os::Open(bounded, Home, std::chrono::milliseconds(0));
  // The close helper does not exist yet at this point, so the deadline has to be cancelled by
  // hand.
  if (w.err || w.health != os::Health::kReady) {
    deadline.cancel();
    if (w.err) return w.err;
    return Error::New(fmt::format("contribution store unavailable: {}", os::HealthText(w.health)));
  }
  auto close = [&](Result<ContributionReceipt> r) -> Result<ContributionReceipt> {
    // The store is closed before the deadline is cancelled, because closing runs under that same
    // context.
    Error closed = w.service->Close(bounded);
    deadline.cancel();
    if (r.ok() && closed) return closed;
    return r;
  };
  auto consent = w.service->Readers().EffectivenessConsent(bounded);
  if (!consent.ok()) return close(consent.error());
  // Consent is read again on each submission, so withdrawing it stops a contribution that was
  // already frozen.
  if (!consent->Collection || !consent->Sharing) {
    return close(Error::New("voluntary sharing consent is disabled"));
  }
  auto stored = w.service->Readers().EffectivenessContribution(bounded, month);
  if (!stored.ok()) return close(stored.error());
  if (!stored->has_value()) {
    return close(Error::New("inspect and freeze a contribution preview before submitting"));
  }
  em::ContributionRecord rec = **stored;
  // The caller names the digest that was previewed; any other value is refused, so only the
  // inspected payload goes out.
  if (rec.Digest != digest) return close(Error::New("month already has a different frozen contribution"));
  // A month already submitted returns its stored receipt without another request.
  if (rec.Status == "submitted") {
    return close(ContributionReceipt{rec.Month, rec.Digest, rec.Status, rec.SubmittedAt});
  }
  httpx::Request req;
  req.method = "POST";
  req.url = url;
  // The digest is the same on each retry, which lets the endpoint recognize a repeated delivery.
  req.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", rec.Digest}};
  req.body = rec.Payload;
  req.timeout = std::chrono::seconds(10);
  req.max_body = 4096;
  req.truncate_body = true;
  auto resp = httpx::Do(bounded, req);
  // After a transport error or a redirect it is unknown whether the payload was taken, so the
  // record is left unchanged for a retry.
  if (!resp.ok() || (resp->status >= 300 && resp->status < 400)) {
    return close(Error::New("contribution delivery uncertain; retry the same month and digest"));
  }
  if (resp->status != 200 && resp->status != 201) {
    return close(Error::New(
        fmt::format("contribution endpoint returned HTTP {}; receipt remains pending", resp->status)));
  }
  auto ack = json::Decode(resp->body);
  // A success status alone is not enough: the reply must repeat the digest and say "accepted"
  // before the record changes.
  if (!ack.ok() || !ack->is_object() || ack->GetString("digest") != rec.Digest ||
      ack->GetString("status") != "accepted") {
    return close(Error::New("invalid contribution receipt; delivery remains uncertain"));
  }
  rec.Status = "submitted";
  rec.SubmittedAt = Millis(Clock::now());
  // If this save fails, the endpoint has already accepted the payload but the caller gets an
  // error. A retry then sends the same body under the same key.
  if (Error err = w.service->SaveEffectivenessContribution(bounded, rec)) return close(err);
  return close(ContributionReceipt{rec.Month, rec.Digest, rec.Status, rec.SubmittedAt});
}

}  // namespace zv::effectiveness
