/*
 * Keeps standing grants in a sealed JSON file and answers whether a request is allowed, blocked or
 * still to be asked about. Reads go through Live, which loads without the lock and rewrites the
 * file only when rows have expired. Changes go through Mutate, which holds a lock file across
 * load, change and save. Scopes are normalized both on load and on request, so matching is plain
 * equality, and KeyOf decides which rows count as the same grant.
 */
#include "secrets/secrets/grants.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/projectdiscovery/projectdiscovery.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/statefile.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/trust.h"

namespace zv::secrets {

namespace {

// Load refuses a file above this number, so a new version in VersionFor needs this raised too, or
// the store could not read back what it saved.
constexpr int kGrantsSchemaMax = 4;

Time Now() { return std::chrono::system_clock::now(); }

std::string TimeText(Time t) { return timefmt::FormatRFC3339NanoUTC(t); }
std::string SecondsText(Time t) {
  return TimeText(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// A grant without an expiry outlasts one that has an expiry. Equal or two missing expiries give
// false, so Load keeps the row it met first.
bool LastsLonger(const Grant& a, const Grant& b) {  // a outlasts b
  if (!a.ExpiresAt) return b.ExpiresAt.has_value();
  if (!b.ExpiresAt) return false;
  return *a.ExpiresAt > *b.ExpiresAt;
}

// Identity of a row within the file. Expiry, label and host list are left out, so grants that
// differ only there replace each other. Whether uses are limited counts, but not how many: rows
// with 3 and 1 uses left share a key, while an unlimited row stands beside them.
auto KeyOf(const Grant& g) { return std::make_tuple(g.Scope.Ref, g.Scope.Project, g.Scope.Fingerprint, g.Scope.Purpose,
                                                    g.Scope.Exec.Env, g.Scope.Exec.Path, g.Scope.Exec.Hash, g.State,
                                                    g.UsesRemaining > 0); }

// A grant recorded on the request's repository slot is compared as if it named the request's own
// project. With slot repo:/w/r/.git#app and project /w/r/app, a grant on either one answers. An
// empty slot turns this off.
bool Answers(const Grant& g, const GrantScope& s, const std::string& slot) {
  GrantScope gs = g.Scope;
  if (!slot.empty() && gs.Project == slot) gs.Project = s.Project;
  return gs == s;
}

// A block without an exec target also covers requests that name a program, so the request is tried
// again with its target cleared. Allows get no such widening.
bool Blocks(const Grant& g, const std::string& slot, const GrantScope& s) {
  if (g.State != "block") return false;
  if (Answers(g, s, slot)) return true;
  if (g.Scope.Exec.IsZero() && !s.Exec.IsZero()) {
    GrantScope cleared = s;
    cleared.Exec = {};
    return Answers(g, cleared, slot);
  }
  return false;
}

Grant GrantFromJSON(const json::Value& v) {
  Grant g;
  g.Scope = ScopeFromJSON(v);
  g.AgentLabel = v.GetString("agentLabel");
  g.State = v.GetString("state");
  if (auto t = timefmt::ParseRFC3339(v.GetString("createdAt")); t.ok()) g.CreatedAt = *t;
  if (const json::Value* e = v.Get("expiresAt"); e && e->is_string())
    if (auto t = timefmt::ParseRFC3339(e->as_string()); t.ok()) g.ExpiresAt = *t;
  g.CreatedBy = v.GetString("createdBy");
  if (const json::Value* u = v.Get("usesRemaining")) (void)u->GetInt64(&g.UsesRemaining);
  if (const json::Value* h = v.Get("allowedHosts"); h && h->is_array())
    for (const json::Value& x : h->as_array())
      if (x.is_string()) g.AllowedHosts.push_back(x.as_string());
  return g;
}

// Picks the lowest schema number that covers the features in use. One limited row and one row with
// hosts give 3; adding an exec row gives 4.
int VersionFor(const std::vector<Grant>& rows) {
  bool exec = false, hosts = false, limited = false;
  for (const Grant& g : rows) {
    exec = exec || !g.Scope.Exec.IsZero();
    hosts = hosts || !g.AllowedHosts.empty();
    limited = limited || g.UsesRemaining > 0;
  }
  return exec ? 4 : hosts ? 3 : limited ? 2 : 1;
}

// Finds the host list that a new allow without one inherits. A row with the same key wins at once;
// otherwise it is the first live allow on the scope that has a list, in file order.
std::vector<std::string> ScopeAllowedHosts(const std::vector<Grant>& rows, const Grant& g, Time now) {
  const Grant* first = nullptr;
  for (const Grant& r : rows) {
    if (r.State != "allow" || r.AllowedHosts.empty() || r.Expired(now) || !(r.Scope == g.Scope)) continue;
    if (KeyOf(r) == KeyOf(g)) return r.AllowedHosts;
    if (!first) first = &r;
  }
  return first ? first->AllowedHosts : std::vector<std::string>{};
}

// Needs at least one list, since lists[0] is read unconditionally; Rekey skips empty input before
// calling. Order follows the first list and repeats are dropped: {a, b, a} with {b, c} gives {b}.
std::vector<std::string> IntersectHosts(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const std::string& h : lists[0]) {
    if (std::find(out.begin(), out.end(), h) != out.end()) continue;
    bool everywhere = true;
    for (size_t i = 1; i < lists.size(); ++i)
      everywhere = everywhere && std::find(lists[i].begin(), lists[i].end(), h) != lists[i].end();
    if (everywhere) out.push_back(h);
  }
  return out;
}

}  // namespace

json::Value GrantToJSON(const Grant& g) {
  json::Object o;
  PutScopeJSON(o, g.Scope);
  if (!g.AgentLabel.empty()) o.Set("agentLabel", g.AgentLabel);
  o.Set("state", g.State);
  o.Set("createdAt", TimeText(g.CreatedAt));
  if (g.ExpiresAt) o.Set("expiresAt", TimeText(*g.ExpiresAt));
  if (!g.CreatedBy.empty()) o.Set("createdBy", g.CreatedBy);
  if (g.UsesRemaining != 0) o.Set("usesRemaining", static_cast<long long>(g.UsesRemaining));
  if (!g.AllowedHosts.empty()) {
    json::Array hosts;
    for (const std::string& h : g.AllowedHosts) hosts.emplace_back(h);
    o.Set("allowedHosts", json::Value(std::move(hosts)));
  }
  return json::Value(std::move(o));
}

void PutScopeJSON(json::Object& o, const GrantScope& s) {
  o.Set("ref", s.Ref);
  o.Set("project", s.Project);
  o.Set("fingerprint", s.Fingerprint);
  o.Set("purpose", s.Purpose);
  if (!s.Exec.IsZero()) o.Set("exec", json::Object{{"env", s.Exec.Env}, {"path", s.Exec.Path}, {"hash", s.Exec.Hash}});
}

GrantScope ScopeFromJSON(const json::Value& v) {
  GrantScope s{v.GetString("ref"), v.GetString("project"), v.GetString("fingerprint"), v.GetString("purpose"), {}};
  if (const json::Value* e = v.Get("exec"); e && e->is_object())
    s.Exec = ExecTarget{e->GetString("env"), e->GetString("path"), e->GetString("hash")};
  return s;
}

const Error& ErrGrantsCorrupt() {
  static const Error e = Error::Sentinel("secrets: grants file is corrupt");
  return e;
}

std::string_view DecisionText(Decision d) {
  switch (d) {
    case Decision::kAllow: return "allow";
    case Decision::kBlock: return "block";
    case Decision::kHostBlocked: return "host_blocked";
    case Decision::kAsk: break;
  }
  return "ask";
}

GrantScope GrantScope::Normalized() const {
  GrantScope s = *this;
  s.Ref = NFC(Ref);
  s.Fingerprint = NormalizeFingerprint(Fingerprint);
  if (!s.Exec.IsZero()) s.Exec.Hash = NormalizeFingerprint(s.Exec.Hash);
  return s;
}

// Without a list, any host passes. With one, an empty host is refused, as nothing shows the
// destination is listed. Only letter case is evened out here, so ports and IP spellings must
// already agree.
bool Grant::HostAllowed(std::string_view host) const {
  if (AllowedHosts.empty()) return true;
  if (host.empty()) return false;
  std::string h = strutil::ToLower(host);
  for (const std::string& a : AllowedHosts)
    if (strutil::ToLower(a) == h) return true;
  return false;
}

bool Grant::RestrictsHosts(Time now) const { return State == "allow" && !AllowedHosts.empty() && !Expired(now); }

// Ages are cut to whole seconds and the limits are exclusive: with max_age_s 3600, an age of 3599
// passes and 3600 fails. An unset or future creation time is refused. For fresh_only exactly one
// use must be left, so an unlimited grant (0) fails too.
bool PolicyLimits::Accepts(const Grant& g, Time now) const {
  if (!governed) return true;
  if (g.CreatedAt == Time{} || g.CreatedAt > now) return false;
  int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - g.CreatedAt).count();
  if (age >= max_age_s) return false;
  if (fresh_only && (g.UsesRemaining != 1 || age >= kFreshApprovalWindowS)) return false;
  return true;
}

// Any failure to derive a slot becomes an empty string, which Answers takes as no repository-wide
// match.
std::string RepoSlotOrEmpty(std::string_view project) {
  auto slot = RepoProjectSlot(project);
  return slot.ok() ? *slot : std::string();
}

std::string DiscoverGrantProject(const ctx::Context& ctx, const std::string& dir) {
  auto found = projectdiscovery::Discover(ctx, dir);
  if (!found.ok()) return std::string(kDefaultProject);
  return pathx::Clean(*found);
}

Result<GrantsStore> GrantsStore::Open(const std::string& path) {
  GrantsStore s;
  if (!path.empty()) {
    s.path_ = path;
    return s;
  }
  auto home = ZolvaneHome();
  if (!home.ok()) return home.error();
  s.path_ = pathx::Join({*home, "secrets", "grants.json"});
  return s;
}

// A missing or blank file is an empty store, not an error. Otherwise rows are read only after the
// JSON, the state document and the schema version have been accepted.
Result<GrantsStore::Document> GrantsStore::Load() const {
  Document doc;
  auto text = ReadFileDirect(path_);
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return doc;
    return Errorf("secrets: read grants {}: {}", path_, text.error());
  }
  if (strutil::TrimSpace(*text).empty()) return doc;
  auto v = json::Decode(*text);
  if (!v.ok() || !v->is_object()) {
    Error parse = v.ok() ? Error::New("json: grants file is not an object") : v.error();
    return Error::Wrapping(fmt::format("secrets: parse grants {}: {}: {}", path_, ErrGrantsCorrupt().Message(),
                                       parse.Message()),
                           {ErrGrantsCorrupt(), parse});
  }
  // A moved expiry or a row added by hand would otherwise release.
  ZV_TRY_STATUS(CheckStateDocument(pathx::Dir(path_), *v, path_, "the grants", pathx::Base(path_)));
  int64_t version = 0;
  if (const json::Value* sv = v->Get("schemaVersion")) (void)sv->GetInt64(&version);
  if (version > kGrantsSchemaMax)
    return Errorf("secrets: grants file {} has schemaVersion {}, newer than this build understands ({})", path_,
                  version, kGrantsSchemaMax);
  if (const json::Value* rows = v->Get("grants"); rows && rows->is_array()) {
    for (const json::Value& r : rows->as_array()) {
      if (!r.is_object()) continue;
      Grant g = GrantFromJSON(r);
      g.Scope = g.Scope.Normalized();
      // Normalizing can make two stored rows equal, while Record and Rekey count on one row per
      // key. The longer-lasting row is kept: of two ending at 10:00 and 12:00, the 12:00 one
      // stays.
      auto same = std::find_if(doc.grants.begin(), doc.grants.end(), [&](const Grant& k) { return KeyOf(k) == KeyOf(g); });
      if (same == doc.grants.end())
        doc.grants.push_back(std::move(g));
      else if (LastsLonger(g, *same))
        *same = std::move(g);
    }
  }
  return doc;
}

