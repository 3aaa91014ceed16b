// What an uninstall takes out of a Codex config.toml: the kit's managed
// agents blocks, the agent tables the system wrote for the kit's own agent
// files, and, once no other kit is installed into the same Codex home or
// project, the system's MCP runtime registration. Everything else in the
// file stays as written: comments, order and the user's own tables.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "adapters/codex/agents.h"
#include "adapters/codex/configtoml.h"
#include "adapters/codex/mcpregister.h"
#include "adapters/codex/uninstallplan.h"
#include "adapters/framework/exactswap.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/store.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/installtxn/anchor.h"

namespace zv::codex {

namespace {

constexpr std::string_view kRuntimeServer = kAgentRuntimeServerName;

// Whether a config_file value names the system's own agents/<slug>.toml in
// this Codex folder.
bool NamesOwnAgentFile(const std::string& value, const std::string& slug, const std::string& dir) {
  const std::string rel = "agents/" + slug + ".toml";
  const std::string clean = pathx::Clean(value);
  return clean == rel || clean == pathx::Join({pathx::Clean(dir), rel});
}

// The config_file value of the table whose header is at line i, read from
// the lines alone: for a file that does not decode.
std::string ConfigFileFromLines(const std::vector<std::string>& lines,
                                const std::vector<harnessconfig::CodexTOMLLine>& classes, size_t i) {
  for (size_t j = i + 1; j < lines.size() && !classes[j].Header() && !classes[j].Fence; ++j) {
    auto key = harnessconfig::CodexTOMLAssignmentKey(lines[j]);
    if (!key || *key != harnessconfig::TOMLKeyPath{"config_file"}) continue;
    const size_t open = lines[j].find('"', lines[j].find('='));
    const size_t close = open == std::string::npos ? open : lines[j].find('"', open + 1);
    if (close == std::string::npos) return {};
    return lines[j].substr(open + 1, close - open - 1);
  }
  return {};
}

// The slugs of [agents.<slug>] tables outside every managed fence whose
// config_file names the system's own agent file (doc: the decoded text, or
// null when it does not decode).
std::vector<std::string> OwnAgentTables(std::string_view text, const harnessconfig::TOMLTable* doc,
                                        const std::string& dir) {
  std::vector<std::string> out;
  const std::vector<std::string> lines = strutil::Split(text, "\n");
  const auto classes = harnessconfig::ClassifyCodexTOMLLines(lines);
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = classes[i];
    if (c.Fence) {
      fenced = strutil::HasSuffix(strutil::TrimSpace(lines[i]), "-start ---");
      continue;
    }
    if (fenced || !c.Table || c.Key.size() != 2 || c.Key[0] != "agents") continue;
    std::string value;
    if (doc != nullptr) {
      const harnessconfig::TOMLValue* file =
          harnessconfig::LookupTOML(*doc, {"agents", c.Key[1], "config_file"});
      if (file == nullptr || file->AsString() == nullptr) continue;
      value = *file->AsString();
    } else {
      value = ConfigFileFromLines(lines, classes, i);
    }
    if (!value.empty() && NamesOwnAgentFile(value, c.Key[1], dir)) out.push_back(c.Key[1]);
  }
  return out;
}

// The text without the given keys, line by line; preserved false when that
// could only be had by a canonical rewrite.
Result<harnessconfig::CodexEditResult> RemoveKeys(std::string_view text,
                                                  const std::vector<harnessconfig::TOMLKeyPath>& keys) {
  auto doc = harnessconfig::DecodeCodexTOML(text);
  if (!doc.ok()) return doc.error();
  harnessconfig::TOMLTable target = harnessconfig::CloneAnyMap(*doc);
  std::vector<harnessconfig::CodexTextEdit> edits;
  for (const auto& key : keys) {
    harnessconfig::TOMLTable* parent = &target;
    for (size_t i = 0; i + 1 < key.size() && parent != nullptr; ++i) {
      auto it = parent->find(key[i]);
      parent = it == parent->end() ? nullptr : it->second.AsTable();
    }
    if (parent == nullptr) continue;
    parent->erase(key.back());
    harnessconfig::CodexTextEdit e;
    e.Path = key;
    e.Remove = true;
    edits.push_back(std::move(e));
  }
  return harnessconfig::EditCodexConfigText(text, target, edits);
}

}  // namespace

Result<std::string> CanonicalConfigPath(const std::string& path) {
  auto abs = installtxn::AbsClean(path);
  if (!abs.ok()) return abs.error();
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::weakly_canonical(pathx::Dir(*abs), ec);
  if (ec) return Error::New(ec.message());
  return pathx::Join({parent.string(), pathx::Base(*abs)});
}

std::string DefaultCodexConfigPath() {
  if (std::string over = env::CodexHomeOverride(); !over.empty())
    return pathx::Join({over, "config.toml"});
  auto home = backups::UserHomeDir();
  if (!home.ok() || home->empty()) return {};
  return pathx::Join({*home, ".codex", "config.toml"});
}

