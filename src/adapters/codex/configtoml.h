// Codex's config.toml is the user's file. What this system adds there
// stands in fenced blocks (comment lines that open and close a region it
// owns) so a later install or uninstall replaces or removes exactly that
// region. This holds the fence helpers, the switch that turns Codex hooks
// on (features.hooks) and the validated write every config.toml change
// goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/harnessconfig/codex_edit.h"

namespace zv::codex {

inline constexpr std::string_view kFeaturesStartFence = "# --- qm-managed-features-start ---";
inline constexpr std::string_view kFeaturesEndFence = "# --- qm-managed-features-end ---";

// The byte range of the line on which fence stands alone (white space
// around it allowed); {-1, -1} when it stands on no line of its own.
std::pair<long, long> FenceLine(std::string_view text, std::string_view fence);

// The text without its first start..end block (only the start line when the
// block has no end), the two sides joined without doubling blank lines;
// and whether a start fence was found.
std::pair<std::string, bool> StripFencedBlock(std::string_view text, std::string_view start,
                                              std::string_view end);

// What switching Codex hooks on made of a config.toml. A features.hooks the
// user wrote is the user's: it is never rewritten, so a false there keeps
// the kit's hooks off. What this system adds always stands between the
// features fences, so an uninstall takes out exactly those lines.
enum class FeatureHooksState {
  Managed,      // the fenced lines switch hooks on (added or kept)
  UserOn,       // the user's own features.hooks is true: nothing added
  UserOff,      // the user's own features.hooks is not true: left as written
  Unplaceable,  // features is a value no line can be added to (an inline
                // table), or the text is not TOML: left as written
};

struct FeatureHooksEdit {
  std::string text;
  FeatureHooksState state = FeatureHooksState::Managed;
};

// Switches hooks on in text that holds no managed features block: fenced
// "hooks = true" lines at the end of the user's own [features] table, fenced
// "features.hooks = true" at the end of a root section that sets dotted
// features keys, else the managed features block appended at the end.
FeatureHooksEdit SetFeatureHooksTrue(std::string_view text);
// Removes the managed features block and, when ensure is set or the block
// was there, switches hooks on again as SetFeatureHooksTrue does.
FeatureHooksEdit EnsureManagedFeatureHooks(std::string_view text, bool ensure);
std::string NormalizeManagedFeatureHooks(std::string_view text, bool ensure);

// The warning for a config.toml whose own features setting keeps the kit's
// hooks off; empty for Managed and UserOn.
std::string FeatureHooksWarning(const std::string& path, FeatureHooksState state);

// A user's config.toml that is not TOML, named with the decoder's line,
// column and problem: "codex: your Codex config <path> is not valid TOML
// (line L, column C: ...); fix it and run the command again, nothing was
// changed". Blank text is valid.
Status CheckUserConfigToml(const std::string& path, std::string_view text);

// "%s is invalid TOML: %w"
Status ValidateConfigTomlBytes(const std::string& path, std::string_view data);

// Validates, writes through the tracked linked-configuration write below
// root, reads back and validates again ("read written %s: %w",
// "written %w").
Status WriteConfigTomlFileTracked(const ctx::Context& ctx, const std::string& root,
                                  const std::string& path, const std::string& text,
                                  uint32_t mode);

struct UserConfigEdit {
  std::string bytes;
  bool preserved = false;  // the user's lines were kept (or there were none)
  std::vector<std::string> warnings;
};

// The new text of the user's config.toml at path for the desired document,
// reached by the edits where the line editor can. When it cannot, the text
// is the canonical form and, unless the file was blank, one warning says the
// comments are lost. Failures: "encode: <cause>", "validate: <cause>".
Result<UserConfigEdit> EditUserConfigText(const std::string& path, std::string_view current,
                                          const harnessconfig::TOMLTable& desired,
                                          const std::vector<harnessconfig::CodexTextEdit>& edits);

// Creates the parent chain (0750), refuses bytes that are not TOML before
// anything is written, writes atomically (0600), reads back and validates
// again. Failures: "mkdir parent: ", "validate encoded config: ",
// "write config: ", "read written config: ", "validate written config: ".
Status WriteConfigBytesAtomic(const std::string& path, std::string_view bytes);

// Switches Codex hooks on in <codex_root>/config.toml; returns the warning
// of a file whose own setting keeps them off (empty when they are on).
Result<std::string> MergeFeaturesToml(const ctx::Context& ctx, const std::string& codex_root);

}  // namespace zv::codex
