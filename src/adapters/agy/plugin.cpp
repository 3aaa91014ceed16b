// The Antigravity plugin folder: the kit's skills, agents and rules, built
// into a folder the user names, for Antigravity's own program to validate
// and install. A build record beside the files lets a later build replace
// only what an earlier one wrote and retire what it no longer emits.
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/agy/agents.h"
#include "adapters/agy/emitter.h"
#include "adapters/agy/policy.h"
#include "adapters/agy/shared.h"
#include "adapters/framework/abspath.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::agy {
namespace {

using strutil::Quote;

// Measured in bytes on the joined text, separators and final newline included. Exactly 24000 bytes
// still passes, 24001 does not.
constexpr size_t kRulesLimit = 24000;
// Relative to the build folder. ReadRecord and EmitPluginPackage must use the same path, or a
// build would not find what the one before it wrote.
constexpr const char* kRecord = ".zolvane/agy-plugin-files.json";

// A planned file held in memory. Its path is relative to the build folder and uses the same form
// as the keys of the build record.
struct PluginFile {
  std::string rel;
  std::string data;
};

// Gives the key under which paths are compared without regard to case. The cast to unsigned char
// matters because std::tolower is undefined for negative char values.
std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps long lists readable in messages. With seven items and n = 5 it gives the first five and
// then "and 2 more"; with five or fewer it lists them in full.
std::string FirstN(const std::vector<std::string>& items, size_t n) {
  if (items.size() <= n) return strutil::Join(items, ", ");
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<long>(n));
  head.push_back(fmt::format("and {} more", items.size() - n));
  return strutil::Join(head, ", ");
}

json::EncodeOptions Indented() {
  json::EncodeOptions o;
  o.indent = "  ";
  o.trailing_newline = true;
  return o;
}

// Fails before anything is planned if the kit's name cannot form a plugin name, so PlanPlugin
// calls it first.
Result<std::string> BuildManifest(const framework::EmitRequest& req) {
  const std::string kit = req.Kit->Name;
  const std::string name = "zolvane-" + kit;
  static const RE2 kebab("^[a-z0-9]+(-[a-z0-9]+)*$");
  // The whole name must match. Kit "my-kit" gives "zolvane-my-kit" and passes; "My_Kit", "a--b"
  // and an empty kit name are refused.
  if (!RE2::FullMatch(name, kebab))
    return Error::New("agy plugin: name " + Quote(name) + " is not lowercase kebab-case");
  json::Value m;
  m.as_object().Set("name", name);
  // Just the first byte is raised, so kit "my-kit" is shown as "Zolvane My-kit".
  std::string title = kit;
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  m.as_object().Set("displayName", "Zolvane " + title);
  std::string desc(strutil::TrimSpace(req.Kit->Description));
  // A description of nothing but white space counts as missing and gets this generated sentence. A
  // blank version is instead left out of the manifest.
  if (desc.empty()) desc = fmt::format("Zolvane {} kit: skills, agents and rules.", kit);
  m.as_object().Set("description", desc);
  const std::string version(strutil::TrimSpace(req.Kit->Version));
  if (!version.empty()) m.as_object().Set("version", version);
  m.as_object().Set("author", "Zolvane");
  return json::Encode(m, Indented());
}

}  // namespace

// Returns the text after a leading frontmatter block. Text with no opening line, or with an opener
// that is not closed, comes back whole, so no content is lost to a stray "---".
std::string StripFrontmatter(std::string_view text) {
  std::string nl;
  // The opener decides the line ending, and the closer is then looked for with that same ending.
  if (text.substr(0, 5) == "---\r\n") {
    nl = "\r\n";
  } else if (text.substr(0, 4) == "---\n") {
    nl = "\n";
  } else {
    return std::string(text);
  }
  std::string_view rest = text.substr(3 + nl.size());
  // Handles an empty block, where the closer directly follows the opener and has no newline of its
  // own before it: "---\n---\nBody" gives "Body".
  if (rest.substr(0, 3 + nl.size()) == "---" + nl) return std::string(rest.substr(3 + nl.size()));
  long at = FrontmatterCloserIndex(rest, nl);
  if (at < 0) return std::string(text);
  // The index points at the newline before the closing dashes. For "---\na: 1\n---\nBody" the rest
  // starts at "a: 1", at is 4, after is 8, the line end is found at 8 and the result starts at 9,
  // "Body".
  size_t after = static_cast<size_t>(at) + nl.size() + 3;
  size_t eol = rest.find(nl, after);
  // The closing line ends the text without a newline, so there is no body.
  if (eol == std::string_view::npos) return "";
  return std::string(rest.substr(eol + nl.size()));
}

