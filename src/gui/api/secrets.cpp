/*
 * Turns the page's JSON requests into calls on a secrets store and the results back into JSON
 * documents. NewSecretsAPIObject binds the method names to one shared SecretsAPI: its lambdas pick
 * the arguments apart, and the SecretsAPI methods check the contents and do the work. Stores are
 * opened from the configuration that Config returns, and the default one points at the window's
 * single passphrase cache; UnlockVault fills that cache and LockVault wipes it, which is how one
 * call affects the stores opened by later ones. Metadata rows are built by PutMeta, with grant
 * counts joined in by ref from a separate file.
 */
#include "gui/api/secrets.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/ctx/context.h"
#include "base/strutil/strutil.h"
#include "gui/api/secretsync.h"
#include "gui/api/selfapproval.h"
#include "gui/api/vaultdocs.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/dotenvimport.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/resolver.h"
#include "state/config/config.h"

namespace zv::api {
namespace {

using secrets::ProfileMember;

ctx::Context Bg() { return ctx::Context::Background(); }
secrets::Time Now() { return std::chrono::system_clock::now(); }

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

json::Array Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// Walks the members by index and names them with ProfileMemberName, so the document follows the
// enum. Unset fields are left out, while `usage` and `untrustedFields` are present even when
// empty.
json::Value ProfileToDTO(const secrets::Profile& p) {
  json::Object o;
  json::Object usage;
  for (size_t i = 0; i < secrets::kProfileMembers; ++i) {
    auto m = static_cast<ProfileMember>(i);
    const std::optional<secrets::ProfileField>& f = p[m];
    if (!f) continue;
    json::Object field;
    // List members keep their data in `items`, the others in `text`, so `value` is an array for
    // the first kind and a string for the second.
    field.Set("value", secrets::IsListMember(m) ? json::Value(Strings(f->items)) : json::Value(f->text));
    field.Set("origin", f->origin);
    field.Set("by", f->by);
    field.Set("at", FormatSecretTime(f->at));
    // The hosts go one level down, as usage.hosts; the other members sit at the top of the
    // document.
    if (m == ProfileMember::kUsageHosts) {
      usage.Set("hosts", json::Value(std::move(field)));
    } else {
      o.Set(std::string(secrets::ProfileMemberName(m)), json::Value(std::move(field)));
    }
  }
  o.Set("usage", json::Value(std::move(usage)));
  o.Set("untrustedFields", json::Value(Strings(secrets::UntrustedProfileFields(p))));
  return json::Value(std::move(o));
}

// Fills the caller's object instead of returning one, so that SearchSecrets can add
// `matchedFields` to the same set of members that SecretMetaToDTO returns.
void PutMeta(json::Object& o, const secrets::Metadata& m, int64_t grant_count, secrets::Time now) {
  o.Set("ref", m.Ref);
  o.Set("creator", m.Creator);
  o.Set("createdAt", FormatSecretTime(m.CreatedAt));
  o.Set("rotatedAt", FormatSecretTime(m.RotatedAt));
  o.Set("grantCount", grant_count);
  // Integer division by the 86400 seconds of a day drops a part day: 7776000 gives 90, and 129600,
  // a day and a half, gives 1.
  o.Set("rotateTtlDays", static_cast<int64_t>(m.RotationWindow().count() / 86400));
  // A default Time means there is no rotation date to count from, so the page gets an empty string
  // instead of a due date.
  o.Set("rotationDueAt",
        m.LastRotatedAt() == secrets::Time{} ? std::string() : FormatSecretTime(m.RotationDueAt()));
  o.Set("exposedAt", FormatSecretTime(m.ExposedAt));
  o.Set("needsRotation", m.NeedsRotation(now));
  o.Set("profile", ProfileToDTO(m.Profile));
  o.Set("source", json::Object{{"type", m.Source.type}, {"path", m.Source.path}});
}

// Live grants per ref, any state; any failure is no counts at all.
std::map<std::string, int64_t> GrantCounts(const std::string& home) {
  std::map<std::string, int64_t> counts;
  auto store = secrets::GrantsStore::Open(home + "/secrets/grants.json");
  // The counts are an extra to the list: if the grants can't be opened or read, CountOf gives 0
  // for each ref and the secrets are still shown. A 0 can therefore mean no grants or no readable
  // file.
  if (!store.ok()) return counts;
  auto grants = store->List(Bg());
  if (!grants.ok()) return counts;
  // A missing ref starts at 0 on first use, so three grants for one ref end at 3, and a ref
  // without grants gets no entry.
  for (const secrets::Grant& g : *grants) ++counts[g.Scope.Ref];
  return counts;
}

int64_t CountOf(const std::map<std::string, int64_t>& counts, const std::string& ref) {
  auto it = counts.find(ref);
  return it == counts.end() ? 0 : it->second;
}

// The vault passphrase of a window is only ever typed into the window.
Result<age::SecretBytes> DesktopPassphrasePrompt(const ctx::Context&, secrets::PassphrasePurpose) {
  // The error is built around ErrNoTerminal, which DescribeBackendFailure tests for when it
  // decides whether the vault is locked.
  return Errorf("{}; unlock the vault in the desktop app first", secrets::ErrNoTerminal());
}

struct BackendFailure {
  bool Locked = false;
  std::string Reason;
};

// Sorts a store error into three cases. A missing vault needs setup, so it isn't called locked; a
// missing, stale or empty passphrase is locked, which tells the page to ask for one; anything else
// keeps its own message.
BackendFailure DescribeBackendFailure(const Error& err) {
  if (errors::Is(err, secrets::ErrVaultNotInitialized())) {
    return {false, "this host has no vault yet; create one with `zv secrets recovery init`"};
  }
  if (errors::Is(err, secrets::ErrNoTerminal()) || errors::Is(err, secrets::ErrNoPassphraseSource()) ||
      errors::Is(err, secrets::ErrCachedPassphraseStale()) ||
      errors::Is(err, secrets::ErrPassphraseEmpty())) {
    return {true, "the vault is locked; enter its passphrase to unlock it for this session"};
  }
  return {false, err.Message()};
}

// The one shape of the health document, so success, a locked vault and configuration trouble
// differ only in their values.
json::Value Health(std::string backend, bool available, bool locked, std::string reason) {
  return json::Object{{"backend", std::move(backend)},
                      {"available", available},
                      {"locked", locked},
                      {"reason", std::move(reason)}};
}

bool IsBlank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

}  // namespace

// Test and set happen under one lock, so of two threads that serialise copies of the same reveal
// only one gets true.
bool RevealToken::Spend() {
  std::lock_guard<std::mutex> l(mu_);
  if (spent_) return false;
  spent_ = true;
  return true;
}

// Spends the token as a side effect, so call it for the reply alone: the first call gives the
// value with `redacted` false, a second gives an empty value with `redacted` true. A result
// without a token counts as redacted.
json::Value RevealWire(const RevealResult& r) {
  bool first = r.Token != nullptr && r.Token->Spend();
  return json::Object{{"ref", r.Ref},
                      {"value", first ? std::string(r.Value.View()) : std::string()},
                      {"redacted", !first}};
}

// The counterpart of GuardVaultPanic for a body that returns a bare Error. The second handler is
// for thrown objects that aren't std::exception and so have no what() to quote.
Error GuardVaultPanicErr(std::string_view method, const std::function<Error()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Errorf("secrets: {} failed unexpectedly: {}", method, e.what());
  } catch (...) {
    return Errorf("secrets: {} failed unexpectedly: unknown fault", method);
  }
}

