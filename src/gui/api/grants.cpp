/*
 * Answers the page's requests about secret grants by opening the stores under the home anew for
 * each request and turning what they hold into JSON. GrantSecretAccess leans on the rest: it looks
 * the fingerprint up in the list ListKnownSecretAgents builds, passes the self-approval check,
 * records the grant and replies through GrantToDTO, the shape the grant list uses too.
 * Fingerprints are normalised and validated before they are compared or put in a scope. Audit,
 * Caller and Now are replaceable members, read when a grant is made.
 */
#include "gui/api/grants.h"

#include <algorithm>
#include <map>

#include "base/ctx/context.h"
#include "base/strutil/strutil.h"
#include "gui/api/vaultdocs.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/trust.h"

namespace zv::api {
namespace {

// Bound methods receive JSON arguments and no context, so the store calls here run under the
// background one.
ctx::Context Bg() { return ctx::Context::Background(); }
std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

constexpr int64_t kMaxGrantMinutes = 5256000;  // 3,650 days

// Built once on first use and shared by the grant and revoke calls, so a malformed fingerprint
// gives the same message in each.
const Error& NotAFingerprint() {
  static const Error e = Error::New("secrets: that is not a binary fingerprint");
  return e;
}

struct KnownAgent {
  std::string Fingerprint, Short, Label, Source;
};

bool IsAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

// Optional facts are left out rather than sent empty: allowedHosts, exec and repoWide appear only
// when they apply. A grant without an expiry still has expiresAt, as "". blockedByExistingBlock
// starts false here because a stored grant does not carry it; GrantSecretAccess overwrites it in
// its reply.
json::Value GrantToDTO(const secrets::Grant& g) {
  json::Object o{{"ref", g.Scope.Ref},
                 {"project", g.Scope.Project},
                 {"fingerprint", g.Scope.Fingerprint},
                 {"short", secrets::FingerprintShort(g.Scope.Fingerprint)},
                 {"purpose", g.Scope.Purpose},
                 {"agentLabel", g.AgentLabel},
                 {"state", g.State},
                 {"createdAt", FormatSecretTime(g.CreatedAt)},
                 {"expiresAt", g.ExpiresAt ? FormatSecretTime(*g.ExpiresAt) : std::string()},
                 {"createdBy", g.CreatedBy},
                 {"blockedByExistingBlock", false},
                 {"usesRemaining", g.UsesRemaining}};
  if (!g.AllowedHosts.empty()) {
    json::Array hosts;
    for (const std::string& h : g.AllowedHosts) hosts.emplace_back(h);
    o.Set("allowedHosts", json::Value(std::move(hosts)));
  }
  if (auto exec = ExecScopeToDTO(g.Scope.Exec)) o.Set("exec", std::move(*exec));
  if (g.Scope.Project.starts_with("repo:")) o.Set("repoWide", true);
  return json::Value(std::move(o));
}

GrantsAPI::GrantsAPI(std::string home) : home_(std::move(home)) {
  // The default sink factory captures this and reads home_ when called, so the object must stay at
  // the address it was built at for as long as Audit may run.
  Audit = [this]() -> Result<std::unique_ptr<secrets::AuditSink>> {
    ZV_ASSIGN_OR_RETURN(secrets::HomeAuditSink sink, secrets::HomeAuditSink::New(home_));
    return std::unique_ptr<secrets::AuditSink>(new secrets::HomeAuditSink(std::move(sink)));
  };
  Caller = DefaultCallerIdentifier();
}

Result<secrets::GrantsStore> GrantsAPI::Grants() const {
  return secrets::GrantsStore::Open(home_ + "/secrets/grants.json");
}

Result<json::Value> GrantsAPI::ListSecretGrants() {
  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore store, Grants());
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::Grant> grants, store.List(Bg()));
  // The order is ref, fingerprint, then the exec scope. Project and purpose take no part, so
  // grants differing only in those compare equal, and the stable sort leaves them in the store's
  // order.
  std::stable_sort(grants.begin(), grants.end(), [](const secrets::Grant& a, const secrets::Grant& b) {
    const secrets::ExecTarget &x = a.Scope.Exec, &y = b.Scope.Exec;
    if (std::tie(a.Scope.Ref, a.Scope.Fingerprint) != std::tie(b.Scope.Ref, b.Scope.Fingerprint)) {
      return std::tie(a.Scope.Ref, a.Scope.Fingerprint) < std::tie(b.Scope.Ref, b.Scope.Fingerprint);
    }
    // Grants without an exec scope first.
    if (x.IsZero() != y.IsZero()) return x.IsZero();
    return std::tie(x.Env, x.Path, x.Hash) < std::tie(y.Env, y.Path, y.Hash);
  });
  json::Array out;
  for (const secrets::Grant& g : grants) out.push_back(GrantToDTO(g));
  return json::Value(std::move(out));
}

