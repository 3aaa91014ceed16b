/*
 * Finds agents, which are markdown files under <root>/<kit>/agents, and builds the commands that
 * manage them. Two roots are read: the install root and the kits folder, and where both hold the
 * same agent the installed copy wins. List and Search walk whole trees through ListTree, while
 * Show and Install look at one path through LookUp; both routes end in LoadAgent, which fills an
 * Agent from the file's frontmatter. Copying and removing are left to kitassets, which PlaceOf
 * tells where the file lives.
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
#include "commands/agentscmd/agentscmd.h"
#include "commands/assetframe/builders.h"
#include "platform/env/env.h"
#include "platform/fsutil/listing.h"
#include "platform/yamlx/yamlx.h"

namespace zv::agentscmd {

namespace {

using kitassets::CopyPlace;

// A scalar's text; nullopt for a value of another kind.
std::optional<std::string> ScalarText(const yamlx::Node* n) {
  // A missing or null field counts as empty text, which is not an error; nullopt is kept for a
  // list or a mapping.
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return std::nullopt;
  return n->text();
}

std::optional<std::vector<std::string>> ScalarList(const yamlx::Node* n) {
  std::vector<std::string> out;
  if (n == nullptr || n->IsNull()) return out;
  if (!n->IsSequence()) return std::nullopt;
  for (const yamlx::Node& item : n->items()) {
    // Stricter than for a single field: a null item rejects the whole list, so "[a, null]" gives
    // nullopt and not one tag.
    if (!item.IsScalar() || item.IsNull()) return std::nullopt;
    out.push_back(item.text());
  }
  return out;
}

std::string AgentLeaf(const std::string& name) { return name + ".md"; }

// Maps a reference to its file in both roots: torvik/planner becomes planner.md in the agents
// folder of kit torvik.
CopyPlace PlaceOf(const Resolver& r, const kitassets::Ref& ref) {
  return CopyPlace{r.KitsDir, r.InstallRoot, ref.Kit, "agents", AgentLeaf(ref.Asset),
                   AgentLeaf(ref.Asset), "agents"};
}

// The agent of one file, or nullopt when its reference is not valid.
std::optional<Agent> LoadAgent(const std::string& kit, const std::string& name,
                               const std::string& path, bool installed) {
  // The name comes from a file on disk, so it goes through the same parser as a typed reference. A
  // file whose name does not parse is left out, since no command could refer to it.
  if (!kitassets::ParseRef(kit + "/" + name).ok()) return std::nullopt;
  Agent a;
  a.Kit = kit;
  a.Name = name;
  a.Installed = installed;
  auto head = kitassets::ReadHead(path);
  // A file whose head cannot be read still yields an agent with kit, name and state, so it stays
  // visible in the lists; its description then shows as "-".
  if (!head.ok()) return a;
  AgentFrontmatter fm = ParseAgentFrontmatter(*head);
  a.Description = std::move(fm.Description);
  a.Tools = std::move(fm.Tools);
  a.Model = std::move(fm.Model);
  a.Memory = std::move(fm.Memory);
  a.Tags = std::move(fm.Tags);
  return a;
}

Result<std::vector<Agent>> ScanAgentsDir(const std::string& dir, const std::string& kit,
                                         bool installed) {
  fsutil::ListOptions opts;
  // The loop below needs the type of each entry to leave out folders.
  opts.typed = true;
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::ListedEntry> entries, fsutil::ListDir(dir, opts));
  std::vector<Agent> out;
  for (const fsutil::ListedEntry& e : entries) {
    // Tests for a folder and nothing else, so a symbolic link named like an agent passes. LookUp
    // agrees with this, as it uses Lstat and does not follow the link.
    if (e.type == DT_DIR) continue;
    if (strutil::HasPrefix(e.name, "_") || strutil::HasPrefix(e.name, ".")) continue;
    if (!strutil::HasSuffix(e.name, ".md")) continue;
    // Drops the 3 characters of ".md": "planner.md" becomes "planner". The name cannot be empty
    // here, because a file called just ".md" was skipped for its leading dot.
    const std::string name = e.name.substr(0, e.name.size() - 3);
    if (auto a = LoadAgent(kit, name, pathx::Join({dir, e.name}), installed))
      out.push_back(std::move(*a));
  }
  return out;
}

void SortByKey(std::vector<Agent>* agents) {
  std::sort(agents->begin(), agents->end(),
            [](const Agent& a, const Agent& b) { return a.Key() < b.Key(); });
}

Result<std::vector<Agent>> ListTree(const std::string& root, const kitassets::Filter& filter,
                                    bool installed) {
  auto kits = kitassets::KitFolders(root);
  if (!kits.ok())
    return Errorf("agents: read {} {}: {}", installed ? "install root" : "kits dir",
                  strutil::Quote(root), kits.error());
  std::vector<Agent> out;
  for (const std::string& kit : *kits) {
    // Applies the kit part of the filter, where an empty kit means all kits. Tags are left to
    // Service::List, which must first know every installed key.
    if (!filter.Kit.empty() && kit != filter.Kit) continue;
    auto found = ScanAgentsDir(pathx::Join({root, kit, "agents"}), kit, installed);
    // A kit whose agents folder cannot be listed adds nothing, and the other kits still count. A
    // root that cannot be read, by contrast, fails the whole call above.
    if (!found.ok()) continue;
    for (Agent& a : *found) out.push_back(std::move(a));
  }
  SortByKey(&out);
  return out;
}

// The file as an agent when it is a file (a folder or nothing is absent).
std::optional<Agent> LookUp(const std::string& root, const kitassets::Ref& ref, bool installed) {
  const std::string path = pathx::Join({root, ref.Kit, "agents", AgentLeaf(ref.Asset)});
  auto info = fsutil::Lstat(path);
  if (!info.ok() || info->IsDir()) return std::nullopt;
  return LoadAgent(ref.Kit, ref.Asset, path, installed);
}

Error NotFound(const kitassets::Ref& ref) {
  return Errorf("{}: {}", kitassets::ErrNotFound(), ref.String());
}

}  // namespace

// Returns an empty record on any problem and reports no error. The fields are filled after the
// last check, so a caller gets either a whole record or an empty one, not a half-read one.
AgentFrontmatter ParseAgentFrontmatter(std::string_view head) {
  AgentFrontmatter fm;
  auto block = kitassets::FrontmatterBlock(head);
  if (!block) return fm;
  yamlx::ParseOptions opts;
  opts.read_only = true;
  auto doc = yamlx::Parse(*block, opts);
  if (!doc.ok() || !doc->root) return fm;
  const yamlx::Node& root = *doc->root;
  if (!root.IsMapping()) return fm;
  auto desc = ScalarText(root.Get("description"));
  auto model = ScalarText(root.Get("model"));
  auto memory = ScalarText(root.Get("memory"));
  auto tools = ScalarText(root.Get("tools"));
  // The name is read just for the kind check below; LoadAgent takes the agent's name from the
  // file. A list under "name" therefore still empties the record.
  auto name = ScalarText(root.Get("name"));
  auto tags = ScalarList(root.Get("tags"));
  auto keywords = ScalarList(root.Get("keywords"));
  // One field of the wrong kind spoils the whole record, as a typed decode does.
  if (!desc || !model || !memory || !tools || !name || !tags || !keywords) return fm;
  fm.Description = *desc;
  fm.Model = *model;
  fm.Memory = *memory;
  // Keywords stand in when there are no tags; the two lists are not merged.
  fm.Tags = tags->empty() ? *keywords : *tags;
  // Tools are one comma-separated string: "Read, , Grep" gives Read and Grep, with the blank piece
  // dropped. A YAML list here is the wrong kind and has already emptied the record, description
  // included.
  for (const std::string& piece : strutil::Split(*tools, ",")) {
    std::string t(strutil::TrimSpace(piece));
    if (!t.empty()) fm.Tools.push_back(std::move(t));
  }
  return fm;
}

std::string Agent::SummaryLine() const {
  return kitassets::AssetSummaryLine(Key(), Installed, Description);
}

std::vector<std::string> Agent::DetailLines() const {
  auto line = [](std::string_view label, const std::string& value) {
    // The label and its colon fill 13 columns: "ref:" gets 9 spaces, and "description:", at 12
    // characters the longest label used here, gets one.
    return fmt::format("{:<13}{}", std::string(label) + ":", value);
  };
  std::vector<std::string> out = {line("ref", Key()), line("name", Name), line("kit", Kit),
                                  line("description", Description.empty() ? "-" : Description)};
  if (!Model.empty()) out.push_back(line("model", Model));
  if (!Memory.empty()) out.push_back(line("memory", Memory));
  if (!Tools.empty()) out.push_back(line("tools", strutil::Join(Tools, ", ")));
  if (!Tags.empty()) out.push_back(line("tags", strutil::Join(Tags, ", ")));
  out.push_back(line("state", Installed ? "installed" : "available"));
  return out;
}

kitassets::AssetRow Agent::AssetRow() const {
  return {Name, Description.empty() ? "-" : Description, Kit,
          Installed ? "installed" : "available"};
}

json::Value Agent::JSONValue() const {
  auto list = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const std::string& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  json::Object o;
  o.Set("kit", Kit);
  o.Set("name", Name);
  // Written even when empty, and without the "-" that the text forms show. Tools, model, memory
  // and tags are left out when empty, so a reader of the JSON must allow for missing keys.
  o.Set("description", Description);
  if (!Tools.empty()) o.Set("tools", list(Tools));
  if (!Model.empty()) o.Set("model", Model);
  if (!Memory.empty()) o.Set("memory", Memory);
  if (!Tags.empty()) o.Set("tags", list(Tags));
  o.Set("installed", Installed);
  return json::Value(std::move(o));
}

Result<Resolver> NewResolverFromEnv() { return kitassets::AssetRootsFromEnv("agents"); }

Result<std::vector<Agent>> Service::List(const ctx::Context&, const kitassets::Filter& filter) {
  ZV_ASSIGN_OR_RETURN(std::vector<Agent> installed,
                      ListTree(resolver_->InstallRoot, filter, true));
  ZV_ASSIGN_OR_RETURN(std::vector<Agent> available, ListTree(resolver_->KitsDir, filter, false));
  // Holds every installed key, including those the tag filter will drop. If the installed
  // torvik/planner lacks a wanted tag that the kit's copy has, neither is listed; otherwise the
  // kit's copy would appear as available although the agent is installed. The set has to be filled
  // before the agents are moved out below.
  std::set<std::string> seen;
  for (const Agent& a : installed) seen.insert(a.Key());
  std::vector<Agent> out;
  for (Agent& a : installed)
    if (kitassets::HasEveryTag(a.Tags, filter.Tags)) out.push_back(std::move(a));
  for (Agent& a : available)
    if (!seen.count(a.Key()) && kitassets::HasEveryTag(a.Tags, filter.Tags))
      out.push_back(std::move(a));
  // Both lists came sorted, but one was appended to the other, so the result needs sorting again.
  SortByKey(&out);
  return out;
}

Result<Agent> Service::Show(const ctx::Context&, const kitassets::Ref& ref) {
  // The install root is tried first, so an agent present in both places is described by its
  // installed file, which may differ from the one in the kit.
  if (auto a = LookUp(resolver_->InstallRoot, ref, true)) return *a;
  if (auto a = LookUp(resolver_->KitsDir, ref, false)) return *a;
  return NotFound(ref);
}

Result<std::pair<Agent, kitassets::InstallReport>> Service::Install(
    const ctx::Context&, const kitassets::Ref& ref, const kitassets::InstallOptions& opts) {
  const CopyPlace place = PlaceOf(*resolver_, ref);
  // The source is checked and read before anything at the destination
  // changes, so a refused source leaves the installed copy as it was.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, kitassets::ReadSource(place));
  if (!bytes) return NotFound(ref);
  ZV_TRY_STATUS(kitassets::WriteCopy(place, *bytes, opts.Force));
  // Reads the agent back from the install root, so the result describes the file that is now there
  // and not the source.
  std::optional<Agent> got = LookUp(resolver_->InstallRoot, ref, true);
  if (!got) return NotFound(ref);
  return std::pair<Agent, kitassets::InstallReport>{std::move(*got),
                                                    kitassets::CopyReport(place, "agent")};
}

Result<kitassets::RemoveResult> Service::Remove(const ctx::Context&, const kitassets::Ref& ref) {
  // Passes on whether the copy was already absent, which lets the caller tell that case from a
  // real removal; NotFound is not used here.
  ZV_ASSIGN_OR_RETURN(bool absent, kitassets::RemoveCopy(PlaceOf(*resolver_, ref)));
  return kitassets::RemoveResult{ref, absent};
}

Result<std::vector<Agent>> Service::Search(const ctx::Context& ctx, std::string_view query) {
  // The empty filter takes in all kits and tags, and an installed copy still hides the kit's copy.
  ZV_ASSIGN_OR_RETURN(std::vector<Agent> all, List(ctx, {}));
  const std::string q = strutil::ToLower(strutil::TrimSpace(query));
  // A blank query finds nothing, rather than everything.
  if (q.empty()) return std::vector<Agent>{};
  const std::vector<std::string> words = strutil::Fields(q);
  std::vector<std::pair<int, Agent>> hits;
  for (Agent& a : all) {
    const std::string name = strutil::ToLower(a.Name);
    const std::string desc = strutil::ToLower(a.Description);
    // Adds up points for each word: 3 in the name, 2 for each matching tag, 1 in the description.
    // For "code review", an agent "reviewer" tagged "code" and described as "Reviews code" gets 2
    // + 1 for the first word and 3 + 1 for the second, 7 in all. One matching word is enough to be
    // a hit.
    int score = 0;
    for (const std::string& w : words) {
      if (name.find(w) != std::string::npos) score += 3;
      if (desc.find(w) != std::string::npos) score += 1;
      for (const std::string& tag : a.Tags)
        if (strutil::ToLower(tag).find(w) != std::string::npos) score += 2;
    }
    if (score > 0) hits.emplace_back(score, std::move(a));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
    // Higher scores come first, and equal scores fall back to the key, so the order does not
    // depend on how the files were listed.
    if (x.first != y.first) return x.first > y.first;
    return x.second.Key() < y.second.Key();
  });
  std::vector<Agent> out;
  for (auto& h : hits) out.push_back(std::move(h.second));
  return out;
}

const kitassets::CommandSpec& AgentsSpec() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const kitassets::CommandSpec spec{"agent",  "an",           "agents",
                                           "agents", "torvik/planner", "code"};
  return spec;
}

// Takes the service from outside, so the same command tree can stand over the real service or over
// one that just carries an error. The model subcommand is the exception: it is built without the
// service.
std::unique_ptr<cmdtree::Command> NewAgentsCmdOver(std::shared_ptr<kitassets::Service<Agent>> service) {
  const kitassets::CommandSpec& spec = AgentsSpec();
  auto cmd = std::make_unique<cmdtree::Command>("agents", "Per-agent management commands");
  help::HelpSpec hs;
  hs.Details =
      "List, install, remove, show, and search individual agents from any kit, and manage the "
      "model each installed agent runs on.";
  hs.Examples = {"zv agents list", "zv agents install " + spec.ExampleRef,
                 "zv agents show " + spec.ExampleRef, "zv agents model list"};
  help::ConfigureHelp(cmd.get(), std::move(hs));
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(assetframe::BuildListCmd<Agent>(service, spec));
  cmd->AddCommand(assetframe::BuildShowCmd<Agent>(service, spec));
  cmd->AddCommand(assetframe::BuildInstallCmd<Agent>(service, spec));
  cmd->AddCommand(assetframe::BuildRemoveCmd(service, spec));
  cmd->AddCommand(assetframe::BuildSearchCmd<Agent>(service, spec));
  cmd->AddCommand(NewModelCmd());
  return cmd;
}

std::unique_ptr<cmdtree::Command> NewAgentsCmd() {
  auto resolver = NewResolverFromEnv();
  if (!resolver.ok())
    return NewAgentsCmdOver(
        std::make_shared<kitassets::UnavailableService<Agent>>(resolver.error()));
  return NewAgentsCmdOver(
      std::make_shared<Service>(std::make_shared<const Resolver>(std::move(*resolver))));
}

}  // namespace zv::agentscmd
