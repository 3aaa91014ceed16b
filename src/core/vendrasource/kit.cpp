// The personal kit API of the registry: a kit's summary, revisions, lock,
// writes that name the generation they expect, and the owner's unpublish
// and restore. Names are checked before any token is read.
#include <fmt/core.h>
#include <re2/re2.h>

#include "base/strutil/strutil.h"
#include "core/vendrasource/answers.h"
#include "core/vendrasource/client.h"
#include "install/skilltree/identity.h"

namespace zv::vendrasource {
namespace {

using skillsource::kCodeNotFound;
using skillsource::kCodeUnauthorized;
using skillsource::kCodeUnsupported;
using skillsource::kCodeUntrusted;

// Both KitCall and KitOwnerCall hand this to DoRequest as the answer limit, 8 MiB.
constexpr int64_t kKitAnswerLimit = 8388608;
// KitStatusFailure checks this before it parses anything: a body of exactly 65536 bytes is still
// read, one of 65537 is refused whatever its status.
constexpr size_t kKitErrorBodyLimit = 65536;
// Counts the warnings kept, not the entries looked at, so skipped entries use up none of it.
constexpr size_t kKitWarnings = 32;
constexpr std::string_view kKitDocs = "/en/stable/reference/cli/skills/kit";
constexpr std::string_view kWhat = "personal kit document";

// FullMatch has to cover the whole text, so a pattern can't succeed on a mere part of it. The
// StringPiece only views the caller's bytes and lives no longer than this call.
bool Matches(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Lower-case letters, an underscore, then exactly 36 characters of lower-case hex or hyphen. Where
// the hyphens stand isn't checked, so this is a test of shape and not of a well-formed UUID.
bool RevisionId(std::string_view id) {
  static const RE2 re("^[a-z]+_[0-9a-f-]{36}$");
  return Matches(id, re);
}

// Checks the shape only: the zone is required and the fraction optional, but no field is checked
// for range, so "2024-13-99T99:99:99Z" passes. Callers that compute with the value still have to
// parse it.
bool Timestamp(std::string_view t) {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  return Matches(t, re);
}

// For ids the caller supplies. KitActivate and KitLockOf run it ahead of KitCall, so a malformed
// id costs neither a token read nor a request.
Status CheckRevisionId(const std::string& id) {
  if (!RevisionId(id)) return Errorf("vendrasource: revision id {} is malformed", strutil::Quote(id));
  return {};
}

// Warnings are optional extras, so a missing or mistyped list gives an empty result and never an
// error. An entry that isn't text is treated as empty text, and empty results are dropped. A list
// of 40 usable texts yields the first 32.
std::vector<std::string> CleanWarnings(const json::Value& doc, const std::string& token) {
  std::vector<std::string> out;
  const json::Value* list = doc.Get("warnings");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& w : list->as_array()) {
    if (out.size() == kKitWarnings) break;
    std::string text = Redact(BoundText(w.is_string() ? w.as_string() : ""), token);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Gives a decoding problem the untrusted code, so that callers see a bad answer from the registry
// and not a local mistake.
Status MalformedKit(const Error& err) {
  return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed {}: {}", kWhat, err.Message());
}

// Fills r in place and may leave it half filled on failure, so callers must drop r when the
// returned Status is set. A set Status means failure throughout this code, which is why the
// callers test it with a plain if.
Status ReadRevision(const json::Value& v, KitRevision& r) {
  if (!v.is_object()) return Error::New("a revision is not an object");
  ZV_TRY_STATUS(ReadStrings(v, {{"id", &r.ID},
                                {"digest", &r.Digest},
                                {"state", &r.State},
                                {"origin", &r.Origin},
                                {"createdAt", &r.CreatedAt},
                                {"activatedAt", &r.ActivatedAt}}));
  return ReadInt(v, "number", &r.Number);
}

}  // namespace

// The message and the reasons appear only when present. With status 409, code
// "kit.generation_conflict", message "stale" and reasons "a" and "b" the text is "Vendra answered
// 409 kit.generation_conflict: stale (a; b)".
std::string KitError::Text() const {
  std::string out = fmt::format("Vendra answered {} {}", Status, Code);
  if (!Message.empty()) out += ": " + Message;
  if (!Reasons.empty()) out += " (" + strutil::Join(Reasons, "; ") + ")";
  return out;
}

// Gets back the typed error that KitStatusFailure attached with Error::Typed, so callers can
// branch on its status and code without parsing the text.
const KitError* KitErrorOf(const Error& err) { return errors::As<KitError>(err); }

// One static object serves every caller, because the sentinel is meant to be recognised as itself.
// KitStatusFailure wraps it when a 404 says the API is disabled.
const Error& ErrKitAPIDisabled() {
  static const Error e = Error::Sentinel("kit.api_disabled");
  return e;
}

// The name must pass both the general identity check and the stricter pattern, which refuses
// "@Ada/tools" for its capital and "@ada/-x" for its leading hyphen. KitCall and KitOwnerCall
// paste the name into the URL path unescaped, so loosening this pattern means adding escaping
// there.
Status ValidateKitName(std::string_view name) {
  static const RE2 re("^@[a-z0-9][a-z0-9-]*/[a-z0-9][a-z0-9-]*$");
  if (skilltree::ValidateIdentity(name) || !Matches(name, re))
    return Errorf("vendrasource: {} is not a personal kit name @<handle>/<name>", strutil::Quote(name));
  return {};
}

// Turns an error status into an outcome, the first matching branch winning, so the specific codes
// must stay ahead of the general statuses. It runs as the failure hook of the requests built by
// KitCall and KitOwnerCall, and tok is the token the hook was given, used to redact what the
// server sent back.
outcome Client::KitStatusFailure(const httpx::Response& resp, const std::string& tok) const {
  outcome o;
  const int s = resp.status;
  if (resp.body.size() > kKitErrorBodyLimit) {
    o.err = skillsource::Errorf(kCodeUntrusted, "Vendra answered {} with an error body over its size cap", s);
    return o;
  }
  const errorAnswer a = ReadErrorAnswer(resp.body);
  if (s == 401) {
    o.err = skillsource::Errorf(
        kCodeUnauthorized,
        "Vendra answered 401 {}: the Vendra API key was refused or has expired; personal kits need an unscoped key",
        a.code.empty() ? "auth.required" : a.code);
    // Only this one code marks the token itself as invalid; any other 401 is reported without the
    // mark.
    o.invalidToken = a.code == "invalid_token";
    return o;
  }
  // Only this code makes a 403 an authorization failure. Any other 403 falls through to the typed
  // KitError below.
  if (s == 403 && a.code == "account_not_linked") {
    o.err = skillsource::Errorf(kCodeUnauthorized,
                                "Vendra answered 403 {}: your account is not linked to a Vendra account; link it on "
                                "https://{}/settings#zolvane and try again",
                                a.code, host_);
    return o;
  }
  // Must precede the plain 404 branch, or a disabled API would read as a missing kit. Wrapping the
  // sentinel keeps the cause recognisable under the longer text.
  if (s == 404 && a.code == "kit.api_disabled") {
    o.err = skillsource::Wrap(kCodeUnsupported, ErrKitAPIDisabled(),
                              "personal kits are not enabled for your account yet (Vendra answered {}); local "
                              "personal kits keep working, and publish, sync and revisions work once Vendra enables "
                              "them; see https://docs.{}{}",
                              "kit.api_disabled", host_, kKitDocs);
    return o;
  }
  if (s == 404) {
    o.err = skillsource::Errorf(kCodeNotFound, "Vendra answered 404: no such personal kit or revision is visible to "
                                               "this key");
    return o;
  }
  // Throttling and server errors take the retryable route; how many tries follow is bounded by the
  // attempts set on the request.
  if (s == 429 || (s >= 500 && s <= 599)) return RetryableStatus(resp, fmt::format("Vendra answered {} {}", s, a.code));
  if (s == 400 || s == 403 || s == 409 || s == 410 || s == 412 || s == 422) {
    // An answer without a code still gets one from its status: a bare 412 becomes
    // "kit.generation_conflict", a bare 409 or 422 becomes "invalid_request".
    std::string code = a.code.empty() ? (s == 412 ? "kit.generation_conflict" : "invalid_request") : a.code;
    KitError e{s, std::move(code), Redact(BoundText(a.message), tok), {}};
    for (const std::string& r : a.reasons) e.Reasons.push_back(Redact(BoundText(r), tok));
    // The text is rendered from e, and e itself travels along as the payload that KitErrorOf
    // finds.
    o.err = Error::Typed(e.Text(), e);
    return o;
  }
  o.err = skillsource::Errorf(kCodeUntrusted, "Vendra answered {}: unexpected status", s);
  return o;
}

// Runs the local checks first, then reads the token, then sends. The token comes back beside the
// response because callers need it to redact text taken from the answer. The suffix goes into the
// URL as given, so a caller must escape whatever it puts there, as KitLockOf does.
Result<std::pair<response, std::string>> Client::KitCall(const ctx::Context& ctx, const std::string& name,
                                                         const std::string& method, const std::string& suffix,
                                                         std::optional<std::string> body, int attempts) {
  ZV_TRY_STATUS(ValidateKitName(name));
  if (body && body->size() > kMaxKitBody)
    return Errorf("vendrasource: the request body is {} bytes, over the Vendra cap of {}", body->size(), kMaxKitBody);
  ZV_ASSIGN_OR_RETURN(std::string tok, token(ctx));
  // Reading the token can succeed and still yield nothing. These calls have no anonymous form, so
  // that case ends here without a request.
  if (tok.empty())
    return skillsource::Errorf(kCodeUnauthorized,
                               "personal kits need a Vendra credential: link your account with zv skills link, or "
                               "store an unscoped API key with zv secrets set VENDRA_TOKEN");
  request req;
  req.method = method;
  req.path = "/api/v1/kits/" + name + suffix;
  req.token = tok;
  req.attempts = attempts;
  req.timeout = timeout_;
  req.body = std::move(body);
  req.limit = kKitAnswerLimit;
  req.kit = true;
  // The hook captures this, so it must not outlive the client.
  req.failure = [this](const httpx::Response& resp, const std::string& used) { return KitStatusFailure(resp, used); };
  ZV_ASSIGN_OR_RETURN(response r, DoRequest(ctx, req));
  return std::make_pair(std::move(r), std::move(tok));
}

// The counterpart of KitCall for delete and restore. It differs in taking the token from
// ReadOwnerToken, trying once, and returning the decoded document in place of the raw response.
Result<json::Value> Client::KitOwnerCall(const ctx::Context& ctx, const std::string& name, const std::string& suffix) {
  ZV_TRY_STATUS(ValidateKitName(name));
  ZV_ASSIGN_OR_RETURN(std::string tok, ReadOwnerToken(ctx));
  if (tok.empty())
    return skillsource::Errorf(kCodeUnauthorized, "unpublishing or restoring a personal kit needs an unscoped Vendra "
                                                  "API key; store one with zv secrets set VENDRA_TOKEN");
  request req;
  req.method = "POST";
  req.path = "/api/v1/kits/" + name + suffix;
  req.token = tok;
  // The body is a bare "{}" with no generation or idempotency key, so nothing in the request would
  // mark a second send as a repeat.
  req.attempts = 1;
  req.timeout = timeout_;
  req.body = "{}";
  req.limit = kKitAnswerLimit;
  req.kit = true;
  req.noRenew = true;
  req.failure = [this](const httpx::Response& resp, const std::string& used) { return KitStatusFailure(resp, used); };
  Result<response> r = DoRequest(ctx, req);
  if (!r.ok()) {
    // Other failures pass through untouched, so a KitError from a 409 still reaches the caller as
    // one. An unauthorized one keeps its original error as the cause under the longer explanation.
    if (skillsource::CodeOf(r.error()) != kCodeUnauthorized) return r.error();
    return skillsource::Wrap(kCodeUnauthorized, r.error(),
                             "Vendra answered 401: it unpublishes and restores a personal kit only for its owner with "
                             "an unscoped Vendra API key, not the linked account token or a scoped key; store one "
                             "with `zv secrets set VENDRA_TOKEN` (it is used for these calls even while Vendra is "
                             "linked), or use the Vendra creator dashboard");
  }
  return DecodeAnswer(r->body, kWhat);
}

Result<KitSummary> Client::KitGet(const ctx::Context& ctx, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto call, KitCall(ctx, name, "GET", "", std::nullopt, 3));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(call.first.body, kWhat));
  KitSummary out;
  Status bad = ReadStrings(doc, {{"kit", &out.Kit}, {"localId", &out.LocalID}, {"visibility", &out.Visibility}});
  // Each step runs only while bad is unset, so the first problem found is the one reported.
  if (!bad) bad = ReadInt(doc, "generation", &out.Generation);
  if (!bad) bad = ReadInt(doc, "latestRevisionNumber", &out.LatestRevisionNumber);
  if (!bad) bad = ReadInt(doc, "openConflicts", &out.OpenConflicts);
  // A kit with nothing in effect may omit this field or send null; both leave EffectiveRevision as
  // KitSummary initialises it. Any other value that isn't an object makes the summary malformed.
  if (const json::Value* eff = doc.Get("effectiveRevision"); !bad && eff != nullptr && !eff->is_null()) {
    KitRevisionRef ref;
    bad = eff->is_object() ? ReadStrings(*eff, {{"id", &ref.ID}, {"digest", &ref.Digest}})
                           : Error::New("effectiveRevision is not an object");
    if (!bad) bad = ReadInt(*eff, "number", &ref.Number);
    out.EffectiveRevision = ref;
  }
  if (bad) return MalformedKit(bad);
  const std::vector<std::string> etag = HeaderValues(call.first.header, "ETag");
  // The ETag and the body must agree on the generation, since later writes name it as the one they
  // expect. For generation 7 the header has to be "g7" with its quotes. A missing or empty header
  // is accepted.
  if (!etag.empty() && !etag.front().empty() && etag.front() != fmt::format("\"g{}\"", out.Generation))
    return skillsource::Errorf(kCodeUntrusted, "the kit summary names generation {} but its ETag is {}",
                               out.Generation, strutil::Quote(BoundText(etag.front())));
  // Agreement with the ETag doesn't rule this out: -1 matches "g-1" and is caught only here.
  if (out.Generation < 0) return skillsource::Errorf(kCodeUntrusted, "the kit summary names a negative generation");
  for (std::string* s : {&out.Kit, &out.LocalID, &out.Visibility}) *s = Redact(BoundText(*s), call.second);
  return out;
}

// A missing or null list means no revisions, not an error, but one malformed entry fails the whole
// call, so callers never get a partial history.
Result<std::vector<KitRevision>> Client::KitRevisions(const ctx::Context& ctx, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto call, KitCall(ctx, name, "GET", "/revisions", std::nullopt, 3));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(call.first.body, kWhat));
  std::vector<KitRevision> out;
  const json::Value* list = doc.Get("revisions");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return MalformedKit(Error::New("revisions is not a list"));
  for (const json::Value& v : list->as_array()) {
    KitRevision r;
    if (Status bad = ReadRevision(v, r)) return MalformedKit(bad);
    out.push_back(std::move(r));
  }
  return out;
}