json::Value SecretMetaToDTO(const secrets::Metadata& m, int64_t grant_count, secrets::Time now) {
  json::Object o;
  PutMeta(o, m, grant_count, now);
  return json::Value(std::move(o));
}

// Installs the default parts. The lambdas capture `this`, which holds because the object can be
// neither copied nor moved, and they are looked up at each call, so a replacement takes effect at
// the next one.
SecretsAPI::SecretsAPI(std::string home)
    : home_(std::move(home)), passphrase_(DesktopPassphrasePrompt) {
  Config = [this] { return HostConfig(); };
  Audit = [this]() -> Result<std::unique_ptr<secrets::AuditSink>> {
    ZV_ASSIGN_OR_RETURN(secrets::HomeAuditSink sink, secrets::HomeAuditSink::New(home_));
    return std::unique_ptr<secrets::AuditSink>(new secrets::HomeAuditSink(std::move(sink)));
  };
  Manifests = [this]() -> Result<std::string> {
    // With an empty home the path below would become /diagnostics/manifests at the root of the
    // file system. RevealSecret takes this error as a reason to go on without a manifest.
    if (home_.empty()) return Error::New("secrets: no Zolvane home is set for this window");
    return home_ + "/diagnostics/manifests";
  };
}

SecretsSyncActions* SecretsAPI::SyncActions() {
  // A run without a factory also uses up the once flag: a SyncFactory set afterwards is never
  // called and the provider stays null.
  std::call_once(syncOnce_, [this] {
    if (!SyncFactory) return;
    CallerIdentifier caller = SyncCaller ? CallerIdentifier(SyncCaller) : DefaultCallerIdentifier();
    // The provider gets a getter, not a configuration, so it sees the current one whenever it
    // asks. The getter holds `this`, so the provider must not be used after this object is gone.
    // SyncCaller, by contrast, is copied here, and later changes to it have no effect.
    syncer_ = SyncFactory(
        home_, [this] { return Config(); },
        [caller](const ctx::Context& c) { return RefuseDesktopSyncAgent(c, caller); });
  });
  return syncer_.get();
}

