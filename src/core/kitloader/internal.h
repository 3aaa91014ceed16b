// The steps of kit loading, shared by Load, user overrides and Explain, and
// reachable by tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kitloader/kitloader.h"

namespace zv::kitloader {

inline constexpr size_t kMaxKitYAMLBytes = 1048576;  // 1 MiB
inline constexpr int kMaxYAMLDepth = 32;
inline constexpr int kMaxYAMLNodes = 10000;
inline constexpr int kMaxChainDepth = 16;

// One parsed kit.yaml document.
struct rawKit {
  std::string kitPath;  // the path messages name: "<id>/kit.yaml" or a file path
  std::string Name;
  std::string Version;
  std::string Desc;
  std::optional<std::string> Extends;
  ExportMap Exports;
  ExportMap Overrides;
  std::string SHA256;
  ExportMap Appends;
  ExportMap Merges;

  // Extends is absent or empty.
  bool IsRoot() const { return !Extends || Extends->empty(); }
};

// Parses and checks one kit.yaml: size, node tree limits, no anchors or
// aliases, strict keys, required fields, the name rule, export kinds, the
// mcp_servers shape and the child-kit rule. Every message names path.
Result<rawKit> ParseRaw(std::string_view data, const std::string& path);
// The shape of one mcp_servers value; messages carry no prefix.
Error ValidateMCPServersExport(const Value& v);

// The directive folds. Each returns a new map and never changes its inputs.
ExportMap ApplyOverrides(const ExportMap& exports, const ExportMap& overrides);
Result<ExportMap> ApplyAppends(const ExportMap& exports, const ExportMap& appends);
Result<ExportMap> ApplyMerges(const ExportMap& exports, const ExportMap& merges);
Value::Map DeepMergeMaps(const Value::Map& base, const Value::Map& overlay);

Result<options> ResolveOptions(const std::vector<Option>& opts);
Result<std::string> DefaultOverridesDir();
Error CheckOverridesContainment(const std::string& dir, bool allowExternal);
// The lexical containment rule with an explicit separator ('/' or '\\'):
// dir equals home or begins with home and the separator. Both cleaned.
bool OverridesDirInsideHome(std::string_view dir, std::string_view home, char sep);
// The user's home directory as the operating system reports it.
Result<std::string> UserHomeDir();

// The documents of id's chain, root first.
Result<std::vector<rawKit>> BuildChain(const ctx::Context& ctx, const kitsource::Source& source,
                                       const kitsource::KitID& id);
Result<Kit> Resolve(const std::vector<rawKit>& chain);

// The path of id's user override file below dir.
std::string UserOverridePath(const std::string& dir, const std::string& id);
// Applies id's user override file from dir to kit. No value when there is no
// file (or no directory); otherwise the overridden kit.
Result<std::optional<Kit>> ApplyUserOverrides(const ctx::Context& ctx, const Kit& kit,
                                              const std::string& id, const std::string& dir,
                                              io::Writer* warn, bool allowExternal);
// The bytes a digest pin covers: every line whose trimmed text begins with
// "sha256:" removed with its line feed.
std::string StripSHA256Line(std::string_view data);

}  // namespace zv::kitloader