Result<CodexConfigStrip> StripManagedCodexConfigContentReport(std::string_view bytes,
                                                              const std::string& kit,
                                                              const std::string& codex_dir,
                                                              bool include_runtime,
                                                              bool include_features) {
  CodexConfigStrip out;
  std::string text(bytes);
  if (!kit.empty()) {
    for (;;) {
      auto [next, found] =
          StripFencedBlock(text, AgentsStartFence(kit), AgentsEndFence(kit));
      if (!found) break;
      text = std::move(next);
      out.changed = true;
    }
    // Agent tables outside the fences go only when nothing else changes;
    // a file that does not read as TOML keeps them, named in a warning.
    auto doc = harnessconfig::DecodeCodexTOML(text);
    if (!doc.ok()) {
      out.agentsLeft = OwnAgentTables(text, nullptr, codex_dir);
    } else {
      std::vector<std::string> slugs = OwnAgentTables(text, &*doc, codex_dir);
      if (!slugs.empty()) {
        std::vector<harnessconfig::TOMLKeyPath> keys;
        for (const std::string& s : slugs) keys.push_back({"agents", s});
        auto edited = RemoveKeys(text, keys);
        if (edited.ok() && edited->preserved) {
          text = edited->text;
          out.changed = true;
        } else {
          out.agentsLeft = slugs;
        }
      }
    }
  }
  if (include_features) {
    auto [next, found] = StripFencedBlock(text, kFeaturesStartFence,
                                                 kFeaturesEndFence);
    if (found) {
      text = std::move(next);
      out.changed = true;
    }
  }
  if (include_runtime) {
    auto [next, found] =
        StripFencedBlock(text, kRuntimeStartFence, kRuntimeEndFence);
    if (found) {
      text = std::move(next);
      out.changed = true;
    }
    auto doc = harnessconfig::DecodeCodexTOML(text);
    if (!doc.ok())
      return Errorf("kit uninstall: strip codex mcp key: codex strip: parse config: {}", doc.error());
    // Outside the fences only the exact record earlier releases wrote is
    // the system's; a table of that name the user wrote stays.
    if (IsDefaultAgentRuntimeEntry(*doc)) {
      auto edited = RemoveKeys(text, {{"mcp_servers", std::string(kRuntimeServer)}});
      if (!edited.ok()) return Errorf("kit uninstall: strip codex mcp key: {}", edited.error());
      text = edited->text;
      out.changed = true;
      out.canonicalRewrite = !edited->preserved;
    }
  }
  out.bytes = std::move(text);
  return out;
}

framework::ConfigStripTransform ManagedCodexConfigStripTransform(const std::string& kit,
                                                      const std::string& codex_dir,
                                                      bool include_runtime,
                                                      bool include_features) {
  return [kit, codex_dir, include_runtime,
          include_features](std::string_view current) -> Result<framework::StripOutput> {
    auto r = StripManagedCodexConfigContentReport(current, kit, codex_dir, include_runtime,
                                                  include_features);
    if (!r.ok()) return r.error();
    return framework::StripOutput{r->bytes, r->changed};
  };
}

Result<CodexConfigPlan> PlanManagedCodexConfigStrip(const std::string& config_path,
                                                    const std::string& kit, bool include_runtime,
                                                    bool include_features) {
  CodexConfigPlan out;
  auto canonical = CanonicalConfigPath(config_path);
  if (!canonical.ok())
    return Errorf("kit uninstall: resolve codex config {}: {}", config_path, canonical.error());
  const std::string dir = pathx::Dir(*canonical);
  // The exact open refuses a linked or irregular file before any plan.
  auto changes = framework::ConfigStripTransformWouldChange(
      *canonical, ManagedCodexConfigStripTransform(kit, dir, include_runtime, include_features));
  if (!changes.ok()) return changes.error();
  auto bytes = fsutil::ReadRegularIfPresent(*canonical);
  if (!bytes.ok()) return Errorf("kit uninstall: read codex config {}: {}", *canonical, bytes.error());
  if (!bytes->has_value()) return out;
  auto probe = StripManagedCodexConfigContentReport(**bytes, kit, dir, include_runtime,
                                                    include_features);
  if (!probe.ok()) return probe.error();
  std::vector<std::string> lines;
  if (!probe->agentsLeft.empty()) {
    lines.push_back(fmt::format(
        "kit uninstall: left Zolvane [agents.<slug>] entries in {} because the file does not parse "
        "as TOML or could not be rewritten without touching other settings: {}; remove the ones no "
        "installed kit still uses by hand",
        *canonical, strutil::Join(probe->agentsLeft, ", ")));
  }
  if (probe->changed && probe->canonicalRewrite) {
    lines.push_back(fmt::format(
        "kit uninstall: the Zolvane MCP runtime entry in {} is written in a form that cannot be "
        "removed line by line, so the file will be rewritten in canonical TOML form; every other "
        "setting is kept but its comments are not. The pre-uninstall copy is in the uninstall "
        "snapshot",
        *canonical));
  }
  out.warning = strutil::Join(lines, "\n");
  if (!*changes) return out;
  out.scheduled = true;
  out.op.path = *canonical;
  out.op.transform = ManagedCodexConfigStripTransform(kit, dir, include_runtime, include_features);
  return out;
}

}  // namespace zv::codex
