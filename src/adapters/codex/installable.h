// Where Codex keeps a kit's plain content: its skills folder and AGENTS.md
// in the Codex home. The kit uninstall finds the kit's install manifest
// through the first of these targets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/codex/hookmanifest.h"
#include "adapters/framework/contracts.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/kitinstall/uninstall.h"

namespace zv::codex {

// CODEX_HOME (as set) made absolute, else <user home>/.codex; the relative
// "~/.codex" when neither can be resolved.
std::string ResolveCodexHomeOrDefault();

// ZOLVANE_CODEX_BIN when set (the file must exist), else codex on the
// search path; empty when not found.
std::string FindCodexBin();

// CODEX_SKILLS_DIR (trimmed) unchanged when set, else <home>/skills; prints
// one "[i]" line naming the folder on notices.
std::string ProbeSkillsDir(const std::string& codex_home, io::Writer& notices);

// config.toml in CODEX_HOME (taken as written, relative or not),
// else <user home>/.codex/config.toml ("resolve home dir: <cause>").
Result<std::string> ResolveConfigPath();

// The setup answers read for Codex.
inline constexpr std::string_view kAnswerDefaultModel = "codex_default_model";
inline constexpr std::string_view kAnswerProvider = "codex_provider";
inline constexpr std::string_view kAnswerAPIKeyEnvVar = "codex_api_key_env_var";
inline constexpr std::string_view kAnswerHooks = "codex_hooks";

// The providers Codex knows without a [model_providers.<id>] table; it
// refuses a table that redefines one of them.
bool IsCodexBuiltinProvider(std::string_view id);

// What setup changes in config.toml. Empty texts leave the file's values
// alone; the hooks feature is always switched on.
struct ZVDelta {
  std::string Model;         // -> model
  std::string Provider;      // -> model_provider
  std::string APIKeyEnvVar;  // -> model_providers.<APIKeyProvider>.env_key
  std::string APIKeyProvider;
  bool HooksFeature = true;
  ConfigHookTable Hooks;  // -> hooks.<event>; empty leaves [hooks] alone
};

// The delta the answers ask for; a value of another type, or empty text,
// counts as absent.
ZVDelta BuildZVDelta(const std::map<std::string, json::Value>& answers);

// Codex has no top-level provider or API-key keys: it reads the provider
// from model_provider, which must name a built-in provider or a
// [model_providers.<id>] table, and the key's variable from that table's
// env_key (a built-in provider's variable is fixed). Keeps what Codex will
// accept given the current document and clears the rest, with one "[!]"
// line on notices for each answer left out.
void ConfineZVDeltaToCodex(ZVDelta& delta, const harnessconfig::TOMLTable& current,
                           const std::string& path, io::Writer& notices);

void ApplyZVDeltaToRaw(harnessconfig::TOMLTable& raw, const ZVDelta& delta);
// features.hooks, model, model_provider, the provider's env_key, then each
// hook event in byte order of its name.
std::vector<harnessconfig::CodexTextEdit> ZVDeltaTextEdits(const ZVDelta& delta);

class CodexInstallable : public kitinstall::Installable {
 public:
  // The "[i]" line of the skills folder goes to notices; standard error
  // when null.
  explicit CodexInstallable(io::Writer* notices = nullptr) : notices_(notices) {}
  std::string ID() const override { return "codex"; }
  // "skill" at the skills folder, then "agents_md" at <home>/AGENTS.md.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

  // {"codex", "config", "~/.codex/config.toml"}: a display path, whatever
  // CODEX_HOME says.
  std::vector<framework::TargetPath> InstallTargets() const;
  // The one write (mode 0600) of config.toml with the answers' delta
  // applied, the user's lines kept wherever the line editor can reach the
  // result; warnings and the hook notices go to the notice stream.
  Result<std::vector<framework::Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const;

 private:
  io::Writer* notices_;
};

}  // namespace zv::codex