namespace {

// Turns agent entries into files under agents/. A failed read or a refused path ends the build,
// while a blocked agent is left out with a warning. Names are gathered in lists first so that
// warnings come out grouped by kind and not in entry order.
Result<std::vector<PluginFile>> PlanAgents(const ctx::Context& ctx,
                                           const std::vector<portablelayout::EntryItem>& entries,
                                           const framework::EmitRequest& req,
                                           std::vector<std::string>& warnings) {
  std::vector<PluginFile> out;
  std::vector<std::string> blocked, dropped, no_allowlist, no_description;
  for (const portablelayout::EntryItem& e : entries) {
    const std::string name = portablelayout::EntryDisplayName(e.name, e.path);
    // Checked before the read, so a disabled agent whose source is missing does not fail the
    // build.
    if (Disabled(req, "agents", name)) continue;
    auto rel = SafeJoin("agents", name + ".md");
    if (!rel.ok()) return Errorf("agy plugin: agent entry {}", rel.error());
    auto data = portablelayout::ReadFromChain(ctx, req.Kit->Name, e.path, req);
    if (!data.ok()) return Errorf("agy plugin: read agent {}: {}", Quote(e.path), data.error());
    // Noted before the block check, so a blocked agent can appear in both warnings.
    if (AgentLacksDescription(*data)) no_description.push_back(name);
    SanitizedAgent s = SanitizeAgentFrontmatter(*data);
    // A blocked agent does not enter the plan. If an earlier build wrote it, RetireStale then
    // treats that file as stale.
    if (!s.plan.blockReason.empty()) {
      blocked.push_back(BlockedAgentWarning(name, s.plan.blockReason));
      continue;
    }
    // Unmapped tools are reported just for agents that have an allowlist; the others go to the
    // no-allowlist warning instead.
    if (!s.plan.hasAllowlist) {
      no_allowlist.push_back(name);
    } else if (!s.plan.unmapped.empty()) {
      dropped.push_back(name + " (" + strutil::Join(s.plan.unmapped, ", ") + ")");
    }
    out.push_back({*rel, EnsureModelHint(s.text, name)});
  }
  warnings.insert(warnings.end(), blocked.begin(), blocked.end());
  for (std::string& l : AgentToolWarnings(dropped, no_allowlist)) warnings.push_back(l);
  for (std::string& l : MissingDescriptionWarning(no_description)) warnings.push_back(l);
  return out;
}

// Joins the enabled rules, in entry order, into one file. The result holds either that one file or
// nothing.
Result<std::vector<PluginFile>> PlanRules(const ctx::Context& ctx,
                                          const std::vector<portablelayout::EntryItem>& entries,
                                          const framework::EmitRequest& req,
                                          std::vector<std::string>& warnings) {
  std::vector<std::string> bodies;
  for (const portablelayout::EntryItem& e : entries) {
    const std::string name = portablelayout::EntryDisplayName(e.name, e.path);
    if (Disabled(req, "rules", name)) continue;
    auto data = portablelayout::ReadFromChain(ctx, req.Kit->Name, e.path, req);
    if (!data.ok()) return Errorf("agy plugin: read rule {}: {}", Quote(e.path), data.error());
    std::string_view text = *data;
    // The byte order mark has to go before StripFrontmatter, which recognises an opener only at
    // the very first byte. Otherwise the frontmatter would end up in the rule text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string body(strutil::TrimSpace(StripFrontmatter(text)));
    // A rule that is blank once its frontmatter is gone is dropped, so it leaves no extra blank
    // lines in the joined text.
    if (!body.empty()) bodies.push_back(std::move(body));
  }
  if (bodies.empty()) return std::vector<PluginFile>{};
  const std::string combined = strutil::Join(bodies, "\n\n") + "\n";
  // Rules are not cut to fit. Two bodies of 12000 bytes make 24003 with the separator and final
  // newline, so neither is emitted. An AGENTS.md from an earlier build then becomes stale.
  if (combined.size() > kRulesLimit) {
    warnings.push_back(fmt::format(
        "agy: rules skipped: the combined rules are {} bytes, above Antigravity's {}-byte rules "
        "file limit, so no rule is in this build; shorten or split the kit's rules to include "
        "them",
        combined.size(), kRulesLimit));
    return std::vector<PluginFile>{};
  }
  return std::vector<PluginFile>{{"rules/AGENTS.md", combined}};
}

// Builds the full list of files in memory and writes nothing, so an error here leaves the build
// folder as it was. Export kinds the plugin does not carry add a warning and do not fail the
// build.
Result<std::vector<PluginFile>> PlanPlugin(const ctx::Context& ctx,
                                           const framework::EmitRequest& req,
                                           std::vector<std::string>& warnings) {
  std::vector<PluginFile> files;
  auto manifest = BuildManifest(req);
  if (!manifest.ok()) return manifest.error();
  files.push_back({"plugin.json", *manifest});
  for (const auto& [key, value] : req.Kit->Exports) {
    auto entries = portablelayout::EntryItems(value);
    // Comes before the key is looked at, so an empty "hooks" or "mcp" export gives no warning.
    if (entries.empty()) continue;
    if (key == "agents") {
      auto a = PlanAgents(ctx, entries, req, warnings);
      if (!a.ok()) return a.error();
      files.insert(files.end(), a->begin(), a->end());
    } else if (key == "rules") {
      auto r = PlanRules(ctx, entries, req, warnings);
      if (!r.ok()) return r.error();
      files.insert(files.end(), r->begin(), r->end());
    } else if (key == "skills") {
      auto s = PlanSkills(ctx, entries, req);
      if (!s.ok()) return s.error();
      for (const SkillFile& f : *s) {
        // Alias "lint" with path "docs/a.md" becomes "skills/lint/docs/a.md". SafeJoin may refuse
        // the path, which ends the build.
        auto rel = SafeJoin("skills", f.file.Alias + "/" + f.file.Path);
        if (!rel.ok()) return Errorf("agy plugin: skill file {}", rel.error());
        files.push_back({*rel, f.file.Data});
      }
    } else if (key == "mcp" || key == "mcpServers" || key == "mcp_servers") {
      warnings.push_back("agy: MCP servers skipped: plugin mcp_config.json merging has not been "
                         "exercised in a signed-in agy session yet");
    } else if (key == "hooks") {
      warnings.push_back("agy: hooks skipped: Antigravity hooks.json takes a different payload "
                         "than Claude Code hooks and no event has been exercised in a signed-in "
                         "agy session yet");
    } else {
      warnings.push_back("agy: export key " + Quote(key) +
                         " skipped: an Antigravity plugin carries skills, agents and rules only "
                         "in this build");
    }
  }
  // Compared in lower case because "agents/Review.md" and "agents/review.md" are one file on a
  // case-insensitive disk, where the second write would replace the first.
  std::set<std::string> seen;
  for (const PluginFile& f : files) {
    if (!seen.insert(LowerAscii(f.rel)).second)
      return Error::New("agy plugin: two kit entries map to " + f.rel +
                        " (names that differ only in case also collide); rename one");
  }
  return files;
}

// Maps a path relative to the build folder to the hash of the bytes a build wrote there.
struct Record {
  std::map<std::string, std::string> files;
};

// A missing record means a first build and gives an empty result. A malformed one gives an empty
// result with a warning, while a linked path or a failed read is an error.
Result<Record> ReadRecord(const std::string& build, std::vector<std::string>& warnings) {
  Record rec;
  const std::string path = pathx::Join({build, kRecord});
  if (Error e = fsutil::ValidateNoLinkPath(build, path, false))
    return Errorf("agy plugin: build record {} is reached through a link ({}); remove the link "
                  "or choose another --out",
                  path, e);
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return rec;
    return Errorf("agy plugin: read build record: {}", bytes.error());
  }
  auto v = json::Decode(*bytes);
  const json::Value* files = v.ok() && v->is_object() ? v->Get("files") : nullptr;
  // An object without "files" is accepted as an empty record. After the warning, existing files
  // that differ from the plan count as conflicts.
  if (!v.ok() || !v->is_object() || (files != nullptr && !files->is_object())) {
    warnings.push_back("agy: build record " + path +
                       " is unreadable, so no existing file counts as Zolvane's; delete it to "
                       "start over, or re-run with --force");
    return rec;
  }
  // An entry whose hash is not text is passed over, so its file counts as unrecorded.
  if (files != nullptr)
    for (const auto& m : files->as_object())
      if (m.second.is_string()) rec.files[m.first] = m.second.as_string();
  return rec;
}

