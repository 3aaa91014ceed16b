/*
 * Reads, checks and writes the link record that ties a local personal kit to its registry kit, and
 * turns registry failures into exit codes. ReadKitLinkRaw returns the decoded link together with
 * the bytes it came from; SaveKitLink encodes a changed link and passes those bytes to
 * ReplaceKitDoc, which refuses the write when the file no longer holds them. OwnerTarget uses the
 * same read to pick the kit a command acts on. The error helpers go from narrow to general:
 * OwnerApiError handles a gone or unfound kit itself and leaves the rest to KitApiError.
 * MachineStrings stands apart from the record.
 */
#include "kits/personalkitengine/kit_link.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/personalkit/errors.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillsource/provider.h"
#include "core/vendrasource/client.h"
#include "install/skillstate/document.h"
#include "install/skillstore/mode.h"
#include "kits/personalkitengine/kit_foundations.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/env/env.h"
#include "state/featureflags/featureflags.h"

namespace zv::personalkitengine {
namespace {

constexpr std::string_view kHomeRel = "ZOLVANE_HOME/";

Error InvalidLink(const std::string& name) {
  return skillstate::NewError(std::string(skillstate::kCodeSchemaInvalid),
                              std::string(kHomeRel) + KitLinkPath(name),
                              "not a zolvane.personal-kit-vendra-link/v1 record of local/" + name);
}

bool ReadString(const json::Value& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.as_string();
  return true;
}

// Integers only, as the canonical form writes them.
bool ReadInt(const json::Value& v, int64_t* out) {
  // Tests the literal text, not the value: 1.0 and 1e3 are refused although both are whole
  // numbers.
  if (!v.is_number() || v.number_text().find_first_of(".eE") != std::string::npos) return false;
  return v.GetInt64(out);
}

// Unknown members refuse the whole object. The two strings must be present and non-empty; a
// missing generation keeps its default 0 and passes, a negative one does not.
bool ReadPending(const json::Value& v, KitPendingStore* out) {
  if (!v.is_object()) return false;
  for (const auto& [key, val] : v.as_object()) {
    const bool ok = key == "revisionDigest"   ? ReadString(val, &out->revisionDigest)
                    : key == "idempotencyKey" ? ReadString(val, &out->idempotencyKey)
                    : key == "generation"     ? ReadInt(val, &out->generation)
                                              : false;
    if (!ok) return false;
  }
  return !out->revisionDigest.empty() && !out->idempotencyKey.empty() && out->generation >= 0;
}

// One member of the record into link; false for a member it does not know
// or a value of the wrong type.
bool ReadMember(const std::string& key, const json::Value& val, KitVendraLink* link) {
  // Maps each string member's JSON name to its field, so a new string member needs one entry here
  // and a matching Set in EncodeKitLink. A member written but not listed here makes DecodeKitLink
  // refuse the record.
  static const std::vector<std::pair<std::string_view, std::string KitVendraLink::*>> strings = {
      {"schema", &KitVendraLink::schema},         {"personalKit", &KitVendraLink::personalKit},
      {"kit", &KitVendraLink::kit},               {"host", &KitVendraLink::host},
      {"handle", &KitVendraLink::handle},         {"visibility", &KitVendraLink::visibility},
      {"revisionId", &KitVendraLink::revisionId}, {"revisionDigest", &KitVendraLink::revisionDigest}};
  for (const auto& [name, member] : strings)
    if (key == name) return ReadString(val, &(link->*member));
  if (key == "revisionNumber") return ReadInt(val, &link->revisionNumber);
  if (key == "generation") return ReadInt(val, &link->generation);
  if (key == "active") {
    if (!val.is_bool()) return false;
    link->active = val.as_bool();
    return true;
  }
  if (key == "pending") {
    // Parsed into a local first, so link->pending is set only once the object has passed its
    // checks.
    KitPendingStore p;
    if (!ReadPending(val, &p)) return false;
    link->pending = p;
    return true;
  }
  return false;
}

// Returns an empty string when the path cannot be made absolute; MachineStrings then drops it
// through its length check.
std::string Absolute(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return {};
  return pathx::Clean(abs.string());
}

// Formerly `workingDir`.
std::string CurrentWorkingDir() {
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  return ec ? std::string() : wd.string();
}

}  // namespace

std::string KitLinkPath(const std::string& name) {
  return "state/personal-kits/" + name + "/vendra.json";
}

// Members at their empty or zero default are left out where the reader restores the same default,
// so a decoded record compares equal to the link that was encoded. The field unchanged is not
// written at all.
Result<std::string> EncodeKitLink(const KitVendraLink& l) {
  json::Object o;
  o.Set("schema", l.schema);
  o.Set("personalKit", l.personalKit);
  o.Set("kit", l.kit);
  o.Set("host", l.host);
  if (!l.handle.empty()) o.Set("handle", l.handle);
  if (!l.visibility.empty()) o.Set("visibility", l.visibility);
  o.Set("revisionId", l.revisionId);
  if (l.revisionNumber != 0) o.Set("revisionNumber", l.revisionNumber);
  o.Set("revisionDigest", l.revisionDigest);
  o.Set("generation", l.generation);
  o.Set("active", l.active);
  if (l.pending) {
    o.Set("pending", json::Object{{"revisionDigest", l.pending->revisionDigest},
                                  {"generation", l.pending->generation},
                                  {"idempotencyKey", l.pending->idempotencyKey}});
  }
  // The canonical form gives equal links equal bytes, which lets ReplaceKitDoc recognise a save
  // that changes nothing.
  ZV_ASSIGN_OR_RETURN(std::string text, skilloverlay::CanonicalJSON(json::Value(std::move(o))));
  return text + "\n";
}

Result<KitVendraLink> DecodeKitLink(std::string_view data, const std::string& name) {
  // The system writes one value and a newline; anything else after the
  // value is somebody else's edit and refuses the whole record.
  json::DecodeOptions opts;
  // A key given twice has no single meaning, so such a record is refused instead of one value
  // winning.
  opts.reject_duplicate_keys = true;
  auto v = json::Decode(data, opts);
  if (!v.ok() || !v->is_object()) return InvalidLink(name);
  KitVendraLink link;
  // The struct starts with the current schema filled in. Without this clear, a record that has no
  // schema member would pass the schema check below.
  link.schema.clear();
  for (const auto& [key, val] : v->as_object())
    if (!ReadMember(key, val, &link)) return InvalidLink(name);
  // The name inside must match the folder the record was read from: a record saying local/a found
  // under b is refused. No other member is required here, so callers must cope with empty fields,
  // as OwnerTarget does for kit.
  if (link.schema != kKitLinkSchema || link.personalKit != "local/" + name) return InvalidLink(name);
  return link;
}

Result<RawKitLink> ReadKitLinkRaw(const std::string& home, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                      skillstate::ReadFile(home, KitLinkPath(name), kMaxKitLinkBytes));
  // An absent file is a normal state, not an error: link and bytes both stay empty. Passed on to
  // SaveKitLink, those empty bytes mean the file must still be absent.
  if (!bytes) return RawKitLink{};
  ZV_ASSIGN_OR_RETURN(KitVendraLink link, DecodeKitLink(*bytes, name));
  return RawKitLink{std::move(link), std::move(bytes)};
}