// Replaces the whole file, so it must run under Mutate's lock on a document loaded there. Noting
// the sealed write comes last: done earlier, a failed write would leave the previous file on disk
// as the older copy to be refused.
Error GrantsStore::Save(const Document& doc) const {
  json::Array rows;
  for (const Grant& g : doc.grants) rows.push_back(GrantToJSON(g));
  json::Object o;
  o.Set("schemaVersion", VersionFor(doc.grants));
  o.Set("grants", json::Value(std::move(rows)));
  if (Error e = fsutil::MkdirAll(pathx::Dir(path_), 0700)) return Errorf("secrets: mkdir grants dir: {}", e);
  auto sealed = SealStateDocument(pathx::Dir(path_), json::Value(std::move(o)), pathx::Base(path_));
  if (!sealed.ok()) return Errorf("secrets: write grants {}: {}", path_, sealed.error());
  if (Error e = fsutil::WriteFileAtomicDurable(path_, EncodeStateFile(*sealed), 0600))
    return Errorf("secrets: write grants {}: {}", path_, e);
  // From here an older copy of the file is refused.
  if (Error e = NoteSealedWrite(pathx::Dir(path_), pathx::Base(path_), *sealed))
    return Errorf("secrets: write grants {}: {}", path_, e);
  return {};
}

