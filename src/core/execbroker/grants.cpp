// The grant store's document, its strict reading and its locked cycles.
#include "core/execbroker/grants.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/private.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/home.h"

namespace zv::execbroker {
namespace {

using json::Object;
using json::Value;

constexpr size_t kGrantsMaxBytes = 8388608;
constexpr std::string_view kDir = "state/exec";

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Denied is for a request or key that breaks the rules, Damaged for a store that cannot be relied
// on. A Denied from ValidateKey becomes the cause of a Damaged when the key came from the file.
zv::Error Denied(std::string detail) { return MakeError(kCodeRequestDenied, std::move(detail)); }
zv::Error Damaged(std::string detail, zv::Error cause = {}) {
  // A damaged store is the user's to repair: its own exit status.
  return MakeError(kCodeGrantsInvalid, std::move(detail), std::move(cause)).WithExitCode(7);
}

bool Sha256Digest(std::string_view s) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. Uppercase hex is refused, so one
  // digest has one spelling and keys can be compared as plain strings.
  return s.size() == 71 && s.starts_with("sha256:") &&
         std::all_of(s.begin() + 7, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 1 to 64 characters, starting with a lowercase letter or digit: "run-2" passes, "-run" and "Run"
// do not.
bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto ld = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return ld(s[0]) && std::all_of(s.begin() + 1, s.end(), [&](char c) { return ld(c) || c == '.' || c == '_' || c == '-'; });
}

// ---------------------------------------------------------------------------
// JSON forms.

Object BindingObject(const InterpreterBinding& b) {
  // Empty members are left out, and ReadGrant reads an absent member back as "", so a binding
  // yields the same KeyText before saving and after loading.
  Object o{{"name", b.Name}, {"kind", b.Kind}, {"path", b.Path}};
  if (!b.SHA256.empty()) o.Set("sha256", b.SHA256);
  if (!b.Image.empty()) o.Set("image", b.Image);
  return o;
}

Object ScopeObject(const Scope& s) {
  Object o{{"kind", s.Kind}};
  if (!s.Path.empty()) o.Set("path", s.Path);
  if (!s.Identity.empty()) o.Set("identity", s.Identity);
  return o;
}

// Shared by the stored grant and by KeyText, from which the id is hashed. Any change to the text
// this produces changes the ids, and CheckGrant would then refuse grants already on disk.
void AppendKey(Object* o, const GrantKey& k) {
  o->Set("identity", k.Identity);
  o->Set("treeDigest", k.TreeDigest);
  o->Set("entrypoint", Object{{"name", k.Entrypoint.Name}, {"path", k.Entrypoint.Path}});
  o->Set("capabilityDigest", k.CapabilityDigest);
  o->Set("interpreter", BindingObject(k.Interpreter));
  o->Set("scope", ScopeObject(k.Scope));
}

Value GrantValue(const Grant& g) {
  Object o{{"id", g.ID}};
  AppendKey(&o, g.Key);
  o.Set("policy", g.Policy);
  if (!g.Label.empty()) o.Set("label", g.Label);
  o.Set("createdAt", g.CreatedAt);
  o.Set("createdBy", g.CreatedBy);
  return o;
}

const Shape& GrantsShape() {
  static const Shape scalar{};
  // The policy is left raw here because PolicyEntrypoint checks it against its own shape,
  // PolicyShape.
  static const Shape raw{Shape::Raw, {}, nullptr};
  static const Shape ref{Shape::Record, {{"name", &scalar}, {"path", &scalar}}};
  static const Shape binding{
      Shape::Record, {{"name", &scalar}, {"kind", &scalar}, {"path", &scalar}, {"sha256", &scalar}, {"image", &scalar}}};
  static const Shape scope{Shape::Record, {{"kind", &scalar}, {"path", &scalar}, {"identity", &scalar}}};
  static const Shape grant{Shape::Record,
                           {{"id", &scalar},
                            {"identity", &scalar},
                            {"treeDigest", &scalar},
                            {"entrypoint", &ref},
                            {"capabilityDigest", &scalar},
                            {"interpreter", &binding},
                            {"scope", &scope},
                            {"policy", &raw},
                            {"label", &scalar},
                            {"createdAt", &scalar},
                            {"createdBy", &scalar}}};
  // The shapes point at one another, so they are static: their addresses must outlive the call.
  static const Shape grants{Shape::List, {}, &grant};
  static const Shape doc{Shape::Record, {{"schema", &scalar}, {"grants", &grants}}};
  return doc;
}

// Strict typed reads: absent and null keep "", another type fails.
struct Reader {
  // The first failure is kept and later reads carry on, so a caller can read every member and test
  // err once at the end.
  Status err;
  std::string str(const Value& o, std::string_view key) {
    const Value* v = o.Get(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) {
      if (!err) err = zv::Error::New(fmt::format("json: cannot read {} into {} of type string", json::TypeName(*v), key));
      return {};
    }
    return v->as_string();
  }
  const Value& Obj(const Value& o, std::string_view key) {
    // Static because a reference to it is returned. An absent record thus reads as one whose
    // members are all "", and it is left to ValidateKey to refuse the empty fields.
    static const Value kNull;
    const Value* v = o.Get(key);
    if (v == nullptr || v->is_null()) return kNull;
    if (!v->is_object() && !err)
      err = zv::Error::New(fmt::format("json: cannot read {} into {} of type object", json::TypeName(*v), key));
    return *v;
  }
};

// Checks types only. Whether the values make a valid grant is decided later by CheckGrant.
Result<Grant> ReadGrant(const Value& v) {
  Reader r;
  if (!v.is_object()) return zv::Error::New(fmt::format("json: cannot read {} into grant of type object", json::TypeName(v)));
  Grant g;
  g.ID = r.str(v, "id");
  g.Key.Identity = r.str(v, "identity");
  g.Key.TreeDigest = r.str(v, "treeDigest");
  const Value& ep = r.Obj(v, "entrypoint");
  g.Key.Entrypoint = {r.str(ep, "name"), r.str(ep, "path")};
  g.Key.CapabilityDigest = r.str(v, "capabilityDigest");
  const Value& b = r.Obj(v, "interpreter");
  g.Key.Interpreter = {r.str(b, "name"), r.str(b, "kind"), r.str(b, "path"), r.str(b, "sha256"), r.str(b, "image")};
  const Value& s = r.Obj(v, "scope");
  g.Key.Scope = {r.str(s, "kind"), r.str(s, "path"), r.str(s, "identity")};
  if (const Value* p = v.Get("policy")) g.Policy = *p;
  g.Label = r.str(v, "label");
  g.CreatedAt = r.str(v, "createdAt");
  g.CreatedBy = r.str(v, "createdBy");
  // Must come after the last read, as the fields read so far may hold "" in place of a value of
  // the wrong type.
  if (r.err) return r.err;
  return g;
}

// The grant's policy as an entrypoint named by its key.
Result<Entrypoint> PolicyEntrypoint(const Grant& g) {
  // The member check works on text, so the decoded policy is written out again for it.
  const std::string text = json::Compact(g.Policy);
  // A Status tests true when it holds an error, so this branch is the failure path, here and
  // throughout.
  if (Status st = CheckMembers(text, &PolicyShape()))
    return Damaged(fmt::format("grant {} policy is malformed", g.ID), st);
  Entrypoint ep;
  if (Status st = DecodePolicy(g.Policy, &ep))
    return Damaged(fmt::format("grant {} policy cannot be decoded", g.ID), st);
  // Name and path are not part of the policy, so they come from the key. Without them the result
  // would not be a full entrypoint to set against a requested one.
  ep.Name = g.Key.Entrypoint.Name;
  ep.Path = g.Key.Entrypoint.Path;
  return ep;
}

// Ties the parts of a stored grant together: the key must be well formed, the id must be the hash
// of the key, and the policy must hash to the key's capability digest. Editing one part by hand
// without the others is therefore noticed.
Status CheckGrant(const Grant& g, std::set<std::string>* seen) {
  if (Status st = ValidateKey(g.Key)) return Damaged(fmt::format("grant {} is invalid", Q(g.ID)), st);
  // The insert also refuses a second grant with the same id, under the same message. It runs only
  // when the id already matches its key.
  if (g.ID != GrantID(g.Key) || !seen->insert(g.ID).second)
    return Damaged(fmt::format("grant id {} does not match its key", Q(g.ID)));
  ZV_ASSIGN_OR_RETURN(Entrypoint ep, PolicyEntrypoint(g));
  // The digest is computed afresh from the decoded policy, so what Match later hands to Growth is
  // the policy the key was bound to.
  auto digest = CapabilityDigest(ep);
  if (!digest.ok()) return digest.error();
  if (*digest != g.Key.CapabilityDigest)
    return Damaged(fmt::format("grant {} policy does not match its capability digest", Q(g.ID)));
  return {};
}

// Without a clock, the system's is used; a given clock makes the time predictable.
std::string UtcNow(const GrantStore::Clock& now) { return SecondsUtc(now ? now() : std::chrono::system_clock::now()); }

// ---------------------------------------------------------------------------
// The directory, the lock and the file.

Result<lockhome::Lock> LockGrants(const ctx::Context& ctx, const std::string& dir) {
  // Waits up to five seconds for another process. The lock is a file of its own beside
  // grants.json, so replacing the data file does not disturb it.
  auto lock = lockhome::AcquirePath(ctx, dir + "/grants.lock", std::chrono::seconds(5));
  if (lock.ok()) return lock;
  if (errors::Is(lock.error(), lockhome::ErrUnsupported()))
    return Damaged("the grant store filesystem does not support locking", lock.error());
  // Only reworded: the cause is kept in the chain, so a caller can still recognise a lock that is
  // held elsewhere and try again.
  if (errors::Is(lock.error(), lockhome::ErrLocked()))
    return zv::Error::Wrapping("execbroker: lock grants: " + lock.error().Message(), {lock.error()});
  return lock.error();
}

// Call with the grants lock held, as List and write do.
Result<std::vector<Grant>> Load(const fsutil::Root& root) {
  auto opened = fsutil::OpenFileNoFollow(root, "grants.json");
  if (!opened.ok()) {
    // No file yet means no grants, which lets the first Add start from an empty list. Any other
    // failure to open counts as damage and is not mistaken for an empty store.
    if (fsutil::IsNotExist(opened.error())) return std::vector<Grant>{};
    return Damaged("the grant file cannot be opened", opened.error());
  }
  // Asks for one byte over the limit so that DecodeGrants can tell a file that is too large from
  // one of exactly 8388608 bytes, which is accepted.
  auto data = opened->file.ReadAll(kGrantsMaxBytes + 1);
  if (!data.ok()) return Damaged("the grant file cannot be read", data.error());
  return DecodeGrants(*data);
}

Scope GlobalScope() { return Scope{"global", "", ""}; }

}  // namespace

std::string KeyText(const GrantKey& key) {
  Object o;
  AppendKey(&o, key);
  return json::Compact(Value(std::move(o)));
}

// "eg-" and the first 16 hex digits, 64 bits, of the hash: 19 characters in all. The id follows
// from the key alone, so label, author and creation time do not affect it.
std::string GrantID(const GrantKey& key) { return "eg-" + digest::Sha256Hex(KeyText(key)).substr(0, 16); }

// Applied to new keys in Add and to stored ones in CheckGrant, so tightening a rule here also
// makes files that hold an older key unreadable.
Status ValidateKey(const GrantKey& k) {
  if (Status st = skilltree::ValidateIdentity(k.Identity))
    return Denied(fmt::format("grant key: identity {}: {}", Q(k.Identity), st.Message()));
  if (!Sha256Digest(k.TreeDigest) || !Sha256Digest(k.CapabilityDigest))
    return Denied("grant key: digests must be sha256:<64 lowercase hex>");
  if (!ValidName(k.Entrypoint.Name))
    return Denied(fmt::format("grant key: entrypoint name {} is invalid", Q(k.Entrypoint.Name)));
  if (Status st = skilltree::ValidatePath(k.Entrypoint.Path))
    return Denied(fmt::format("grant key: entrypoint path {}: {}", Q(k.Entrypoint.Path), st.Message()));
  if (Status st = ValidateBinding(k.Interpreter)) return Denied("grant key: " + st.Message());
  const Scope& s = k.Scope;
  if (s.Kind == "global") {
    // A global scope with leftover project fields would be unequal to GlobalScope() and so would
    // not be found by Match.
    if (!s.Path.empty() || !s.Identity.empty()) return Denied("grant key: a global scope names no project");
    return {};
  }
  if (s.Kind == "project") {
    // The path is compared as a string, so only its clean form is accepted: "/w/app" passes,
    // "/w/app/" and "/w/../app" do not. The identity must be present, though its form is not
    // checked here.
    if (!pathx::IsAbs(s.Path) || pathx::Clean(s.Path) != s.Path || s.Identity.empty())
      return Denied("grant key: a project scope needs an absolute clean path and its root identity");
    return {};
  }
  return Denied(fmt::format("grant key: scope {} is not global or project", Q(s.Kind)));
}

// Counts code points, not bytes: 128 two-byte letters fill 256 bytes and still pass. An empty
// label is valid.
Status ValidateLabel(std::string_view label) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
  for (size_t i = 0; i < label.size(); ++count) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(label.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;  // an invalid byte counts as one replacement character
      n = 1;
    }
    i += static_cast<size_t>(n);
    // The plain space is the only separator let through. A tab, a line break or a no-break space
    // falls to the default case below.
    if (cp == ' ') continue;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
      case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
      case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
      case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
      case UTF8PROC_CATEGORY_SO:
        break;
      default:
        return Denied("label holds a control or non-printing character");
    }
  }
  // Tested after the loop, so a label that is both too long and unprintable is refused for its
  // characters.
  if (count > 128) return Denied("label is longer than 128 characters");
  return {};
}

