// `zv audit [kit]`: whether the files of installed Claude Code kits still
// match the SHA-256 digests their install recorded, as a plugin folder (the
// user's plugin root or a project) or natively in a project; and
// `zv audit scripts`, the advisory review of local kit scripts. Read-only:
// no lock, no write, no program run.
//
// audit renders kits/kitaudit's drift check. audit scripts is
// state/scriptaudit's Scan: it describes and grades scripts by pattern rules
// and never runs one. bench/audit.sh times zv audit against sha256sum of the
// same files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "kits/kitaudit/kitaudit.h"
#include "state/scriptaudit/scan.h"

namespace zv::auditcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

struct AuditVM : render::ViewModel {
  kitaudit::AuditResult Result;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// Formerly renderHuman.
Error RenderHuman(io::Writer& out, const kitaudit::AuditResult& r, const term::Theme& theme);

// ---- audit scripts ----------------------------------------------------------

struct ScriptAuditVM : render::ViewModel {
  scriptaudit::Report Report;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// The roots as given ("./kits" when none) and the read cap go to the scan
// unchanged; 0 or less means its default.
zv::Result<scriptaudit::Report> RunScriptAudit(const ctx::Context& ctx,
                                               const std::vector<std::string>& paths,
                                               int64_t max_file_bytes);
Error RenderScriptAudit(io::Writer& out, const scriptaudit::Report& r, const term::Theme& theme);
std::unique_ptr<cmdtree::Command> NewScriptsCmd();

}  // namespace zv::auditcmd
