/*
 * Builds one JSON view of local automation from files under the home directory: the update policy
 * and its receipt, and the content queue. Each reader fetches its files through ReadSource and
 * adds to a shared Lists value, which collects source rows and the items for attention, handled
 * work and schedules. A file that cannot be read or understood becomes an "unavailable" source row
 * instead of an error, so one bad file does not hide the other reader's results. The caller passes
 * in the current time, which stamps the view and decides which update times count.
 */
#include "state/overview/overview.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "platform/yamlx/tojson.h"
#include "platform/yamlx/yamlx.h"
#include "state/autoupdate/schedule.h"

namespace zv::overview {

namespace {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

const char* kUpdates = "auto-update";
const char* kUpdatesLabel = "Zolvane updates";
const char* kContent = "content-schedule";
const char* kContentLabel = "Zolvane content schedules";

// Rounds down to whole seconds, so 12:00:00.9 is written as 12:00:00.
std::string Seconds(Time t) {
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(t));
}

// A missing, non-string, empty or unparsable member gives no time, and so does exactly the Unix
// epoch. Callers therefore need no separate check for a zero timestamp.
std::optional<Time> TimeMember(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.Get(key);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  Result<Time> t = timefmt::ParseRFC3339(v->as_string());
  if (!t.ok() || t->time_since_epoch().count() == 0) return std::nullopt;
  return *t;
}

// What the readers fill in. Generated has to be set before the first Source call, because each row
// copies it as checkedAt.
struct Lists {
  std::string Generated;
  json::Array Sources, Attention, Handled, Schedules;

