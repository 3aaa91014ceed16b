// npm lockfiles (versions 2 and 3) read as a closed tree of registry
// tarballs, and the install documents generated from that tree.
#include <fmt/core.h>
#include <re2/re2.h>
#include <sodium.h>

#include <array>

#include "base/strutil/strutil.h"
#include "core/execbroker/deps.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {
namespace {

using json::Value;

// These are tested with Has, so presence alone counts: an entry with "link": false is refused just
// like one with true. The same list is applied to lock entries and to package.json.
constexpr std::array<std::string_view, 6> kRefusedMembers = {
    "link", "inBundle", "bundleDependencies", "bundledDependencies", "workspaces", "overrides"};
// Members read as bools. Only those that are true are kept in an entry's Flags, and OutputEntry
// writes just those back, so false and absent come out the same.
constexpr std::array<std::string_view, 5> kFlagMembers = {"dev", "optional", "devOptional", "peer",
                                                          "hasInstallScript"};
// DecodeNodeLockEntry creates a Deps key for each of these kinds, even when the member is absent.
// The Deps.at calls in OutputEntry and InstallFiles rely on that and would throw for a kind
// without a key.
constexpr std::array<std::string_view, 4> kDepKinds = {"dependencies", "optionalDependencies", "peerDependencies",
                                                       "devDependencies"};
// Written in place of whatever name and version the lock's root entry carries, so neither reaches
// the generated documents.
constexpr std::string_view kRootName = "zolvane-skill-deps";
constexpr std::string_view kRootVersion = "0.0.0";

// An optional @scope/ followed by one name. Neither part can start with a dot or underscore, so
// "..", ".bin" and "a/b" fail while "@s/b" passes. Package names come to form path keys, which is
// why this is strict.
const RE2& NamePattern() {
  static const RE2 re("^(@[A-Za-z0-9~-][A-Za-z0-9._~-]*/)?[A-Za-z0-9~-][A-Za-z0-9._~-]*$");
  return re;
}

zv::Error Invalid(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeDependenciesInvalid, std::move(detail), std::move(cause));
}

// s cut to n bytes, "..." marking a cut.
std::string Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

// The cut comes before the quoting, so n limits the source bytes and not the length of the quoted
// result.
std::string Q(std::string_view s, size_t n) { return strutil::Quote(Cut(s, n)); }

zv::Error PackageError(std::string_view key, std::string_view reason, zv::Error cause = {}) {
  return Invalid(fmt::format("node lockfile package {}: {}", Q(key, 120), reason), std::move(cause));
}

zv::Error WrongType(std::string_view name) {
  return zv::Error::New(fmt::format("member {} has the wrong type", strutil::Quote(name)));
}

// The typed member reads: an absent or null member leaves the target as it
// was, any other type is "the wrong type".
Status MemberString(const json::Object& o, std::string_view name, std::string* out) {
  const Value* v = o.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(name);
  *out = v->as_string();
  return {};
}

Status MemberBool(const json::Object& o, std::string_view name, bool* out) {
  const Value* v = o.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return WrongType(name);
  *out = v->as_bool();
  return {};
}

// The optional keeps an absent list apart from an empty one: "os": [] yields an engaged empty
// vector, which OutputEntry writes back, while an absent or null "os" is left out. The target is
// assigned only once every element has proved to be a string.
Status MemberStrings(const json::Object& o, std::string_view name, std::optional<std::vector<std::string>>* out) {
  const Value* v = o.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return WrongType(name);
  std::vector<std::string> list;
  for (const Value& e : v->as_array()) {
    if (!e.is_string()) return WrongType(name);
    list.push_back(e.as_string());
  }
  *out = std::move(list);
  return {};
}

// Adds to the map as it goes, so after an error the target may hold some of the specs; both
// callers abandon it then. A null spec inside the object is an error, unlike a null for the whole
// member.
Status MemberSpecs(const json::Object& o, std::string_view name, std::map<std::string, std::string>* out) {
  const Value* v = o.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return WrongType(name);
  for (const auto& [k, spec] : v->as_object()) {
    if (!spec.is_string()) return WrongType(name);
    (*out)[k] = spec.as_string();
  }
  return {};
}

