/*
 * Lists the waiting secret requests and turns the page's answer to one of them into a single
 * recorder call. Listing and answering both read through Pending(), which opens the store anew, so
 * an answer is matched against what waits now and not against what the page last showed. An answer
 * is parsed, matched by scope, checked for self-approval and, when repository-wide, for a usable
 * project slot; only then does the recorder run. Audit, Caller and Now are replaceable members,
 * read at each call.
 */
#include "gui/api/approvals.h"

#include "base/ctx/context.h"
#include "base/strutil/strutil.h"
#include "gui/api/vaultdocs.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/trust.h"

namespace zv::api {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }
std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

constexpr int64_t kMaxWindowMinutes = 5256000;  // 3,650 days

}  // namespace

// Checks the word first, then the combinations: a window goes only with once or ttl, and repoWide
// with any word but deny. The repoWide flag is checked here but not returned, so
// AnswerSecretApproval reads it again.
Result<ApprovalAnswer> ParseSecretApprovalAnswer(const json::Object& a) {
  ZV_ASSIGN_OR_RETURN(std::string raw, MemberString(a, "answer"));
  ZV_ASSIGN_OR_RETURN(int64_t ttl, MemberInt(a, "ttlMinutes"));
  ZV_ASSIGN_OR_RETURN(bool repo_wide, MemberBool(a, "repoWide"));
  std::string word = Trimmed(raw);
  if (word != "deny" && word != "once" && word != "ttl" && word != "persist") {
    return Error::New("secrets: answer the request with deny, once, ttl, or persist");
  }
  if (ttl < 0) return Error::New("secrets: a grant window cannot be negative");
  if (repo_wide && word == "deny") {
    return Error::New(
        "secrets: the repository-wide option widens an allow; a denial stays on the request it refuses, so clear "
        "the option and deny again");
  }
  // Zero counts as no window named, so deny and persist pass with it and are refused with 1 or
  // more.
  if (ttl > 0) {
    if (word == "deny" || word == "persist") return Errorf("secrets: a {} answer does not take a time window", word);
    if (ttl > kMaxWindowMinutes) {
      return Errorf("secrets: a grant window cannot exceed {} minutes; answer persist for a grant with no expiry",
                    kMaxWindowMinutes);
    }
  }
  ApprovalAnswer out;
  out.Answer = word;
  // Zero becomes 24 hours whatever the word is; 90 becomes 5400 seconds. The upper limit above
  // also keeps the conversion from minutes to seconds far from overflow.
  out.Window = ttl == 0 ? std::chrono::hours(24) : std::chrono::minutes(ttl);
  return out;
}

json::Value PendingToDTO(const secrets::PendingRequest& r) {
  json::Object o{{"ref", r.Scope.Ref},
                 {"project", r.Scope.Project},
                 {"purpose", r.Scope.Purpose},
                 {"fingerprint", r.Scope.Fingerprint},
                 {"short", secrets::FingerprintShort(r.Scope.Fingerprint)},
                 {"agentLabel", r.AgentLabel},
                 {"sessionId", r.SessionID},
                 {"count", r.Count},
                 {"firstSeen", FormatSecretTime(r.FirstSeen)},
                 {"lastSeen", FormatSecretTime(r.LastSeen)}};
  // The members from here on are set only when they apply, so a reader must accept their absence.
  // A project whose slot lookup fails is still listed, just without repoSlot.
  if (r.FreshApproval) o.Set("freshApproval", true);
  if (auto exec = ExecScopeToDTO(r.Scope.Exec)) o.Set("exec", std::move(*exec));
  if (auto slot = secrets::RepoProjectSlot(r.Scope.Project); slot.ok() && !slot->empty()) o.Set("repoSlot", *slot);
  return json::Value(std::move(o));
}

ApprovalsAPI::ApprovalsAPI(std::string home) : home_(std::move(home)) {
  // The lambda holds this and not a copy of the home, so the object must stay at its address for
  // as long as Audit can be called. Each call makes a new sink.
  Audit = [this]() -> Result<std::unique_ptr<secrets::AuditSink>> {
    ZV_ASSIGN_OR_RETURN(secrets::HomeAuditSink sink, secrets::HomeAuditSink::New(home_));
    return std::unique_ptr<secrets::AuditSink>(new secrets::HomeAuditSink(std::move(sink)));
  };
  Caller = DefaultCallerIdentifier();
}

// Hands the object's clock to the store on each call, so a Now replaced after construction takes
// effect at the next read.
Result<std::vector<secrets::PendingRequest>> ApprovalsAPI::Pending() const {
  ZV_ASSIGN_OR_RETURN(secrets::PendingStore store, secrets::PendingStore::Open(home_ + "/secrets/pending.json"));
  store.now = Now;
  return store.List(Bg());
}