// Climbs from start and stops at the first folder rmdir refuses, such as one that still has
// content. The build folder itself stays. With build "/out" and start "/out/skills/lint" it tries
// lint and then skills.
void RemoveEmptyParents(const std::string& build, const std::string& start) {
  const std::string b = pathx::Clean(build);
  std::string cur = pathx::Clean(start);
  // The added slash keeps a neighbour such as "/out-old" from passing as a folder inside "/out".
  while (cur != b && cur.rfind(b + "/", 0) == 0) {
    if (::rmdir(cur.c_str()) != 0) return;
    cur = pathx::Dir(cur);
  }
}

// Deletes files the prior record lists and the new plan lacks, provided their bytes still match
// the recorded hash. Files it keeps are not carried into the new record, so later builds treat
// them as not written by Zolvane.
void RetireStale(const std::string& build, const Record& prior, const Record& next,
                 std::vector<std::string>& warnings) {
  // Lower case again: if "agents/Foo.md" was renamed to "agents/foo.md", a case-insensitive disk
  // has one file for both, and removing the old name would delete the new file.
  std::set<std::string> still;
  for (const auto& [rel, _] : next.files) still.insert(LowerAscii(rel));
  std::vector<std::string> kept;
  for (const auto& [rel, hash] : prior.files) {
    if (still.count(LowerAscii(rel)) != 0) continue;
    auto dest = SafeJoin(build, rel);
    if (!dest.ok()) continue;
    if (fsutil::ValidateNoLinkPath(build, *dest, false)) {
      kept.push_back(rel);
      continue;
    }
    auto st = fsutil::Lstat(*dest);
    // A file that is already gone, or is no longer a regular file, is passed over without a
    // warning.
    if (!st.ok() || !st->IsRegular() || st->IsSymlink()) continue;
    auto bytes = fsutil::ReadFile(*dest);
    // The order matters: unlink runs last, once the read has worked and the hash has matched, so
    // an edited file is kept.
    if (!bytes.ok() || HashNativeBytes(*bytes) != hash || ::unlink(dest->c_str()) != 0) {
      kept.push_back(rel);
      continue;
    }
    RemoveEmptyParents(build, pathx::Dir(*dest));
  }
  if (!kept.empty())
    warnings.push_back(fmt::format("agy: kept {} file(s) the previous build wrote but this build "
                                   "no longer emits, because they were edited or could not be "
                                   "removed: {}",
                                   kept.size(), FirstN(kept, 5)));
}

}  // namespace

