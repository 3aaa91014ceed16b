/*
 * Checks a kit's hook scripts against its manifest and its exports. The manifest check looks at
 * the kit's own folder alone, while the wiring check merges the parent's and the kit's manifests
 * and walks from the wired scripts through their relative requires. Each file on that walk is
 * looked up in the kit first and then in its parent, scanned as text, and compared with the set of
 * exported files. Most problems are collected as violations and the walk goes on, but a reference
 * or manifest that cannot be loaded or merged ends the check with that one violation.
 */
#include "kits/kitengine/hookexports.h"

#include <fmt/format.h>

#include <deque>

#include "adapters/hookrefs/effective.h"
#include "adapters/hookrefs/kitmodel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::kitengine {

namespace {

constexpr std::string_view kCategory = "hooks";

// Line breaks count as blanks, so a require call may span several lines.
size_t SkipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
    ++pos;
  return pos;
}

// Without the marker the result is the end of the text, so an unclosed comment swallows the rest
// and the scan still ends.
size_t SkipPast(std::string_view text, size_t pos, std::string_view marker) {
  size_t at = text.find(marker, pos);
  return at == std::string_view::npos ? text.size() : at + marker.size();
}

// The dot is included so that a member call such as "module.require(" is not taken for the plain
// require function.
bool IdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '.';
}

// A slash-separated path cleaned; "." for an empty one.
std::string CleanSlash(std::string_view p) { return pathx::Clean(p); }

// Folder exports end in "/", so "hooks/lib/" matches "hooks/lib/a.cjs" but not
// "hooks/library.cjs". The first matching folder is named; with no match the text advises adding
// the file.
std::string ExportSuffix(const HookExports& exports, const std::string& path) {
  for (const std::string& dir : exports.dirs) {
    if (strutil::HasPrefix(path, dir)) {
      return fmt::format("; directory export {} does not cover it because Cursor skips directory "
                         "hook exports",
                         dir);
    }
  }
  return "; add it to exports.hooks (or overrides.hooks in a child kit)";
}

struct Owners {
  std::vector<std::string> lookup;  // the kit first, then its parent
};

// The first owner holding a regular file at path.
Result<std::optional<std::string>> RegularFileOwner(const ctx::Context& ctx,
                                                    const kitsource::Source& source,
                                                    const Owners& owners,
                                                    const std::string& path) {
  // Null when the source cannot tell file types; existence alone then decides.
  const kitsource::RegularFileChecker* checker = kitsource::AsRegularFileChecker(source);
  for (const std::string& kit : owners.lookup) {
    auto exists = source.Exists(ctx, kit, path);
    if (!exists.ok()) {
      // An error ends the search instead of moving on to the parent, whose copy could otherwise
      // stand in for a file the kit does hold.
      return Errorf("check hook file {} in kit {}: {}", strutil::Quote(path), strutil::Quote(kit),
                    exists.error());
    }
    if (!*exists) continue;
    if (checker != nullptr) {
      auto regular = checker->IsRegularFile(ctx, kit, path);
      if (!regular.ok()) {
        return Errorf("check hook file type {} in kit {}: {}", strutil::Quote(path),
                      strutil::Quote(kit), regular.error());
      }
      if (!*regular) continue;  // a folder of that name does not count
    }
    return std::optional<std::string>(kit);
  }
  // An empty optional means that no owner has the file, which callers treat differently from an
  // error.
  return std::optional<std::string>();
}