// Gathers agents from the pending requests, the trust file and the existing grants, in that order,
// and the first source to name a fingerprint supplies its label and source. A program both waiting
// in the inbox and already granted is therefore listed once, as "inbox". A source that does not
// open adds nothing, but a pending store that opens and then fails to list ends the call with its
// error.
Result<json::Value> GrantsAPI::ListKnownSecretAgents() {
  std::map<std::string, KnownAgent> known;
  auto add = [&](std::string_view fp, const std::string& label, const char* source) {
    std::string f = secrets::NormalizeFingerprint(fp);
    // Invalid fingerprints are dropped here, so whatever the list offers also passes the validity
    // check in GrantSecretAccess.
    if (!secrets::FingerprintValid(f) || known.count(f) != 0) return;
    known[f] = KnownAgent{f, secrets::FingerprintShort(f), label, source};
  };
  if (auto pending = secrets::PendingStore::Open(home_ + "/secrets/pending.json"); pending.ok()) {
    ZV_ASSIGN_OR_RETURN(std::vector<secrets::PendingRequest> reqs, pending->List(Bg()));
    for (const secrets::PendingRequest& r : reqs) add(r.Scope.Fingerprint, r.AgentLabel, "inbox");
  }
  if (auto trust = secrets::AdapterAllowlist::Load(home_ + "/trust.json"); trust.ok()) {
    for (const std::string& adapter : trust->Adapters()) {
      const secrets::TrustEntry* entry = trust->Entry(adapter);
      if (entry == nullptr) continue;
      for (const std::string& fp : entry->Fingerprints()) add(fp, adapter, "trust");
    }
  }
  if (auto store = Grants(); store.ok()) {
    if (auto grants = store->List(Bg()); grants.ok()) {
      for (const secrets::Grant& g : *grants) add(g.Scope.Fingerprint, g.AgentLabel, "grant");
    }
  }
  json::Array out;
  // The map is keyed by normalised fingerprint, so the rows come out sorted by it, whichever
  // source they came from.
  for (const auto& [fp, a] : known) {
    out.emplace_back(json::Object{{"fingerprint", a.Fingerprint}, {"short", a.Short}, {"label", a.Label},
                                  {"source", a.Source}});
  }
  return json::Value(std::move(out));
}

