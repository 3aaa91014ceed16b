// The legacy product's hook registrations in the two configuration formats
// that carry them outside Claude Code settings: a JSON hooks document
// (Codex hooks.json) and Codex config.toml. Recognising a registration,
// computing the document without them, and searching decoded configuration
// for the legacy kit markers.
//
// The cleaners change as little as they can: the JSON document loses byte
// ranges and keeps every other byte (numbers stay as written); only when
// that is impossible is it written anew, sorted and indented. config.toml
// only ever loses whole lines; when that cannot give the expected document
// the cleaning is refused with ErrCodexHooksLayout, never rewritten.
// Nothing here writes a file.
//
// Whether a command runs one of the legacy hook scripts is the Claude Code
// adapter's knowledge; callers hand that test in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::harnessconfig {

// Whether a command (as written) runs one of the legacy hook scripts
// under a .claude/hooks/ folder.
using LegacyHookScriptTest = std::function<bool(const std::string& command)>;

// "legacy neutralize: codex config hooks layout cannot be cleaned surgically".
const Error& ErrCodexHooksLayout();

bool LegacyHookCommandIsQuillmere(const std::string& command, const LegacyHookScriptTest& is_qm);
// Every ".codex/hooks/" mention of the lower-cased command has a portable prefix.
bool LegacyCodexHookPathsArePortable(std::string_view lower);
bool LegacyPortableHookPrefix(std::string_view prefix);

struct LegacyJSONHooksObject {
  json::Value doc;
  bool changed = false;
};
// Decodes exactly one object (numbers kept), prunes legacy entries of its
// "hooks" member.
Result<LegacyJSONHooksObject> CleanLegacyJSONHooksObject(std::string_view bytes,
                                                         const LegacyHookScriptTest& is_qm);
struct LegacyCleanedText {
  std::string text;
  bool changed = false;
};
// The new bytes: a byte-range edit where possible, else a new serialization.
Result<LegacyCleanedText> CleanLegacyJSONHooks(std::string_view bytes,
                                               const LegacyHookScriptTest& is_qm);

struct LegacyExpectedCodexConfig {
  std::optional<TOMLTable> doc;  // none when the text is not TOML
  bool changed = false;
};
LegacyExpectedCodexConfig ExpectedLegacyCodexConfig(std::string_view bytes,
                                                    const LegacyHookScriptTest& is_qm);
Result<LegacyCleanedText> CleanLegacyCodexConfig(std::string_view bytes,
                                                 const LegacyHookScriptTest& is_qm);

bool LegacyStringContainsMarker(std::string_view s);
bool LegacySubtreeContainsMarker(const json::Value* v);
bool LegacySubtreeContainsMarker(const TOMLValue* v);

}  // namespace zv::harnessconfig