// Loading inside the lock prevents lost updates when two processes change the file at once.
// Nothing is written if change fails or returns false. Callers pass results out through captured
// variables and use them only when no error comes back.
Error GrantsStore::Mutate(const ctx::Context& ctx, const std::function<Result<bool>(Document&)>& change) const {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path_), 0700)) return Errorf("secrets: mkdir grants dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx, path_ + ".lock", lock_timeout_);
  if (!lock.ok()) return Errorf("secrets: acquire grants lock: {}", lock.error());
  auto doc = Load();
  if (!doc.ok()) return doc.error();
  auto changed = change(*doc);
  if (!changed.ok()) return changed.error();
  if (*changed) ZV_TRY_STATUS(Save(*doc));
  return lock->Unlock();
}

// With no expired row this returns without taking the lock. Otherwise the rows are removed through
// Mutate and the file is read again, which picks up changes made meanwhile. If either step fails,
// the rows filtered in memory are returned.
Result<std::vector<Grant>> GrantsStore::Live(const ctx::Context& ctx) const {
  ZV_ASSIGN_OR_RETURN(Document doc, Load());
  Time now = Now();
  std::vector<Grant> live;
  for (const Grant& g : doc.grants)
    if (!g.Expired(now)) live.push_back(g);
  if (live.size() == doc.grants.size()) return live;
  // Compaction as a side effect; its failure is not the reader's.
  Error e = Mutate(ctx, [&](Document& d) -> Result<bool> {
    std::erase_if(d.grants, [&](const Grant& g) { return g.Expired(now); });
    return true;
  });
  if (!e) {
    auto fresh = Load();
    if (fresh.ok()) return fresh->grants;
  }
  return live;
}