void SecretsAPI::CancelSecretsDeviceApproval() {
  // Asking for the provider creates it if there is a factory, so a cancel, or a LockVault, can be
  // its first use.
  if (SecretsSyncActions* s = SyncActions()) s->CancelApproval();
}

// Returns at the first setting that fails, so a caller never sees a half-filled configuration. The
// result points at passphrase_ and must not outlive this object.
Result<secrets::Config> SecretsAPI::HostConfig() {
  auto section = config::HostSecretsSection(home_);
  if (!section.ok()) return Errorf("secrets: resolve desktop host configuration: {}", section.error());
  if (Error err = secrets::ValidateSourcedBackend(section->backend, "secrets.backend in config.yaml"); err) {
    return err;
  }
  std::string vault;
  if (!section->vault_path.empty()) {
    ZV_ASSIGN_OR_RETURN(vault, secrets::ExpandVaultPath(section->vault_path));
  }
  secrets::Config cfg;
  cfg.Backend = section->backend;
  cfg.IndexPath = home_ + "/secrets/index.json";
  cfg.VaultPath = vault;
  cfg.Passphrase = &passphrase_;
  cfg.ManifestsDir = home_ + "/diagnostics/manifests";
  // Only an explicit false in the configuration disables hints; an absent setting and true both
  // leave this false.
  cfg.DisableHints = section->hints.has_value() && !*section->hints;
  return cfg;
}

Result<std::unique_ptr<secrets::Store>> SecretsAPI::OpenStore() {
  ZV_ASSIGN_OR_RETURN(secrets::Config cfg, Config());
  return secrets::Store::Open(cfg);
}

Result<json::Value> SecretsAPI::ListSecrets() {
  ZV_ASSIGN_OR_RETURN(auto store, OpenStore());
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::Metadata> entries, store->Entries(Bg()));
  std::map<std::string, int64_t> counts = GrantCounts(home_);
  // Sorted by ref, so the page gets the same order whatever order the store returns.
  std::sort(entries.begin(), entries.end(),
            [](const secrets::Metadata& a, const secrets::Metadata& b) { return a.Ref < b.Ref; });
  // One instant for the whole list, so two rows are never judged against different times.
  secrets::Time now = Now();
  json::Array out;
  for (const secrets::Metadata& m : entries) out.push_back(SecretMetaToDTO(m, CountOf(counts, m.Ref), now));
  return json::Value(std::move(out));
}