// Accepts the file whole or not at all: one bad grant fails the decode instead of being skipped,
// so no caller works from a partial list.
zv::Result<std::vector<Grant>> DecodeGrants(std::string_view data) {
  if (data.size() > kGrantsMaxBytes) return Damaged(fmt::format("the grant file is larger than {} bytes", kGrantsMaxBytes));
  // A first pass without a shape looks at nesting depth and repeated members before decoding, so
  // that no member is read while a second one of the same name exists.
  if (Status st = CheckMembers(data, nullptr)) return Damaged("the grant file is malformed", st);
  auto root = json::Decode(data);
  if (!root.ok() || !root->is_object()) return Damaged("the grant file is not a JSON object");
  const Value* schema = root->Get("schema");
  const std::string found = schema != nullptr && schema->is_string() ? schema->as_string() : std::string();
  // Compared before the shape check, so a file with another schema and unfamiliar members is
  // reported as an unsupported schema, not as malformed. A missing or non-string schema shows as
  // "".
  if (found != kGrantsSchema) return Damaged(fmt::format("the grant file schema {} is not supported", Q(found)));
  if (Status st = CheckMembers(data, &GrantsShape())) return Damaged("the grant file is malformed", st);
  std::vector<Grant> grants;
  const Value* list = root->Get("grants");
  // An absent or null list means no grants; another type is an error.
  if (list != nullptr && !list->is_null() && !list->is_array()) return Damaged("the grant file cannot be decoded");
  if (list != nullptr && list->is_array()) {
    for (const Value& v : list->as_array()) {
      auto g = ReadGrant(v);
      if (!g.ok()) return Damaged("the grant file cannot be decoded", g.error());
      grants.push_back(std::move(*g));
    }
  }
  // One set for the whole file, so that a repeated id is caught across all its grants.
  std::set<std::string> seen;
  for (const Grant& g : grants) ZV_TRY_STATUS(CheckGrant(g, &seen));
  return grants;
}