Result<Decision> GrantsStore::Check(const ctx::Context& ctx, const GrantScope& scope) const {
  return CheckAccepting(ctx, nullptr, scope);
}

// The scan does not stop at an allow, because a block further down must beat it. The acceptor is
// asked about allows only, so it cannot switch off a block. Hosts are not looked at and no use is
// spent.
Result<Decision> GrantsStore::CheckAccepting(const ctx::Context& ctx, const GrantAcceptor& accept,
                                             const GrantScope& scope) const {
  GrantScope s = scope.Normalized();
  ZV_ASSIGN_OR_RETURN(std::vector<Grant> rows, Live(ctx));
  std::string slot = RepoSlotOrEmpty(s.Project);
  Decision d = Decision::kAsk;
  for (const Grant& g : rows) {
    if (Blocks(g, slot, s)) return Decision::kBlock;
    if (g.State == "allow" && Answers(g, s, slot) && (!accept || accept(g))) d = Decision::kAllow;
  }
  return d;
}

// Collects the matching allows first and chooses afterwards, because a block or a refused host
// anywhere in the list overrides them. Choice and spending happen in one locked step, so two
// processes cannot both take the last use. If saving fails, the error is returned instead of the
// allow.
Result<ConsumeResult> GrantsStore::ConsumeMatching(const ctx::Context& ctx, std::string_view host,
                                                   const GrantAcceptor& accept, const GrantScope& scope) const {
  GrantScope s = scope.Normalized();
  std::string slot = RepoSlotOrEmpty(s.Project);
  ConsumeResult out;
  Error e = Mutate(ctx, [&](Document& d) -> Result<bool> {
    Time now = Now();
    size_t before = d.grants.size();
    std::erase_if(d.grants, [&](const Grant& g) { return g.Expired(now); });
    bool dropped = d.grants.size() != before;
    bool host_refused = false, plain_unlimited = false, repo_unlimited = false;
    std::optional<size_t> plain_limited, repo_limited;
    for (size_t i = 0; i < d.grants.size(); ++i) {
      const Grant& g = d.grants[i];
      if (Blocks(g, slot, s)) {
        out.decision = Decision::kBlock;
        return dropped;
      }
      if (g.State != "allow" || !Answers(g, s, slot) || (accept && !accept(g))) continue;
      if (!g.HostAllowed(host)) {
        host_refused = true;
        continue;
      }
      bool repo = strutil::HasPrefix(g.Scope.Project, "repo:");
      if (g.UsesRemaining > 0) {
        auto& first = repo ? repo_limited : plain_limited;
        if (!first) first = i;
      } else {
        (repo ? repo_unlimited : plain_unlimited) = true;
      }
    }
    std::optional<size_t> spend;
    // One matching allow that excludes the host refuses the request, even if another would permit
    // it. After that, unlimited rows come before limited ones, to save counted uses, and the exact
    // project comes before the repository slot. No match leaves kAsk.
    if (host_refused) {
      out.decision = Decision::kHostBlocked;
    } else if (plain_unlimited) {
      out.decision = Decision::kAllow;
    } else if (repo_unlimited) {
      out = {Decision::kAllow, true};
    } else if (plain_limited) {
      out.decision = Decision::kAllow;
      spend = plain_limited;
    } else if (repo_limited) {
      out = {Decision::kAllow, true};
      spend = repo_limited;
    }
    if (!spend) return dropped;
    // The row must go with its last use, since a stored 0 would read as unlimited. A row with 2
    // uses is saved with 1; a row with 1 is erased.
    if (--d.grants[*spend].UsesRemaining == 0) d.grants.erase(d.grants.begin() + static_cast<long>(*spend));
    return true;
  });
  if (e) return e;
  return out;
}