// The members are decoded before the store is opened, so a request that fails to decode never
// reaches the vault.
Result<json::Value> SecretsAPI::SearchSecrets(const json::Object& req) {
  secrets::SearchQuery q;
  ZV_ASSIGN_OR_RETURN(std::string text, MemberString(req, "query"));
  q.Text = {text};
  ZV_ASSIGN_OR_RETURN(q.Project, MemberString(req, "project"));
  ZV_ASSIGN_OR_RETURN(q.Environment, MemberString(req, "environment"));
  ZV_ASSIGN_OR_RETURN(q.Provider, MemberString(req, "provider"));
  ZV_ASSIGN_OR_RETURN(q.Account, MemberString(req, "account"));
  ZV_ASSIGN_OR_RETURN(q.Tags, MemberStrings(req, "tags"));
  ZV_ASSIGN_OR_RETURN(auto store, OpenStore());
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::SearchResult> results, store->Search(Bg(), q));
  std::map<std::string, int64_t> counts = GrantCounts(home_);
  std::sort(results.begin(), results.end(), [](const secrets::SearchResult& a, const secrets::SearchResult& b) {
    return a.Meta.Ref < b.Meta.Ref;
  });
  secrets::Time now = Now();
  json::Array out;
  for (const secrets::SearchResult& r : results) {
    json::Object o;
    PutMeta(o, r.Meta, CountOf(counts, r.Meta.Ref), now);
    o.Set("matchedFields", json::Value(Strings(r.MatchedFields)));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// The common part of SetSecret and RotateSecret. The ref is trimmed and must not be blank; the
// value must not be empty, but one made of spaces is accepted, as it isn't trimmed.
Result<json::Value> SecretsAPI::Write(const json::Object& req, bool rotate) {
  ZV_ASSIGN_OR_RETURN(std::string raw_ref, MemberString(req, "ref"));
  std::string ref = Trimmed(raw_ref);
  if (ref.empty()) return Error::New("secrets: name the secret to store");
  // An absent or null value passes this type test and becomes empty below, so the caller is told
  // that the value is empty, not that its type is wrong.
  const json::Value* v = req.Find("value");
  if (v != nullptr && !v->is_null() && !v->is_string()) {
    return Error::New("api: request member \"value\" must be a string");
  }
  // The value is stored byte for byte: never trimmed, wiped when dropped.
  age::SecretBytes value(v != nullptr && v->is_string() ? std::string_view(v->as_string()) : "");
  if (value.empty()) return Error::New("secrets: the value is empty");
  ZV_ASSIGN_OR_RETURN(bool force, MemberBool(req, "force"));
  ZV_ASSIGN_OR_RETURN(auto store, OpenStore());
  // A rotation stops here if the ref can't be described, before Set has written anything.
  if (rotate) {
    if (auto d = store->Describe(Bg(), ref); !d.ok()) return d.error();
  }
  secrets::SetOptions opts;
  // True only for a plain set: rotate false with force false gives true, while either flag set to
  // true gives false and lets Set replace a value.
  opts.IfNotExists = !rotate && !force;
  if (Error err = store->Set(Bg(), ref, value.View(), "desktop", opts); err) return err;
  // Read back after the write, so the reply shows the metadata as the store now holds it.
  auto meta = store->Describe(Bg(), ref);
  if (!meta.ok()) return meta.error();
  return SecretMetaToDTO(*meta, 0, Now());
}

Result<json::Value> SecretsAPI::SetSecret(const json::Object& req) {
  return GuardVaultPanic<json::Value>("SetSecret", [&] { return Write(req, false); });
}

Result<json::Value> SecretsAPI::RotateSecret(const json::Object& req) {
  return GuardVaultPanic<json::Value>("RotateSecret", [&] { return Write(req, true); });
}

Error SecretsAPI::DeleteSecret(std::string_view ref) {
  auto store = OpenStore();
  if (!store.ok()) return store.error();
  return (*store)->Delete(Bg(), Trimmed(ref));
}

// The checks run from cheap to costly: path, file type and size first, then the open file, and the
// vault last. A wrong choice of file is thus reported even when the vault is locked.
Result<json::Value> SecretsAPI::ImportSecretsEnv(const json::Object& req) {
  return GuardVaultPanic<json::Value>("ImportSecretsEnv", [&]() -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string raw_path, MemberString(req, "path"));
    ZV_ASSIGN_OR_RETURN(bool force, MemberBool(req, "force"));
    ZV_ASSIGN_OR_RETURN(bool dry_run, MemberBool(req, "dryRun"));
    std::string path = Trimmed(raw_path);
    if (path.empty()) return Error::New("secrets: choose a dotenv file to import");
    // A relative path would be resolved against the process's working directory, which the page
    // doesn't know. The empty check above is what makes front() valid.
    if (path.front() != '/') return Errorf("secrets: {} must be an absolute path", strutil::Quote(path));
    auto info = fsutil::Stat(path);
    if (!info.ok()) return Errorf("secrets: open {}: {}", path, info.error());
    // Tested before the file is opened, since opening a FIFO for reading can block until a writer
    // appears.
    if (!info->IsRegular()) return Errorf("secrets: {} is not a regular file", path);
    if (info->size > static_cast<int64_t>(secrets::kMaxImportBytes)) {
      return Errorf("secrets: {} is {} bytes, over the {}-byte (1 MiB) import limit", path, info->size,
                    secrets::kMaxImportBytes);
    }
    auto file = fsutil::OpenRead(path);
    if (!file.ok()) return Errorf("secrets: open {}: {}", path, file.error());
    ZV_ASSIGN_OR_RETURN(auto store, OpenStore());
    if (Error err = store->Probe(Bg()); err) return Errorf("secrets: vault is not reachable: {}", err);
    auto res = secrets::ImportEnv(Bg(), *store, *file, "desktop", force, dry_run, false);
    if (!res.ok()) {
      // A file that grew after the size check above can still end here, so the limit is reported
      // again, this time without a size.
      if (errors::Is(res.error(), secrets::ErrImportTooLarge())) {
        return Errorf("secrets: {} is over the {}-byte (1 MiB) import limit", path, secrets::kMaxImportBytes);
      }
      return res.error();
    }
    json::Array skipped;
    for (const secrets::ImportSkip& s : res->Skipped) {
      skipped.emplace_back(json::Object{{"line", s.Line}, {"key", s.Key}, {"reason", s.Reason}});
    }
    return json::Value(json::Object{{"imported", static_cast<int64_t>(res->Imported.size())},
                                    {"skipped", json::Value(std::move(skipped))},
                                    {"wouldReplace", json::Value(Strings(res->WouldReplace))},
                                    {"dryRun", dry_run}});
  });
}

