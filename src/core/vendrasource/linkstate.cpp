// The link's stored state (record file and credential secret), the access
// token it yields, and the token source the registry client holds.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/vendrasource/link.h"
#include "core/vendrasource/linkoauth.h"
#include "install/skillstate/document.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/store.h"

namespace zv::vendrasource {
namespace {

constexpr int64_t kRecordCap = 65536;
constexpr auto kLockWait = std::chrono::seconds(30);
// An access token counts as expired this many seconds early, so one handed out does not lapse on
// its way to the server. With accessExpires 1000, a token is still used at 989 (1000 > 999) but
// not at 990.
constexpr int64_t kExpiryMargin = 10;
constexpr std::string_view kRelink = "zv skills link";

int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Error HomeUnresolved() { return Error::New("vendra link: ZOLVANE_HOME is not resolved"); }

Error NotARecord() {
  return Error::New(fmt::format("vendra link: ZOLVANE_HOME/{} is not a {} record; run `zv skills unlink` to clear it",
                                kLinkRecordPath, kLinkSchema));
}

// Each member of the record, in its written order.
Result<Linker::record> DecodeRecord(std::string_view data) {
  // Decoding is strict: text that does not parse, a non-object, an unknown member or a non-string
  // value gives the same NotARecord error, which tells the user how to clear the file. A damaged
  // record is therefore reported and never taken for "not linked".
  Result<json::Value> doc = json::Decode(data);
  if (!doc.ok() || !doc->is_object()) return NotARecord();
  Linker::record r;
  std::string schema;
  const std::pair<const char*, std::string*> fields[] = {
      {"schema", &schema},       {"state", &r.state},         {"issuer", &r.issuer},   {"clientId", &r.clientId},
      {"resource", &r.resource}, {"subject", &r.subject},     {"scope", &r.scope},     {"linkedAt", &r.linkedAt},
      {"revokedAt", &r.revokedAt}, {"reason", &r.reason}};
  // Members are matched by name through the table, so their order in the file does not matter. A
  // member added to EncodeRecord must be added to the table too, or the record just written is
  // refused on the next read.
  for (const auto& [name, value] : doc->as_object()) {
    auto it = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return name == f.first; });
    if (it == std::end(fields)) return NotARecord();
    // Null counts as absent. For a required member the check at the end still refuses the record,
    // since its string stays empty.
    if (value.is_null()) continue;
    if (!value.is_string()) return NotARecord();
    *it->second = value.as_string();
  }
  // Empty passes because a record in the linked state carries no revokedAt, which EncodeRecord
  // leaves out.
  for (const std::string* t : {&r.linkedAt, &r.revokedAt})
    if (!t->empty() && !timefmt::IsRFC3339(*t)) return NotARecord();
  // Refresh needs issuer, clientId and resource to ask for a new token, so a record without them
  // is useless. Subject, scope and the timestamps may be empty.
  if (schema != kLinkSchema || (r.state != kLinkLinked && r.state != kLinkRevoked) || r.issuer.empty() ||
      r.clientId.empty() || r.resource.empty())
    return NotARecord();
  return r;
}

std::string EncodeRecord(const Linker::record& r) {
  json::Object o{{"schema", std::string(kLinkSchema)},
                 {"state", r.state},
                 {"issuer", r.issuer},
                 {"clientId", r.clientId},
                 {"resource", r.resource},
                 {"subject", r.subject},
                 {"scope", r.scope},
                 {"linkedAt", r.linkedAt}};
  if (!r.revokedAt.empty()) o.Append("revokedAt", r.revokedAt);
  if (!r.reason.empty()) o.Append("reason", r.reason);
  return json::Indented(json::Value(std::move(o)));
}