Result<std::vector<Grant>> GrantsStore::List(const ctx::Context& ctx) const {
  ZV_ASSIGN_OR_RETURN(std::vector<Grant> rows, Live(ctx));
  std::stable_sort(rows.begin(), rows.end(), [](const Grant& a, const Grant& b) {
    return std::tie(a.Scope.Ref, a.Scope.Project, a.Scope.Purpose, a.Scope.Fingerprint) <
           std::tie(b.Scope.Ref, b.Scope.Project, b.Scope.Purpose, b.Scope.Fingerprint);
  });
  return rows;
}

// Rejects other spellings instead of repairing them, so that what is stored is what later
// comparisons see. Record normalizes the scope before calling, but host entries must arrive
// normalized: Example.com:443 is refused with example.com as the expected form.
Error ValidateGrant(const Grant& g) {
  auto ref = ValidateNewRef(g.Scope.Ref);
  if (!ref.ok()) return Errorf("{}: {}", ErrInvalidGrant(), ref.error());
  if (*ref != g.Scope.Ref) return Errorf("{}: ref has surrounding whitespace", ErrInvalidGrant());
  if (strutil::TrimSpace(g.Scope.Project).empty())
    return Errorf("{}: project is empty (use {} for a non-project directory)", ErrInvalidGrant(),
                  json::Quote(kDefaultProject, false));
  if (!FingerprintValid(g.Scope.Fingerprint))
    return Errorf("{}: fingerprint {} is not sha256:<64 hex>", ErrInvalidGrant(), json::Quote(g.Scope.Fingerprint, false));
  if (g.State != "allow" && g.State != "block")
    return Errorf("{}: state {} is not \"allow\" or \"block\"", ErrInvalidGrant(), json::Quote(g.State, false));
  if (g.UsesRemaining < 0)
    return Errorf("{}: usesRemaining is {}; a grant answers a whole number of times or an unlimited number",
                  ErrInvalidGrant(), g.UsesRemaining);
  if (g.State == "block" && g.UsesRemaining != 0)
    return Errorf("{}: usesRemaining {} on a \"block\" grant; a block is not spent by being enforced", ErrInvalidGrant(),
                  g.UsesRemaining);
  ZV_TRY_STATUS(ValidateExecTarget(g.Scope.Exec));
  if (!g.Scope.Exec.IsZero() && !g.AllowedHosts.empty())
    return Errorf("{}: allowedHosts on an exec grant; zv cannot see where a program sends a value", ErrInvalidGrant());
  if (g.State == "block" && !g.AllowedHosts.empty())
    return Errorf("{}: allowedHosts on a \"block\" grant; a block already refuses every destination", ErrInvalidGrant());
  for (const std::string& h : g.AllowedHosts) {
    auto n = NormalizeAllowedHost(h);
    if (!n.ok()) return Errorf("{}: {}", ErrInvalidGrant(), n.error());
    if (*n != h)
      return Errorf("{}: allowedHosts entry {} is not normalized (expected {})", ErrInvalidGrant(),
                    json::Quote(h, false), json::Quote(*n, false));
  }
  return {};
}