Status ReplaceKitDoc(const ctx::Context& ctx, const std::string& scope, const std::string& rel,
                     const std::optional<std::optional<std::string>>& before, const std::string& data) {
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv env, skilltransition::NewVendraEnv());
  // The lock comes before the read below, so that comparison and write happen within one hold of
  // it. Later store calls use held.ctx, not ctx.
  ZV_ASSIGN_OR_RETURN(skilltransition::HeldVendraLock held,
                      skilltransition::AcquireVendraLock(ctx, env.home));
  // Releases the lock on every return path, including the early returns hidden in the macros. It
  // is declared before the store, so the store is destroyed first, while the lock is still held.
  struct releaser {
    std::function<void()> fn;
    ~releaser() {
      if (fn) fn();
    }
  } release{held.release};
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraScope sc,
                      skilltransition::LoadVendraScope(env.home, env.projectDir, scope));
  // Recovery runs before the file is read, so the comparison sees the content that recovery leaves
  // behind.
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, sc.RecoverStore(held.ctx));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> now,
                      skillstate::ReadFile(env.home, rel, skillstate::kMaxDocumentBytes));
  // The outer optional says whether to check at all, the inner one what to expect. An expected
  // absent file that now exists is a conflict, and so is an expected file that has gone.
  if (before && now != *before)
    return skilltransition::NewLifecycleError(
        "lock.generation_conflict",
        fmt::format("{}{} changed while this command ran (another zv command "
                    "wrote it); it was not overwritten. Run the command again",
                    kHomeRel, rel));
  // Nothing to write, so no transaction is opened. This stands after the conflict check: when
  // before is given and differs, the call fails even if another command wrote exactly this data.
  if (now && *now == data) return {};
  skillstore::Change c;
  c.Root = env.home;
  c.Path = rel;
  c.Content = data;
  c.Perm = 0644;
  // The change carries the state just read as its own precondition, a hash for an existing file or
  // absence for a new one, even when the caller passed no before.
  if (now)
    c.ExpectSha256 = skillstate::SHA256Hex(*now);
  else
    c.ExpectAbsent = true;
  auto done = store.Activate(held.ctx, {}, {std::move(c)}, {});
  if (!done.ok()) return done.error();
  return {};
}