// Keeps the order it is given; write sorts by id beforehand so that the same grants give the same
// file.
std::string EncodeGrants(const std::vector<Grant>& grants) {
  json::Array list;
  for (const Grant& g : grants) list.push_back(GrantValue(g));
  return json::Indented(Object{{"schema", std::string(kGrantsSchema)}, {"grants", Value(std::move(list))}});
}

zv::Result<GrantStore> GrantStore::New(const std::string& home, Clock now) {
  // Paths are built by joining strings to home, so it must already be clean: "/home/u/.zv/" is
  // refused for its final slash.
  if (home.empty() || !pathx::IsAbs(home) || pathx::Clean(home) != home)
    return zv::Error::New("execbroker: ZOLVANE_HOME must be an absolute clean path");
  return GrantStore(home, std::move(now));
}

std::string GrantStore::Path() const { return home_ + "/" + std::string(kDir) + "/grants.json"; }

namespace {

// Exec grants decide what a granted program is released, as the secrets
// grants do: a home another user owns or can write is refused before
// anything in it is read or locked.
Status CheckGrantHome(const std::string& home) {
  // Goes from the outside in: for a home of /h it checks /h, then /h/state, then /h/state/exec.
  std::string path = home;
  ZV_TRY_STATUS(secrets::CheckSafeFolder(path));
  for (std::string_view part : strutil::Split(kDir, "/")) {
    path += "/" + std::string(part);
    ZV_TRY_STATUS(secrets::CheckSafeFolder(path));
  }
  return {};
}

}  // namespace