// Gives nullopt for anything malformed instead of an error, and AccessToken then treats the link
// as having no credential. Unlike DecodeRecord, it ignores members it does not know.
std::optional<Linker::credential> DecodeCredential(std::string_view data) {
  Result<json::Value> doc = json::Decode(data);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  Linker::credential c;
  for (const auto& [name, value] : doc->as_object()) {
    if (value.is_null()) continue;
    if (name == "refreshToken" || name == "accessToken") {
      if (!value.is_string()) return std::nullopt;
      (name == "refreshToken" ? c.refreshToken : c.accessToken) = value.as_string();
    } else if (name == "accessExpires") {
      if (!value.is_number() || !value.GetInt64(&c.accessExpires)) return std::nullopt;
    }
  }
  // Empty tokens are let through here. AccessToken decides what they mean: no access token leads
  // to a refresh, no refresh token ends the link.
  if ((!c.refreshToken.empty() && !ValidToken(c.refreshToken)) ||
      (!c.accessToken.empty() && !ValidToken(c.accessToken)))
    return std::nullopt;
  return c;
}

// The refresh token is written even when empty, while an empty access token or a zero expiry is
// left out.
std::string EncodeCredential(const Linker::credential& c) {
  json::Object o{{"refreshToken", c.refreshToken}};
  if (!c.accessToken.empty()) o.Append("accessToken", c.accessToken);
  if (c.accessExpires != 0) o.Append("accessExpires", static_cast<long long>(c.accessExpires));
  return json::Compact(json::Value(std::move(o)));
}

// Next, the command to run, is set only when there is no record or the record is revoked. A
// working link needs no next step.
LinkStatus StatusOf(const std::optional<Linker::record>& rec) {
  LinkStatus st;
  if (!rec) {
    st.State = std::string(kLinkNotLinked);
    st.Next = std::string(kRelink);
    return st;
  }
  st.State = rec->state;
  st.Issuer = rec->issuer;
  st.Resource = rec->resource;
  st.Subject = rec->subject;
  st.Scope = rec->scope;
  st.LinkedAt = rec->linkedAt;
  st.RevokedAt = rec->revokedAt;
  st.Reason = rec->reason;
  if (rec->state == kLinkRevoked) st.Next = std::string(kRelink);
  return st;
}

// The result has two layers: an error means the file could not be read or is not a valid record,
// while an empty optional means the file does not exist, that is, not linked.
Result<std::optional<Linker::record>> RecordAt(const std::string& home) {
  if (home.empty()) return HomeUnresolved();
  Result<std::optional<std::string>> data = skillstate::ReadFile(home, kLinkRecordPath, kRecordCap);
  if (!data.ok()) return Errorf("vendra link: read ZOLVANE_HOME/{}: {}", kLinkRecordPath, data.error());
  if (!*data) return std::optional<Linker::record>();
  ZV_ASSIGN_OR_RETURN(Linker::record r, DecodeRecord(**data));
  return std::optional<Linker::record>(std::move(r));
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrLinkRevoked, "the Vendra link to your " + AccountHost() +
                                       " account was revoked or expired; run `zv skills link` to link again, or `zv "
                                       "skills unlink` to use VENDRA_TOKEN instead")

json::Value UnlinkResult::JSON() const { return json::Object{{"removed", Removed}, {"revoked", Revoked}}; }

json::Value LinkStatus::JSON() const {
  json::Object o{{"state", State}};
  const std::pair<const char*, const std::string*> rest[] = {
      {"issuer", &Issuer},     {"resource", &Resource},   {"subject", &Subject},
      {"scope", &Scope},       {"linkedAt", &LinkedAt},   {"revokedAt", &RevokedAt},
      {"reason", &Reason},     {"next", &Next}};
  for (const auto& [name, value] : rest)
    if (!value->empty()) o.Append(name, *value);
  return o;
}

// A secret that is already gone counts as deleted, so the call can be repeated without failing.
Error StoreVault::Delete(const ctx::Context& ctx, const std::string& name) {
  Error err = store_->Delete(ctx, name);
  if (err && errors::Is(err, secrets::ErrRefNotFound())) return {};
  return err;
}

Result<std::string> StoreVault::Get(const ctx::Context& ctx, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto value, store_->Get(ctx, name));
  return std::move(value.first);
}

Error StoreVault::Set(const ctx::Context& ctx, const std::string& name, std::string_view value) {
  return store_->Set(ctx, name, value, std::string(kRelink));
}

Result<LinkStatus> ReadStatus(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(std::optional<Linker::record> rec, RecordAt(home));
  return StatusOf(rec);
}