// The file's bytes from its owner; none when no owner holds it.
Result<std::optional<std::string>> ReadFromOwners(const ctx::Context& ctx,
                                                  const kitsource::Source& source,
                                                  const Owners& owners, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> owner,
                      RegularFileOwner(ctx, source, owners, path));
  if (!owner) return std::optional<std::string>();
  auto data = source.Read(ctx, *owner, path);
  if (!data.ok()) {
    return Errorf("read hook file {} from kit {}: {}", strutil::Quote(path),
                  strutil::Quote(*owner), data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// The first candidate of a require target that an owner holds.
Result<std::optional<std::string>> ResolveRequireTarget(const ctx::Context& ctx,
                                                        const kitsource::Source& source,
                                                        const Owners& owners,
                                                        const std::string& target) {
  // The exact name is tried first, then the suffixes in this order. Both owners are asked about
  // one candidate before the next, so the parent's "hooks/lib.js" wins over the kit's
  // "hooks/lib.json".
  for (const std::string& candidate :
       {target, target + ".js", target + ".json", target + "/index.js"}) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> owner,
                        RegularFileOwner(ctx, source, owners, candidate));
    if (owner) return std::optional<std::string>(candidate);
  }
  return std::optional<std::string>();
}

}  // namespace

bool IsTopLevelHookEntrypoint(std::string_view path) {
  if (!strutil::HasPrefix(path, "hooks/") || !strutil::HasSuffix(path, ".cjs")) return false;
  // Dropping the six bytes of "hooks/" leaves the name: "hooks/a.cjs" passes, "hooks/lib/a.cjs"
  // does not.
  return path.substr(6).find('/') == std::string_view::npos;
}

std::optional<Violation> ValidateHooksManifest(const ctx::Context& ctx,
                                               const kitsource::Source& source,
                                               const std::string& kit, const std::string& rel_yaml,
                                               const kitloader::Kit& loaded) {
  auto it = loaded.Exports.find("hooks");
  if (it == loaded.Exports.end() || !it->second.is_list() || it->second.as_list().empty())
    return std::nullopt;
  bool entrypoint = false;
  for (const kitloader::Value& entry : it->second.as_list()) {
    if (!entry.is_map()) continue;
    const kitloader::Value* path = entry.Get("path");
    // The path is used as written, neither trimmed nor cleaned, unlike in HookExportPaths.
    std::string p = path != nullptr && path->is_string() ? path->as_string() : "";
    if (IsTopLevelHookEntrypoint(p)) {
      entrypoint = true;
      break;
    }
  }
  if (!entrypoint) return std::nullopt;
  // Only the kit itself is asked, not its parent. A failed lookup ends in the violation just as an
  // absent file does.
  auto has = source.Exists(ctx, kit, "hooks/hooks.json");
  if (has.ok() && *has) return std::nullopt;
  return Violation{
      rel_yaml, std::string(kCategory),
      "kit exports hook scripts but is missing hooks/hooks.json - add a manifest mapping each "
      "hook to its Claude Code event and matcher. Format: "
      "{\"hooks\":{\"EventName\":[{\"matcher\":\"...\",\"hooks\":[{\"type\":\"command\","
      "\"command\":\"${CLAUDE_PLUGIN_ROOT}/hooks/<script>\"}]}]}}"};
}

HookExports HookExportPaths(const kitloader::Value& hooks_export) {
  HookExports out;
  for (const kitloader::Value& entry : hooks_export.as_list()) {
    if (!entry.is_map()) continue;
    const kitloader::Value* path = entry.Get("path");
    if (path == nullptr || !path->is_string()) continue;
    std::string trimmed(strutil::TrimSpace(path->as_string()));
    std::string clean = CleanSlash(trimmed);
    // A blank path and "./" both clean to "." and name no particular file or folder.
    if (clean == ".") continue;
    // The slash is tested on the uncleaned text because cleaning removes it. "./hooks/lib/" is
    // stored as the folder "hooks/lib/", while a folder written without the slash is stored as a
    // file.
    if (strutil::HasSuffix(trimmed, "/")) {
      out.dirs.push_back(clean + "/");
    } else {
      out.files.insert(clean);
    }
  }
  return out;
}