// Reduces each dependency's meta object to its "optional" flag. A null meta or a missing flag
// records false. Members with other names are ignored, but must still be bool or null.
Status MemberPeerMeta(const json::Object& o, std::map<std::string, bool>* out) {
  constexpr std::string_view name = "peerDependenciesMeta";
  const Value* v = o.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return WrongType(name);
  for (const auto& [dep, meta] : v->as_object()) {
    bool optional = false;
    if (!meta.is_null()) {
      if (!meta.is_object()) return WrongType(name);
      for (const auto& [k, flag] : meta.as_object()) {
        if (!flag.is_bool() && !flag.is_null()) return WrongType(name);
        if (k == "optional" && flag.is_bool()) optional = flag.as_bool();
      }
    }
    (*out)[dep] = optional;
  }
  return {};
}

// Inverse of SplitNodeKey: {"a", "@s/b"} becomes "node_modules/a/node_modules/@s/b". The list must
// not be empty, since the root's key is "" and not what this would build.
std::string KeyOf(const std::vector<std::string>& names) {
  return "node_modules/" + strutil::Join(names, "/node_modules/");
}

// One entry's output object.
zv::Result<json::Object> OutputEntry(const NodeLockTree& tree, const std::string& key, const NodeLockEntry& e) {
  // The output is built up from chosen members and not copied from the input, so anything the
  // decoder does not read is dropped here.
  const bool root = key.empty();
  json::Object out;
  if (root) {
    out.Set("name", Value(std::string(kRootName)));
    out.Set("version", Value(std::string(kRootVersion)));
  } else {
    out.Set("version", Value(e.Version));
    out.Set("resolved", Value(e.Resolved));
    out.Set("integrity", Value(e.Integrity));
    for (const std::string& f : e.Flags) out.Set(f, Value(true));
    auto list = [](const std::vector<std::string>& l) {
      json::Array a;
      for (const std::string& s : l) a.push_back(Value(s));
      return Value(std::move(a));
    };
    if (e.OS) out.Set("os", list(*e.OS));
    if (e.CPU) out.Set("cpu", list(*e.CPU));
  }
  static const RE2 kSpec("^[0-9A-Za-z.^~<>=|*+ -]*$");
  for (std::string_view kind : kDepKinds) {
    // Skipped before any check, so a package's own devDependencies are neither validated nor
    // looked up in the tree. Only the root's are written.
    if (!root && kind == "devDependencies") continue;
    json::Object pinned;
    for (const auto& [name, spec] : e.Deps.at(std::string(kind))) {
      if (!RE2::FullMatch(name, NamePattern()) || !RE2::FullMatch(spec, kSpec))
        return PackageError(key, fmt::format("{} {}: {} is not a registry version or range; file, link, git, URL and "
                                             "alias specs are refused",
                                             kind, Cut(name, 80), Q(spec, 80)));
      size_t depth = 0;
      const NodeLockEntry* dep = tree.resolve(e.names, name, &depth);
      if (dep == nullptr) {
        // Optional dependencies, and peers marked optional in peerDependenciesMeta, may be missing
        // from the lock. They are then left out of the output, so no unpinned name remains in it.
        const bool optional = kind == "optionalDependencies" ||
                              (kind == "peerDependencies" && e.PeerOptional.contains(name) && e.PeerOptional.at(name));
        if (optional) continue;
        return PackageError(key, fmt::format("{} {} is not pinned in the lock", kind, Cut(name, 80)));
      }
      // depth equal to names.size() means the match lies directly in this package's own
      // node_modules. For names {"a"}, a hit at node_modules/a/node_modules/b has depth 1 and is
      // refused, while one at node_modules/b has depth 0 and is accepted.
      if (kind == "peerDependencies" && !root && depth == e.names.size())
        return PackageError(key, fmt::format("peer dependency {} resolves to the package's own child; refused even "
                                             "when it is also a dependency (stricter than npm)",
                                             name));
      // The range gives way to the exact version found in the tree: "^1.2.0" resolved to an entry
      // at 1.4.1 is written as "1.4.1".
      pinned.Set(name, Value(dep->Version));
    }
    if (!pinned.empty()) out.Set(std::string(kind), Value(std::move(pinned)));
  }
  return out;
}