// Replaces the row with the same key outright, count included: 3 uses recorded over a row with 1
// left give 3, not 4. The opposite decision has another key and stays, so an allow recorded beside
// a live block does not lift it.
Error GrantsStore::Record(const ctx::Context& ctx, Grant g) const {
  g.Scope = g.Scope.Normalized();
  ZV_TRY_STATUS(ValidateGrant(g));
  if (g.CreatedAt == Time{}) g.CreatedAt = Now();
  if (g.ExpiresAt && !(*g.ExpiresAt > g.CreatedAt))
    return Errorf("{}: expiry {} is not after creation {}", ErrInvalidGrant(), SecondsText(*g.ExpiresAt),
                  SecondsText(g.CreatedAt));
  return Mutate(ctx, [&](Document& d) -> Result<bool> {
    Time now = Now();
    // A host list belongs to the scope rather than to one row. A new list is written to every
    // allow on the scope, and an allow without one takes over the live list, so adding a grant
    // does not lift a restriction by accident.
    if (g.State == "allow") {
      if (!g.AllowedHosts.empty()) {
        for (Grant& r : d.grants)
          if (r.State == "allow" && r.Scope == g.Scope) r.AllowedHosts = g.AllowedHosts;
      } else {
        g.AllowedHosts = ScopeAllowedHosts(d.grants, g, now);
      }
    }
    auto same = std::find_if(d.grants.begin(), d.grants.end(), [&](const Grant& r) { return KeyOf(r) == KeyOf(g); });
    if (same == d.grants.end())
      d.grants.push_back(g);
    else
      *same = g;
    return true;
  });
}

// Compares the full scope, exec target included, and removes allows and blocks alike. No
// repository slot is tried: a repository-wide grant goes only when the scope names the slot
// itself.
Result<int> GrantsStore::Revoke(const ctx::Context& ctx, const GrantScope& scope) const {
  GrantScope s = scope.Normalized();
  int removed = 0;
  Error e = Mutate(ctx, [&](Document& d) -> Result<bool> {
    removed = static_cast<int>(std::erase_if(d.grants, [&](const Grant& g) { return g.Scope == s; }));
    return true;
  });
  if (e) return e;
  return removed;
}