zv::Result<std::vector<Grant>> GrantStore::List(const ctx::Context& ctx) const {
  ZV_TRY_STATUS(CheckGrantHome(home_));
  // Opened without creating anything: a listing on a fresh home leaves no directory behind and
  // returns no grants.
  auto root = fsutil::OpenRootNoFollow(home_, kDir, false, 0700);
  if (!root.ok()) {
    if (fsutil::IsNotExist(root.error())) return std::vector<Grant>{};
    return Damaged("the grant directory cannot be opened", root.error());
  }
  // Held until Load has finished, so the read does not overlap a write cycle.
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, LockGrants(ctx, root->Name()));
  return Load(*root);
}

// The one path by which grants change: check the home, open, lock, load, let change edit the list,
// save. The lock covers everything from the load to the save, so two processes adding grants at
// once do not lose one another's.
Status GrantStore::write(const ctx::Context& ctx, const Change& change) const {
  ZV_TRY_STATUS(CheckGrantHome(home_));
  // A first revoke may come before anything made the home: make it as the
  // grant directory below it is made, private, rather than fail to open it.
  if (Status st = fsutil::MkdirAll(home_, 0700))
    return zv::Error::Wrapping(fmt::format("execbroker: open {}: {}", kDir, st.Message()), {st});
  auto root = fsutil::OpenRootNoFollow(home_, kDir, true, 0700);
  if (!root.ok())
    return zv::Error::Wrapping(fmt::format("execbroker: open {}: {}", kDir, root.error().Message()), {root.error()});
  ZV_TRY_STATUS(ProtectPrivateFd(root->fd(), 0700, kDir));
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, LockGrants(ctx, root->Name()));
  ZV_ASSIGN_OR_RETURN(std::vector<Grant> grants, Load(*root));
  // change returns true to save and false to leave the file alone; its error ends the cycle with
  // nothing written. It edits the freshly loaded list, not one the caller read earlier.
  ZV_ASSIGN_OR_RETURN(bool changed, change(grants));
  if (!changed) return {};
  std::sort(grants.begin(), grants.end(), [](const Grant& a, const Grant& b) { return a.ID < b.ID; });
  if (Status st = fsutil::WriteFileAtomicDurable(Path(), EncodeGrants(grants), 0600))
    return zv::Error::Wrapping("execbroker: write grants: " + st.Message(), {st});
  return {};
}