  void Source(const char* id, const char* label, const char* status, const std::string& detail) {
    Sources.push_back(json::Value(json::Object{{"id", id}, {"label", label}, {"status", status},
                                               {"checkedAt", Generated}, {"detail", detail}}));
  }
};

json::Object Item(std::string id, const char* source, const char* title, std::string detail,
                  std::string state) {
  return json::Object{{"id", std::move(id)}, {"source", source},       {"title", title},
                      {"detail", std::move(detail)}, {"state", std::move(state)}};
}

// A decoded record document of schema_version 1, or nothing.
std::optional<json::Value> SchemaOne(const std::string& text) {
  Result<json::Value> doc = json::Decode(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  // A missing or non-integer version is refused just like a different one; v is compared only
  // after GetInt64 succeeds.
  int64_t v = 0;
  if (!doc->Get("schema_version") || !doc->Get("schema_version")->GetInt64(&v) || v != 1) return std::nullopt;
  return *doc;
}

// Adds one source row in every case. A refusal returns at once, before any item is pushed, so an
// unavailable source has no schedule or result beside it. Otherwise a schedule item follows, and a
// result item too when the receipt names a result: "success" goes to handled, any other word to
// attention.
void ReadUpdates(const std::string& home, Time now, Lists& out) {
  auto refuse = [&](const char* detail) { out.Source(kUpdates, kUpdatesLabel, "unavailable", detail); };
  Result<std::string> config = ReadSource(home, "config.yaml");
  std::string config_text;
  if (config.ok()) {
    // A missing config is not a failure: the text stays empty and an empty schedule goes to
    // ParseSchedule. Other read errors refuse the source.
    config_text = *config;
  } else if (!fsutil::IsNotExist(config.error())) {
    return refuse("Cannot read update policy. Retry after checking local configuration.");
  }
  std::string raw_schedule;
  if (!config_text.empty()) {
    yamlx::ParseOptions po;
    po.read_only = true;
    Result<yamlx::Document> doc = yamlx::Parse(config_text, po);
    if (!doc.ok()) return refuse("Update policy is malformed.");
    if (doc->root) {
      Result<json::Value> j = yamlx::ToJSON(*doc->root);
      if (!j.ok()) return refuse("Update policy is malformed.");
      // An absent or null auto_update or schedule leaves the schedule empty, while a value of the
      // wrong type is malformed.
      if (const json::Value* au = j->Get("auto_update"); au && !au->is_null()) {
        if (!au->is_object()) return refuse("Update policy is malformed.");
        if (const json::Value* s = au->Get("schedule"); s && !s->is_null()) {
          if (!s->is_string()) return refuse("Update policy is malformed.");
          raw_schedule = s->as_string();
        }
      }
    }
  }
  autoupdate::ParsedSchedule schedule = autoupdate::ParseSchedule(raw_schedule);
  if (schedule.Err) return refuse("Update schedule is invalid.");
  Result<std::string> receipt_text = ReadSource(home, "state/auto-update.json");
  // Without a receipt an empty object stands in, so the lookups below find nothing and need no
  // special case.
  json::Value receipt = json::Value(json::Object{});
  if (receipt_text.ok()) {
    std::optional<json::Value> doc = SchemaOne(*receipt_text);
    if (!doc) return refuse("Update receipt has an unsupported or malformed schema.");
    receipt = *doc;
  } else if (!fsutil::IsNotExist(receipt_text.error())) {
    return refuse("Cannot read the last update receipt.");
  }
  const std::chrono::nanoseconds interval = autoupdate::Interval(schedule.Value);
  const std::string result = receipt.GetString("result");
  // A zero interval still shows as "ready" when an earlier run left a result.
  out.Source(kUpdates, kUpdatesLabel, interval.count() > 0 || !result.empty() ? "ready" : "empty",
             "Existing opt-in policy only. Reading this view never triggers an update.");

  json::Object sched = Item("auto-update", kUpdates, "Zolvane automatic updates",
                            "Runs on the next eligible CLI invocation after it becomes due; this is not a "
                            "guaranteed execution time.",
                            schedule.Value);
  if (interval.count() > 0) {
    std::optional<Time> next;
    const auto step = std::chrono::duration_cast<Clock::duration>(interval);
    // A last success later than now is ignored, so a clock that was once ahead cannot push the
    // next run out. With a 24 hour interval and a success at 10:00 yesterday, next is 10:00 today.
    if (std::optional<Time> ok = TimeMember(receipt, "last_success"); ok && *ok <= now) next = *ok + step;
    // A backoff counts if it lies ahead, by no more than one interval, and is later than the time
    // found so far. With a 24 hour interval, now 12:00 and next 10:00, a backoff until 15:00 moves
    // next to 15:00; one 30 hours ahead is ignored.
    if (std::optional<Time> backoff = TimeMember(receipt, "backoff_until");
        backoff && *backoff > now && *backoff - now <= step && (!next || *backoff > *next)) {
      next = *backoff;
    }
    // The time may already have passed, meaning the update is due. With neither a usable success
    // nor a backoff the member is left out.
    if (next) sched.Set("nextRunAt", Seconds(*next));
  }
  sched.Set("actionPath", "/settings");
  sched.Set("command", "zv update --status --json");
  sched.Set("verified", false);
  out.Schedules.push_back(json::Value(std::move(sched)));

  if (result.empty()) return;
  std::optional<Time> attempt = TimeMember(receipt, "last_attempt");
  std::string detail =
      "The update runner recorded this outcome. No independent remediation verification or rollback "
      "receipt is available here.";
  if (result == "failed" && !receipt.GetString("detail").empty()) {
    detail = "Cause: " + receipt.GetString("detail") + ". " + detail;
  }
  // The id carries the attempt's full precision, unlike occurredAt. Without an attempt time it
  // falls back to the epoch, so the id is the same on every read.
  json::Object r = Item("auto-update:" + timefmt::FormatRFC3339NanoUTC(attempt.value_or(Time{})), kUpdates,
                        "Automatic update result", std::move(detail), result);
  if (attempt) r.Set("occurredAt", Seconds(*attempt));
  r.Set("actionPath", "/activity");
  r.Set("command", "zv update --status --json");
  r.Set("verified", false);
  (result == "success" ? out.Handled : out.Attention).push_back(json::Value(std::move(r)));
}

struct Entry {
  std::string ID, Status;
  std::optional<Time> Scheduled;
  int64_t Attempts = 0;
};

// Sorts queue entries into lanes by status, trims each lane, then emits items. Items are pushed
// only after the whole queue has been accepted, so a malformed entry late in the list leaves no
// partial output.
void ReadContent(const std::string& home, Lists& out) {
  Result<std::string> text = ReadSource(home, "content/queue.json");
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) {
      out.Source(kContent, kContentLabel, "empty", "No local queue receipt is present.");
    } else {
      out.Source(kContent, kContentLabel, "unavailable", "Cannot read the local queue within the source budget.");
    }
    return;
  }
  std::optional<json::Value> doc = SchemaOne(*text);
  // An absent or null entries member is an empty queue; any other non-array is malformed.
  const json::Value* entries = doc ? doc->Get("entries") : nullptr;
  if (!doc || (entries && !entries->is_null() && !entries->is_array())) {
    out.Source(kContent, kContentLabel, "unavailable", "Queue metadata has an unsupported or malformed schema.");
    return;
  }
  // The index into this array carries meaning below: 0 failed, 1 pending, 2 published. The omitted
  // counts, the sort direction and the target list all depend on this order.
  static const char* kLanes[] = {"failed", "pending", "published"};
  std::map<std::string, std::vector<Entry>> lanes;
  size_t count = 0;
  if (entries && entries->is_array()) {
    for (const json::Value& e : entries->as_array()) {
      if (!e.is_object()) {
        out.Source(kContent, kContentLabel, "unavailable", "Queue metadata has an unsupported or malformed schema.");
        return;
      }
      // Counts entries of unknown status too, although they join no lane, so the source can be
      // "ready" without showing an item.
      ++count;
      Entry en{e.GetString("id"), e.GetString("status"), TimeMember(e, "scheduled_at"), 0};
      if (const json::Value* a = e.Get("attempts")) (void)a->GetInt64(&en.Attempts);
      if (en.Status == "failed" || en.Status == "pending" || en.Status == "published") {
        lanes[en.Status].push_back(std::move(en));
      }
    }
  }
  size_t omitted[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::vector<Entry>& lane = lanes[kLanes[i]];
    // Published entries run latest first and the others earliest first. The sort precedes the cut,
    // so trimming drops the oldest published entries but the latest-scheduled failed and pending
    // ones.
    const bool newest_first = i == 2;
    // An entry without a time sorts as the earliest.
    std::stable_sort(lane.begin(), lane.end(), [&](const Entry& a, const Entry& b) {
      const Time ta = a.Scheduled.value_or(Time{}), tb = b.Scheduled.value_or(Time{});
      return newest_first ? ta > tb : ta < tb;
    });
    if (lane.size() > kLaneLimit) {
      // Computed only for a lane over the limit, so the unsigned subtraction cannot wrap. A lane
      // three over the limit records 3 and loses its last three entries.
      omitted[i] = lane.size() - kLaneLimit;
      lane.resize(kLaneLimit);
    }
  }
  std::string detail = "Recorded queue state only; daemon liveness and exact completion times are not available.";
  if (omitted[0] + omitted[1] + omitted[2] > 0) {
    detail += fmt::format(
        " Showing up to {} entries per lane; omitted {} failed, {} pending, and {} published entries.", kLaneLimit,
        omitted[0], omitted[1], omitted[2]);
  }
  out.Source(kContent, kContentLabel, count > 0 ? "ready" : "empty", detail);
  for (int i = 0; i < 3; ++i) {
    for (const Entry& e : lanes[kLanes[i]]) {
      json::Object it = Item("content-schedule:" + e.ID, kContent, "Scheduled content",
                             fmt::format("{} attempt(s) recorded. Inspect the owning content queue for details; no "
                                         "content is included here.",
                                         e.Attempts),
                             e.Status);
      // Only a pending entry has a run ahead of it; for the other lanes the scheduled time affects
      // just the order.
      if (i == 1 && e.Scheduled) it.Set("nextRunAt", Seconds(*e.Scheduled));
      it.Set("verified", false);
      (i == 0 ? out.Attention : i == 1 ? out.Schedules : out.Handled).push_back(json::Value(std::move(it)));
    }
  }
}

}  // namespace