// On success next is just past the ")", otherwise it is where parsing stopped, so the caller can
// resume there either way. For "require('./a')" with pos 7, the specifier spans bytes 9 to 11 and
// next is 14.
RequireCall ParseRequireCall(std::string_view text, size_t pos) {
  size_t p = SkipSpaces(text, pos);
  if (p >= text.size() || text[p] != '(') return {"", p, false};
  p = SkipSpaces(text, p + 1);
  if (p >= text.size() || (text[p] != '\'' && text[p] != '"')) return {"", p, false};
  char quote = text[p];
  size_t start = p + 1;
  // A backslash or a line feed before the closing quote refuses the call, so escapes never need
  // decoding.
  size_t end = text.find_first_of(std::string{quote, '\\', '\n'}, start);
  if (end == std::string_view::npos) return {"", text.size(), false};
  if (text[end] != quote) return {"", end, false};
  std::string spec(text.substr(start, end - start));
  p = SkipSpaces(text, end + 1);
  // Anything but ")" here means a computed argument, such as './a' + name, which cannot be
  // resolved from the text.
  if (p >= text.size() || text[p] != ')') return {"", p, false};
  return {std::move(spec), p + 1, true};
}

// A single forward pass. Comments and strings are consumed before the test for require, so the
// word inside them is never seen.
std::vector<std::string> StaticRequires(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    if (text.compare(pos, 2, "//") == 0) {
      pos = SkipPast(text, pos + 2, "\n");
      continue;
    }
    if (text.compare(pos, 2, "/*") == 0) {
      pos = SkipPast(text, pos + 2, "*/");
      continue;
    }
    char c = text[pos];
    if (c == '"' || c == '\'' || c == '`') {
      size_t i = pos + 1;
      while (i < n) {
        char d = text[i];
        // Skips the escaped byte too, so an escaped quote does not close the string. This can step
        // past the end of the text, hence the clamp after the loop.
        if (d == '\\') {
          i += 2;
          continue;
        }
        ++i;
        // A line feed ends a single- or double-quoted string, which limits an unclosed quote to
        // its line. Template literals may span lines.
        if (d == c || (c != '`' && d == '\n')) break;
      }
      pos = std::min(i, n);
      continue;
    }
    // The byte before rules out longer names such as "myrequire". The byte after needs no test
    // here, since ParseRequireCall insists on "(".
    if (c == 'r' && text.compare(pos, 7, "require") == 0 && (pos == 0 || !IdentByte(text[pos - 1]))) {
      RequireCall call = ParseRequireCall(text, pos + 7);
      // Package names such as "fs" parse well but are left out, as they name no file of the kit.
      if (call.ok && (strutil::HasPrefix(call.specifier, "./") ||
                      strutil::HasPrefix(call.specifier, "../"))) {
        out.push_back(std::move(call.specifier));
      }
      // Never less than pos + 7, so the scan moves forward even when the call was refused.
      pos = call.next;
      continue;
    }
    ++pos;
  }
  return out;
}

