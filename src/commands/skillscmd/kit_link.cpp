/*
 * Keeps the JSON record that ties a local personal kit to a kit on Vendra, and turns failures of
 * Vendra calls into errors with a code and a kind. readKitLinkRaw returns the decoded record
 * together with the bytes it came from; saveKitLink encodes a changed record and passes those
 * bytes to replaceKitDoc as the content it expects to find, so a write by another command in
 * between is refused. Decoding is strict: an unknown member, a wrong type or a record of another
 * kit fails as a whole. ownerTarget picks the kit a command acts on, from the flag first and then
 * from the record.
 */
#include "commands/skillscmd/kit_link.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "commands/skillscmd/scope.h"
#include "core/personalkit/errors.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillsource/provider.h"
#include "core/vendrasource/client.h"
#include "install/skillstate/document.h"
#include "platform/env/env.h"

namespace zv::skillscmd {
namespace {

constexpr std::string_view kHomeRel = "ZOLVANE_HOME/";

// Decoding failures all end in this one error. It gives the path under the ZOLVANE_HOME/ label,
// not the real directory.
Error invalidLink(const std::string& name) {
  return skillstate::NewError(std::string(skillstate::kCodeSchemaInvalid),
                              std::string(kHomeRel) + kitLinkPath(name),
                              "not a zolvane.personal-kit-vendra-link/v1 record of local/" + name);
}

bool readString(const json::Value& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.as_string();
  return true;
}

// Integers only, as the canonical form writes them.
bool readInt(const json::Value& v, int64_t* out) {
  // The test is on the number's text, so 3 passes while 3.0 and 3e0 are refused, although their
  // value is whole.
  if (!v.is_number() || v.number_text().find_first_of(".eE") != std::string::npos) return false;
  return v.GetInt64(out);
}

bool readPending(const json::Value& v, kitPendingStore* out) {
  if (!v.is_object()) return false;
  for (const auto& [key, val] : v.as_object()) {
    const bool ok = key == "revisionDigest"   ? readString(val, &out->revisionDigest)
                    : key == "idempotencyKey" ? readString(val, &out->idempotencyKey)
                    : key == "generation"     ? readInt(val, &out->generation)
                                              : false;
    if (!ok) return false;
  }
  // An empty digest or key is refused here, as is a negative generation; generation 0 is valid.
  return !out->revisionDigest.empty() && !out->idempotencyKey.empty() && out->generation >= 0;
}

// One member of the record into link; false for a member it does not know
// or a value of the wrong type.
bool readMember(const std::string& key, const json::Value& val, kitVendraLink* link) {
  // Each row maps a JSON name to the string field it fills. A new string field needs a row here
  // and a Set in encodeKitLink; with the Set alone, records written by this code would be refused
  // as having an unknown member.
  static const std::vector<std::pair<std::string_view, std::string kitVendraLink::*>> strings = {
      {"schema", &kitVendraLink::schema},         {"personalKit", &kitVendraLink::personalKit},
      {"kit", &kitVendraLink::kit},               {"host", &kitVendraLink::host},
      {"handle", &kitVendraLink::handle},         {"visibility", &kitVendraLink::visibility},
      {"revisionId", &kitVendraLink::revisionId}, {"revisionDigest", &kitVendraLink::revisionDigest}};
  for (const auto& [name, member] : strings)
    if (key == name) return readString(val, &(link->*member));
  if (key == "revisionNumber") return readInt(val, &link->revisionNumber);
  if (key == "generation") return readInt(val, &link->generation);
  if (key == "active") {
    if (!val.is_bool()) return false;
    link->active = val.as_bool();
    return true;
  }
  if (key == "pending") {
    // Filled apart from the link, so link->pending stays unset unless the whole object passes.
    kitPendingStore p;
    if (!readPending(val, &p)) return false;
    link->pending = p;
    return true;
  }
  return false;
}

std::string absolute(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  // An empty result means the path could not be resolved; machineStrings drops it with its length
  // test.
  if (ec) return {};
  return pathx::Clean(abs.string());
}

std::string workingDir() {
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  return ec ? std::string() : wd.string();
}

}  // namespace

// The path is relative to the product home: mine gives state/personal-kits/mine/vendra.json. The
// name goes in as it stands, which is why ownerTarget runs checkKitName before it reads the
// record.
std::string kitLinkPath(const std::string& name) {
  return "state/personal-kits/" + name + "/vendra.json";
}

// Empty handle and visibility, a zero revisionNumber and an absent pending are left out of the
// record; the other members are written even when empty. decodeKitLink accepts records without the
// optional ones, so the two functions must agree on the names.
Result<std::string> encodeKitLink(const kitVendraLink& l) {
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
  ZV_ASSIGN_OR_RETURN(std::string text, skilloverlay::CanonicalJSON(json::Value(std::move(o))));
  return text + "\n";
}

// Of the values, just schema and personalKit are checked here. Other members may be absent or
// empty in an accepted record, so a caller has to test what it needs, as ownerTarget does with
// kit.
Result<kitVendraLink> decodeKitLink(std::string_view data, const std::string& name) {
  // The system writes one value and a newline; anything else after the
  // value is somebody else's edit and refuses the whole record.
  json::DecodeOptions opts;
  // A repeated member refuses the record, so there is no question of which of the two values
  // counts.
  opts.reject_duplicate_keys = true;
  auto v = json::Decode(data, opts);
  if (!v.ok() || !v->is_object()) return invalidLink(name);
  kitVendraLink link;
  // Removes any value the struct starts with, so that a record without a schema member fails the
  // check below.
  link.schema.clear();
  for (const auto& [key, val] : v->as_object())
    if (!readMember(key, val, &link)) return invalidLink(name);
  // Ties the record to the folder it was read from: for the name mine, personalKit must be
  // local/mine, so a record copied over from another kit is refused.
  if (link.schema != kKitLinkSchema || link.personalKit != "local/" + name) return invalidLink(name);
  return link;
}

// A missing file is a success with both link and bytes empty. Otherwise the exact bytes are
// returned beside the link, because saveKitLink needs them as its expected old content.
Result<rawKitLink> readKitLinkRaw(const std::string& home, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                      skillstate::ReadFile(home, kitLinkPath(name), kMaxKitLinkBytes));
  if (!bytes) return rawKitLink{};
  ZV_ASSIGN_OR_RETURN(kitVendraLink link, decodeKitLink(*bytes, name));
  return rawKitLink{std::move(link), std::move(bytes)};
}