// A malformed fingerprint is an error rather than a count of 0, which would look like a finished
// revocation.
Result<int> GrantsStore::RevokeAllForAgent(const ctx::Context& ctx, std::string_view fingerprint) const {
  std::string fp = NormalizeFingerprint(fingerprint);
  if (!FingerprintValid(fp))
    return Errorf("{}: fingerprint {} is not sha256:<64 hex>", ErrInvalidGrant(), json::Quote(fp, false));
  int removed = 0;
  Error e = Mutate(ctx, [&](Document& d) -> Result<bool> {
    removed = static_cast<int>(std::erase_if(d.grants, [&](const Grant& g) { return g.Scope.Fingerprint == fp; }));
    return true;
  });
  if (e) return e;
  return removed;
}

// Works in three passes: collect the target scopes, settle one host list for each, then rebuild
// the rows. The counts are of rows, not scopes. Equal fingerprints return zeros without touching
// the file.
Result<RekeyResult> GrantsStore::Rekey(const ctx::Context& ctx, std::string_view from_fp, std::string_view to_fp) const {
  std::string from = NormalizeFingerprint(from_fp), to = NormalizeFingerprint(to_fp);
  if (!FingerprintValid(from) || !FingerprintValid(to))
    return Errorf("{}: rekey needs two sha256:<64 hex> fingerprints", ErrInvalidGrant());
  RekeyResult res;
  if (from == to) return res;
  Error e = Mutate(ctx, [&](Document& d) -> Result<bool> {
    Time now = Now();
    auto moved = [&](GrantScope s) {
      s.Fingerprint = to;
      return s;
    };
    std::set<decltype(KeyOf(Grant{}))> on_to;
    std::vector<GrantScope> scopes;
    for (const Grant& g : d.grants) {
      if (g.Scope.Fingerprint == to) on_to.insert(KeyOf(g));
      if (g.Scope.Fingerprint == from && std::find(scopes.begin(), scopes.end(), moved(g.Scope)) == scopes.end())
        scopes.push_back(moved(g.Scope));
    }
    std::vector<std::pair<GrantScope, std::vector<std::string>>> new_hosts;
    std::vector<GrantScope> conflicting;
    for (const GrantScope& ms : scopes) {
      std::vector<std::vector<std::string>> lists;
      for (const Grant& g : d.grants)
        if ((g.Scope.Fingerprint == from || g.Scope.Fingerprint == to) && moved(g.Scope) == ms && g.RestrictsHosts(now))
          lists.push_back(g.AllowedHosts);
      if (lists.empty()) continue;
      // Keeping only shared hosts means neither side gains a destination. {a, b} and {b, c} settle
      // on {b}. {a} and {c} share nothing, and since an empty list would mean any host, the scope
      // is marked conflicting and its old rows stay where they are.
      auto common = IntersectHosts(lists);
      if (common.empty())
        conflicting.push_back(ms);
      else
        new_hosts.emplace_back(ms, common);
    }
    std::vector<Grant> rows;
    for (Grant g : d.grants) {
      if (g.Scope.Fingerprint == from) {
        GrantScope ms = moved(g.Scope);
        if (std::find(conflicting.begin(), conflicting.end(), ms) != conflicting.end()) {
          ++res.Conflicted;
          rows.push_back(std::move(g));
          continue;
        }
        Grant m = g;
        m.Scope = ms;
        // The target's own row wins; the old one is dropped along with its expiry, label and
        // remaining uses.
        if (on_to.count(KeyOf(m))) {
          ++res.Merged;
          continue;
        }
        ++res.Moved;
        rows.push_back(std::move(m));
        continue;
      }
      rows.push_back(std::move(g));
    }
    // The settled list also goes to rows that were already on the target and to allows that had no
    // list.
    for (Grant& g : rows)
      for (const auto& [ms, hosts] : new_hosts)
        if (g.State == "allow" && g.Scope == ms) g.AllowedHosts = hosts;
    d.grants = std::move(rows);
    return true;
  });
  if (e) return e;
  return res;
}

}  // namespace zv::secrets