// Fills in the HTTP client, clock and warning output when the caller leaves them unset, which lets
// tests replace each one. Vault gets no default; AccessToken returns an error if it is missing.
std::shared_ptr<Linker> NewLinker(LinkConfig config) {
  if (!config.HTTP) config.HTTP = [](const ctx::Context& ctx, const httpx::Request& req) { return httpx::Do(ctx, req); };
  if (!config.Now) config.Now = [] { return std::chrono::system_clock::now(); };
  if (!config.Warn) config.Warn = [](const std::string& text) { std::fputs(("warning: " + text + "\n").c_str(), stderr); };
  return std::shared_ptr<Linker>(new Linker(std::move(config)));
}

Result<LinkStatus> Linker::CurrentStatus() const { return ReadStatus(cfg_.Home); }

// True for any valid record, including a revoked one. LinkedTokenSource relies on this: a revoked
// link goes on to report its error and does not quietly give way to the fallback token.
Result<bool> Linker::Linked() const {
  ZV_ASSIGN_OR_RETURN(std::optional<record> rec, ReadRecord());
  return rec.has_value();
}

// Serializes zv processes that share the link, because two of them refreshing at once could both
// spend the same refresh token. Where locking is unsupported an empty lock is returned and work
// goes on without that protection; a timeout or any other failure is an error.
Result<lockhome::Lock> Linker::lock(const ctx::Context& ctx) const {
  if (cfg_.Home.empty()) return HomeUnresolved();
  Result<lockhome::Lock> held = lockhome::AcquirePath(ctx, cfg_.Home + "/" + std::string(kLinkLockPath), kLockWait);
  if (held.ok()) return held;
  if (errors::Is(held.error(), lockhome::ErrUnsupported())) return lockhome::Lock();
  return Errorf("vendra link: wait for another zv process using the Vendra link: {}", held.error());
}

Result<std::optional<Linker::record>> Linker::ReadRecord() const { return RecordAt(cfg_.Home); }

// The state directory is created first because a fresh home may not have it. The atomic write
// means a reader that takes no lock, such as ReadStatus, sees either the old record or the new one
// and not a half-written file.
Status Linker::WriteLinkRecord(record rec) const {
  if (cfg_.Home.empty()) return HomeUnresolved();
  if (Error err = fsutil::MkdirAll(cfg_.Home + "/state", 0700))
    return Errorf("vendra link: create ZOLVANE_HOME/state: {}", err);
  if (Error err = fsutil::WriteFileAtomicNoFollow(cfg_.Home + "/" + std::string(kLinkRecordPath), EncodeRecord(rec), 0600))
    return Errorf("vendra link: write ZOLVANE_HOME/{}: {}", kLinkRecordPath, err);
  return {};
}

// A record that does not exist counts as removed, so a repeated call succeeds.
Status Linker::RemoveRecord() const {
  if (cfg_.Home.empty()) return HomeUnresolved();
  const std::string path = cfg_.Home + "/" + std::string(kLinkRecordPath);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errorf("vendra link: remove ZOLVANE_HOME/{}: {}", kLinkRecordPath,
                fsutil::NewPathError("remove", path, fsutil::Errno(errno)));
}

// Missing and unreadable are kept apart. A missing or malformed secret gives nullopt, on which
// AccessToken revokes the link; a store failure is returned as an error, so a passing fault does
// not cost the user the link.
Result<std::optional<Linker::credential>> Linker::ReadCredential(const ctx::Context& ctx) const {
  Result<std::string> value = cfg_.Vault->Get(ctx, std::string(kLinkSecret));
  if (!value.ok()) {
    if (errors::Is(value.error(), secrets::ErrRefNotFound())) return std::optional<credential>();
    return Errorf("vendra link: read {} from the secrets store: {}", kLinkSecret, value.error());
  }
  return DecodeCredential(*value);
}

Status Linker::WriteCredential(const ctx::Context& ctx, const credential& cred) const {
  if (Error err = cfg_.Vault->Set(ctx, std::string(kLinkSecret), EncodeCredential(cred)))
    return Errorf("vendra link: write {} to the secrets store: {}", kLinkSecret, err);
  return {};
}

void Linker::SetCached(std::optional<credential> cred) {
  std::lock_guard<std::mutex> g(mu_);
  cache_ = std::move(cred);
}