// Up to three attempts send the same body and therefore the same idempotency key, which lets the
// registry recognise a repeat and say so through "replayed". The key must be 8 to 128 characters
// of the listed set and is checked before anything is sent.
Result<StoredRevision> Client::KitStoreRevision(const ctx::Context& ctx, const std::string& name,
                                                int64_t expectedGeneration, const std::string& idempotencyKey,
                                                const json::Value& document) {
  static const RE2 key("^[A-Za-z0-9._:-]{8,128}$");
  if (!Matches(idempotencyKey, key))
    return Errorf("vendrasource: idempotency key {} is malformed", strutil::Quote(idempotencyKey));
  // Doubled braces are literal braces to fmt. The key and the document are inserted as finished
  // JSON, so neither may be quoted again.
  const std::string body = fmt::format(R"({{"expectedGeneration":{},"idempotencyKey":{},"document":{}}})",
                                       expectedGeneration, json::Quote(idempotencyKey), json::Compact(document));
  ZV_ASSIGN_OR_RETURN(auto call, KitCall(ctx, name, "POST", "/revisions", body, 3));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(call.first.body, kWhat));
  StoredRevision out;
  const json::Value* rev = doc.Get("revision");
  Status bad = rev == nullptr ? Error::New("no revision") : ReadRevision(*rev, out.Revision);
  if (!bad) bad = ReadInt(doc, "generation", &out.Generation);
  if (bad) return MalformedKit(bad);
  const json::Value* replayed = doc.Get("replayed");
  // Only a JSON true counts; a missing field or another type reads as not replayed.
  out.Replayed = replayed != nullptr && replayed->is_bool() && replayed->as_bool();
  out.Warnings = CleanWarnings(doc, call.second);
  // KitActivate and KitLockOf refuse a malformed id, so one is rejected here before a caller can
  // store it.
  if (!RevisionId(out.Revision.ID)) return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed revision id");
  return out;
}