// Runs in a fixed order: plan, read the old record, compare with the disk, write, retire stale
// files, save the new record. Conflicts are found before the first write, so a refused build
// changes no file.
Result<framework::EmitReport> EmitPluginPackage(const ctx::Context& ctx,
                                                const framework::EmitRequest& req) {
  if (strutil::TrimSpace(req.OutDir).empty() && strutil::TrimSpace(req.LifecycleDir).empty())
    return Error::New("agy plugin: an --out directory is required");
  auto build = framework::AbsPath(LifecycleDir(req));
  if (!build.ok()) return Errorf("agy plugin: resolve build directory: {}", build.error());
  std::vector<std::string> warnings;
  auto files = PlanPlugin(ctx, req, warnings);
  if (!files.ok()) return files.error();
  auto prior = ReadRecord(*build, warnings);
  if (!prior.ok()) return prior.error();
  Record next;
  std::vector<std::string> conflicts;
  for (const PluginFile& f : *files) {
    const std::string hash = HashNativeBytes(f.data);
    next.files[f.rel] = hash;
    const std::string dest = pathx::Join({*build, f.rel});
    if (Error e = fsutil::ValidateNoLinkPath(*build, dest, false))
      return Errorf("agy plugin: {} is reached through a link or is not a regular path ({}); "
                    "remove the link or choose another --out",
                    f.rel, e);
    auto cur = fsutil::ReadFile(dest);
    if (!cur.ok()) {
      if (fsutil::IsNotExist(cur.error())) continue;
      return Errorf("agy plugin: read {}: {}", f.rel, cur.error());
    }
    const std::string now = HashNativeBytes(*cur);
    auto was = prior->files.find(f.rel);
    // Say the plan is B. Disk B is no conflict, whatever the record says. Disk A is replaced if
    // the record says A, and is a conflict if the record says C or has no entry.
    if (now != hash && (was == prior->files.end() || was->second != now)) conflicts.push_back(f.rel);
  }
  if (!conflicts.empty() && !req.Force) {
    std::sort(conflicts.begin(), conflicts.end());
    return Error::New(fmt::format(
        "agy plugin: {} file(s) in {} were not written by the previous Zolvane build or were "
        "edited since ({}); re-run with --force to overwrite them, or choose another --out",
        conflicts.size(), *build, FirstN(conflicts, 5)));
  }
  framework::EmitReport rep;
  std::vector<std::string> written;
  // If a write fails, the old record stays in place. Files already written match the plan on a
  // second run, so they do not come up as conflicts.
  for (const PluginFile& f : *files) {
    const std::string dest = pathx::Join({*build, f.rel});
    if (Error e = WriteLifecycleFile(*build, dest, f.data))
      return Errorf("agy plugin: write {}: {}", f.rel, e);
    written.push_back(dest);
  }
  // Must follow the writes and use the prior record, before the new one takes its place on disk.
  RetireStale(*build, *prior, next, warnings);
  json::Value rec;
  rec.as_object().Set("version", json::Value(1));
  json::Value obj;
  obj.as_object();
  for (const auto& [rel, hash] : next.files) obj.as_object().Set(rel, hash);
  rec.as_object().Set("files", obj);
  const std::string record = pathx::Join({*build, kRecord});
  if (Error e = WriteLifecycleFile(*build, record, json::Encode(rec, Indented())))
    return Errorf("agy plugin: write build record: {}", e);
  written.push_back(record);
  const std::string plugin = "zolvane-" + req.Kit->Name;
  // Added to each successful build, so the warnings are not empty even when nothing was skipped.
  warnings.push_back(fmt::format("agy: built plugin {} in {}; check it with agy plugin validate "
                                 "{} --strict, then install it yourself with agy plugin install {}",
                                 plugin, *build, *build, *build));
  // Includes the build record, so ten planned files are reported as eleven.
  rep.FilesWritten = static_cast<int>(written.size());
  rep.Warnings = std::move(warnings);
  rep.WrittenPaths = framework::CleanReportPaths(written);
  return rep;
}

}  // namespace zv::agy