// Answers from memory alone, without reading the record, the store or the lock file. A caller that
// gets nullopt has to take the full path through AccessToken.
std::optional<std::string> Linker::CachedToken(SystemTime now) const {
  std::lock_guard<std::mutex> g(mu_);
  if (!cache_ || cache_->accessToken.empty() || cache_->accessExpires <= UnixSeconds(now) + kExpiryMargin)
    return std::nullopt;
  return cache_->accessToken;
}

// Remembers the token as refused besides dropping it from the cache. Clearing the cache alone
// would not help, since AccessToken would read the same unexpired token back from the store. A
// newer cached token is left in place.
void Linker::Invalidate(const std::string& token) {
  std::lock_guard<std::mutex> g(mu_);
  refused_ = token;
  if (cache_ && cache_->accessToken == token) cache_.reset();
}

// Ends the link for every process by rewriting the record as revoked. On success it still returns
// an error, ErrLinkRevoked, so callers can return its result directly. Callers must not hold mu_,
// which is locked here and is not recursive.
Error Linker::MarkRevoked(const ctx::Context& ctx, record rec, std::string_view reason) {
  rec.state = std::string(kLinkRevoked);
  rec.revokedAt = timefmt::FormatRFC3339NanoUTC(cfg_.Now());
  rec.reason = std::string(reason);
  // The record goes first: if this write fails, the credential and the cache are left untouched.
  // Once it is written, a failed delete of the secret can be ignored, because AccessToken stops at
  // the revoked state before it reads the credential.
  ZV_TRY_STATUS(WriteLinkRecord(rec));
  (void)cfg_.Vault->Delete(ctx, std::string(kLinkSecret));
  std::lock_guard<std::mutex> g(mu_);
  cache_.reset();
  unsaved_.reset();
  return ErrLinkRevoked();
}

// Tries the cheap sources first: the cached token, then the stored one, then a refresh over the
// network. An empty string means there is no link and is not an error.
Result<std::string> Linker::AccessToken(const ctx::Context& ctx) {
  if (std::optional<std::string> hit = CachedToken(cfg_.Now())) return *hit;
  // This first read takes no lock, so a user without a link, or with a revoked one, does not wait
  // for another process or need a secrets store.
  ZV_ASSIGN_OR_RETURN(std::optional<record> first, ReadRecord());
  if (!first) return std::string();
  if (first->state == kLinkRevoked) return ErrLinkRevoked();
  if (!cfg_.Vault) return Error::New("vendra link: no secrets store is configured");
  ZV_ASSIGN_OR_RETURN(lockhome::Lock held, lock(ctx));
  // Read again now that the lock is held: while this process waited, another may have unlinked,
  // revoked or relinked. From here on only this second copy is used.
  ZV_ASSIGN_OR_RETURN(std::optional<record> rec, ReadRecord());
  if (!rec) return std::string();
  if (rec->state == kLinkRevoked) return ErrLinkRevoked();
  ZV_ASSIGN_OR_RETURN(std::optional<credential> cred, ReadCredential(ctx));
  {
    // A credential this process could not store is newer than the stored
    // one, whose refresh token the server has already spent.
    std::lock_guard<std::mutex> g(mu_);
    // The linkedAt comparison ties the unsaved credential to the link it came from. After a relink
    // the times differ and the stored credential wins.
    if (unsaved_ && unsaved_->linkedAt == rec->linkedAt) cred = unsaved_->cred;
  }
  if (!cred || cred->refreshToken.empty()) return MarkRevoked(ctx, *rec, "credential_missing");
  const SystemTime now = cfg_.Now();
  bool usable = false;
  {
    // The refused token is excluded even if its expiry lies ahead. If another process has already
    // refreshed, the stored token differs from the refused one and is used without a further
    // request.
    std::lock_guard<std::mutex> g(mu_);
    usable = !cred->accessToken.empty() && cred->accessToken != refused_ &&
             cred->accessExpires > UnixSeconds(now) + kExpiryMargin;
  }
  if (usable) {
    SetCached(*cred);
    return cred->accessToken;
  }
  return Refresh(ctx, *rec, *cred);
}