// A configuration failure leaves `backend` blank, as it isn't known yet; a failed open or probe
// names it.
json::Value SecretsAPI::GetSecretsBackendHealth() {
  auto cfg = Config();
  if (!cfg.ok()) return Health("", false, false, cfg.error().Message());
  // UnlockVault applies the same default, and the two must agree, or the page would show one
  // backend and unlock another.
  std::string backend = cfg->Backend.empty() ? "keychain" : cfg->Backend;
  Error err;
  auto store = secrets::Store::Open(*cfg);
  if (!store.ok()) {
    err = store.error();
  } else {
    err = (*store)->Probe(Bg());
  }
  if (!err) return Health(backend, true, false, "");
  BackendFailure f = DescribeBackendFailure(err);
  return Health(backend, false, f.Locked, f.Reason);
}

// Tests a passphrase by using it: it goes into the shared cache, the health check probes the vault
// with it, and it stays only if the vault is then available. A failed attempt also drops the
// passphrase cached before it.
Result<json::Value> SecretsAPI::UnlockVault(std::string_view passphrase) {
  // Only the test ignores spaces; a passphrase with spaces around it is used exactly as given.
  if (IsBlank(passphrase)) return secrets::ErrPassphraseEmpty();
  return GuardVaultPanic<json::Value>("UnlockVault", [&]() -> Result<json::Value> {
    // One attempt at a time: a second one could otherwise replace or wipe the passphrase between
    // Replace and the probe, and this call would report on the wrong one.
    std::lock_guard<std::mutex> l(unlockMu_);
    auto cfg = Config();
    if (!cfg.ok()) return Health("", false, false, cfg.error().Message());
    std::string backend = cfg->Backend.empty() ? "keychain" : cfg->Backend;
    if (backend != "file") return Errorf("secrets: the {} backend has no passphrase to unlock", backend);
    passphrase_.Replace(passphrase);
    json::Value health = GetSecretsBackendHealth();
    const json::Value* ok = health.Get("available");
    if (ok != nullptr && ok->is_bool() && ok->as_bool()) return health;
    passphrase_.Zero();
    return Error::New("secrets: that passphrase does not open this vault");
  });
}

void SecretsAPI::LockVault() {
  passphrase_.Zero();
  CancelSecretsDeviceApproval();
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> l(lockListenersMu_);
    // Copied under the lock but called outside it, since a listener that calls AddLockListener
    // would deadlock on this mutex. One added meanwhile is first called at the next lock.
    listeners = lockListeners_;
  }
  for (const auto& f : listeners) f();
}