// Returns the stored grant and whether it is new. Adding a key that already exists is not an
// error: the old grant comes back with false, and the new label and author are dropped.
zv::Result<std::pair<Grant, bool>> GrantStore::Add(const ctx::Context& ctx, const GrantKey& key, const Entrypoint& ep,
                                                   const std::string& label, const std::string& createdBy) const {
  ZV_TRY_STATUS(ValidateKey(key));
  ZV_TRY_STATUS(ValidateLabel(label));
  ZV_ASSIGN_OR_RETURN(std::string digest, CapabilityDigest(ep));
  // The key and the policy arrive separately, so they are compared here. A mismatch let through
  // would be saved and then make CheckGrant refuse the whole file on the next load.
  if (digest != key.CapabilityDigest || ep.Name != key.Entrypoint.Name || ep.Path != key.Entrypoint.Path ||
      ep.Interpreter.Name != key.Interpreter.Name)
    return Denied("grant key does not describe the policy");
  ZV_ASSIGN_OR_RETURN(std::string policyText, PolicyJSON(ep));
  // Stores the decoded canonical policy, the same form that the capability digest is taken from.
  ZV_ASSIGN_OR_RETURN(Value policy, json::Decode(policyText));
  Grant fresh{GrantID(key), key, policy, label, "", createdBy};
  std::pair<Grant, bool> out;
  ZV_TRY_STATUS(write(ctx, [&](std::vector<Grant>& grants) -> zv::Result<bool> {
    for (const Grant& g : grants)
      if (g.Key == key) {
        out = {g, false};
        return false;
      }
    // Taken under the lock and only for a grant that is really added, so an existing one keeps its
    // first creation time.
    fresh.CreatedAt = UtcNow(now_);
    grants.push_back(fresh);
    // Set before the file is saved, but it reaches the caller only when write succeeds.
    out = {fresh, true};
    return true;
  }));
  return out;
}

