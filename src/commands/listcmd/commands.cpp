/*
 * Presents Markdown slash commands from two folder trees, the kits and the install root, as one
 * set of records compared by their Kit/Name key. A kit file may sit in nested folders, so its
 * relative path is flattened into a name, while an installed copy is a single flat file with that
 * name. Listing merges both trees, and search scores the merged list. Install and Remove scan the
 * kit again to get back from the flat name to the nested source path, then leave the file work to
 * kitassets. The command tree is built over a service interface, so it can also be built when the
 * roots can't be resolved.
 */
#include <dirent.h>
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/assetframe/builders.h"
#include "commands/listcmd/listcmd.h"
#include "platform/env/env.h"
#include "platform/fsutil/listing.h"
#include "platform/yamlx/yamlx.h"

namespace zv::listcmd {

namespace {

using kitassets::CopyPlace;

// Lets the name rules below split on one separator: git\commit.md and git/commit.md then give the
// same names.
std::string ToSlashes(std::string_view rel) {
  std::string s(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A value as front matter text: scalars as written, lists bracketed, other
// collections in their one-line form.
std::string CoerceText(const yamlx::Node* n) {
  // A missing key and an explicit null both become empty text, so callers can't tell them apart.
  if (n == nullptr || n->IsNull()) return "";
  if (n->IsScalar()) return n->text();
  if (n->IsSequence()) {
    std::vector<std::string> parts;
    for (const yamlx::Node& item : n->items()) parts.push_back(CoerceText(&item));
    // An unquoted argument-hint: [file] is a one-item list to YAML; the brackets turn it back into
    // the text [file]. Nested lists recurse, so [a, [b, c]] keeps its inner brackets.
    return "[" + strutil::Join(parts, ", ") + "]";
  }
  return yamlx::EmitFlow(*n);
}

// Keeps "no keywords" apart from "an empty list": a missing key, a null, an empty string or a
// mapping gives nullopt, while keywords: [] gives a list with nothing in it. JSONValue writes the
// two differently.
std::optional<std::vector<std::string>> CoerceList(const yamlx::Node* n) {
  if (n == nullptr || n->IsNull()) return std::nullopt;
  if (n->IsSequence()) {
    std::vector<std::string> out;
    for (const yamlx::Node& item : n->items()) {
      // Null and empty items are dropped here, so a list made up of just those ends as an empty
      // list, not as nullopt.
      std::string t = CoerceText(&item);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  // A lone string becomes one tag and is not split, so "git, review" is a single tag with a comma
  // in it.
  if (n->IsString() && !n->text().empty()) return std::vector<std::string>{n->text()};
  return std::nullopt;
}

void FillFrom(Command* c, const std::string& path) {
  auto head = kitassets::ReadHead(path);
  // A file whose head can't be read still gets a record; its description, tags and hint just stay
  // empty. One bad file therefore doesn't fail a listing.
  if (!head.ok()) return;
  CommandFrontmatter fm = ParseFrontmatter(*head);
  c->Description = std::move(fm.Description);
  c->Tags = std::move(fm.Keywords);
  c->ArgumentHint = std::move(fm.ArgumentHint);
}

// Compares the bytes of Kit/Name, separator included. Kit a-b comes before kit a, because '-' in
// a-b/x sorts below '/' in a/x.
void SortByKey(std::vector<Command>* v) {
  std::sort(v->begin(), v->end(),
            [](const Command& a, const Command& b) { return a.Key() < b.Key(); });
}

// Collects the .md files below dir (rel: their path below the walk's root);
// folders named with a leading "." or "_" are not entered.
Error Walk(const std::string& root, const std::string& rel, std::vector<std::string>* files) {
  // root stays fixed through the recursion while rel grows by one folder at a time, so the
  // collected paths are relative to the commands folder at any depth.
  const std::string dir = rel.empty() ? root : pathx::Join({root, rel});
  fsutil::ListOptions opts;
  // The branches below depend on e.type, so the listing has to ask for entry types.
  opts.typed = true;
  opts.by_name = true;
  auto entries = fsutil::ListDir(dir, opts);
  // A failure in a subfolder ends the whole walk, and the message names the top folder whichever
  // level failed.
  if (!entries.ok()) return Errorf("commands: walk {}: {}", strutil::Quote(root), entries.error());
  for (const fsutil::ListedEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    // An entry typed as a symbolic link matches neither branch, so links are not entered or
    // collected, and a link loop can't make the recursion endless.
    if (e.type == DT_DIR) {
      if (strutil::HasPrefix(e.name, ".") || strutil::HasPrefix(e.name, "_")) continue;
      ZV_TRY_STATUS(Walk(root, child, files));
    } else if (e.type == DT_REG && strutil::HasSuffix(e.name, ".md")) {
      files->push_back(child);
    }
  }
  return Error();
}

Result<std::vector<Command>> WalkCommandsDir(const std::string& root, const std::string& kit,
                                             bool installed) {
  std::vector<std::string> files;
  ZV_TRY_STATUS(Walk(root, "", &files));
  // Walk's order is by entry within each folder, which is not the order of whole paths: it enters
  // git before it reaches git-commit.md. Sorting the full paths fixes which file wins when two
  // flatten to the same name.
  std::sort(files.begin(), files.end());
  std::set<std::string> names;
  std::vector<Command> out;
  for (const std::string& rel : files) {
    std::optional<std::string> name = FlatName(rel);
    // Files that aren't commands are skipped, and so is a second file with a name already taken.
    // git-commit.md and git/commit.md both flatten to git-commit; the first sorts lower, so it is
    // kept and the nested one is dropped.
    if (!name || !names.insert(*name).second) continue;
    Command c;
    c.Kit = kit;
    c.Name = *name;
    c.SlashName = SlashName(rel);
    c.RelPath = rel;
    c.Installed = installed;
    FillFrom(&c, pathx::Join({root, rel}));
    out.push_back(std::move(c));
  }
  return out;
}

// Describes a copy in the install root. The flat file name no longer tells where folders were
// joined, so the slash name is the flat name too: git/commit.md shows as git:commit from the kit
// but as git-commit once installed.
Command InstalledRecord(const std::string& kit, const std::string& name, const std::string& path) {
  Command c;
  c.Kit = kit;
  c.Name = name;
  c.SlashName = name;
  c.RelPath = name + ".md";
  c.Installed = true;
  FillFrom(&c, path);
  return c;
}

Error NotFound(const kitassets::Ref& ref) {
  return Errorf("{}: {}", kitassets::ErrNotFound(), ref.String());
}

}  // namespace

// Turns git/commit.md into git-commit: the ending is cut, the path is split at the slashes and the
// parts are joined with dashes. The mapping can't be reversed, since git-commit.md gives the same
// name.
std::optional<std::string> FlatName(std::string_view rel_in) {
  std::string rel = ToSlashes(rel_in);
  if (!strutil::HasSuffix(rel, ".md")) return std::nullopt;
  rel.resize(rel.size() - 3);
  // Refuses ".." anywhere in the path, even inside a longer name such as a..b.
  if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
  std::vector<std::string> segs = strutil::Split(rel, "/");
  // The empty test has to come first, since the other two read s[0]. Walk skips folders by the
  // same leading characters, but file names get that check here.
  for (const std::string& s : segs)
    if (s.empty() || s[0] == '.' || s[0] == '_') return std::nullopt;
  std::string name = strutil::Join(segs, "-");
  // Runs the name through the ref parser with a placeholder kit, so a file whose name could not be
  // written as a ref is never listed.
  if (!kitassets::ParseRef("k/" + name).ok()) return std::nullopt;
  return name;
}

std::string SlashName(std::string_view rel_in) {
  std::string rel = ToSlashes(rel_in);
  if (strutil::HasSuffix(rel, ".md")) rel.resize(rel.size() - 3);
  // Just the first slash becomes a colon: a/b/c.md gives a:b/c, and a file at the top level keeps
  // its plain name.
  const size_t slash = rel.find('/');
  if (slash == std::string::npos) return rel;
  return rel.substr(0, slash) + ":" + rel.substr(slash + 1);
}

// Fails soft: a missing block, a YAML error or a root that isn't a mapping all return the empty
// record, which callers can't tell from front matter without these keys.
CommandFrontmatter ParseFrontmatter(std::string_view head) {
  CommandFrontmatter fm;
  auto block = kitassets::FrontmatterBlock(head);
  if (!block) return fm;
  yamlx::ParseOptions opts;
  opts.read_only = true;
  auto doc = yamlx::Parse(*block, opts);
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return fm;
  // root refers into doc, so the values are copied out as strings before doc goes out of scope.
  const yamlx::Node& root = *doc->root;
  fm.Description = CoerceText(root.Get("description"));
  fm.ArgumentHint = CoerceText(root.Get("argument-hint"));
  fm.Keywords = CoerceList(root.Get("keywords"));
  return fm;
}

std::string Command::SummaryLine() const {
  return kitassets::AssetSummaryLine(Key(), Installed, Description);
}

std::vector<std::string> Command::DetailLines() const {
  auto line = [](std::string_view label, const std::string& value) {
    // The colon is added before padding, so it counts towards the 15 columns. The longest label,
    // argument_hint, takes 14 with its colon and still leaves a space before the value.
    return fmt::format("{:<15}{}", std::string(label) + ":", value);
  };
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::vector<std::string> out = {line("ref", Key()),
                                  line("name", Name),
                                  line("slash_name", orDash(SlashName)),
                                  line("kit", Kit),
                                  line("rel_path", orDash(RelPath)),
                                  line("description", orDash(Description))};
  // The hint and the tags are left out when empty, whereas the other optional values keep their
  // line and show a dash.
  if (!ArgumentHint.empty()) out.push_back(line("argument_hint", ArgumentHint));
  if (Tags && !Tags->empty()) out.push_back(line("tags", strutil::Join(*Tags, ", ")));
  out.push_back(line("state", Installed ? "installed" : "available"));
  return out;
}

kitassets::AssetRow Command::AssetRow() const {
  return {SlashName, Description.empty() ? "-" : Description, Kit,
          Installed ? "installed" : "available"};
}

json::Value Command::JSONValue() const {
  json::Object o;
  o.Set("kit", Kit);
  o.Set("name", Name);
  o.Set("slash_name", SlashName);
  o.Set("rel_path", RelPath);
  o.Set("description", Description);
  // No keywords is written as null and an empty list as [], which keeps the difference made by
  // CoerceList visible to JSON readers.
  if (Tags) {
    json::Array a;
    for (const std::string& t : *Tags) a.push_back(json::Value(t));
    o.Set("tags", json::Value(std::move(a)));
  } else {
    o.Set("tags", json::Value());
  }
  // argument_hint is absent when empty, while description is written even as an empty string.
  if (!ArgumentHint.empty()) o.Set("argument_hint", ArgumentHint);
  o.Set("installed", Installed);
  return json::Value(std::move(o));
}

Result<Resolver> NewResolverFromEnv() { return kitassets::AssetRootsFromEnv("commands"); }

Result<std::vector<Command>> Service::ListAvailable(const std::string& kit_filter) const {
  const std::string& root = resolver_->KitsDir;
  auto kits = kitassets::KitFolders(root);
  if (!kits.ok())
    return Errorf("commands: read kits dir {}: {}", strutil::Quote(root), kits.error());
  std::sort(kits->begin(), kits->end());
  std::vector<Command> out;
  for (const std::string& kit : *kits) {
    if (!kit_filter.empty() && kit != kit_filter) continue;
    // The folder name is checked with a placeholder asset, so a kit that no ref could name is
    // passed over.
    if (!kitassets::ParseRef(kit + "/x").ok()) continue;
    const std::string dir = pathx::Join({root, kit, "commands"});
    auto info = fsutil::Lstat(dir);
    // A kit without a commands folder is normal and is skipped. Lstat doesn't follow links, so a
    // commands folder that is itself a link is skipped as well.
    if (!info.ok() || !info->IsDir()) continue;
    // Unlike a missing folder, a walk that fails in one kit fails the whole listing.
    ZV_ASSIGN_OR_RETURN(std::vector<Command> found, WalkCommandsDir(dir, kit, false));
    for (Command& c : found) out.push_back(std::move(c));
  }
  SortByKey(&out);
  return out;
}

Result<std::vector<Command>> Service::ListInstalled(const std::string& kit_filter) const {
  const std::string& root = resolver_->InstallRoot;
  auto kits = kitassets::KitFolders(root);
  if (!kits.ok())
    return Errorf("commands: read install root {}: {}", strutil::Quote(root), kits.error());
  std::vector<Command> out;
  for (const std::string& kit : *kits) {
    if (!kit_filter.empty() && kit != kit_filter) continue;
    const std::string dir = pathx::Join({root, kit, "commands"});
    fsutil::ListOptions opts;
    opts.typed = true;
    auto entries = fsutil::ListDir(dir, opts);
    // Looser than ListAvailable: a kit whose commands folder is missing or can't be read adds
    // nothing, and the listing goes on.
    if (!entries.ok()) continue;
    for (const fsutil::ListedEntry& e : *entries) {
      // Installed copies lie flat, so folders are not entered. Everything else with the .md ending
      // counts, links included, whereas Walk takes regular files alone.
      if (e.type == DT_DIR || !strutil::HasSuffix(e.name, ".md")) continue;
      const std::string name = e.name.substr(0, e.name.size() - 3);
      if (!kitassets::ParseRef(kit + "/" + name).ok()) continue;
      out.push_back(InstalledRecord(kit, name, pathx::Join({dir, e.name})));
    }
  }
  SortByKey(&out);
  return out;
}

// Needs no scan, because the flat name gives the path directly: kit k and asset git-commit lead to
// k/commands/git-commit.md.
std::optional<Command> Service::InstalledLookup(const kitassets::Ref& ref) const {
  const std::string path =
      pathx::Join({resolver_->InstallRoot, ref.Kit, "commands", ref.Asset + ".md"});
  auto info = fsutil::Lstat(path);
  if (!info.ok() || info->IsDir()) return std::nullopt;
  return InstalledRecord(ref.Kit, ref.Asset, path);
}

std::optional<Command> Service::AvailableLookup(const kitassets::Ref& ref) const {
  auto found = ListAvailable(ref.Kit);
  if (!found.ok()) return std::nullopt;
  for (Command& c : *found)
    if (c.Name == ref.Asset) return std::move(c);
  return std::nullopt;
}

Result<std::vector<Command>> Service::List(const ctx::Context&, const kitassets::Filter& filter) {
  ZV_ASSIGN_OR_RETURN(std::vector<Command> installed, ListInstalled(filter.Kit));
  ZV_ASSIGN_OR_RETURN(std::vector<Command> available, ListAvailable(filter.Kit));
  std::set<std::string> seen;
  // Keys are taken before the tag filter runs, so an installed copy that fails the filter still
  // hides its kit version instead of letting it show as available.
  for (const Command& c : installed) seen.insert(c.Key());
  std::vector<Command> out;
  auto keep = [&](const Command& c) {
    // Missing tags are matched as an empty list.
    return kitassets::HasEveryTag(c.Tags.value_or(std::vector<std::string>{}), filter.Tags);
  };
  for (Command& c : installed)
    if (keep(c)) out.push_back(std::move(c));
  for (Command& c : available)
    if (!seen.count(c.Key()) && keep(c)) out.push_back(std::move(c));
  SortByKey(&out);
  return out;
}

Result<Command> Service::Show(const ctx::Context&, const kitassets::Ref& ref) {
  // The installed copy wins, so its own front matter is shown even where the kit's file has since
  // changed.
  if (auto c = InstalledLookup(ref)) return *c;
  if (auto c = AvailableLookup(ref)) return *c;
  return NotFound(ref);
}

Result<std::pair<Command, kitassets::InstallReport>> Service::Install(
    const ctx::Context&, const kitassets::Ref& ref, const kitassets::InstallOptions& opts) {
  std::optional<Command> source = AvailableLookup(ref);
  if (!source) return NotFound(ref);
  // The source keeps its nested path and the copy gets the flat one, for example
  // commands/git/commit.md to commands/git-commit.md.
  const CopyPlace place{resolver_->KitsDir, resolver_->InstallRoot, ref.Kit,  "commands",
                        source->RelPath,    ref.Asset + ".md",      "commands"};
  // The source is checked and read before the destination changes, so a
  // refused source leaves an installed copy as it was.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, kitassets::ReadSource(place));
  // The kit file can be gone between the scan above and this read, and that is reported like an
  // unknown ref.
  if (!bytes) return NotFound(ref);
  ZV_TRY_STATUS(kitassets::WriteCopy(place, *bytes, opts.Force));
  Command got;
  // Reads the record back from the install root, so the result describes the copy on disk with its
  // flat slash name. If that lookup finds nothing, the kit's record is used with the flag set.
  if (auto c = InstalledLookup(ref)) {
    got = std::move(*c);
  } else {
    got = std::move(*source);
    got.Installed = true;
  }
  return std::pair<Command, kitassets::InstallReport>{std::move(got),
                                                      kitassets::CopyReport(place, "command")};
}

Result<kitassets::RemoveResult> Service::Remove(const ctx::Context&, const kitassets::Ref& ref) {
  // The kit's file is optional here: a copy can still be removed after its kit has dropped the
  // command, and the source path is then empty.
  std::optional<Command> source = AvailableLookup(ref);
  const CopyPlace place{resolver_->KitsDir,
                        resolver_->InstallRoot,
                        ref.Kit,
                        "commands",
                        source ? source->RelPath : std::string(),
                        ref.Asset + ".md",
                        "commands"};
  ZV_ASSIGN_OR_RETURN(bool absent, kitassets::RemoveCopy(place));
  return kitassets::RemoveResult{ref, absent};
}

Result<std::vector<Command>> Service::Search(const ctx::Context& ctx, std::string_view query) {
  // Listing comes before the blank-query check, so a folder error is reported even for an empty
  // query.
  ZV_ASSIGN_OR_RETURN(std::vector<Command> all, List(ctx, {}));
  const std::string q = strutil::ToLower(strutil::TrimSpace(query));
  if (q.empty()) return std::vector<Command>{};
  const std::vector<std::string> words = strutil::Fields(q);
  std::vector<std::pair<int, Command>> hits;
  for (Command& c : all) {
    const std::string name = strutil::ToLower(c.Name);
    const std::string slash = strutil::ToLower(c.SlashName);
    const std::string desc = strutil::ToLower(c.Description);
    int score = 0;
    // Words match as substrings and their scores add up; one matching word is enough for a hit.
    // For "git commit", a command git-commit with slash name git:commit and "Make a git commit" as
    // its description gets 3+2+1 per word, 12 in all. Each tag containing a word adds 2 more.
    for (const std::string& w : words) {
      if (name.find(w) != std::string::npos) score += 3;
      if (slash.find(w) != std::string::npos) score += 2;
      if (desc.find(w) != std::string::npos) score += 1;
      if (c.Tags)
        for (const std::string& tag : *c.Tags)
          if (strutil::ToLower(tag).find(w) != std::string::npos) score += 2;
    }
    // c can be moved from here because the scoring above is finished with it.
    if (score > 0) hits.emplace_back(score, std::move(c));
  }
  // Best score first, with ties in key order, so the same files give the same output.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second.Key() < y.second.Key();
  });
  std::vector<Command> out;
  for (auto& h : hits) out.push_back(std::move(h.second));
  return out;
}

const kitassets::CommandSpec& CommandsSpec() {
  static const kitassets::CommandSpec spec{"command",  "a",           "commands",
                                           "commands", "velcana/plan", "email"};
  return spec;
}

std::unique_ptr<cmdtree::Command> NewCommandsCmdOver(
    std::shared_ptr<kitassets::Service<Command>> service) {
  const kitassets::CommandSpec& spec = CommandsSpec();
  auto cmd = std::make_unique<cmdtree::Command>("commands", "Per-slash-command management commands");
  help::HelpSpec hs;
  hs.Details = "List, install, remove, show, and search individual slash commands from any kit.";
  hs.Examples = {"zv commands list", "zv commands install " + spec.ExampleRef,
                 "zv commands show " + spec.ExampleRef};
  help::ConfigureHelp(cmd.get(), std::move(hs));
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(assetframe::BuildListCmd<Command>(service, spec));
  cmd->AddCommand(assetframe::BuildShowCmd<Command>(service, spec));
  cmd->AddCommand(assetframe::BuildInstallCmd<Command>(service, spec));
  cmd->AddCommand(assetframe::BuildRemoveCmd(service, spec));
  cmd->AddCommand(assetframe::BuildSearchCmd<Command>(service, spec));
  return cmd;
}

// When the roots can't be resolved, the group is still built with its subcommands and help, over a
// service that carries the error.
std::unique_ptr<cmdtree::Command> NewCommandsCmd() {
  auto resolver = NewResolverFromEnv();
  if (!resolver.ok())
    return NewCommandsCmdOver(
        std::make_shared<kitassets::UnavailableService<Command>>(resolver.error()));
  return NewCommandsCmdOver(
      std::make_shared<Service>(std::make_shared<const Resolver>(std::move(*resolver))));
}

}  // namespace zv::listcmd
