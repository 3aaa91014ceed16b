/*
 * Keeps a bounded list of filed reports as a JSON file under the home directory and looks up how
 * their issues stand. RecordReport reads, appends and rewrites the file under a lock file, while
 * ListReports reads without it and relies on the file being replaced whole. For the status,
 * EnrichReports parses the issue addresses and starts threads that go through a cache before
 * asking the API. The cache, the issue hosts and the rename hook are shared by the whole process,
 * each behind its own mutex.
 */
#include "secrets/feedback/reports.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/httpx/httpx.h"
#include "platform/lockhome/lockhome.h"

namespace zv::feedback {

namespace {

constexpr uint32_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0600;
constexpr std::chrono::seconds kLockWait{10};
constexpr std::chrono::seconds kFetchLimit{5};
// A failed lookup is remembered too, but for less time: an outage is not asked about on every
// call, and a recovery is noticed sooner than a changed issue.
constexpr std::chrono::seconds kAvailableLife{120};
constexpr std::chrono::seconds kUnavailableLife{30};

json::Value ReportJSON(const Report& r) {
  json::Object o;
  o.Set("issueNumber", json::Value(static_cast<long long>(r.IssueNumber)));
  o.Set("issueUrl", r.IssueURL);
  o.Set("title", r.Title);
  o.Set("type", r.Type);
  o.Set("submittedAt", timefmt::FormatRFC3339NanoUTC(r.SubmittedAt));
  return json::Value(std::move(o));
}

// Missing or null members keep their defaults; a member of the wrong type or an unparsable time
// rejects the record.
std::optional<Report> ReportOf(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Report r;
  if (const json::Value* n = v.Get("issueNumber"); n != nullptr && !n->is_null() && !n->GetInt64(&r.IssueNumber))
    return std::nullopt;
  for (auto [key, out] : {std::pair{"issueUrl", &r.IssueURL}, {"title", &r.Title}, {"type", &r.Type}}) {
    const json::Value* s = v.Get(key);
    if (s == nullptr || s->is_null()) continue;
    if (!s->is_string()) return std::nullopt;
    *out = s->as_string();
  }
  if (const json::Value* t = v.Get("submittedAt"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    auto parsed = timefmt::ParseRFC3339(t->as_string());
    if (!parsed.ok()) return std::nullopt;
    r.SubmittedAt = *parsed;
  }
  return r;
}

struct ReadOutcome {
  std::vector<Report> Reports;
  bool Corrupt = false;
};

// A missing, blank or null file is an empty list. Corrupt is kept apart from a read error because
// RecordReport moves a corrupt file aside, which would be wrong for one that merely could not be
// read.
Result<ReadOutcome> ReadReportsFile(const std::string& path) {
  auto data = fsutil::ReadFileSharingReplace(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return ReadOutcome{};
    return Errorf("feedback: read reports file: {}", data.error());
  }
  if (strutil::TrimSpace(*data).empty()) return ReadOutcome{};
  auto doc = json::Decode(*data);
  if (!doc.ok() || !(doc->is_array() || doc->is_null())) return ReadOutcome{{}, true};
  ReadOutcome out;
  if (doc->is_null()) return out;
  for (const json::Value& v : doc->as_array()) {
    auto r = ReportOf(v);
    // One bad record marks the whole file corrupt and drops those read so far; keeping them would
    // let RecordReport write the list back without the bad one.
    if (!r) return ReadOutcome{{}, true};
    out.Reports.push_back(std::move(*r));
  }
  return out;
}

Error RealQuarantineRename(const std::string& dir, const std::string& from, const std::string& to) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return root.error();
  return fsutil::RenameRootNoReplace(*root, from, to);
}

std::mutex& RenameMutex() {
  static std::mutex mu;
  return mu;
}
QuarantineRename& RenameHook() {
  static QuarantineRename hook = RealQuarantineRename;
  return hook;
}

// reports.json.corrupt-<UTC stamp>, then -2, -3, ... on a clash: the move
// never replaces an earlier quarantined copy.
Error QuarantineCorruptReportsFile(const std::string& dir) {
  // Copied under the mutex and called outside it, so a hook may itself call SetQuarantineRename
  // without deadlock.
  QuarantineRename rename;
  {
    std::lock_guard<std::mutex> lock(RenameMutex());
    rename = RenameHook();
  }
  std::tm utc = timefmt::CalendarUTC(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = std::string("reports.json.corrupt-") + stamp;
  // Tries up to 99 names. A clash moves on to the next, such as "-2" for a second corrupt file
  // within the same second; another error ends the loop at once.
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    Error err = rename(dir, "reports.json", name);
    if (!err) return {};
    if (!fsutil::IsExist(err)) return err;
  }
  return Error::New("no free name for the corrupt reports file");
}

}  // namespace

// The returned function puts back the hook that was in place before this call, so nested
// replacements must be undone in reverse order.
std::function<void()> SetQuarantineRename(QuarantineRename rename) {
  std::lock_guard<std::mutex> lock(RenameMutex());
  QuarantineRename saved = RenameHook();
  RenameHook() = rename ? std::move(rename) : QuarantineRename(RealQuarantineRename);
  return [saved] {
    std::lock_guard<std::mutex> lock(RenameMutex());
    RenameHook() = saved;
  };
}

std::string ReportsPath(const std::string& home) { return pathx::Join({home, "feedback", "reports.json"}); }

Error RecordReport(const std::string& home, Report report) {
  if (home.empty()) return Error::New("feedback: zolvaneHome is required to record a report");
  if (report.IssueNumber == 0 && report.IssueURL.empty())
    return Error::New("feedback: report has no issue reference");
  if (report.SubmittedAt == Time{}) report.SubmittedAt = std::chrono::system_clock::now();
  const std::string dir = pathx::Join({home, "feedback"});
  if (Error err = fsutil::MkdirAll(dir, kDirMode)) return Errorf("feedback: mkdir reports dir: {}", err);
  const std::string path = ReportsPath(home);
  // Not cancellable by the caller: a record half-taken is worse than a wait.
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), path + ".lock", kLockWait);
  if (!lock.ok()) return Errorf("feedback: lock reports file: {}", lock.error());
  // Reading has to happen under the lock as well: two processes that both read the old list would
  // each append to it, and the later write would lose the other's report.
  ZV_ASSIGN_OR_RETURN(ReadOutcome read, ReadReportsFile(path));
  if (read.Corrupt) {
    // The records stay readable by hand in the quarantined copy; when they
    // cannot be moved aside they are kept where they are, and nothing is
    // recorded over them.
    if (Error err = QuarantineCorruptReportsFile(dir))
      return Errorf("feedback: move corrupt reports file aside: {}", err);
  }
  std::vector<Report> reports = std::move(read.Reports);
  reports.push_back(std::move(report));
  // New reports go to the end, so the oldest are dropped from the front. A full list of
  // kMaxReports plus this one loses exactly its first entry.
  if (reports.size() > kMaxReports) reports.erase(reports.begin(), reports.end() - kMaxReports);
  json::Array list;
  for (const Report& r : reports) list.push_back(ReportJSON(r));
  json::EncodeOptions opts;
  opts.indent = "  ";
  std::string text = json::Encode(json::Value(std::move(list)), opts);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (Error err = fsutil::WriteFileAtomic(path, text, kFileMode)) return Errorf("feedback: write reports file: {}", err);
  return {};
}