// before has three states. With the outer optional empty, the old content is not compared; with
// the inner one empty, the file must be absent; with a string, the file must hold exactly those
// bytes.
Status replaceKitDoc(const ctx::Context& ctx, const std::string& scope, const std::string& rel,
                     const std::optional<std::optional<std::string>>& before, const std::string& data) {
  ZV_ASSIGN_OR_RETURN(vendraEnv env, newVendraEnv());
  ZV_ASSIGN_OR_RETURN(heldVendraLock held, acquireVendraLock(ctx, env.home));
  // Gives the lock back on each way out, including the early returns hidden in the macros below.
  struct releaser {
    std::function<void()> fn;
    ~releaser() {
      if (fn) fn();
    }
  } release{held.release};
  ZV_ASSIGN_OR_RETURN(vendraScope sc, loadVendraScope(env.home, env.projectDir, scope));
  // Recovery comes before the read, so the comparison is made with the file as recovery leaves it.
  // From here on the lock's own context is used, not the caller's.
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, sc.recoverStore(held.ctx));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> now,
                      skillstate::ReadFile(env.home, rel, skillstate::kMaxDocumentBytes));
  if (before && now != *before)
    return newLifecycleError("lock.generation_conflict",
                             fmt::format("{}{} changed while this command ran (another zv command "
                                         "wrote it); it was not overwritten. Run the command again",
                                         kHomeRel, rel));
  // Equal content needs no transaction.
  if (now && *now == data) return {};
  skillstore::Change c;
  c.Root = env.home;
  c.Path = rel;
  c.Content = data;
  c.Perm = 0644;
  // The state just read becomes the condition of the write: the hash of the old content, or
  // absence for a new file.
  if (now)
    c.ExpectSha256 = skillstate::SHA256Hex(*now);
  else
    c.ExpectAbsent = true;
  auto done = store.Activate(held.ctx, {}, {std::move(c)}, {});
  if (!done.ok()) return done.error();
  return {};
}

Status saveKitLink(const ctx::Context& ctx, const std::string& name,
                   std::optional<std::string>& before, const kitVendraLink& link) {
  ZV_TRY_STATUS(requireKitStore(ctx));
  // replaceKitDoc makes this environment again. Trying it here returns its error as it is, before
  // classifyLifecycleError could change it.
  if (auto env = newVendraEnv(); !env.ok()) return env.error();
  ZV_ASSIGN_OR_RETURN(std::string data, encodeKitLink(link));
  // before is wrapped into the outer optional, so an empty one means "the file must be absent" and
  // not "do not compare".
  if (Error e = replaceKitDoc(ctx, std::string(kScopeGlobal), kitLinkPath(name), before, data)) return classifyLifecycleError(e);
  // Set after success alone, so the caller can save again with the same variable and be compared
  // with its own last write.
  before = data;
  return {};
}

