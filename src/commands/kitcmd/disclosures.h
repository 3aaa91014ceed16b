// The report's lines about what an install can hide: what the kit's hooks
// will run and what the target could not take (hook disclosure, capability
// exclusions, dropped hook groups, narrowed matchers), and the boxes that
// say how to get back what the install overwrote. Each writer appends its
// lines to out; a null theme gives the plain form ("[i]", "[!]", no
// styling), a theme the styled one with the same words in the same order.
#pragma once

#include <string>

#include "cli/term/theme.h"

namespace zv::framework {
struct InstallResult;
}

namespace zv::kitcmd {

using framework::InstallResult;

// "3 scripts across PreToolUse, Stop"
std::string FormatHookSummary(const InstallResult& r);
// "3 groups (2 groups unsupported here, 1 group deferred by the harness bridge)"
std::string FormatDroppedHookSummary(const InstallResult& r);
// "4 matchers narrowed"
std::string FormatNarrowedHookSummary(const InstallResult& r);

// The four disclosures, in the report's order; each writes nothing when
// its count says there is nothing to tell.
void WriteHookDisclosure(std::string& out, const InstallResult& r, const term::Theme* theme);
void WriteCapabilityExclusionDisclosure(std::string& out, const InstallResult& r,
                                        const term::Theme* theme);
void WriteDroppedHookDisclosure(std::string& out, const InstallResult& r, const term::Theme* theme);
void WriteNarrowedHookDisclosure(std::string& out, const InstallResult& r,
                                 const term::Theme* theme);

// The recovery boxes.
void WriteTakeoverRecovery(std::string& out, const std::string& backup_id,
                           const term::Theme* theme);
void WriteForceRecovery(std::string& out, const std::string& backup_id, const term::Theme* theme);
void WriteForceManualRecovery(std::string& out, const std::string& backup_id,
                              const std::string& data_dir, const term::Theme* theme);

}  // namespace zv::kitcmd
