// The inventory of every stored secret: metadata, rotation window and how
// many grants name it, and the values only on request; and its sealing to
// one passphrase in the age format.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/profile.h"

namespace zv::secrets {

class Store;
class GrantsStore;

const Error& ErrExportNeedsStore();  // "secrets: export needs a store"

// The window a secret without its own is rotated in.
inline constexpr int64_t kDefaultExportRotateDays = 90;

struct ExportedSecret {
  std::string Name, Creator;
  Time CreatedAt{}, RotatedAt{};
  int64_t RotateTTLDays = 0;
  int64_t GrantCount = 0;
  secrets::Profile Profile;
  secrets::Source Source;
  age::SecretBytes Value;
};

struct Export {
  int SchemaVersion = 1;
  Time ExportedAt{};
  std::string Backend;
  std::vector<ExportedSecret> Secrets;
  // Why the grants could not be counted (every count is then 0); not part
  // of the document.
  Error GrantCountsUnavailable;
  bool HoldsValues() const;
};

// The document in its JSON form (values included when present).
json::Value ExportToJSON(const Export& doc);

// Builds the document; grants may be null, and a grants file that cannot be
// listed gives every count 0. A value that cannot be read fails the whole
// export.
Result<Export> ExportInventory(const ctx::Context& ctx, Store* store, const GrantsStore* grants,
                               const std::string& backend, bool include_values,
                               const std::function<Time()>& clock = {});

// The compact JSON of the document encrypted to one scrypt passphrase
// recipient (work factor 18 unless a positive one is given).
Result<std::string> EncryptExportDocument(const Export& doc, std::string_view passphrase, int work_factor = 0);

}  // namespace zv::secrets