void SecretsAPI::AddLockListener(std::function<void()> f) {
  // Calling an empty std::function throws, which would keep LockVault from reaching the listeners
  // after it.
  if (!f) return;
  std::lock_guard<std::mutex> l(lockListenersMu_);
  lockListeners_.push_back(std::move(f));
}

Result<RevealResult> SecretsAPI::RevealSecret(std::string_view raw_ref, std::string_view raw_reason) {
  return GuardVaultPanic<RevealResult>("RevealSecret", [&]() -> Result<RevealResult> {
    std::string ref = Trimmed(raw_ref);
    if (ref.empty()) return Error::New("secrets: name the secret to reveal");
    std::string reason = Trimmed(raw_reason);
    if (reason.empty()) return Error::New("secrets: a reveal needs a reason, which is written to the audit ledger");
    ZV_ASSIGN_OR_RETURN(auto store, OpenStore());
    auto got = store->Get(Bg(), ref);
    if (!got.ok()) return got.error();
    RevealResult out;
    out.Ref = ref;
    out.Value = age::SecretBytes::Adopt(std::move(got->first));
    // The row first: a value whose release is not on record never leaves.
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<secrets::AuditSink> sink, Audit());
    secrets::AuditRecord rec;
    rec.At = Now();
    rec.Ref = ref;
    rec.Project = std::string(secrets::kDefaultProject);
    rec.Decision = "allow";
    rec.Source = "desktop";
    rec.Context = reason;
    if (Error err = sink->Record(Bg(), rec); err) return err;
    // So that the diagnostics of this home redact the value if it turns
    // up in a log later; best effort, the release stands without it.
    if (auto dir = Manifests(); dir.ok()) {
      secrets::RedactorSet set;
      if (set.Add(ref, out.Value.View())) {
        (void)secrets::PersistManifest(&set, *dir, "desktop-reveal-" + digest::Sha256Hex(ref));
      }
    }
    // Set only once the audit row is written; RevealWire gives no value for a result without it.
    out.Token = std::make_shared<RevealToken>();
    return out;
  });
}

// The lambdas share ownership of `api`, so it lives as long as the bound object does.
std::shared_ptr<BoundObject> NewSecretsAPIObject(std::shared_ptr<SecretsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "SecretsAPI";
  auto& m = obj->Methods;
  m["ListSecrets"] = [api](const json::Array&) { return api->ListSecrets(); };
  m["SearchSecrets"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "SearchSecrets"));
    return api->SearchSecrets(*req);
  };
  m["SetSecret"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "SetSecret"));
    return api->SetSecret(*req);
  };
  m["RotateSecret"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "RotateSecret"));
    return api->RotateSecret(*req);
  };
  m["DeleteSecret"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string ref, StringArg(a, 0, "DeleteSecret"));
    if (Error err = api->DeleteSecret(ref); err) return err;
    return json::Value();
  };
  m["ImportSecretsEnv"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "ImportSecretsEnv"));
    return api->ImportSecretsEnv(*req);
  };
  m["GetSecretsBackendHealth"] = [api](const json::Array&) -> Result<json::Value> {
    return api->GetSecretsBackendHealth();
  };
  m["UnlockVault"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "UnlockVault"));
    const json::Value* p = req->Find("passphrase");
    // Absent and null pass as an empty passphrase, which UnlockVault refuses with
    // ErrPassphraseEmpty.
    if (p != nullptr && !p->is_null() && !p->is_string()) {
      return Error::New("api: request member \"passphrase\" must be a string");
    }
    age::SecretBytes pass(p != nullptr && p->is_string() ? std::string_view(p->as_string()) : "");
    return api->UnlockVault(pass.View());
  };
  m["LockVault"] = [api](const json::Array&) -> Result<json::Value> {
    api->LockVault();
    return json::Value();
  };
  m["RevealSecret"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "RevealSecret"));
    ZV_ASSIGN_OR_RETURN(std::string ref, MemberString(*req, "ref"));
    ZV_ASSIGN_OR_RETURN(std::string reason, MemberString(*req, "reason"));
    ZV_ASSIGN_OR_RETURN(RevealResult r, api->RevealSecret(ref, reason));
    // The reply is this result's one serialisation.
    return RevealWire(r);
  };
  AddSecretsSyncMethods(*obj, api);
  return obj;
}

}  // namespace zv::api
