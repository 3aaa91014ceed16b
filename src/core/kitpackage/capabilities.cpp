#include "core/kitpackage/capabilities.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "core/kitpackage/projection.h"
#include "core/remote_registry/registry.h"
#include "runtime/runtimeinfo/runtimeinfo.h"

namespace zv::kitpackage {
namespace {

using strutil::Quote;

const std::vector<RuntimeCapability>& table() {
  static const std::vector<RuntimeCapability> rows = {
      {std::string(runtimeinfo::kClaudeCode),
       {".claude-plugin/plugin.json"},
       emitClaudeCodeRuntimeProjection},
      {"kestrune", {"skills/zv-cook/SKILL.md"}, emitKestruneRuntimeProjection},
      {std::string(runtimeinfo::kCodex),
       {".codex/config.toml", ".codex-plugin/plugin.json"},
       emitCodexRuntimeProjection},
      {std::string(runtimeinfo::kCursor), {".cursor/hooks.json"}, emitCursorRuntimeProjection},
      {std::string(runtimeinfo::kDsh), {".dsh/skills/zv-cook/SKILL.md"}, emitDshRuntimeProjection},
      {std::string(runtimeinfo::kGrok),
       {".grok/skills/zv-cook/SKILL.md"},
       emitGrokRuntimeProjection},
      {std::string(runtimeinfo::kOmp),
       {".omp/skills/zv-cook/SKILL.md"},
       emitOhMyPiRuntimeProjection},
      {std::string(runtimeinfo::kOpenCode),
       {".opencode/skills/zv-cook/SKILL.md"},
       emitOpenCodeRuntimeProjection},
      {std::string(runtimeinfo::kPi), {".pi/skills/zv-cook/SKILL.md"}, emitPiRuntimeProjection},
  };
  return rows;
}

bool cleanRelative(const std::string& e) {
  if (e.empty() || e == "." || e[0] == '/') return false;
  if (e.rfind("../", 0) == 0) return false;
  for (unsigned char c : e)
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  size_t start = 0;
  while (true) {
    size_t slash = e.find('/', start);
    std::string seg =
        e.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string listText(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

}  // namespace

Error validateRuntimeCapabilities(const std::vector<RuntimeCapability>& rows,
                                  const std::vector<std::string>& registry) {
  std::set<std::string> ids;
  for (const RuntimeCapability& row : rows) {
    if (strutil::TrimSpace(row.ID).empty())
      return Error::New("package runtime capability id is required");
    if (!ids.insert(row.ID).second)
      return Error::New(fmt::format("duplicate package runtime capability {}", Quote(row.ID)));
    if (row.emit == nullptr)
      return Error::New(fmt::format("package runtime capability {} has no emitter", Quote(row.ID)));
    if (row.RequiredArchiveEntries.empty())
      return Error::New(
          fmt::format("package runtime capability {} has no archive requirements", Quote(row.ID)));
    std::set<std::string> seen;
    for (const std::string& e : row.RequiredArchiveEntries) {
      if (!cleanRelative(e))
        return Error::New(
            fmt::format("package runtime capability {} has invalid archive requirement {}",
                        Quote(row.ID), Quote(e)));
      if (!seen.insert(e).second)
        return Error::New(
            fmt::format("package runtime capability {} repeats archive requirement {}",
                        Quote(row.ID), Quote(e)));
    }
  }
  std::set<std::string> reg;
  for (const std::string& id : registry)
    if (!reg.insert(id).second)
      return Error::New(fmt::format("remote registry repeats runtime capability {}", Quote(id)));
  std::vector<std::string> missing, unexpected;
  for (const std::string& id : reg)
    if (ids.count(id) == 0) missing.push_back(id);
  for (const std::string& id : ids)
    if (reg.count(id) == 0) unexpected.push_back(id);
  if (!missing.empty() || !unexpected.empty())
    return Error::New(fmt::format(
        "package and remote-registry runtime capabilities differ (missing={} unexpected={})",
        listText(missing), listText(unexpected)));
  return {};
}

std::vector<RuntimeCapability> RuntimeCapabilities() { return table(); }

Error ValidateRuntimeCapabilities() {
  return validateRuntimeCapabilities(table(), remote_registry::SupportedRuntimes());
}

Result<RuntimeCapability> RuntimeCapabilityFor(const std::string& runtimeID) {
  if (Error e = ValidateRuntimeCapabilities()) return e;
  for (const RuntimeCapability& row : table())
    if (row.ID == runtimeID) return row;
  return Error::New(fmt::format("unsupported runtime {}", Quote(runtimeID)));
}

}  // namespace zv::kitpackage
