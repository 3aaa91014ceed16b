/*
 * Turns the page's insights requests into calls on the effectiveness service and its results into
 * JSON. A GET of the insights route fills a query from the URL; posts there and to the work route
 * pass the mutation guard, then StrictBody, then a decode of every member through Text or Doc, and
 * only then does the action name choose the service call. A failed service call is answered with
 * fixed wording, not the service's own message. Both routes share one const service.
 */
#include "gui/dashboardroutes/insightsroutes.h"

#include <charconv>
#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>

#include "core/effectiveness/documents.h"
#include "install/harnessconfig/url.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;
namespace ef = effectiveness;
namespace em = effectivenessmodel;

// 65,536 bytes. The check refuses only longer bodies, so one of exactly this length passes.
constexpr size_t kMaxInsightsBody = 64 << 10;

constexpr char kWorkRefused[] =
    "Improvement work could not be updated. Refresh the evidence and retry; check the selected "
    "project.";

// The body as one JSON object whose top-level members are all named;
// nullopt for a body too long, malformed, followed by more than white
// space, not an object or with another member.
std::optional<json::Value> StrictBody(const ds::Request& r,
                                      std::initializer_list<std::string_view> names) {
  if (r.Body.size() > kMaxInsightsBody) return std::nullopt;
  Result<json::Value> v = json::Decode(r.Body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  // Only the top level is checked; members inside a nested document are left to its decoder. Where
  // "action" and "query" are named, a body that also has "limit" is refused whole.
  for (const json::Member& m : v->as_object().members()) {
    bool known = false;
    for (std::string_view n : names) known = known || n == m.first;
    if (!known) return std::nullopt;
  }
  return std::move(*v);
}

// The member's text; absent or null is empty, another type fails.
std::optional<std::string> Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return std::nullopt;
  return m->as_string();
}

// The member decoded by the effectiveness decoder (absent: the empty
// document).
template <typename T>
std::optional<T> Doc(const json::Value& v, std::string_view key,
                     Result<T> (*decode)(const json::Value&)) {
  const json::Value* m = v.Get(key);
  // A missing member goes to the decoder as a default Value, so the decoder must accept that for a
  // request to omit it. This lets a "collect" request come without "consent" or "evaluation".
  Result<T> d = decode(m == nullptr ? json::Value() : *m);
  if (!d.ok()) return std::nullopt;
  return std::move(*d);
}

// strconv-style booleans.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these spellings count: "yes", "tRUE" and the empty text give nullopt, which is not the
  // same as false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// A signed decimal 64-bit number with an optional sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so one plus is taken off first: "+42" gives
  // 42, while "++42" is refused on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both tests are needed. The error code catches text without digits and numbers out of range,
  // such as 9223372036854775808; the pointer catches leftovers, as in "12x", where parsing
  // succeeds but stops at the x.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Works for each T that has a ToJSON overload. The error in r is dropped and the caller's refusal
// text sent in its place, with a 400.
template <typename T>
void Answer(ds::ResponseWriter& w, const Result<T>& r, std::string_view refusal) {
  if (!r.ok()) return ds::WriteError(w, 400, refusal);
  ds::WriteJSON(w, 200, ef::ToJSON(*r));
}