Result<json::Value> GrantsAPI::GrantSecretAccess(const json::Object& req) {
  // Every member is read before any rule is applied, so a member that cannot be read fails the
  // request ahead of the rule messages below.
  ZV_ASSIGN_OR_RETURN(std::string raw_ref, MemberString(req, "ref"));
  ZV_ASSIGN_OR_RETURN(std::string raw_project, MemberString(req, "project"));
  ZV_ASSIGN_OR_RETURN(std::string raw_fp, MemberString(req, "fingerprint"));
  ZV_ASSIGN_OR_RETURN(std::string raw_purpose, MemberString(req, "purpose"));
  ZV_ASSIGN_OR_RETURN(std::string raw_label, MemberString(req, "agentLabel"));
  ZV_ASSIGN_OR_RETURN(bool block, MemberBool(req, "block"));
  ZV_ASSIGN_OR_RETURN(bool persist, MemberBool(req, "persist"));
  ZV_ASSIGN_OR_RETURN(int64_t ttl, MemberInt(req, "ttlMinutes"));
  ZV_ASSIGN_OR_RETURN(int64_t uses, MemberInt(req, "uses"));
  ZV_ASSIGN_OR_RETURN(bool repo_wide, MemberBool(req, "repoWide"));

  std::string ref = Trimmed(raw_ref);
  if (ref.empty()) return Error::New("secrets: name the secret to grant");
  std::string fp = secrets::NormalizeFingerprint(raw_fp);
  if (!secrets::FingerprintValid(fp)) return NotAFingerprint();
  if (ttl < 0 || uses < 0) return Error::New("secrets: a grant window cannot be negative");
  // The count is really a switch: 0 leaves the grant usable for its whole window, 1 makes it
  // single use. The reply's matching below relies on telling only these two apart.
  if (uses > 1) return Error::New("secrets: uses must be 0 (usable for the whole window) or 1 (single use)");
  if (persist && ttl > 0) return Error::New("secrets: persist and a time window are mutually exclusive");
  // Past the previous check a persistent grant has no ttl, so this bound concerns timed grants
  // only. Exactly 5256000 minutes is accepted, 5256001 is refused.
  if (!persist && ttl > kMaxGrantMinutes) {
    return Errorf("secrets: ttlMinutes exceeds the {}-minute maximum; use persist for a grant with no expiry",
                  kMaxGrantMinutes);
  }
  if (block) {
    if (repo_wide) {
      return Error::New(
          "secrets: the repository-wide option widens an allow; clear it to record a block for this project");
    }
    if (ttl > 0 || uses > 0 || persist) {
      return Error::New("secrets: a block does not take a time window, a use count, or persist");
    }
  }
  ZV_ASSIGN_OR_RETURN(json::Value agents, ListKnownSecretAgents());
  // Points into agents, which must stay alive and unchanged until the label fallback below has
  // read it.
  const json::Value* agent = nullptr;
  for (const json::Value& a : agents.as_array()) {
    if (a.GetString("fingerprint") == fp) agent = &a;
  }
  if (agent == nullptr) {
    return Errorf("{}: {}; run the agent once so it appears in the approval inbox, or pin it with `zv secrets trust`",
                  Error::New("secrets: no binary on this host has that fingerprint"), secrets::FingerprintShort(fp));
  }
  std::string project = Trimmed(raw_project);
  // Accepts an empty project, the default name, a "repo:" slot or an absolute path. A relative
  // path such as "src/app" is refused, since it has no fixed meaning for a request coming from a
  // window.
  if (!project.empty() && project != secrets::kDefaultProject && !project.starts_with("repo:") &&
      !IsAbsolute(project)) {
    return Errorf("secrets: project {} must be an absolute path, a repository-wide slot as the grant list shows it, "
                  "or {}",
                  strutil::Quote(project), strutil::Quote(secrets::kDefaultProject));
  }
  // The slot, not the text the page sent, is what goes into the scope. With repo_wide it is
  // replaced by the repository's slot, derived from the one just resolved.
  ZV_ASSIGN_OR_RETURN(std::string slot, secrets::ResolveGrantProject(Bg(), project));
  if (repo_wide) {
    ZV_ASSIGN_OR_RETURN(slot, DesktopRepoSlot(slot));
  }
  std::string label = Trimmed(raw_label);
  if (label.empty()) label = agent->GetString("label");
  std::string purpose = Trimmed(raw_purpose);
  // Opened before anything is recorded, so a grant fails unwritten when the audit sink cannot be
  // had.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<secrets::AuditSink> sink, Audit());

  secrets::Grant g;
  // The last member is the exec scope: grants made here leave it empty, so they never carry an
  // exec restriction.
  g.Scope = secrets::GrantScope{ref, slot, fp, purpose, {}};
  // Blocks go through this check as well as allows, and an error from it ends the request before
  // the grants store is opened.
  if (Error err = RefuseDesktopSelfApproval(Bg(), Caller, *sink, "desktop grant", SelfApprovalScope{g.Scope, ""}); err) {
    return err;
  }
  g.AgentLabel = label;
  g.State = block ? "block" : "allow";
  g.CreatedAt = Now();
  // A ttl of 0 means one day: 0 gives CreatedAt plus 1440 minutes, 90 gives CreatedAt plus 90.
  // Blocks and persistent grants leave ExpiresAt unset, which the page sees as an empty expiresAt.
  if (!block && !persist) g.ExpiresAt = g.CreatedAt + (ttl == 0 ? std::chrono::minutes(24 * 60) : std::chrono::minutes(ttl));
  g.CreatedBy = "desktop";
  g.UsesRemaining = uses;

  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore store, Grants());
  bool blocked = false;
  if (!block) {
    // Asked before Record, so the answer describes the store without the new grant. It only sets a
    // flag: neither a block found here nor a failed check stops the write.
    auto d = store.CheckAccepting(Bg(), nullptr, g.Scope);
    blocked = d.ok() && *d == secrets::Decision::kBlock;
  }
  if (Error err = store.Record(Bg(), g); err) return err;
  json::Value dto = GrantToDTO(g);
  if (auto listed = store.List(Bg()); listed.ok()) {
    for (const secrets::Grant& s : *listed) {
      // Replies with the grant as the store now holds it, matched by scope, state and whether it
      // is limited in use, since a whole-window and a single-use grant may share a scope. If
      // listing fails or nothing matches, the reply is built from g; the grant is already
      // recorded, so that is no error.
      if (s.Scope == g.Scope && s.State == g.State && (s.UsesRemaining == 0) == (g.UsesRemaining == 0)) {
        dto = GrantToDTO(s);
        break;
      }
    }
  }
  json::Object& o = dto.as_object();
  o.Set("blockedByExistingBlock", blocked);
  // Tests the slot rather than repo_wide, so a project already given as a "repo:" slot brings the
  // warning too.
  if (slot.starts_with("repo:")) {
    o.Set("warnings",
          json::Array{json::Value(block ? "repository-wide: this block refuses the same project in every git "
                                          "worktree of the repository; clear it with `zv secrets revoke --repo`"
                                        : kRepoWideAllowWarning)});
  }
  return dto;
}

