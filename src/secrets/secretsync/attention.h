// One thing a sync cycle could not settle by itself, reported to the user.
#pragma once

#include <string>

namespace zv::secretsync {

struct Attention {
  std::string Code;    // a short code: "item_quarantined", "conflict", ...
  std::string Reason;  // a finer reason, or empty
  std::string ItemID;  // the vault item, or empty
  std::string Ref;     // the local secret name, or empty
  // Duplicates are equal in all four fields.
  bool operator==(const Attention&) const = default;
};

}  // namespace zv::secretsync