Result<std::vector<Report>> ListReports(const std::string& home) {
  if (home.empty()) return Error::New("feedback: zolvaneHome is required to list reports");
  // A corrupt file lists as empty here and stays where it is; moving it aside is left to the next
  // RecordReport.
  ZV_ASSIGN_OR_RETURN(ReadOutcome read, ReadReportsFile(ReportsPath(home)));
  // The file holds the oldest report first; callers get the newest first.
  std::vector<Report> out(read.Reports.rbegin(), read.Reports.rend());
  return out;
}

// ---- issue status ---------------------------------------------------------------

namespace {

std::mutex& HostsMutex() {
  static std::mutex mu;
  return mu;
}
IssueHosts& Hosts() {
  static IssueHosts hosts;
  return hosts;
}

struct CacheEntry {
  IssueStatus Status;
  std::chrono::steady_clock::time_point Expiry;
};
std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CacheEntry>& Cache() {
  static std::map<std::string, CacheEntry> cache;
  return cache;
}

std::string CacheKey(const IssueRef& ref) { return fmt::format("{}/{}#{}", ref.Owner, ref.Repo, ref.Number); }

// A failure, from a timeout to a body that is not a JSON object, gives a default status instead of
// an error; only the path to the end sets Available.
IssueStatus FetchIssueStatusLive(const ctx::Context& ctx, const IssueRef& ref) {
  // The limit comes on top of the caller's context, so a fetch ends after five seconds or at the
  // shared deadline of EnrichReportsWithin, whichever is first.
  ctx::Cancellable limited = ctx::WithTimeout(ctx, kFetchLimit);
  httpx::Request req;
  req.method = "GET";
  // Owner and repository are letters, digits, ".", "_" and "-" only
  // (ParseIssueURL), so they need no escaping in a path.
  req.url = fmt::format("{}/repos/{}/{}/issues/{}", CurrentIssueHosts().API, ref.Owner, ref.Repo, ref.Number);
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "zolvane-desktop"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchLimit);
  req.max_body = 1 << 20;
  auto resp = httpx::Do(limited.ctx, req);
  limited.cancel();
  if (!resp.ok() || resp->status != 200) return {};
  auto doc = json::Decode(resp->body);
  if (!doc.ok() || !doc->is_object()) return {};
  IssueStatus s;
  s.State = doc->GetString("state");
  if (const json::Value* c = doc->Get("comments"); c != nullptr) (void)c->GetInt64(&s.Comments);
  if (auto t = timefmt::ParseRFC3339(doc->GetString("updated_at")); t.ok()) s.UpdatedAt = *t;
  s.Available = true;
  return s;
}