Result<json::Value> ApprovalsAPI::ListSecretApprovals() {
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::PendingRequest> reqs, Pending());
  // Aliases only add a hint to the list: if their store cannot be opened or read, the map stays
  // empty and the requests are still returned, without shadowsAlias.
  std::map<std::string, std::string> aliases;
  if (auto store = secrets::AliasStore::Open(home_ + "/secrets/aliases.json"); store.ok()) {
    if (auto targets = store->Targets(); targets.ok()) aliases = std::move(*targets);
  }
  json::Array out;
  for (const secrets::PendingRequest& r : reqs) {
    json::Value dto = PendingToDTO(r);
    if (auto it = aliases.find(r.Scope.Ref); it != aliases.end() && !it->second.empty()) {
      dto.as_object().Set("shadowsAlias", it->second);
    }
    out.push_back(std::move(dto));
  }
  return json::Value(std::move(out));
}

Result<json::Value> ApprovalsAPI::AnswerSecretApproval(const json::Object& a) {
  ZV_ASSIGN_OR_RETURN(ApprovalAnswer answer, ParseSecretApprovalAnswer(a));
  ZV_ASSIGN_OR_RETURN(secrets::ExecTarget exec, ExecTargetFromDTO(a.Find("exec")));
  ZV_ASSIGN_OR_RETURN(bool repo_wide, MemberBool(a, "repoWide"));
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::PendingRequest> reqs, Pending());
  secrets::GrantScope want;
  ZV_ASSIGN_OR_RETURN(std::string ref, MemberString(a, "ref"));
  ZV_ASSIGN_OR_RETURN(std::string project, MemberString(a, "project"));
  ZV_ASSIGN_OR_RETURN(std::string fingerprint, MemberString(a, "fingerprint"));
  ZV_ASSIGN_OR_RETURN(std::string purpose, MemberString(a, "purpose"));
  want.Ref = Trimmed(ref);
  want.Project = Trimmed(project);
  // The match below compares whole scopes, so an empty project must first take the default name,
  // or it could not equal a request filed under that name.
  if (want.Project.empty()) want.Project = std::string(secrets::kDefaultProject);
  want.Fingerprint = secrets::NormalizeFingerprint(fingerprint);
  want.Purpose = Trimmed(purpose);
  want.Exec = exec;
  // Points into reqs, which must stay alive and unchanged until the reply has been built.
  const secrets::PendingRequest* match = nullptr;
  for (const secrets::PendingRequest& r : reqs) {
    if (r.Scope == want) {
      match = &r;
      break;
    }
  }
  // Also reached when the request was answered and cleared after the page loaded its list.
  if (match == nullptr) return Error::New("secrets: no request is waiting for that answer");
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<secrets::AuditSink> sink, Audit());
  if (Error err = RefuseDesktopSelfApproval(Bg(), Caller, *sink, "desktop approval",
                                            SelfApprovalScope{match->Scope, match->SessionID});
      err) {
    return err;
  }
  // The slot's value is not used here; the lookup runs so that a project it fails for is refused
  // before the recorder writes anything.
  if (repo_wide) {
    if (auto slot = DesktopRepoSlot(match->Scope.Project); !slot.ok()) return slot.error();
  }
  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore grants, secrets::GrantsStore::Open(home_ + "/secrets/grants.json"));
  ZV_ASSIGN_OR_RETURN(secrets::PendingStore pending, secrets::PendingStore::Open(home_ + "/secrets/pending.json"));
  pending.now = Now;
  secrets::ApprovalRecorder rec;
  // The recorder takes the stores and the sink by raw pointer, so these locals must outlive Apply.
  rec.Grants = &grants;
  rec.Pending = &pending;
  rec.Audit = sink.get();
  rec.Source = "desktop";
  rec.CreatedBy = "desktop";
  rec.Context = "desktop approval";
  rec.RepoWide = repo_wide;
  rec.now = Now;
  ZV_ASSIGN_OR_RETURN(secrets::ApprovalOutcome outcome, rec.Apply(Bg(), answer.Answer, answer.Window, *match));
  // The waiting count comes from the list read before the answer, not from a second read: 3
  // requests give 2. It cannot fall below 0, since a match means at least one was listed. An
  // outcome without an expiry gives an empty expiresAt.
  json::Object out{{"ref", match->Scope.Ref},
                   {"answer", outcome.Answer},
                   {"expiresAt", outcome.ExpiresAt ? FormatSecretTime(*outcome.ExpiresAt) : std::string()},
                   {"singleUse", outcome.SingleUse},
                   {"waiting", static_cast<int64_t>(reqs.size()) - 1}};
  // The recorder's outcome, not the page's flag, decides whether the reply reports a
  // repository-wide grant and carries the warning.
  if (!outcome.Project.empty()) {
    out.Set("project", outcome.Project);
    out.Set("repoWide", true);
    out.Set("warnings", json::Array{json::Value(kRepoWideAllowWarning)});
  }
  return json::Value(std::move(out));
}

std::shared_ptr<BoundObject> NewApprovalsAPIObject(std::shared_ptr<ApprovalsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ApprovalsAPI";
  obj->Methods["ListSecretApprovals"] = [api](const json::Array&) { return api->ListSecretApprovals(); };
  obj->Methods["AnswerSecretApproval"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "AnswerSecretApproval"));
    return api->AnswerSecretApproval(*req);
  };
  return obj;
}

}  // namespace zv::api
