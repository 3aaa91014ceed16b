// Field provenance: where each exported item of a loaded kit came from.
//
// Explain loads a kit exactly as Load does and reports, for every item of
// the resolved exports, the kit of the extends chain (or the user override
// file) that set it, by which directive, for which runtime target, a short
// preview with secret-looking values masked, and whether it differs from
// what the root kit gave.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "core/kitloader/kitloader.h"

namespace zv::kitloader {

enum class ExplainOperator { Base, Override, Append, Merge, UserOverride };
// "base", "override", "append", "merge", "user_override".
std::string_view OperatorText(ExplainOperator op);

struct ExplainRecord {
  std::string ItemType;    // the export kind holding the item
  std::string ItemKey;     // the item's key within its kind
  std::string Kit;         // the kit that set it (the explained id for user overrides)
  std::string SourcePath;  // "<kit>/kit.yaml", or the user override file's path
  std::string Path;        // the item's own "path" member, when it has a text one
  ExplainOperator Operator = ExplainOperator::Base;
  std::string AdapterTarget;    // the runtime target the item names, or "all"
  std::string Preview;          // masked compact JSON, at most 240 bytes and "..."
  std::string BaselinePreview;  // the root kit's preview, when it differs
  bool ChangedFromBaseline = false;

  bool operator==(const ExplainRecord&) const = default;
  // Members item_type, item_key, kit, source_path, path (left out when
  // empty), operator, adapter_target, preview, baseline_preview (left out
  // when empty), changed_from_baseline.
  json::Value ToJSON() const;
};

struct ExplainResult {
  kitloader::Kit Kit;  // what Load gives with the same options
  std::vector<ExplainRecord> Records;
  // Record identity (item type, item key) to the preview the root gave it.
  std::map<std::pair<std::string, std::string>, std::string> baseline;

  // {"kit": {...}, "records": [...]}.
  json::Value ToJSON() const;
};

Result<ExplainResult> Explain(const ctx::Context& ctx, const kitsource::Source& source,
                              const kitsource::KitID& id, const std::vector<Option>& opts = {});

// The JSON form of a kit: Name, Version, Description, Extends, Exports.
json::Value KitToJSON(const Kit& kit);

// The preview of a value: secret-looking members masked, compact JSON with
// keys in byte order and <, >, & escaped, cut to 240 bytes and "...". With
// mask_whole the whole value is masked (a map item whose own key looks
// secret).
std::string PreviewValue(const Value& v, bool mask_whole = false);
// True when the key, in lower case, contains secret, token, password,
// credential, api_key, apikey or authorization.
bool LooksSecret(std::string_view key);
// The target a value names through target, targets, adapter or adapters;
// "all" when none. Formerly `adapterTarget`.
std::string AdapterTargetOf(const Value& v);

}  // namespace zv::kitloader