// Compact, members in byte order, <, > and & escaped: one tree, one text.
std::string DocumentBytes(const Value& v) {
  json::EncodeOptions opts;
  opts.canonical = true;
  return json::Encode(v, opts);
}

}  // namespace

zv::Result<json::Object> JsonObject(std::string_view data) {
  if (Status st = CheckMembers(data, nullptr)) return st;
  ZV_ASSIGN_OR_RETURN(Value v, json::Decode(data));
  if (!v.is_object()) return zv::Error::New("is not a JSON object");
  return v.as_object();
}

// Splits a key into the chain of package names from the outermost in:
// "node_modules/a/node_modules/@s/b" gives {"a", "@s/b"}. The root key "" lacks the prefix and
// gives nullopt, so callers handle it first.
std::optional<std::vector<std::string>> SplitNodeKey(std::string_view key) {
  constexpr std::string_view kPrefix = "node_modules/";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  std::vector<std::string> names = strutil::Split(std::string(key.substr(kPrefix.size())), "/node_modules/");
  // "node_modules" would satisfy the name pattern, hence its own test. A path such as
  // "node_modules/a/b" leaves the piece "a/b", which the pattern rejects, and so are empty pieces.
  for (const std::string& n : names)
    if (n == "node_modules" || !RE2::FullMatch(n, NamePattern())) return std::nullopt;
  return names;
}

// The scope stays in the directory part but not in the file name: index "R", name "@s/b" and
// version "1.0.0" give "R/@s/b/-/b-1.0.0.tgz".
std::string ExpectedTarball(std::string_view index, std::string_view name, std::string_view version) {
  if (index.ends_with('/')) index.remove_suffix(1);
  const size_t slash = name.rfind('/');
  const std::string_view bare = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return fmt::format("{}/{}/-/{}-{}.tgz", index, name, bare, version);
}

// Accepts a whitespace-separated list of hashes, and every one of them has to be a full sha512
// digest; a single sha1 token beside a good one fails the whole string.
Status CheckSri(std::string_view integrity) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < integrity.size()) {
    while (i < integrity.size() && strutil::IsSpace(integrity[i])) ++i;
    size_t j = i;
    while (j < integrity.size() && !strutil::IsSpace(integrity[j])) ++j;
    // Trailing whitespace leaves j equal to i, and the test keeps that from adding an empty token.
    if (j > i) tokens.push_back(integrity.substr(i, j - i));
    i = j;
  }
  if (tokens.empty()) return zv::Error::New("has no integrity hash");
  for (std::string_view t : tokens) {
    if (!t.starts_with("sha512-")) return zv::Error::New(fmt::format("integrity {} is not sha512", Q(t, 40)));
    std::string_view b64 = t.substr(7);
    // Drops SRI options after '?'. Without one, find returns npos and substr keeps the whole
    // string.
    b64 = b64.substr(0, b64.find('?'));
    // One byte more than a sha512 digest, so a 65-byte value decodes and is then turned down by
    // the length test; anything longer fails in the decoder.
    unsigned char bin[65];
    size_t len = 0;
    const char* end = nullptr;
    // When given an end pointer, sodium stops at the first character it can't decode and still
    // reports success, so end must be compared with the end of the input to catch trailing junk.
    const bool ok = sodium_base642bin(bin, sizeof bin, b64.data(), b64.size(), nullptr, &len, &end,
                                      sodium_base64_VARIANT_ORIGINAL) == 0 &&
                    end == b64.data() + b64.size() && len == 64;
    if (!ok) return zv::Error::New(fmt::format("integrity {} is not a sha512 digest", Q(t, 40)));
  }
  return {};
}