zv::Result<Grant> GrantStore::Revoke(const ctx::Context& ctx, const std::string& id) const {
  Grant removed;
  ZV_TRY_STATUS(write(ctx, [&](std::vector<Grant>& grants) -> zv::Result<bool> {
    auto it = std::find_if(grants.begin(), grants.end(), [&](const Grant& g) { return g.ID == id; });
    // Returned as an error, not as false, so that the caller learns the id was unknown; the file
    // is left as it was.
    if (it == grants.end()) return MakeError(kCodeGrantNotFound, fmt::format("no grant has id {}", Q(id)));
    removed = *it;
    grants.erase(it);
    return true;
  }));
  return removed;
}

zv::Result<std::vector<Grant>> GrantStore::RevokeAll(const ctx::Context& ctx) const {
  std::vector<Grant> removed;
  ZV_TRY_STATUS(write(ctx, [&](std::vector<Grant>& grants) -> zv::Result<bool> {
    // The swap hands the old list to the caller and leaves an empty one to be saved. An already
    // empty store is not rewritten.
    removed.swap(grants);
    return !removed.empty();
  }));
  return removed;
}

// Only an equal key grants anything. When there is none, the rest of the method explains why, and
// it returns no grant even if an earlier one allowed the same capabilities.
zv::Result<Grant> GrantStore::Match(const ctx::Context& ctx, const GrantKey& key, const Entrypoint& ep) const {
  ZV_ASSIGN_OR_RETURN(std::vector<Grant> grants, List(ctx));
  GrantKey global = key;
  global.Scope = GlobalScope();
  // The key's own scope is tried before the global one, so a project grant wins over a global
  // grant that is otherwise equal.
  for (const GrantKey& candidate : {key, global})
    for (const Grant& g : grants)
      if (g.Key == candidate) return g;
  std::vector<std::string> changed;
  for (const Grant& g : grants) {
    const GrantKey& k = g.Key;
    // From here on, only grants for the same identity and entrypoint name, in this scope or the
    // global one, count as earlier grants worth comparing.
    if (k.Identity != key.Identity || k.Entrypoint.Name != key.Entrypoint.Name) continue;
    if (!(k.Scope == key.Scope) && !(k.Scope == GlobalScope())) continue;
    // A new release with the same policy differs only here, so the refusal reads "changed since
    // the last grant: tree digest".
    if (k.TreeDigest != key.TreeDigest) changed.push_back("tree digest");
    if (k.Entrypoint.Path != key.Entrypoint.Path) changed.push_back("entrypoint path");
    if (k.CapabilityDigest != key.CapabilityDigest) changed.push_back("capabilities");
    if (!(k.Interpreter == key.Interpreter)) changed.push_back("interpreter");
    ZV_ASSIGN_OR_RETURN(Entrypoint granted, PolicyEntrypoint(g));
    // Needing more than was granted outranks a plain mismatch: the first such grant in file order
    // ends the search with its own code and lists the extra needs.
    std::vector<std::string> growth = Growth(granted, ep);
    if (!growth.empty())
      return MakeError(kCodeCapabilityChanged,
                       fmt::format("{} {} needs more than grant {} allows: {}", key.Identity, key.Entrypoint.Name,
                                   g.ID, strutil::Join(growth, ", ")));
  }
  if (!changed.empty()) {
    // Several earlier grants can name the same reason. unique drops only neighbours, so the sort
    // must come first: "tree digest", "interpreter", "tree digest" becomes "interpreter, tree
    // digest".
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return MakeError(kCodeNotGranted, fmt::format("no grant matches {} {}; changed since the last grant: {}",
                                                  key.Identity, key.Entrypoint.Name, strutil::Join(changed, ", ")));
  }
  return MakeError(kCodeNotGranted,
                   fmt::format("no grant matches {} {}; run zv skills grants add", key.Identity, key.Entrypoint.Name));
}