// Sends the revision's digest as the approval next to its id. The body carries no idempotency key,
// and the call is made with a single attempt, unlike KitStoreRevision.
Result<ActivatedRevision> Client::KitActivate(const ctx::Context& ctx, const std::string& name,
                                              int64_t expectedGeneration, const std::string& id,
                                              const std::string& revisionDigest) {
  ZV_TRY_STATUS(CheckRevisionId(id));
  const std::string body =
      fmt::format(R"({{"expectedGeneration":{},"revisionId":{},"approval":{{"revisionDigest":{}}}}})",
                  expectedGeneration, json::Quote(id), json::Quote(revisionDigest));
  ZV_ASSIGN_OR_RETURN(auto call, KitCall(ctx, name, "POST", "/activate", body, 1));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(call.first.body, kWhat));
  ActivatedRevision out;
  Status bad = ReadStrings(doc, {{"effectiveRevisionId", &out.EffectiveRevisionID}});
  if (!bad) bad = ReadInt(doc, "generation", &out.Generation);
  if (bad) return MalformedKit(bad);
  // The lock is optional in this answer; KitLockOf, by contrast, fails without one.
  if (const json::Value* lock = doc.Get("lock")) out.Lock = *lock;
  out.Warnings = CleanWarnings(doc, call.second);
  // Success must name the very revision asked for, otherwise the caller would record the wrong one
  // as active.
  if (out.EffectiveRevisionID != id)
    return skillsource::Errorf(kCodeUntrusted, "Vendra activated {}, not the requested revision",
                               strutil::Quote(Redact(BoundText(out.EffectiveRevisionID), call.second)));
  return out;
}

