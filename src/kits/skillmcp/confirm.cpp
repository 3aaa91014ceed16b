// Confirm tokens: an apply runs only with the token its plan answer handed
// out on the same connection, for the same operation and request, and the
// apply service plans again and compares the digest the token carries.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "kits/skillmcp/skillmcp.h"

namespace zv::skillmcp {
namespace {

using SysClock = std::chrono::system_clock;

// Travels inside the error as a typed payload, so ConfirmCode can read the code back without
// parsing the message.
struct ConfirmErrorTag {
  std::string code;
};

// Floors to the second, so 12:00:05.9 prints as 12:00:05Z. The printed expiry can thus be up to a
// second earlier than the limit Redeem enforces, never later.
std::string WholeSecondsUtc(SysClock::time_point t) {
  const std::time_t secs = SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  const std::tm tm = timefmt::CalendarUTC(secs);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

zv::Status SystemRandom(unsigned char* buf, size_t n) {
  // sodium_init returns a negative number only on failure and 1 when it was already initialised,
  // so calling it for every token is fine.
  if (sodium_init() < 0) return Error::New("the system random source is not available");
  randombytes_buf(buf, n);
  return {};
}

json::Object VendraProvenance() {
  json::Object p;
  p.Set("source", json::Value("vendra"));
  return p;
}

// The answer for an apply stopped before its service was called; it carries the error and the
// provenance but no plan.
Answer Refusal(const Error& err) {
  Answer a;
  a.Err = err;
  a.Provenance = VendraProvenance();
  return a;
}

// Any op other than "install" counts as sync, the same split PlanCall and ApplyCall use to pick a
// service.
std::string ToolOf(const std::string& op) { return op == "install" ? "skills_install_apply" : "skills_sync_apply"; }

}  // namespace

Error ConfirmError(std::string code, std::string detail) {
  // The text has to be built first, because code is moved into the tag on the next line.
  std::string text = code + ": " + detail;
  return Error::Typed(std::move(text), ConfirmErrorTag{std::move(code)})
      .WithJSONCode("validation_failed")
      .WithExitCode(2);
}

std::string ConfirmCode(const Error& err) {
  const ConfirmErrorTag* c = errors::As<ConfirmErrorTag>(err);
  return c ? c->code : std::string();
}

json::Value ConfirmIssue::ToValue() const {
  json::Object o;
  o.Set("token", json::Value(Token));
  o.Set("tool", json::Value(Tool));
  o.Set("planDigest", json::Value(PlanDigest));
  o.Set("lockGeneration", json::Value(static_cast<unsigned long long>(LockGeneration)));
  o.Set("expiresAt", json::Value(ExpiresAt));
  return json::Value(std::move(o));
}

// Plan and apply both pass through here, so Redeem compares like with like: runtimes "b", " a",
// "b" become "a", "b", and a blank scope equals "project". Reordering or repeating runtimes
// between the two calls therefore causes no mismatch.
PlanRequest NormalizePlanRequest(const std::string& ref, const std::string& scope,
                                 const std::vector<std::string>& runtimes) {
  PlanRequest r;
  r.Ref = std::string(strutil::TrimSpace(ref));
  r.Scope = std::string(strutil::TrimSpace(scope));
  if (r.Scope.empty()) r.Scope = "project";
  for (const std::string& raw : runtimes) {
    std::string rt(strutil::TrimSpace(raw));
    if (std::find(r.Runtimes.begin(), r.Runtimes.end(), rt) == r.Runtimes.end()) r.Runtimes.push_back(std::move(rt));
  }
  std::sort(r.Runtimes.begin(), r.Runtimes.end());
  return r;
}

// A zero or negative ttl becomes five minutes, and an empty clock or random function gets the
// system one.
ConfirmStore::ConfirmStore(std::chrono::nanoseconds ttl, Clock now, RandomFn random)
    : ttl_(ttl > std::chrono::nanoseconds::zero() ? ttl : std::chrono::minutes(5)),
      now_(now ? std::move(now) : Clock([] { return SysClock::now(); })),
      random_(random ? std::move(random) : RandomFn(SystemRandom)) {}

// Counts spent and expired tokens too, as long as they are still held.
size_t ConfirmStore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

Result<ConfirmStore::Issued> ConfirmStore::Issue(uint64_t session, const std::string& op, const PlanRequest& req,
                                                 const Plan& plan) {
  // Session 0 means no session. Redeem refuses it as well, so a token issued for it could never be
  // used.
  if (session == 0)
    return ConfirmError("confirm.mismatch", "this call has no MCP session to bind a confirm token to");
  unsigned char bytes[32];
  if (zv::Status st = random_(bytes, sizeof bytes))
    return Errorf("skills: create a confirm token: {}", st.Message());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  // Two hex digits per byte, high half first: 0x3f gives "3f", and 32 bytes give the 64 characters
  // reserved above.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  // Wipes the raw bytes once they are encoded; sodium_memzero is used since a plain memset on a
  // dying buffer may be optimised away.
  sodium_memzero(bytes, sizeof bytes);

  std::lock_guard<std::mutex> lock(mu_);
  // Read once, so the clean-up and the new expiry use the same time. With a five-minute ttl, a
  // token issued at 12:00 expires at 12:05 and is dropped by the first Issue after 12:10.
  const SysClock::time_point now = now_();
  // An expired token stays known for one more life, so that a late apply
  // hears "expired" rather than "unknown".
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires + ttl_ < now; });
  // Makes room for one entry, so the map never exceeds kStoreCap after the insert. The entry
  // nearest its expiry goes first even if it is still valid, and a later apply with it hears
  // "confirm.unknown".
  while (entries_.size() >= kStoreCap) {
    auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    entries_.erase(earliest);
  }
  Entry e;
  e.binding = Binding{session, op, req, plan};
  e.expires = now + std::chrono::duration_cast<SysClock::duration>(ttl_);
  // The map gets a copy of the token because the return below moves the string out.
  entries_.emplace_back(token, e);
  return Issued{std::move(token), e.expires};
}

