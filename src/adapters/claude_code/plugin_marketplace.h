// The local marketplace document .claude-plugin/marketplace.json: strict
// readers that keep every member the model does not name, and writers that
// put them back in ascending key order beside the known ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/plugin_activation_files.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

inline constexpr std::string_view kLocalMarketplaceName = "zolvane-local";
// A project's marketplace has a name of its own: Claude Code keys the
// marketplaces it knows by name for the whole user, and a project declaring
// "zolvane-local" re-points the user's marketplace at the project, so the
// user's plugin vanishes from every other folder.
inline constexpr std::string_view kProjectMarketplaceName = "zolvane-project";
inline constexpr std::string_view kMarketplaceManifestRel = ".claude-plugin/marketplace.json";

struct MarketplaceOwner {
  std::string Name;
  json::Object extraFields;
};

struct MarketplacePluginEntry {
  std::string Name;
  std::string Source;                   // a text source
  std::optional<json::Value> rawSource;  // an object source, as read
  json::Object extraFields;
};

struct MarketplaceJSON {
  std::string Name;
  MarketplaceOwner Owner;
  std::vector<MarketplacePluginEntry> Plugins;
  json::Object extraFields;
};

Result<MarketplaceJSON> DecodeMarketplaceJSON(const json::Value& v);
Result<MarketplaceOwner> DecodeMarketplaceOwner(const json::Value& v);
Result<MarketplacePluginEntry> DecodeMarketplacePluginEntry(const json::Value& v);

json::Value MarketplaceOwnerValue(const MarketplaceOwner& o);
json::Value MarketplacePluginEntryValue(const MarketplacePluginEntry& e);
json::Value MarketplaceJSONValue(const MarketplaceJSON& m);
// Two-space indented with a final newline.
std::string EncodeMarketplaceJSON(const MarketplaceJSON& m);

// A missing file is an empty document; a leading byte order mark is
// dropped; "read %s: ...", "parse %s: ...".
Result<MarketplaceJSON> LoadMarketplaceJSONAt(const std::string& path,
                                              const ActivationFileSnapshot* snap);

// The marketplace a project install is registered under: the name the
// project's marketplace document gives when that is the user's name, which
// installs made before the project got its own name used, else
// "zolvane-project".
std::string ProjectMarketplaceNameAt(const std::string& project_dir);

struct LoadedMarketplace {
  MarketplaceJSON doc;
  ActivationFileImage input;
};
// The document and the image it was read from, for an edit through snap.
Result<LoadedMarketplace> LoadMarketplaceJSONForMutation(const std::string& path,
                                                         const ActivationFileSnapshot* snap);

}  // namespace zv::claude_code