// An empty Error means the store is on and the command may go ahead.
Error RequireKitStore(const ctx::Context& ctx) {
  if (skillstore::EnabledContext(ctx)) return {};
  return skilltransition::ValidationErrorf("changing a personal kit needs the skill store; {}",
                                           skilltransition::SkillStoreHint(ctx));
}

bool SkillOverlaysEnabled() {
  const featureflags::Flag* flag = featureflags::Find("skill_overlays");
  // An unregistered flag counts as on, the same as a registered one without an explicit setting.
  if (flag == nullptr) return true;
  const featureflags::ExplicitState st = flag->Explicit();
  return st.is_explicit ? st.on : true;
}

Status SaveKitLink(const ctx::Context& ctx, const std::string& name,
                   std::optional<std::string>& before, const KitVendraLink& link) {
  ZV_TRY_STATUS(RequireKitStore(ctx));
  // Checked here as well as in ReplaceKitDoc so that an environment error is returned as it is;
  // from the call below it would go through ClassifyLifecycleError.
  if (auto env = skilltransition::NewVendraEnv(); !env.ok()) return env.error();
  ZV_ASSIGN_OR_RETURN(std::string data, EncodeKitLink(link));
  // Passing before wraps it in a set outer optional, so an empty before still demands an absent
  // file; it does not switch the check off.
  if (Error e = ReplaceKitDoc(ctx, std::string(skilltransition::kScopeGlobal), KitLinkPath(name),
                              before, data))
    return skilltransition::ClassifyLifecycleError(e);
  // Lets a command save twice: the second save compares against the bytes of the first. After a
  // failure before keeps its old value.
  before = data;
  return {};
}

// The first match decides, from the most specific error type to the catch-all. An error that
// already carries an exit code is returned unchanged, so applying this twice does no harm.
Error KitApiError(const Error& err) {
  if (!err || skilltransition::AsVendraError(err)) return err;
  if (const vendrasource::KitError* k = vendrasource::KitErrorOf(err)) {
    // The ownership codes win over the status: kit.publisher_not_owned sent with status 409 exits
    // with 7, not with the conflict's 6.
    if (k->Code == "kit.public_derivative_forbidden" || k->Code == "kit.publisher_not_owned" ||
        k->Status == 403)
      return skilltransition::NewVendraError(7, "security_violation", err);
    if (k->Status == 409 || k->Status == 412 || k->Code == "overlay.shared_alias")
      return skilltransition::NewVendraError(6, "conflict", err);
    // Every other kit API error lands here whatever its status, so a 400 and a 500 both exit with
    // 2.
    return skilltransition::NewVendraError(2, "validation_failed", err);
  }
  if (!skillsource::CodeOf(err).empty()) return skilltransition::ClassifyVendraError(err);
  if (!personalkit::CodeOf(err).empty()) return KitMutateError(err);
  return skilltransition::NewVendraError(1, "unknown", err);
}