// Checks shapes and types only. The version, resolved and integrity values of non-root entries are
// checked by ParseNodeLock, and dependency specs not until OutputEntry.
zv::Result<NodeLockEntry> DecodeNodeLockEntry(const json::Value& raw, bool root) {
  if (!raw.is_object()) return zv::Error::New("is not a JSON object");
  const json::Object& o = raw.as_object();
  for (std::string_view m : kRefusedMembers)
    if (o.Has(m)) return zv::Error::New(fmt::format("declares {}; only registry tarballs hashed in the lock are installed", m));
  if (root && o.Has("resolved"))
    return zv::Error::New("declares resolved; only registry tarballs hashed in the lock are installed");
  NodeLockEntry e;
  ZV_TRY_STATUS(MemberString(o, "name", &e.Name));
  ZV_TRY_STATUS(MemberString(o, "version", &e.Version));
  ZV_TRY_STATUS(MemberString(o, "resolved", &e.Resolved));
  ZV_TRY_STATUS(MemberString(o, "integrity", &e.Integrity));
  ZV_TRY_STATUS(MemberStrings(o, "os", &e.OS));
  ZV_TRY_STATUS(MemberStrings(o, "cpu", &e.CPU));
  ZV_TRY_STATUS(MemberPeerMeta(o, &e.PeerOptional));
  for (std::string_view f : kFlagMembers) {
    bool on = false;
    ZV_TRY_STATUS(MemberBool(o, f, &on));
    if (on) e.Flags.insert(std::string(f));
  }
  // Indexing Deps creates the key before the read, so each kind is present afterwards even if its
  // map is empty.
  for (std::string_view kind : kDepKinds) ZV_TRY_STATUS(MemberSpecs(o, kind, &e.Deps[std::string(kind)]));
  return e;
}

