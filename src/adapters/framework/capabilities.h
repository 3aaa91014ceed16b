// A runtime's answer to the neutral tool vocabulary: for each of the eleven
// capability keys, whether the runtime has the tool, its native name, and
// what a skill should do instead when it has not.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/toolcaps/toolcaps.h"

namespace zv::framework {

using toolcaps::CapabilityKey;

// One row of a runtime's table.
struct ToolCapability {
  CapabilityKey Key;
  bool Supported = false;
  std::string NativeName;
  std::string Fallback;
  std::string Notes;

  bool operator==(const ToolCapability&) const = default;
};

// The row a lookup found, and whether the runtime supports the capability.
struct ResolvedCapability {
  ToolCapability Row;
  bool Supported = false;
};

// Eleven slots, slot n holding the row of toolcaps::kCapabilityKeys[n]. A
// slot is filled when its row's key is not empty.
struct ToolCapabilities {
  std::array<ToolCapability, toolcaps::kCapabilityKeys.size()> Slots;

  // The filled slot's row with its Supported flag; for an empty slot or a
  // key outside the eleven, a row carrying only the asked key, and false.
  ResolvedCapability Resolve(const CapabilityKey& key) const;
};

// Builds a table from rows taken in order: a later row for a key replaces an
// earlier one; rows whose key is not one of the eleven are ignored.
ToolCapabilities NewToolCapabilities(const std::vector<ToolCapability>& rows);
ToolCapabilities NewToolCapabilities(std::initializer_list<ToolCapability> rows);

// The unsupported keys of a skill's two lists (required, optional), each in
// its list's order, as Resolve reports them. Repeated keys repeat.
struct CapabilityGaps {
  std::vector<ToolCapability> Required;
  std::vector<ToolCapability> Optional;
};
CapabilityGaps ResolveCapabilityRequirements(const std::vector<CapabilityKey>& required,
                                             const std::vector<CapabilityKey>& optional,
                                             const ToolCapabilities& table);

}  // namespace zv::framework