Error KitConflict(std::string detail) {
  return skilltransition::NewVendraError(
      6, "conflict",
      skilltransition::NewLifecycleError("lock.generation_conflict", std::move(detail)));
}

Error LinkedKitMissing(const Error& err, const std::string& name, const std::string& kit) {
  // Anything but a not-found error passes through untouched, so the caller still has to classify
  // the result.
  if (skillsource::CodeOf(err) != skillsource::kCodeNotFound) return err;
  return skilltransition::NewVendraError(
      5, "not_found",
      Error::Wrapping(fmt::format("{}; local/{} is linked to {}, which Vendra no longer shows to "
                                  "this credential: it was unpublished (restore it within 30 days "
                                  "with zv skills kit restore {}), or the credential belongs to "
                                  "another account",
                                  err.Message(), name, kit, name),
                      {err}));
}

// The name is checked before it becomes part of a path. The record is read even when kitFlag is
// given, so an unreadable record stops the command either way. The raw record is returned too,
// which gives the caller the bytes a later save must compare against.
Result<KitOwnerTarget> OwnerTarget(const std::string& name, const std::string& kitFlag) {
  ZV_TRY_STATUS(CheckKitName(name));
  const std::string home = env::ProductHome();
  if (home.empty()) return Error::New("secrets: resolve home: the user's home directory is unknown");
  ZV_ASSIGN_OR_RETURN(RawKitLink raw, ReadKitLinkRaw(home, name));
  std::string kit = kitFlag;
  if (kit.empty() && raw.link) kit = raw.link->kit;
  if (kit.empty())
    return skilltransition::ValidationErrorf(
        "local/{} has no Vendra link; pass --kit @<handle>/<name>", name);
  if (Error e = vendrasource::ValidateKitName(kit)) return skilltransition::ValidationError(e);
  return KitOwnerTarget{std::move(raw), std::move(kit)};
}

Error OwnerApiError(const Error& err, const std::string& name, const std::string& kit) {
  // Must come before KitApiError, which would turn a 410 into a validation failure with exit 2.
  if (const vendrasource::KitError* k = vendrasource::KitErrorOf(err); k != nullptr && k->Status == 410)
    return skilltransition::NewVendraError(5, "not_found", err);
  if (skillsource::CodeOf(err) == skillsource::kCodeNotFound)
    return skilltransition::NewVendraError(
        5, "not_found",
        Error::Wrapping(fmt::format("{}; check the name, or that the Vendra credential belongs to "
                                    "the owner of {} (local/{})",
                                    err.Message(), kit, name),
                        {err}));
  return KitApiError(err);
}

std::vector<std::string> MachineStrings(const std::string& kitsDir) {
  std::vector<std::string> out;
  for (const std::string& candidate : {env::ProductHome(), env::UserHome(), CurrentWorkingDir(), kitsDir}) {
    if (candidate.empty()) continue;
    const std::string abs = Absolute(candidate);
    // Drops paths too short to identify this machine: a bare "/" or "C:\" would match far too much
    // text. "/tmp", with four characters, is kept.
    if (abs.size() < 4) continue;
    // Compares absolute forms, so a relative kitsDir that names the working directory is not added
    // again.
    if (std::find(out.begin(), out.end(), abs) != out.end()) continue;
    out.push_back(abs);
    out.push_back(strutil::ReplaceAll(abs, "\\", "/"));
  }
  return out;
}

}  // namespace zv::personalkitengine
