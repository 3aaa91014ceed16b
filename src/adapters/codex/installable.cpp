#include "adapters/codex/installable.h"

#include <fmt/format.h>

#include <cstdlib>

#include "adapters/codex/configtoml.h"
#include "adapters/codex/emitscope.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"

namespace zv::codex {

std::string ResolveCodexHomeOrDefault() {
  auto home = ResolveCodexHome();
  if (home.ok()) return *home;
  return pathx::Join({"~", ".codex"});
}

std::string FindCodexBin() {
  std::string over = env::Trimmed("ZOLVANE_CODEX_BIN");
  if (!over.empty()) return fsutil::Stat(over).ok() ? over : std::string();
  auto found = procx::LookPath("codex");
  return found.ok() ? *found : std::string();
}

std::string ProbeSkillsDir(const std::string& codex_home, io::Writer& notices) {
  std::string over = env::Trimmed("CODEX_SKILLS_DIR");
  if (!over.empty()) {
    (void)notices.Write(fmt::format("[i] codex skill path resolved (env override): {}\n", over));
    return over;
  }
  const std::string dir = pathx::Join({codex_home, "skills"});
  if (!FindCodexBin().empty()) {
    (void)notices.Write(fmt::format("[i] codex skill path resolved: {}\n", dir));
  } else {
    (void)notices.Write(fmt::format("[i] codex binary not found; skill path defaulting to: {}\n", dir));
  }
  return dir;
}

std::vector<kitinstall::ContentPath> CodexInstallable::KitContentTargets() const {
  const std::string home = ResolveCodexHomeOrDefault();
  io::Writer& out = notices_ ? *notices_ : io::Stderr();
  return {
      {"codex", "skill", ProbeSkillsDir(home, out)},
      {"codex", "agents_md", pathx::Join({home, "AGENTS.md"})},
  };
}

Result<std::string> ResolveConfigPath() {
  std::string over = env::CodexHomeOverride();
  if (!over.empty()) return pathx::Join({over, "config.toml"});
  auto home = framework::UserHome();
  if (!home.ok()) return Errorf("resolve home dir: {}", home.error());
  return pathx::Join({*home, ".codex", "config.toml"});
}

bool IsCodexBuiltinProvider(std::string_view id) {
  return id == "openai" || id == "ollama" || id == "lmstudio" || id == "amazon-bedrock";
}

namespace {

using harnessconfig::TOMLTable;
using harnessconfig::TOMLValue;

std::string TextAnswer(const std::map<std::string, json::Value>& answers, std::string_view key) {
  auto it = answers.find(std::string(key));
  if (it == answers.end() || !it->second.is_string()) return "";
  return it->second.as_string();
}

// The [model_providers.<id>] table of the document, if it has one.
const TOMLTable* ProviderTable(const TOMLTable& doc, const std::string& id) {
  const TOMLValue* v = harnessconfig::LookupTOML(doc, {"model_providers", id});
  return v ? v->AsTable() : nullptr;
}

TOMLTable& TableAt(TOMLTable& doc, const std::string& key) {
  TOMLValue& v = doc[key];
  if (!v.IsTable()) v = TOMLValue(TOMLTable{});
  return *v.AsTable();
}

}  // namespace

ZVDelta BuildZVDelta(const std::map<std::string, json::Value>& answers) {
  ZVDelta d;
  d.Model = TextAnswer(answers, kAnswerDefaultModel);
  d.Provider = TextAnswer(answers, kAnswerProvider);
  d.APIKeyEnvVar = TextAnswer(answers, kAnswerAPIKeyEnvVar);
  d.HooksFeature = true;
  return d;
}

void ConfineZVDeltaToCodex(ZVDelta& delta, const TOMLTable& current, const std::string& path,
                           io::Writer& notices) {
  if (!delta.Provider.empty() && !IsCodexBuiltinProvider(delta.Provider) &&
      !ProviderTable(current, delta.Provider)) {
    (void)notices.Write(fmt::format(
        "[!] codex install: provider {} is neither built into Codex nor defined as "
        "[model_providers.{}] in {}, and Codex refuses to start with an unknown provider, so "
        "model_provider was left as it is\n",
        strutil::Quote(delta.Provider), delta.Provider, path));
    delta.Provider.clear();
  }
  delta.APIKeyProvider.clear();
  if (delta.APIKeyEnvVar.empty()) return;
  std::string owner = delta.Provider;
  if (owner.empty()) {
    const TOMLValue* v = harnessconfig::LookupTOML(current, {"model_provider"});
    owner = v && v->AsString() ? *v->AsString() : "openai";
  }
  if (!IsCodexBuiltinProvider(owner) && ProviderTable(current, owner)) {
    delta.APIKeyProvider = owner;
    return;
  }
  if (IsCodexBuiltinProvider(owner)) {
    (void)notices.Write(fmt::format(
        "[!] codex install: Codex reads the API key of its built-in provider {} from that "
        "provider's own variable and cannot be pointed at {}; set that variable instead (nothing "
        "was written for the key)\n",
        strutil::Quote(owner), delta.APIKeyEnvVar));
  } else {
    (void)notices.Write(fmt::format(
        "[!] codex install: the API key variable {} belongs to provider {}, which {} does not "
        "define, so it was not written\n",
        delta.APIKeyEnvVar, strutil::Quote(owner), path));
  }
  delta.APIKeyEnvVar.clear();
}

void ApplyZVDeltaToRaw(TOMLTable& raw, const ZVDelta& delta) {
  TableAt(raw, "features")["hooks"] = TOMLValue(true);
  if (!delta.Model.empty()) raw["model"] = TOMLValue(delta.Model);
  if (!delta.Provider.empty()) raw["model_provider"] = TOMLValue(delta.Provider);
  if (!delta.APIKeyEnvVar.empty() && !delta.APIKeyProvider.empty()) {
    TableAt(TableAt(raw, "model_providers"), delta.APIKeyProvider)["env_key"] =
        TOMLValue(delta.APIKeyEnvVar);
  }
  if (!delta.Hooks.empty()) {
    TOMLTable& hooks = TableAt(raw, "hooks");
    for (const auto& [event, groups] : delta.Hooks) hooks[event] = ConfigHookGroupsValue(groups);
  }
}

std::vector<harnessconfig::CodexTextEdit> ZVDeltaTextEdits(const ZVDelta& delta) {
  std::vector<harnessconfig::CodexTextEdit> edits;
  auto set = [&edits](harnessconfig::TOMLKeyPath path, TOMLValue v) {
    harnessconfig::CodexTextEdit e;
    e.Path = std::move(path);
    e.Value = std::move(v);
    edits.push_back(std::move(e));
  };
  set({"features", "hooks"}, TOMLValue(true));
  if (!delta.Model.empty()) set({"model"}, TOMLValue(delta.Model));
  if (!delta.Provider.empty()) set({"model_provider"}, TOMLValue(delta.Provider));
  if (!delta.APIKeyEnvVar.empty() && !delta.APIKeyProvider.empty())
    set({"model_providers", delta.APIKeyProvider, "env_key"}, TOMLValue(delta.APIKeyEnvVar));
  // The map is ordered by byte order of the event names already.
  for (const auto& [event, groups] : delta.Hooks)
    set({"hooks", event}, ConfigHookGroupsValue(groups));
  return edits;
}

std::vector<framework::TargetPath> CodexInstallable::InstallTargets() const {
  return {{"codex", "config", "~/.codex/config.toml"}};
}

Result<std::vector<framework::Write>> CodexInstallable::BuildConfig(
    const std::map<std::string, json::Value>& answers) const {
  io::Writer& out = notices_ ? *notices_ : io::Stderr();
  Result<std::string> path = ResolveConfigPath();
  if (!path.ok()) return Errorf("codex install: resolve config path: {}", path.error());
  Result<harnessconfig::CodexRawConfig> raw = harnessconfig::ReadCodexRawConfigText(*path);
  if (!raw.ok()) return Errorf("codex install: load existing config: {}", raw.error());

  ZVDelta delta = BuildZVDelta(answers);
  ConfineZVDeltaToCodex(delta, raw->doc, *path, out);
  if (auto it = answers.find(std::string(kAnswerHooks)); it != answers.end()) {
    KitHookTable kit = DecodeKitHookTable(it->second);
    if (!kit.empty()) {
      std::optional<ConfigHookTable> projected = WriteHookManifest(pathx::Dir(*path), kit, out);
      if (projected) delta.Hooks = std::move(*projected);
    }
  }
  TOMLTable desired = harnessconfig::CloneAnyMap(raw->doc);
  ApplyZVDeltaToRaw(desired, delta);
  Result<UserConfigEdit> edited =
      EditUserConfigText(*path, raw->text, desired, ZVDeltaTextEdits(delta));
  if (!edited.ok()) return Errorf("codex install: {}", edited.error());
  for (const std::string& w : edited->warnings) (void)out.Write(fmt::format("[!] {}\n", w));
  return std::vector<framework::Write>{{*path, std::move(edited->bytes), 0600, false}};
}

}  // namespace zv::codex