Result<KitLock> Client::KitLockOf(const ctx::Context& ctx, const std::string& name, const std::string& id) {
  ZV_TRY_STATUS(CheckRevisionId(id));
  ZV_ASSIGN_OR_RETURN(auto call, KitCall(ctx, name, "GET", "/lock?revision=" + Escape(id, true), std::nullopt, 3));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(call.first.body, kWhat));
  KitLock out;
  if (const json::Value* lock = doc.Get("lock")) out.Lock = *lock;
  if (const json::Value* docs = doc.Get("documents"); docs != nullptr && docs->is_array()) out.Documents = docs->as_array();
  out.Warnings = CleanWarnings(doc, call.second);
  // A missing lock, null and {} are all treated as no lock. Documents has to hold at least one
  // entry as well, since an answer lacking either can't be used.
  const bool emptyLock = out.Lock.is_null() || (out.Lock.is_object() && out.Lock.as_object().size() == 0);
  if (emptyLock || out.Documents.empty())
    return skillsource::Errorf(kCodeUntrusted, "the lock answer carries no revision document");
  return out;
}

// The answer must echo exactly the name sent and carry both times in timestamp shape. What was
// wrong isn't told apart in the error.
Result<KitDeletion> Client::KitDelete(const ctx::Context& ctx, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, KitOwnerCall(ctx, name, "/delete"));
  KitDeletion out;
  Status bad = ReadStrings(
      doc, {{"kit", &out.Kit}, {"deletedAt", &out.DeletedAt}, {"restoreDeadline", &out.RestoreDeadline}});
  if (bad || out.Kit != name || !Timestamp(out.DeletedAt) || !Timestamp(out.RestoreDeadline))
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed delete of {}", name);
  return out;
}

Result<KitRestoration> Client::KitRestore(const ctx::Context& ctx, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, KitOwnerCall(ctx, name, "/restore"));
  KitRestoration out;
  Status bad = ReadStrings(doc, {{"kit", &out.Kit}, {"restoredAt", &out.RestoredAt}});
  if (!bad) bad = ReadInt(doc, "generation", &out.Generation);
  // Generation 0 is accepted, a negative one is not. As in KitDelete, an answer about another kit
  // counts as malformed.
  if (bad || out.Kit != name || !Timestamp(out.RestoredAt) || out.Generation < 0)
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed restore of {}", name);
  return out;
}

}  // namespace zv::vendrasource