// A counting semaphore whose wait also ends with the context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool Acquire(const ctx::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    while (free_ == 0) {
      if (ctx.Done()) return false;
      // Cancelling the context does not signal the condition variable, so the wait wakes every 20
      // ms to look at it.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (ctx.Done()) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace

IssueHosts CurrentIssueHosts() {
  std::lock_guard<std::mutex> lock(HostsMutex());
  return Hosts();
}

std::function<void()> SetIssueHosts(IssueHosts hosts) {
  std::lock_guard<std::mutex> lock(HostsMutex());
  IssueHosts saved = Hosts();
  Hosts() = std::move(hosts);
  return [saved] {
    std::lock_guard<std::mutex> lock(HostsMutex());
    Hosts() = saved;
  };
}

std::string IssueRef::URL() const {
  return fmt::format("https://{}/{}/{}/issues/{}", CurrentIssueHosts().Web, Owner, Repo, Number);
}

Result<IssueRef> ParseIssueURL(std::string_view raw) {
  const std::string text(strutil::TrimSpace(raw));
  if (text.empty()) return Error::New("feedback: empty issue URL");
  static const re2::RE2* kURL = new re2::RE2(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)(?:\?[^#]*)?(?:#.*)?$)");
  std::string scheme, authority, path;
  if (!re2::RE2::FullMatch(text, *kURL, &scheme, &authority, &path) || authority.empty())
    return Errorf("feedback: invalid issue URL: {}", Error::New("not an absolute URL"));
  scheme = strutil::ToLower(scheme);
  if (scheme != "https") return Errorf("feedback: issue URL must use https, got {}", strutil::Quote(scheme));
  // The host starts after the last "@". "user@HOST:443" becomes "HOST" once the port is cut and
  // "host" after lower-casing. A "]" marks a bracketed IPv6 address, whose colons do not all
  // separate a port, so it is left whole.
  std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host = host.substr(0, colon);
  host = strutil::ToLower(host);
  const std::string web = CurrentIssueHosts().Web;
  if (host != strutil::ToLower(web))
    return Errorf("feedback: issue URL host must be {}, got {}", web, strutil::Quote(host));
  // In RE2, \w and \d match ASCII only, which FetchIssueStatusLive relies on when it puts the
  // parts into its path. "/o/r/issues/12/" gives o, r and 12; a further segment is refused.
  static const re2::RE2* kPath = new re2::RE2(R"(^/([\w.-]+)/([\w.-]+)/issues/(\d+)/?$)");
  IssueRef ref;
  std::string number;
  if (!re2::RE2::FullMatch(path, *kPath, &ref.Owner, &ref.Repo, &number))
    return Errorf("feedback: issue URL path is not an issue link: {}", strutil::Quote(path));
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ref.Number);
  if (ec != std::errc() || end != number.data() + number.size())
    return Errorf("feedback: invalid issue number in URL: {}",
                  Error::New(fmt::format("parsing {}: value out of range", strutil::Quote(number))));
  return ref;
}

// The mutex is not held during the request, so other lookups are not blocked. Two callers missing
// the same issue at once both fetch it, and the later answer stays in the cache.
IssueStatus FetchIssueStatus(const ctx::Context& ctx, const IssueRef& ref) {
  const std::string key = CacheKey(ref);
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(key);
    if (it != Cache().end() && std::chrono::steady_clock::now() < it->second.Expiry) return it->second.Status;
  }
  IssueStatus status = FetchIssueStatusLive(ctx, ref);
  if (!status.Available && ctx.Done()) return status;  // the caller gave up: try again next time
  const auto life = status.Available ? kAvailableLife : kUnavailableLife;
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache()[key] = {status, std::chrono::steady_clock::now() + life};
  return status;
}