void HandleInsightsGet(const ef::Service& s, ds::Request& r, ds::ResponseWriter& w) {
  // emplace does not replace an existing key, so the first of repeated parameters wins:
  // "model=a&model=b" filters on "a". The transparent less lets get look up a string_view without
  // building a string.
  std::map<std::string, std::string, std::less<>> first;
  for (const auto& [key, value] : harnessconfig::QueryValues(r.RawQuery)) first.emplace(key, value);
  auto get = [&](std::string_view key) {
    auto it = first.find(key);
    return it == first.end() ? std::string() : it->second;
  };
  ef::Query q;
  q.Revision = get("revision");
  q.Entity = get("entity");
  q.Skill = get("skill");
  q.Agent = get("agent");
  q.Runtime = get("runtime");
  q.Model = get("model");
  q.TaskType = get("taskType");
  q.Cohort = get("cohort");
  q.ExperimentID = get("experimentId");
  q.Rubric = get("rubric");
  // An absent or empty parameter leaves the query's own default in place; a word that ParseBool
  // does not know is an error, not false.
  if (const std::string p = get("previousPeriod"); !p.empty()) {
    std::optional<bool> b = ParseBool(p);
    if (!b) return ds::WriteError(w, 400, "invalid previous-period filter");
    q.PreviousPeriod = *b;
  }
  // The pointers aim into q, so one body fills both bounds. An empty bound is skipped and keeps
  // its default.
  for (auto [key, out] : {std::pair{"since", &q.Since}, {"until", &q.Until}}) {
    const std::string t = get(key);
    if (t.empty()) continue;
    std::optional<int64_t> n = ParseInt64(t);
    if (!n) return ds::WriteError(w, 400, "invalid time filter");
    *out = *n;
  }
  constexpr char kRefused[] = "insights request invalid or local data unavailable";
  // The order decides when several are given: an execution id wins over a baseline, and a baseline
  // over the plain query. The filters are parsed before this, so a bad "since" is refused even
  // where the evidence lookup would not use it. An absent candidate goes to Compare as an empty
  // text.
  if (const std::string id = get("executionId"); !id.empty())
    return Answer(w, s.Evidence(r.Context, id), kRefused);
  if (const std::string baseline = get("baseline"); !baseline.empty())
    return Answer(w, s.Compare(r.Context, baseline, get("candidate"), q), kRefused);
  Answer(w, s.Query(r.Context, q), kRefused);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void HandleInsightsPost(const ef::Service& s, ds::Request& r, ds::ResponseWriter& w) {
  constexpr char kInvalid[] = "invalid insights request";
  constexpr char kRefused[] = "insights mutation refused";
  // The union of what all the actions use. A known member that the chosen action has no use for is
  // accepted, but it still has to decode.
  std::optional<json::Value> body =
      StrictBody(r, {"month", "contribution", "runtime", "action", "consent", "evaluation"});
  if (!body) return ds::WriteError(w, 400, kInvalid);
  // Every member decodes before the action is looked at, so a request is
  // judged whole.
  std::optional<std::string> action = Text(*body, "action");
  std::optional<std::string> month = Text(*body, "month");
  std::optional<std::string> runtime = Text(*body, "runtime");
  std::optional<em::Consent> consent = Doc(*body, "consent", &ef::ConsentFromJSON);
  std::optional<em::Evaluation> evaluation = Doc(*body, "evaluation", &ef::EvaluationFromJSON);
  std::optional<ef::ContributionSubmitRequest> contribution =
      Doc(*body, "contribution", &ef::ContributionSubmitRequestFromJSON);
  if (!action || !month || !runtime || !consent || !evaluation || !contribution)
    return ds::WriteError(w, 400, kInvalid);

  if (*action == "collect") return Answer(w, s.CollectConfigured(r.Context, *runtime), kRefused);
  if (*action == "consent") {
    // The service keeps sharing only with collection and stamps its own
    // policy version and time: the page is shown what was stored.
    if (Error err = s.SetConsent(r.Context, *consent); !err.ok())
      return ds::WriteError(w, 400, kRefused);
    return Answer(w, s.Consent(r.Context), kRefused);
  }
  if (*action == "evaluate") {
    // Values sent by the page are kept; only an empty ID or a zero time is filled in, the time in
    // milliseconds since the Unix epoch.
    if (evaluation->ID.empty()) evaluation->ID = ef::NewID();
    if (evaluation->CreatedAt == 0) evaluation->CreatedAt = NowMillis();
    if (Error err = s.Record(r.Context, {}, {*evaluation}); !err.ok())
      return ds::WriteError(w, 400, kRefused);
    return ds::WriteJSON(w, 200, json::Value(json::Object{{"recorded", true}}));
  }
  // Sending reads month, digest and endpoint from the "contribution" document, whereas the preview
  // below reads the top-level "month". A month put in the wrong place does not reach the call.
  if (*action == "contribution-send") {
    return Answer(w,
                  s.SubmitContribution(r.Context, contribution->Month, contribution->Digest,
                                       contribution->Endpoint),
                  kRefused);
  }
  if (*action == "contribution-preview")
    return Answer(w, s.PreviewContribution(r.Context, *month), kRefused);
  ds::WriteError(w, 400, "unknown insights action");
}

// Adds a fixed code to the message, so the page can tell a refusal by the service from the
// malformed requests answered through WriteError.
void WorkRefused(ds::ResponseWriter& w) {
  ds::WriteJSON(w, 400, json::Value(json::Object{{"error", kWorkRefused}, {"code", "insights.work_refused"}}));
}

void HandleInsightWork(const ef::Service& s, ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kBare, "POST");
  if (Error err = ds::ValidateMutationRequest(r); !err.ok())
    return ds::WriteError(w, 403, err.Message());
  constexpr char kInvalid[] = "Invalid improvement work request";
  std::optional<json::Value> body = StrictBody(r, {"action", "query", "request", "verification"});
  if (!body) return ds::WriteError(w, 400, kInvalid);
  std::optional<std::string> action = Text(*body, "action");
  std::optional<ef::Query> query = Doc(*body, "query", &ef::QueryFromJSON);
  std::optional<ef::InsightWorkRequest> request =
      Doc(*body, "request", &ef::InsightWorkRequestFromJSON);
  std::optional<ef::VerifyInsightWorkRequest> verification =
      Doc(*body, "verification", &ef::VerifyInsightWorkRequestFromJSON);
  if (!action || !query || !request || !verification) return ds::WriteError(w, 400, kInvalid);

  // Only a starting value, since a Result must hold something. Each branch below either assigns it
  // or returns, so this error never decides a reply.
  Result<ef::InsightWork> one = Error::New("no action");
  // Answered on its own because it gives an array; the other three actions give one item and share
  // the check and reply at the end. No items give an empty array.
  if (*action == "list") {
    Result<std::vector<ef::InsightWork>> list = s.ListInsightWork(r.Context, *query);
    if (!list.ok()) return WorkRefused(w);
    json::Array rows;
    for (const ef::InsightWork& item : *list) rows.push_back(ef::ToJSON(item));
    return ds::WriteJSON(w, 200, json::Value(std::move(rows)));
  }
  // Create and update read "request" and verify reads "verification"; "query" serves only the
  // list.
  if (*action == "create") one = s.CreateInsightWork(r.Context, *request);
  else if (*action == "update") one = s.UpdateInsightWork(r.Context, *request);
  else if (*action == "verify") one = s.VerifyInsightWork(r.Context, *verification);
  else return ds::WriteError(w, 400, "Unknown improvement work action");
  if (!one.ok()) return WorkRefused(w);
  ds::WriteJSON(w, 200, ef::ToJSON(*one));
}

}  // namespace

void RegisterInsightsRoutes(ds::Mux& mux, ef::Service service) {
  // The handlers hold shared ownership, which keeps the service alive after this function returns,
  // and can call only its const methods.
  auto s = std::make_shared<const ef::Service>(std::move(service));
  mux.Handle("/api/insights", [s](ds::Request& r, ds::ResponseWriter& w) {
    // Reads are answered before the guard. HandleInsightsPost checks neither method nor guard
    // itself and relies on the order here, while HandleInsightWork makes both checks in its own
    // body.
    if (r.Method == "GET") return HandleInsightsGet(*s, r, w);
    if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kBare, "GET, POST");
    if (Error err = ds::ValidateMutationRequest(r); !err.ok())
      return ds::WriteError(w, 403, err.Message());
    HandleInsightsPost(*s, r, w);
  });
  mux.Handle("/api/insight-work",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandleInsightWork(*s, r, w); });
}

}  // namespace zv::dashboardroutes
