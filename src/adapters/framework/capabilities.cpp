/*
 * Places capability rows in a table by each key's position in the fixed key list, then checks
 * requirements against it and collects the unsupported ones. Building and lookup share one
 * key-to-slot mapping, so a key outside the list is dropped on building and resolves as
 * unsupported.
 */
#include "adapters/framework/capabilities.h"

namespace zv::framework {

namespace {

// The slot of a key, or -1 for a key outside the eleven.
int SlotOf(const CapabilityKey& key) {
  for (size_t i = 0; i < toolcaps::kCapabilityKeys.size(); ++i) {
    if (toolcaps::kCapabilityKeys[i] == key.text) return static_cast<int>(i);
  }
  return -1;
}

void Gaps(const std::vector<CapabilityKey>& keys, const ToolCapabilities& table,
          std::vector<ToolCapability>* out) {
  // Gaps keep the order of the keys, and an unsupported key listed twice is reported twice.
  for (const CapabilityKey& key : keys) {
    ResolvedCapability r = table.Resolve(key);
    if (!r.Supported) out->push_back(std::move(r.Row));
  }
}

}  // namespace

ResolvedCapability ToolCapabilities::Resolve(const CapabilityKey& key) const {
  int slot = SlotOf(key);
  // Empty key text marks a slot no row has filled.
  if (slot >= 0 && !Slots[static_cast<size_t>(slot)].Key.text.empty()) {
    const ToolCapability& row = Slots[static_cast<size_t>(slot)];
    return {row, row.Supported};
  }
  ToolCapability empty;
  // Keeping the requested key lets a gap entry name what was missing.
  empty.Key = key;
  return {std::move(empty), false};
}

ToolCapabilities NewToolCapabilities(const std::vector<ToolCapability>& rows) {
  ToolCapabilities table;
  for (const ToolCapability& row : rows) {
    int slot = SlotOf(row.Key);
    // With duplicate keys, the last row wins.
    if (slot >= 0) table.Slots[static_cast<size_t>(slot)] = row;
  }
  return table;
}

ToolCapabilities NewToolCapabilities(std::initializer_list<ToolCapability> rows) {
  return NewToolCapabilities(std::vector<ToolCapability>(rows));
}

CapabilityGaps ResolveCapabilityRequirements(const std::vector<CapabilityKey>& required,
                                             const std::vector<CapabilityKey>& optional,
                                             const ToolCapabilities& table) {
  CapabilityGaps gaps;
  Gaps(required, table, &gaps.Required);
  Gaps(optional, table, &gaps.Optional);
  return gaps;
}

}  // namespace zv::framework