Result<json::Value> GrantsAPI::RevokeSecretGrant(const json::Object& req) {
  ZV_ASSIGN_OR_RETURN(secrets::ExecTarget exec, ExecTargetFromDTO(req.Find("exec")));
  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore store, Grants());
  ZV_ASSIGN_OR_RETURN(std::string raw_ref, MemberString(req, "ref"));
  ZV_ASSIGN_OR_RETURN(std::string raw_project, MemberString(req, "project"));
  ZV_ASSIGN_OR_RETURN(std::string raw_fp, MemberString(req, "fingerprint"));
  ZV_ASSIGN_OR_RETURN(std::string raw_purpose, MemberString(req, "purpose"));
  std::string ref = Trimmed(raw_ref);
  if (ref.empty()) return Error::New("secrets: name the secret to revoke");
  std::string fp = secrets::NormalizeFingerprint(raw_fp);
  if (!secrets::FingerprintValid(fp)) return NotAFingerprint();
  std::string purpose = Trimmed(raw_purpose);
  int revoked = 0;
  // One project may map to several slots. They are tried in order and the first that removes
  // something ends the search: with results 0, 2 the loop stops at the second slot and reports 2.
  // No match in any slot reports 0, not an error.
  for (const std::string& slot : secrets::RevokeProjectSlots(Bg(), raw_project)) {
    ZV_ASSIGN_OR_RETURN(revoked, store.Revoke(Bg(), secrets::GrantScope{ref, slot, fp, purpose, exec}));
    if (revoked > 0) break;
  }
  return json::Value(json::Object{{"revoked", revoked}});
}

// Needs only a valid fingerprint, not one from the known agents, so grants can be withdrawn from a
// program that is no longer listed.
Result<json::Value> GrantsAPI::RevokeAllSecretGrantsForAgent(std::string_view raw_fp) {
  std::string fp = secrets::NormalizeFingerprint(raw_fp);
  if (!secrets::FingerprintValid(fp)) return NotAFingerprint();
  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore store, Grants());
  ZV_ASSIGN_OR_RETURN(int revoked, store.RevokeAllForAgent(Bg(), fp));
  return json::Value(json::Object{{"revoked", revoked}});
}

// Each method's closure holds a share of api, keeping it alive as long as the bound object. The
// request pointers lead into the argument array and are used only within the call.
std::shared_ptr<BoundObject> NewGrantsAPIObject(std::shared_ptr<GrantsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "GrantsAPI";
  auto& m = obj->Methods;
  m["ListSecretGrants"] = [api](const json::Array&) { return api->ListSecretGrants(); };
  m["ListKnownSecretAgents"] = [api](const json::Array&) { return api->ListKnownSecretAgents(); };
  m["GrantSecretAccess"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "GrantSecretAccess"));
    return api->GrantSecretAccess(*req);
  };
  m["RevokeSecretGrant"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "RevokeSecretGrant"));
    return api->RevokeSecretGrant(*req);
  };
  m["RevokeAllSecretGrantsForAgent"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string fp, StringArg(a, 0, "RevokeAllSecretGrantsForAgent"));
    return api->RevokeAllSecretGrantsForAgent(fp);
  };
  return obj;
}

}  // namespace zv::api
