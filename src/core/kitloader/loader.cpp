/*
 * Turns a kit id into a finished kit: the settings are fixed first, then the kit and its ancestors
 * are read child to parent, put root first and folded into one export map. Load runs these stages
 * in order and stops at the first error; a user override file, when there is one, is laid over the
 * result. The folds work on copies and hand back new maps, so the parsed chain stays as it was
 * read. DependencyChain shares the reading stage but neither folds nor looks at options.
 */
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/internal.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"

namespace zv::kitloader {

const std::vector<std::string>& ExportKinds() {
  static const std::vector<std::string> kinds = {
      "agents",        "skills",  "commands", "hooks",      "rules",
      "output-styles", "scripts", "schemas",  "statusline", "mcp_servers"};
  return kinds;
}

bool IsExportKind(std::string_view kind) {
  for (const std::string& k : ExportKinds())
    if (k == kind) return true;
  return false;
}

const Error& ErrExtendsChainDepth() {
  static const Error e = Error::Sentinel("kitloader: extends chain depth exceeded");
  return e;
}

const Error& ErrInternalCompositionKit() {
  static const Error e = Error::Sentinel("internal composition kit is not installable");
  return e;
}

Error ValidateInstallableKitID(std::string_view id) {
  if (Error e = kitsource::KitID(id).Validate()) return e;
  if (id == "core")
    return Errorf("{}: {} is folded into child packages", ErrInternalCompositionKit(), id);
  return {};
}

Option WithUserOverridesDir(std::string dir) {
  // Sets the flag along with the directory, so that an empty dir still counts as a choice.
  return [dir = std::move(dir)](options& o) {
    o.userOverridesDir = dir;
    o.userOverridesDirSet = true;
  };
}

Option WithAllowExternalOverrides() {
  return [](options& o) { o.allowExternalOverrides = true; };
}

Option WithWarnWriter(io::Writer& w) {
  // Holds the writer by reference, so it must outlive each load that uses the option.
  return [&w](options& o) { o.warnWriter = &w; };
}

// ---------------------------------------------------------------------------
// Options

Result<std::string> UserHomeDir() {
  std::string home = env::UserHome();
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Result<std::string> DefaultOverridesDir() {
  // An empty value counts as unset, so the variable cannot switch user overrides off; that takes
  // WithUserOverridesDir with an empty dir.
  if (std::string dir = env::Get("ZOLVANE_OVERRIDES_DIR"); !dir.empty()) return dir;
  auto home = UserHomeDir();
  if (!home.ok()) return Errorf("kitloader: resolve home dir: {}", home.error());
  return pathx::Join({*home, ".zolvane", "overrides"});
}

namespace {
// Lexical cleaning for either separator: the backslash form is cleaned as
// the slash form and written back with backslashes.
std::string CleanWith(std::string_view p, char sep) {
  if (sep == '/') return pathx::Clean(p);
  std::string s = strutil::ReplaceAll(p, "\\", "/");
  return strutil::ReplaceAll(pathx::Clean(s), "/", "\\");
}
}  // namespace

bool OverridesDirInsideHome(std::string_view dir, std::string_view home, char sep) {
  std::string d = CleanWith(dir, sep);
  std::string h = CleanWith(home, sep);
  if (d == h) return true;
  // A home that already ends in the separator, such as "/", must not get a second one, as no
  // cleaned path begins with "//".
  if (!h.empty() && h.back() == sep) return strutil::HasPrefix(d, h);
  // The added separator closes the last name: "/home/dev/kits" is inside "/home/dev", but
  // "/home/devel" is not.
  return strutil::HasPrefix(d, h + sep);
}

Error CheckOverridesContainment(const std::string& dir, bool allowExternal) {
  // The waiver is tested before the home directory is looked up, so a load that has it does not
  // fail here when no home is known.
  if (allowExternal) return {};
  auto home = UserHomeDir();
  if (!home.ok())
    return Errorf("kitloader: overrides: cannot determine user home directory: {}", home.error());
  if (OverridesDirInsideHome(dir, *home, '/')) return {};
  return Error::New(
      fmt::format("kitloader: overrides path outside user home: {} is not under {}; pass "
                  "--allow-external-overrides to override this restriction",
                  strutil::Quote(pathx::Clean(dir)), strutil::Quote(pathx::Clean(*home))));
}

Result<options> ResolveOptions(const std::vector<Option>& opts) {
  options o;
  // Options run in the order given, so the later of two that set the same field wins.
  for (const Option& f : opts)
    if (f) f(o);
  // A directory given as empty stays empty: neither the home lookup nor the containment rule below
  // runs, and Load skips the override step.
  if (!o.userOverridesDirSet) {
    auto dir = DefaultOverridesDir();
    if (!dir.ok()) return dir.error();
    o.userOverridesDir = *dir;
  }
  if (!o.userOverridesDir.empty()) {
    // The default goes through the same rule as a caller's directory, since it may come from the
    // environment.
    if (Error e = CheckOverridesContainment(o.userOverridesDir, o.allowExternalOverrides)) return e;
  }
  return o;
}

// ---------------------------------------------------------------------------
// Directives

ExportMap ApplyOverrides(const ExportMap& exports, const ExportMap& overrides) {
  if (overrides.empty()) return exports;
  ExportMap out = exports;
  // Replaces the kind's value whatever the two shapes are. A null replaces too, and the folds
  // after this one then treat the kind as absent.
  for (const auto& [kind, v] : overrides) out.insert_or_assign(kind, v);
  return out;
}

Result<ExportMap> ApplyAppends(const ExportMap& exports, const ExportMap& appends) {
  if (appends.empty()) return exports;
  ExportMap out = exports;
  for (const auto& [kind, v] : appends) {
    // A kind written without a value is null and is refused, although a null on the parent's side
    // counts as nothing inherited.
    if (!v.is_list())
      return Error::New(
          fmt::format("appends: field {} value must be a list", strutil::Quote(kind)));
    auto it = out.find(kind);
    if (it == out.end() || it->second.is_null()) {
      out.insert_or_assign(kind, v);
      continue;
    }
    if (!it->second.is_list())
      return Error::New(
          fmt::format("appends: field {} parent value is not a list", strutil::Quote(kind)));
    // Inherited items come first and repeats are kept: [a, b] with [b, c] appended gives [a, b, b,
    // c].
    Value::List joined = it->second.as_list();
    joined.insert(joined.end(), v.as_list().begin(), v.as_list().end());
    it->second = Value::MakeList(std::move(joined));
  }
  return out;
}

// Goes deeper only where both sides hold a map; elsewhere the overlay's value wins whole, lists
// and nulls included. Base {a: {x: 1, y: 2}, l: [1]} with overlay {a: {y: 3}, l: [2]} gives {a:
// {x: 1, y: 3}, l: [2]}.
Value::Map DeepMergeMaps(const Value::Map& base, const Value::Map& overlay) {
  Value::Map out = base;
  for (const auto& [k, v] : overlay) {
    auto it = out.find(k);
    if (it != out.end() && it->second.is_map() && v.is_map()) {
      it->second = Value::MakeMap(DeepMergeMaps(it->second.as_map(), v.as_map()));
    } else {
      out.insert_or_assign(k, v);
    }
  }
  return out;
}

Result<ExportMap> ApplyMerges(const ExportMap& exports, const ExportMap& merges) {
  if (merges.empty()) return exports;
  ExportMap out = exports;
  for (const auto& [kind, v] : merges) {
    if (!v.is_map())
      return Error::New(fmt::format("merges: field {} value must be a map", strutil::Quote(kind)));
    auto it = out.find(kind);
    if (it == out.end() || it->second.is_null()) {
      out.insert_or_assign(kind, v);
      continue;
    }
    if (!it->second.is_map())
      return Error::New(
          fmt::format("merges: field {} parent value is not a map", strutil::Quote(kind)));
    it->second = Value::MakeMap(DeepMergeMaps(it->second.as_map(), v.as_map()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The chain

namespace {

// kit.yaml of one kit, read bounded when the source can: a huge file or a
// pipe at the name is refused instead of filling memory or blocking.
Result<std::string> ReadKitYAML(const ctx::Context& ctx, const kitsource::Source& source,
                                const kitsource::KitID& id, const std::string& path) {
  Result<std::string> data = Error::New("unread");
  if (const kitsource::BoundedReader* br = kitsource::AsBoundedReader(source)) {
    // The bound is one byte above the limit, so a file of exactly 1048576 bytes stays below it.
    // ParseRaw tests the size again, which also covers sources that take the other branch.
    data = br->ReadBounded(ctx, id, "kit.yaml", static_cast<int64_t>(kMaxKitYAMLBytes) + 1);
    // Uses the same words as ParseRaw's size error, so the message does not depend on which check
    // refused the file.
    if (!data.ok() && errors::Is(data.error(), kitsource::ErrReadLimit()))
      return Error::New(fmt::format("kitloader: {} exceeds 1 MiB limit", path));
  } else {
    data = source.Read(ctx, id, "kit.yaml");
  }
  if (!data.ok())
    return Errorf("kitloader: read kit {}: {}", strutil::Quote(id.str()), data.error());
  return data;
}

}  // namespace

// Follows extends upward from the requested kit, so documents arrive child first and are turned
// round at the end. The starting id must have been validated by the caller; each parent id is
// validated here before it is used in a path.
Result<std::vector<rawKit>> BuildChain(const ctx::Context& ctx, const kitsource::Source& source,
                                       const kitsource::KitID& id) {
  std::set<std::string> visited;
  std::vector<rawKit> chain;
  std::vector<std::string> names;
  std::string current = id.str();
  for (;;) {
    // Tested before each read: 16 documents are accepted and a 17th is not read. As it precedes
    // the cycle test, a chain that returns to an earlier kit after 16 documents is reported as too
    // deep, and one that returns sooner as circular.
    if (chain.size() >= static_cast<size_t>(kMaxChainDepth))
      return Errorf("kitloader: extends chain depth exceeds limit of {} starting from {}: {}",
                    kMaxChainDepth, strutil::Quote(id.str()), ErrExtendsChainDepth());
    if (visited.count(current)) {
      // The repeated id closes the list, so a kit a extending b, which extends a, is shown as a ->
      // b -> a.
      std::vector<std::string> cycle = names;
      cycle.push_back(current);
      return Error::New(
          fmt::format("kitloader: circular extends detected: {}", strutil::Join(cycle, " -> ")));
    }
    visited.insert(current);
    std::string path = current + "/kit.yaml";
    ZV_ASSIGN_OR_RETURN(std::string data, ReadKitYAML(ctx, source, current, path));
    ZV_ASSIGN_OR_RETURN(rawKit doc, ParseRaw(data, path));
    // From here on the document's name equals the id it was read by, so DependencyChain and the
    // error messages can use the name as the id.
    if (doc.Name != current)
      return Error::New(
          fmt::format("kitloader: kit {}: name field {} does not match directory name {}",
                      strutil::Quote(current), strutil::Quote(doc.Name), strutil::Quote(current)));
    names.push_back(doc.Name);
    // Copied out now because doc is moved into the chain on the next line.
    std::string parent = doc.Extends.value_or("");
    chain.push_back(std::move(doc));
    if (parent.empty()) break;
    if (Error e = kitsource::KitID(parent).Validate())
      return Errorf("kitloader: kit {}: invalid extends value: {}", strutil::Quote(current), e);
    current = parent;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Result<Kit> Resolve(const std::vector<rawKit>& chain) {
  if (chain.empty()) return Error::New("kitloader: empty chain");
  const rawKit& last = chain.back();
  Kit kit;
  kit.Name = last.Name;
  kit.Version = last.Version;
  kit.Description = last.Desc;
  // A root kit loaded by itself gives its exports as written, and Extends stays empty.
  if (chain.size() == 1) {
    kit.Exports = last.Exports;
    return kit;
  }
  ExportMap exports = chain.front().Exports;
  for (size_t i = 1; i < chain.size(); ++i) {
    const rawKit& doc = chain[i];
    auto fail = [&](const Error& e) {
      return Errorf("kitloader: kit {}: {}", strutil::Quote(doc.Name), e);
    };
    // Each child folds over the result of the documents before it. Within one document an append
    // extends what its own override has just put in: inherited [a], override [b] and append [c]
    // give [b, c].
    exports = ApplyOverrides(exports, doc.Overrides);
    auto appended = ApplyAppends(exports, doc.Appends);
    if (!appended.ok()) return fail(appended.error());
    auto merged = ApplyMerges(*appended, doc.Merges);
    if (!merged.ok()) return fail(merged.error());
    exports = std::move(merged).value();
  }
  kit.Extends = last.Extends.value_or("");
  kit.Exports = std::move(exports);
  return kit;
}

Result<Kit> Load(const ctx::Context& ctx, const kitsource::Source& source,
                 const kitsource::KitID& id, const std::vector<Option>& opts) {
  if (Error e = id.Validate()) return Errorf("kitloader: {}", e);
  // Settled before the chain is read, so a directory that breaks the containment rule fails the
  // load even when it holds no file for this kit.
  ZV_ASSIGN_OR_RETURN(options o, ResolveOptions(opts));
  ZV_ASSIGN_OR_RETURN(std::vector<rawKit> chain, BuildChain(ctx, source, id));
  ZV_ASSIGN_OR_RETURN(Kit kit, Resolve(chain));
  if (!o.userOverridesDir.empty()) {
    io::Writer* warn = o.warnWriter ? o.warnWriter : &io::Stderr();
    ZV_ASSIGN_OR_RETURN(
        std::optional<Kit> over,
        ApplyUserOverrides(ctx, kit, id.str(), o.userOverridesDir, warn, o.allowExternalOverrides));
    // Without a value there was no override file to apply, and the folded kit below is the result.
    if (over) return std::move(*over);
  }
  return kit;
}

Result<std::vector<std::string>> DependencyChain(const ctx::Context& ctx,
                                                 const kitsource::Source& source,
                                                 const kitsource::KitID& id) {
  if (Error e = id.Validate()) return Errorf("kitloader: {}", e);
  // Nothing is folded, so a chain whose directives would fail in Resolve, such as an append to a
  // map, still gives its ids.
  ZV_ASSIGN_OR_RETURN(std::vector<rawKit> chain, BuildChain(ctx, source, id));
  std::vector<std::string> out;
  out.reserve(chain.size());
  for (const rawKit& doc : chain) out.push_back(doc.Name);
  return out;
}

}  // namespace zv::kitloader
