// The payload scan: a registry revision about to be uploaded, or a new
// local skill about to be written, is searched for secrets (keys, tokens,
// passwords, credentials in URLs) and for paths of this machine. A finding
// names the rule and the place, never the matched text, so a refusal can be
// shown and logged without repeating the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/personalkit/vendra.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {

inline constexpr std::string_view kCodePayloadRefused = "personal_kit.payload_refused";
inline constexpr std::string_view kRuleMachinePath = "machine_path";

// "danger:<rule>:<where>:<what>" findings, distinct and sorted; empty when
// the payload is clean.
std::vector<std::string> ScanVendraPayload(const std::vector<std::string>& machine, bool fold,
                                           const VendraDocument& doc);
// Every path and file of the tree. A file whose path itself holds a secret
// is named "files[<i>]" (its index in the tree) so the secret never reaches
// a finding; other files are named by their path.
std::vector<std::string> ScanLocalSkill(std::string_view identity,
                                        const std::vector<std::string>& machine, bool fold,
                                        const skilloverlay::Tree& tree);

// The rule names that fire on one text, each once (formerly `scanText`).
std::vector<std::string> ScanText(std::string_view text, const std::vector<std::string>& machine,
                                  bool fold);
// The proposal policy's names for one text.
std::vector<std::string> ScanPolicy(std::string_view text);
// The texts an overlay operation introduces.
std::vector<std::string> Introduced(const skilloverlay::Op& op);
// The lines a unified patch adds, and every line outside its hunks
// (formerly `patchTexts`).
std::vector<std::string> PatchTexts(std::string_view patch);
// Whether an operation introduces a password spread over lines (formerly
// `multilinePassword`).
bool MultilinePassword(const skilloverlay::Op& op);
// Each hunk's old side and new side.
std::vector<std::pair<std::string, std::string>> HunkSides(std::string_view patch);
// A header's count group: absent 1, not a number or negative 0.
int64_t HunkCount(std::optional<std::string_view> group);

}  // namespace zv::personalkit