// Checks in a fixed order: missing, unknown, reused, expired, mismatch. The lock is held
// throughout, so two applies racing with one token cannot both find it unused.
Result<ConfirmStore::Binding> ConfirmStore::Redeem(const std::string& rawToken, uint64_t session,
                                                   const std::string& op, const PlanRequest& req) {
  const std::string token(strutil::TrimSpace(rawToken));
  if (token.empty())
    return ConfirmError("confirm.missing",
                        "an apply needs the confirmToken of the matching plan call; call the plan tool first");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == token; });
  if (it == entries_.end())
    return ConfirmError("confirm.unknown",
                        "this server did not issue that confirm token, or it expired and was dropped; plan again");
  Entry& e = it->second;
  // Spent entries stay in the map, so a repeat hears "reused" until Issue drops the entry.
  if (e.used)
    return ConfirmError("confirm.reused",
                        "that confirm token was already used; every token applies at most once, so plan again");
  // Spent from here on, whatever the outcome.
  e.used = true;
  // Strictly later: a token redeemed at the exact instant of its expiry is still accepted.
  if (now_() > e.expires)
    return ConfirmError("confirm.expired", fmt::format("that confirm token expired at {}; plan again",
                                                       WholeSecondsUtc(e.expires)));
  const Binding& b = e.binding;
  // Collects every difference instead of stopping at the first, so the refusal can say, for
  // example, "scope, runtimes".
  std::vector<std::string> parts;
  if (session == 0 || session != b.Session) parts.emplace_back("session");
  if (op != b.Op) parts.emplace_back("operation");
  if (req.Ref != b.Req.Ref) parts.emplace_back("ref");
  if (req.Scope != b.Req.Scope) parts.emplace_back("scope");
  if (req.Runtimes != b.Req.Runtimes) parts.emplace_back("runtimes");
  if (!parts.empty())
    return ConfirmError("confirm.mismatch",
                        fmt::format("the apply differs from the confirmed {} plan in {}; nothing was written. "
                                    "Plan again with the same arguments",
                                    b.Op, strutil::Join(parts, ", ")));
  // Returned by value, so the caller's copy is made under the lock and does not depend on the
  // entry staying in the map.
  return b;
}

std::string ConfirmBlock(const ConfirmIssue& issue) {
  return "CONFIRM TOKEN: " + issue.Token + "\nTo apply exactly this plan (planDigest " + issue.PlanDigest +
         "), call " + issue.Tool +
         " with the same arguments and confirmToken set to this token. It is single-use, bound to this session, "
         "and expires at " +
         issue.ExpiresAt +
         ". If the lock, the release or a target changes first, the apply is refused without writing a skill, "
         "root, receipt or lock.";
}

// Runs the plan service and attaches a token to its answer only when there is something to
// confirm.
Answer Lifecycle::PlanCall(const ctx::Context& ctx, uint64_t session, const std::string& op, const std::string& ref,
                           const std::string& scope, const std::vector<std::string>& runtimes) const {
  const PlanRequest req = NormalizePlanRequest(ref, scope, runtimes);
  Answer a = op == "install" ? services_.InstallPlan(ctx, req) : services_.SyncPlan(ctx, req);
  // The plan goes back without a token when applying is disabled, planning failed, nothing would
  // change, or there is no digest to bind to.
  if (!options_.ApplyEnabled() || a.Failed || a.Err || !a.PlanInfo || !a.PlanInfo->Changed ||
      a.PlanInfo->Digest.empty())
    return a;
  auto issued = store_->Issue(session, op, req, *a.PlanInfo);
  if (!issued.ok()) {
    // If no token can be issued the plan itself is withheld; only the error and the provenance are
    // returned.
    Answer failed;
    failed.Err = issued.error();
    failed.Provenance = a.Provenance;
    return failed;
  }
  a.Confirm = ConfirmIssue{issued->Token, ToolOf(op), a.PlanInfo->Digest, a.PlanInfo->LockGeneration,
                           WholeSecondsUtc(issued->Expires)};
  return a;
}

// Redeems the token before calling any service, so a refused token means no apply service runs.
// The token is spent even if the service then fails, and another attempt needs a new plan.
Answer Lifecycle::ApplyCall(const ctx::Context& ctx, uint64_t session, const std::string& op,
                            const std::string& token, const std::string& ref, const std::string& scope,
                            const std::vector<std::string>& runtimes) const {
  const PlanRequest req = NormalizePlanRequest(ref, scope, runtimes);
  auto bound = store_->Redeem(token, session, op, req);
  if (!bound.ok()) return Refusal(bound.error());
  // The digest the agent saw, as stored, never one the caller sends.
  ApplyRequest apply{req, bound->PlanInfo.Digest};
  return op == "install" ? services_.InstallApply(ctx, apply) : services_.SyncApply(ctx, apply);
}

}  // namespace zv::skillmcp