// Finds which container image and path were granted when the caller does not know them yet. From
// key.Interpreter only the name is used to choose a grant.
zv::Result<InterpreterBinding> GrantStore::ContainerBinding(const ctx::Context& ctx, const GrantKey& key,
                                                            const Entrypoint& ep) const {
  ZV_ASSIGN_OR_RETURN(std::vector<Grant> grants, List(ctx));
  // The global scope is consulted only if the key's own scope has no container grant. One project
  // grant therefore settles the matter, whatever the global grants bind.
  for (const Scope& scope : {key.Scope, GlobalScope()}) {
    std::vector<InterpreterBinding> found;
    for (const Grant& g : grants) {
      const GrantKey& k = g.Key;
      // Everything in the key but the binding must be equal, tree and capability digests included,
      // so a container grant for an earlier release does not count.
      if (k.Identity != key.Identity || k.TreeDigest != key.TreeDigest || !(k.Entrypoint == key.Entrypoint) ||
          k.CapabilityDigest != key.CapabilityDigest || !(k.Scope == scope) || k.Interpreter.Kind != "container" ||
          k.Interpreter.Name != key.Interpreter.Name)
        continue;
      if (std::find(found.begin(), found.end(), k.Interpreter) == found.end()) found.push_back(k.Interpreter);
    }
    if (found.size() == 1) return found.front();
    // Two bindings in one scope leave no rule for choosing, so the choice goes back to the user,
    // with the candidates sorted for a stable message.
    if (found.size() > 1) {
      std::vector<std::string> listed;
      for (const InterpreterBinding& b : found) listed.push_back(b.Image + " " + b.Path);
      std::sort(listed.begin(), listed.end());
      return MakeError(kCodeNotGranted,
                       fmt::format("{} {} has {} container grants in the {} scope that bind different images or paths "
                                   "({}); revoke all but one",
                                   key.Identity, key.Entrypoint.Name, found.size(), scope.Kind,
                                   strutil::Join(listed, "; ")));
    }
  }
  // Asked only for its reason: growth in capabilities is the more useful answer and is passed on.
  // A successful match does not help here, since it means a grant without the container binding
  // that was looked for.
  auto m = Match(ctx, key, ep);
  if (!m.ok() && CodeOf(m.error()) == kCodeCapabilityChanged) return m.error();
  return MakeError(kCodeNotGranted,
                   fmt::format("no container grant matches {} {}; the selected backend is a container engine, so run "
                               "zv skills grants add with --container-image <name@sha256:...> and "
                               "--container-interpreter <path>",
                               key.Identity, key.Entrypoint.Name));
}

}  // namespace zv::execbroker