void ResetIssueStatusCache() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache().clear();
}

std::vector<EnrichedReport> EnrichReports(const ctx::Context& ctx, const std::vector<Report>& reports) {
  return EnrichReportsWithin(ctx, reports, std::chrono::duration_cast<std::chrono::milliseconds>(kEnrichLimit));
}

// Gives one result per report in the same order. A report whose address does not parse gets no
// link, one past the first kEnrichedReports gets a link but no status, and one without a slot
// before the deadline keeps the default status.
std::vector<EnrichedReport> EnrichReportsWithin(const ctx::Context& ctx, const std::vector<Report>& reports,
                                                std::chrono::milliseconds limit) {
  ctx::Cancellable shared = ctx::WithTimeout(ctx, limit);
  // Sized before the threads start: each writes to its own element, and growing the vector could
  // move them underneath.
  std::vector<EnrichedReport> out(reports.size());
  Slots slots(kEnrichConcurrency);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < reports.size(); ++i) {
    out[i].Report = reports[i];
    auto ref = ParseIssueURL(reports[i].IssueURL);
    if (!ref.ok()) continue;
    out[i].IssueHref = ref->URL();
    if (i >= kEnrichedReports) continue;
    // The index and the parsed reference are copied because the loop moves on while the thread
    // runs; the rest is captured by reference and outlives the threads, which are joined below.
    tasks.emplace_back([&, i, r = *ref] {
      if (!slots.Acquire(shared.ctx)) return;
      out[i].Status = FetchIssueStatus(shared.ctx, r);
      slots.Release();
    });
  }
  for (std::thread& t : tasks) t.join();
  // Cancelling before the joins would end fetches still running.
  shared.cancel();
  return out;
}

}  // namespace zv::feedback