zv::Result<NodeLockTree> ParseNodeLock(std::string_view data, std::string_view index) {
  auto top = JsonObject(data);
  if (!top.ok()) return Invalid("the node lockfile is not a valid JSON object", top.error());
  const Value* versionValue = top->Find("lockfileVersion");
  const Value* packages = top->Find("packages");
  // Stays 0 when lockfileVersion is absent or null, which the check for 2 or 3 below then refuses.
  int64_t version = 0;
  const bool versionOK = versionValue == nullptr || versionValue->is_null() ||
                         (versionValue->is_number() && versionValue->GetInt64(&version));
  const bool packagesOK = packages == nullptr || packages->is_null() || packages->is_object();
  if (!versionOK || !packagesOK) return Invalid("the node lockfile is not valid", WrongType(versionOK ? "packages" : "lockfileVersion"));
  if (version != 2 && version != 3)
    return Invalid(fmt::format("the node lockfile has lockfileVersion {}; npm 7 or newer writes 2 or 3", version));
  // Stands in for an absent or null "packages", so that case ends in the missing root entry error.
  static const json::Object kNone;
  const json::Object& members = packages != nullptr && packages->is_object() ? packages->as_object() : kNone;
  if (!members.Has("")) return Invalid("the node lockfile has no root package entry");
  // The extra one is the root entry, which doesn't count as a pinned package.
  if (members.size() > kNodeLockMaxPackages + 1)
    return Invalid(fmt::format("the node lockfile pins more than {} packages", kNodeLockMaxPackages));
  NodeLockTree tree;
  for (const auto& [key, raw] : members) {
    const bool root = key.empty();
    std::vector<std::string> names;
    if (!root) {
      auto split = SplitNodeKey(key);
      if (!split)
        return PackageError(key, "is not node_modules/<name> or a nested node_modules/<name>; workspaces, linked "
                                 "folders and other paths are refused");
      names = std::move(*split);
    }
    auto decoded = DecodeNodeLockEntry(raw, root);
    if (!decoded.ok()) return PackageError(key, decoded.error().Message(), decoded.error());
    NodeLockEntry& e = *decoded;
    e.names = names;
    if (!root) {
      const std::string& last = names.back();
      // Three numbers without leading zeros, then optional prerelease and build parts:
      // "1.2.3-rc.1" passes, while "1.2", "01.2.3" and "^1.2.3" do not.
      static const RE2 kExact(
          R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
      const std::string want = ExpectedTarball(index, last, e.Version);
      if (!e.Name.empty() && e.Name != last)
        return PackageError(key, fmt::format("is an alias of {}; aliases are refused", Q(e.Name, 80)));
      if (!RE2::FullMatch(e.Version, kExact))
        return PackageError(key, fmt::format("version {} is not an exact semver version", Q(e.Version, 40)));
      // A plain string comparison with the URL built from index, name and version. Nothing is
      // normalised, so even a different but equivalent spelling of the URL is refused.
      if (e.Resolved != want)
        return PackageError(key, fmt::format("resolved {} is not {}; git, file, other registries and aliases are refused",
                                             Q(e.Resolved, 120), want));
      if (Status st = CheckSri(e.Integrity)) return PackageError(key, st.Message(), st);
    }
    tree.entries.emplace(key, std::move(e));
  }
  if (tree.entries.size() == 1) return Invalid("the node lockfile pins no package");
  // A second pass, because a parent may come after its child in the first. For names {"a", "b",
  // "c"} it looks up a and then a/b; the root and top-level packages have no prefix to check.
  for (const auto& [key, e] : tree.entries)
    for (size_t i = 1; i < e.names.size(); ++i) {
      const std::string parent = KeyOf({e.names.begin(), e.names.begin() + static_cast<ptrdiff_t>(i)});
      if (!tree.entries.contains(parent))
        return Invalid(fmt::format("node lockfile package {}: its parent {} has no entry", Q(key, 120), Cut(parent, 120)));
    }
  return tree;
}

const NodeLockEntry* NodeLockTree::resolve(const std::vector<std::string>& names, const std::string& dep,
                                           size_t* depth) const {
  // Searches as Node does, from the package's own node_modules outward. For names {"a", "b"} and
  // dep "c" it tries a/b/c, a/c, then c, with d at 2, 1 and 0. The test runs before the decrement,
  // so the unsigned d reaches 0 in the body without wrapping. The depth is left untouched when
  // nothing matches.
  for (size_t d = names.size() + 1; d-- > 0;) {
    std::vector<std::string> path(names.begin(), names.begin() + static_cast<ptrdiff_t>(d));
    path.push_back(dep);
    auto it = entries.find(KeyOf(path));
    if (it != entries.end()) {
      *depth = d;
      return &it->second;
    }
  }
  return nullptr;
}

// Returns the package.json text first and the lockfile text second. The given package.json is only
// compared with the tree; none of its text is copied into either result.
zv::Result<std::pair<std::string, std::string>> NodeLockTree::InstallFiles(std::string_view packageJSON) const {
  auto pkg = JsonObject(packageJSON);
  if (!pkg.ok()) return Invalid("package.json is not a valid JSON object", pkg.error());
  for (std::string_view m : kRefusedMembers)
    if (pkg->Has(m)) return Invalid(fmt::format("package.json declares {}, which installs packages the lock does not hash", m));
  const NodeLockEntry& root = entries.at("");
  for (std::string_view kind : kDepKinds) {
    std::map<std::string, std::string> declared;
    if (Status st = MemberSpecs(*pkg, kind, &declared)) return Invalid("package.json is not valid", st);
    // Names and spec strings must match exactly: "^1.0" against "^1.0.0" counts as a difference,
    // although both mean the same range.
    if (declared != root.Deps.at(std::string(kind)))
      return Invalid(fmt::format("package.json {} differ from the lockfile root entry; regenerate the lock", kind));
  }
  json::Object packages;
  for (const auto& [key, e] : entries) {
    ZV_ASSIGN_OR_RETURN(json::Object out, OutputEntry(*this, key, e));
    packages.Set(key, Value(std::move(out)));
  }
  // Taken from the lock's own root entry, so both documents declare the same pinned dependencies.
  // It has to be encoded before packages is moved into the lock below.
  const std::string packageDoc = DocumentBytes(*packages.Find(""));
  json::Object lock;
  lock.Set("name", Value(std::string(kRootName)));
  lock.Set("version", Value(std::string(kRootVersion)));
  // Written as 3 even for a version 2 input, since only the "packages" tree is carried over.
  lock.Set("lockfileVersion", Value(3));
  lock.Set("requires", Value(true));
  lock.Set("packages", Value(std::move(packages)));
  return std::make_pair(packageDoc, DocumentBytes(Value(std::move(lock))));
}

}  // namespace zv::execbroker