std::vector<Violation> ValidateWiredHookExports(const ctx::Context& ctx,
                                                const kitsource::Source& source,
                                                const std::string& kit,
                                                const std::string& rel_yaml,
                                                const kitloader::Kit& loaded) {
  std::vector<Violation> out;
  auto report = [&](std::string message) {
    out.push_back({rel_yaml, std::string(kCategory), std::move(message)});
  };
  auto ref = hookrefs::KitRefFromKit(loaded);
  if (!ref.ok()) {
    report(ref.error().Message());
    return out;
  }
  const json::Value& hooks_json = ref->HooksExport;
  // A kit that neither requires nor declares a manifest has no wiring to check.
  if (!hookrefs::RequiresManifest(hooks_json) && !hookrefs::DeclaresManifest(hooks_json))
    return out;

  Owners owners;
  owners.lookup.push_back(kit);
  std::string parent(strutil::TrimSpace(loaded.Extends));
  // A kit that names itself as parent is not looked up twice.
  if (!parent.empty() && parent != kit) owners.lookup.push_back(parent);

  std::unique_ptr<const hookrefs::KitSource> adapted = hookrefs::AdaptKitSource(source);
  std::vector<hookrefs::DocumentPtr> docs;
  // Reverse of the lookup order: Merge receives the parent's manifest before the kit's.
  for (auto it = owners.lookup.rbegin(); it != owners.lookup.rend(); ++it) {
    auto m = hookrefs::LoadOptional(ctx, *adapted, *it);
    if (!m.ok()) {
      report(m.error().Message());
      return out;
    }
    if (m->Found && m->Document) docs.push_back(m->Document);
  }
  auto merged = hookrefs::Merge(docs);
  if (!merged.ok()) {
    report(merged.error().Message());
    return out;
  }

  auto it = loaded.Exports.find("hooks");
  // Without a hooks export both sets are empty, so every wired .cjs script is reported.
  HookExports exports = it == loaded.Exports.end() ? HookExports{} : HookExportPaths(it->second);
  std::set<std::string> reported;
  // Paths are never removed from this set, so scripts that require each other are scanned once and
  // the walk ends.
  std::set<std::string> queued;
  std::deque<std::string> queue;
  auto once = [&](const std::string& key, std::string message) {
    // Keys carry a prefix such as "read:" or "missing:" by kind of problem, while a bare path
    // stands for a missing export. A file can thus be reported once for each kind.
    if (reported.insert(key).second) report(std::move(message));
  };
  auto enqueue = [&](const std::string& path) {
    if (queued.insert(path).second) queue.push_back(path);
  };

  if (*merged) {
    for (const hookrefs::Reference& r : (*merged)->References()) {
      if (!strutil::HasSuffix(r.Path, ".cjs")) continue;
      if (exports.files.count(r.Path) == 0) {
        once(r.Path, fmt::format("merged hooks.json wires {} (event {}) but the kit does not export "
                                 "it as a file{}; runtimes that copy only exported hooks will miss "
                                 "it",
                                 r.Path, r.Event, ExportSuffix(exports, r.Path)));
      }
      // Queued even when it was just reported, so that the export gaps of its dependencies show up
      // in the same run.
      enqueue(r.Path);
    }
  }

  while (!queue.empty()) {
    std::string file = queue.front();
    queue.pop_front();
    auto content = ReadFromOwners(ctx, source, owners, file);
    if (!content.ok()) {
      once("read:" + file, content.error().Message());
      continue;
    }
    // A wired script that no owner holds has no text to scan. Required files were resolved before
    // they were queued.
    if (!*content) continue;
    std::string dir = pathx::Dir(file);
    for (const std::string& spec : StaticRequires(**content)) {
      // Resolved against the requiring file's folder: from "hooks/a.cjs", "../lib/x" becomes
      // "lib/x" and "../../x" becomes "../x", which leaves the kit.
      std::string target = CleanSlash(dir + "/" + spec);
      // The bare ".." needs its own test, as it lacks the slash of the prefix.
      if (target == ".." || strutil::HasPrefix(target, "../")) {
        once("escape:" + target,
             fmt::format("hook {} requires {}, which resolves outside the kit; hook dependencies "
                         "must ship under hooks/",
                         file, spec));
        continue;
      }
      auto resolved = ResolveRequireTarget(ctx, source, owners, target);
      if (!resolved.ok()) {
        once("error:" + target, resolved.error().Message());
        continue;
      }
      if (!*resolved) {
        once("missing:" + target,
             fmt::format("hook {} requires {}, which does not exist as a file in the kit or its "
                         "parent",
                         file, target));
        continue;
      }
      const std::string& path = **resolved;
      if (strutil::HasPrefix(path, "hooks/")) {
        if (exports.files.count(path) == 0) {
          // Shares its key with the wiring report above, so a script both wired and required is
          // reported once, with the wiring message.
          once(path, fmt::format("hook {} requires {} but the kit does not export it as a file{}; "
                                 "runtimes that copy only exported hooks will fail to load {}",
                                 file, path, ExportSuffix(exports, path), file));
        }
      } else {
        // Reported whether or not the file is exported, since the location itself is the problem.
        once("outside:" + path,
             fmt::format("hook {} requires {}, which is outside hooks/; Cursor installs hook "
                         "exports outside hooks/ under their base name, so move it under hooks/",
                         file, path));
      }
      // JSON data holds no require calls. Other files are followed even when they lie outside
      // hooks/.
      if (!strutil::HasSuffix(path, ".json")) enqueue(path);
    }
  }
  return out;
}

}  // namespace zv::kitengine