// Errors that already carry a code pass unchanged, so calling this twice does no harm. For a
// KitError the order counts: the two named codes and status 403 give 7, then 409, 412 and a shared
// alias give 6, and what is left gives 2. A forbidden public derivative with status 409 is thus 7,
// not 6.
Error kitAPIError(const Error& err) {
  if (!err || asVendraError(err)) return err;
  if (const vendrasource::KitError* k = vendrasource::KitErrorOf(err)) {
    if (k->Code == "kit.public_derivative_forbidden" || k->Code == "kit.publisher_not_owned" ||
        k->Status == 403)
      return newVendraError(7, "security_violation", err);
    if (k->Status == 409 || k->Status == 412 || k->Code == "overlay.shared_alias")
      return newVendraError(6, "conflict", err);
    return newVendraError(2, "validation_failed", err);
  }
  if (!skillsource::CodeOf(err).empty()) return classifyVendraError(err);
  if (!personalkit::CodeOf(err).empty()) return kitMutateError(err);
  return newVendraError(1, "unknown", err);
}

Error kitConflict(std::string detail) {
  return newVendraError(6, "conflict", newLifecycleError("lock.generation_conflict", std::move(detail)));
}

// Rewords a not-found error alone and returns others as they came. The result already has a code,
// so kitAPIError lets it through unchanged.
Error linkedKitMissing(const Error& err, const std::string& name, const std::string& kit) {
  if (skillsource::CodeOf(err) != skillsource::kCodeNotFound) return err;
  return newVendraError(
      5, "not_found",
      Error::Wrapping(fmt::format("{}; local/{} is linked to {}, which Vendra no longer shows to "
                                  "this credential: it was unpublished (restore it within 30 days "
                                  "with zv skills kit restore {}), or the credential belongs to "
                                  "another account",
                                  err.Message(), name, kit, name),
                      {err}));
}

Result<kitOwnerTarget> ownerTarget(const std::string& name, const std::string& kitFlag) {
  ZV_TRY_STATUS(checkKitName(name));
  const std::string home = env::ProductHome();
  if (home.empty()) return Error::New("secrets: resolve home: the user's home directory is unknown");
  ZV_ASSIGN_OR_RETURN(rawKitLink raw, readKitLinkRaw(home, name));
  // The flag wins over the link. The record has been read by then, so a malformed one fails the
  // command even when --kit is given.
  std::string kit = kitFlag;
  if (kit.empty() && raw.link) kit = raw.link->kit;
  if (kit.empty())
    return validationErrorf("local/{} has no Vendra link; pass --kit @<handle>/<name>", name);
  if (Error e = vendrasource::ValidateKitName(kit)) return validationError(e);
  return kitOwnerTarget{std::move(raw), std::move(kit)};
}

Error ownerAPIError(const Error& err, const std::string& name, const std::string& kit) {
  // Status 410 is taken out first, since kitAPIError would turn it into code 2 as a validation
  // failure.
  if (const vendrasource::KitError* k = vendrasource::KitErrorOf(err); k != nullptr && k->Status == 410)
    return newVendraError(5, "not_found", err);
  if (skillsource::CodeOf(err) == skillsource::kCodeNotFound)
    return newVendraError(
        5, "not_found",
        Error::Wrapping(fmt::format("{}; check the name, or that the Vendra credential belongs to "
                                    "the owner of {} (local/{})",
                                    err.Message(), kit, name),
                        {err}));
  return kitAPIError(err);
}

std::vector<std::string> machineStrings(const std::string& kitsDir) {
  std::vector<std::string> out;
  for (const std::string& candidate : {env::ProductHome(), env::UserHome(), workingDir(), kitsDir}) {
    if (candidate.empty()) continue;
    const std::string abs = absolute(candidate);
    if (abs.size() < 4) continue;
    if (std::find(out.begin(), out.end(), abs) != out.end()) continue;
    out.push_back(abs);
    out.push_back(strutil::ReplaceAll(abs, "\\", "/"));
  }
  return out;
}

}  // namespace zv::skillscmd