// Must run with the link lock held, as AccessToken does, since it may replace the refresh token
// that other processes read.
Result<std::string> Linker::Refresh(const ctx::Context& ctx, const record& rec, const credential& cred) {
  ZV_ASSIGN_OR_RETURN(metadata md, Discover(ctx, cfg_.HTTP, rec.issuer));
  Result<tokenResponse> t = TokenRequest(ctx, cfg_.HTTP, md.tokenEndpoint,
                                         {{"grant_type", "refresh_token"},
                                          {"refresh_token", cred.refreshToken},
                                          {"client_id", rec.clientId},
                                          {"resource", rec.resource}});
  if (!t.ok()) {
    // Only a refusal of the grant itself ends the link. Other failures, such as a network error,
    // are returned and leave the record and credential as they are for a later try.
    if (GrantRefused(t.error())) return MarkRevoked(ctx, rec, "refresh_refused");
    return Errorf("vendra link: refresh the Vendra access token: {}", t.error());
  }
  if (Result<accessClaims> c = ReadClaims(t->accessToken, rec.issuer); !c.ok())
    return Errorf("vendra link: {}", c.error());
  credential next;
  // A server may answer without a new refresh token, in which case the old one stays valid and is
  // carried over.
  next.refreshToken = t->refreshToken.empty() ? cred.refreshToken : t->refreshToken;
  next.accessToken = t->accessToken;
  // The server gives a lifetime, stored as an absolute time: at 1000 with expiresIn 3600 the token
  // expires at 4600.
  next.accessExpires = UnixSeconds(cfg_.Now()) + t->expiresIn;
  if (Error err = WriteCredential(ctx, next)) {
    // The old refresh token may be spent: losing the new one would revoke
    // the link at the next refresh. Keep it in this process and say so.
    if (next.refreshToken == cred.refreshToken) return err;
    cfg_.Warn(err.Message() + "; the renewed Vendra link is kept only until this zv process ends");
    std::lock_guard<std::mutex> g(mu_);
    unsaved_ = unsavedCredential{rec.linkedAt, next};
    cache_ = next;
    return next.accessToken;
  }
  std::lock_guard<std::mutex> g(mu_);
  // The store now holds the newest credential. An older unsaved copy left behind would override it
  // on the next AccessToken call.
  unsaved_.reset();
  cache_ = next;
  return next.accessToken;
}

// ---- the token source ----

void LinkedTokenSource::BindHost(const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  host_ = host;
}

// The link's token is meant for the default host only. Before BindHost is called the host is empty
// and counts as the default; with any other host the fallback is used, so the token is not sent
// elsewhere.
bool LinkedTokenSource::ForLink() const {
  if (!linker_) return false;
  std::lock_guard<std::mutex> g(mu_);
  return host_.empty() || host_ == DefaultHost();
}

// The link wins over the fallback whenever a record exists. An unreadable record is an error here
// and does not lead to the fallback.
Result<std::string> LinkedTokenSource::Token(const ctx::Context& ctx) {
  if (ForLink()) {
    ZV_ASSIGN_OR_RETURN(bool linked, linker_->Linked());
    if (linked) return linker_->AccessToken(ctx);
  }
  if (!fallback_) return std::string();
  return fallback_->Token(ctx);
}

// Reverses the order of Token: the fallback's own token comes first, and the link is used only
// when the fallback yields an empty token or fails.
Result<std::string> LinkedTokenSource::OwnerToken(const ctx::Context& ctx) {
  if (!fallback_) return Token(ctx);
  Result<std::string> own = fallback_->Token(ctx);
  if (own.ok()) {
    if (!own->empty()) return own;
    return Token(ctx);
  }
  if (ForLink()) {
    // If the link cannot help either, the fallback's error is the one reported, and a failure to
    // read the record is dropped.
    Result<bool> linked = linker_->Linked();
    if (linked.ok() && *linked) return Token(ctx);
  }
  return own.error();
}

// The token may have come from the fallback. The linker then keeps its cache, as the tokens do not
// match.
void LinkedTokenSource::Invalidate(const std::string& token) {
  if (linker_) linker_->Invalidate(token);
}

}  // namespace zv::vendrasource