// Reads one file below home, up to the budget. Errors from opening come back as they are, because
// the readers tell a missing file from other failures with IsNotExist.
Result<std::string> ReadSource(const std::string& home, const std::string& rel) {
  if (home.empty() || home.front() != '/') return Error::New("overview requires an absolute resolved home");
  const std::string path = pathx::Join({home, rel});
  // The path is checked before anything is opened, and the file is then opened by its relative
  // name through a root on home.
  ZV_TRY_STATUS(fsutil::ValidateNoLinkPath(home, path, false));
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(home));
  ZV_ASSIGN_OR_RETURN(fsutil::File file, root.OpenFile(rel, O_RDONLY | O_CLOEXEC, 0));
  // Asking for one byte beyond the budget tells a file that just fits from one that is too long:
  // exactly kReadBudget bytes pass, one more is refused.
  Result<std::string> text = file.ReadAll(kReadBudget + 1);
  (void)file.Close();
  if (!text.ok()) return text.error();
  if (text->size() > kReadBudget) return Error::New("overview source exceeds read budget");
  return text;
}

// Returns a document whatever the readers find. The time is stored first because every source row
// copies it, and the order of the calls is the order of the rows.
json::Value Snapshot(const std::string& home, Time now) {
  Lists out;
  out.Generated = Seconds(now);
  ReadUpdates(home, now, out);
  ReadContent(home, out);
  out.Source("runtime-schedules", "Connected runtime schedules", "unsupported",
             "No runtime schedule reader is connected. This is not evidence that no runtime automations exist.");
  json::Object o;
  o.Set("generatedAt", out.Generated);
  o.Set("sources", json::Value(std::move(out.Sources)));
  o.Set("attention", json::Value(std::move(out.Attention)));
  o.Set("handled", json::Value(std::move(out.Handled)));
  o.Set("schedules", json::Value(std::move(out.Schedules)));
  return json::Value(std::move(o));
}

}  // namespace zv::overview
