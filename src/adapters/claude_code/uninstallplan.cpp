// Claude Code's share of a kit uninstall that the command's own plan of a
// Claude Code folder asks for: the kit's registrations out of the
// settings.json of the runtime folder.
#include "adapters/claude_code/uninstallplan.h"

#include <algorithm>

#include "adapters/claude_code/hookidentity.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/native_settings_strip.h"
#include "adapters/framework/exactswap.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "install/installtxn/exact.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

// The settings file loses the kit's hook and status line registrations:
// an exact strip of it is planned when stripping them changes it. A file
// that does not read as one settings object refuses the plan: nothing is
// changed rather than a registration of the kit's left running.
Error PlanSettingsStrip(framework::UninstallPlan& plan, const std::string& root,
                        const std::string& claude_dir, const std::vector<std::string>& kept,
                        bool project) {
  const std::string settings = pathx::Join({claude_dir, "settings.json"});
  auto sets = NativeSettingsStripSetsFor(claude_dir, kept, project);
  // The registrations the install recorded writing go too, in whatever
  // form their commands were written and also once their scripts are gone.
  auto expected = ReadNativeHookExpectations(NativeHookExpectationsPath(root), plan.kitName);
  if (expected.ok() && expected->read)
    sets.recordedForms = RecordedNativeHookForms(claude_dir, project, expected->events);
  if (sets.empty()) return {};
  framework::ConfigStripTransform transform =
      [sets](std::string_view current) -> Result<framework::StripOutput> {
    auto strip = StripClaudeNativeSettingsContent(current, sets);
    if (!strip.ok()) return strip.error();
    return framework::StripOutput{strip->bytes, strip->changed};
  };
  auto changes = framework::ConfigStripTransformWouldChange(settings, transform);
  if (!changes.ok()) return changes.error();
  if (!*changes) return {};
  if (std::find(plan.configPaths.begin(), plan.configPaths.end(), settings) ==
      plan.configPaths.end())
    plan.configPaths.push_back(settings);
  // A settings file the install brought into being, which holds nothing
  // once the kit's registrations are out, goes with the kit: proven
  // against the bytes read now, so an edit made meanwhile keeps it.
  if (expected.ok() && expected->settingsCreated) {
    auto current = fsutil::ReadRegularIfPresent(settings);
    if (current.ok() && current->has_value()) {
      auto stripped = transform(**current);
      bool empty = false;
      if (stripped.ok())
        if (auto left = json::Decode(stripped->bytes); left.ok())
          empty = left->is_object() && left->as_object().empty();
      if (empty) {
        framework::ConfigStripOp op;
        op.path = settings;
        op.expectedHash = installtxn::Sha256Hex(**current);
        op.validationRoot = pathx::Clean(claude_dir);
        op.rejectLinks = true;
        plan.configOps.push_back(std::move(op));
        return {};
      }
    }
  }
  framework::ConfigStripOp op;
  op.path = settings;
  op.transform = std::move(transform);
  plan.configOps.push_back(std::move(op));
  return {};
}

}  // namespace zv::claude_code
