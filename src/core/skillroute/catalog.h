// The contract of a routing catalog: the copies of skills it offers and the
// warnings it has about them. The router asks a catalog once per request;
// implementations live with their callers (the skill catalog of `skills
// route` reads skill roots and kits; the skill evolution engines route with
// a StaticCatalog).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::skillroute {

// The catalog's side-effect class of a skill, passed through to answers as
// its permissions.
using SideEffectClass = std::string;
// Where a copy lives; kLocationInstalled marks an installed copy.
using Location = std::string;
inline constexpr std::string_view kLocationInstalled = "installed";

// One copy of a skill offered by a catalog.
struct Entry {
  std::string Identity;
  std::string Alias;
  std::string Kit;      // empty when none
  std::string Runtime;  // empty when the copy serves every runtime
  std::string Description;
  std::string WhenToUse;
  std::string Exposure;
  std::string SideEffects;  // a SideEffectClass value
  std::string Provider;
  std::string Origin;
  std::string Location;  // a Location value
  std::string Root;  // the skill root it was found in; empty means the catalog
  int Rank = 0;      // a lower rank wins among copies

  bool operator==(const Entry&) const = default;
};

// A warning or error of routing.
struct Diagnostic {
  std::string Code;  // dotted, such as "catalog.entry_skipped"
  std::string Message;
  std::vector<std::string> Subjects;

  bool operator==(const Diagnostic&) const = default;
};
// {"code", "message", "subjects"}; subjects left out when empty.
json::Value ToJSON(const Diagnostic& d);

struct CatalogAnswer {
  std::vector<Entry> entries;
  std::vector<Diagnostic> warnings;
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  // An error means the catalog cannot be read at all; warnings describe
  // copies it left out or doubts it has.
  virtual Result<CatalogAnswer> Entries(const ctx::Context& ctx) const = 0;
};

// A fixed catalog that hands out fresh copies of what it was given.
class StaticCatalog final : public Catalog {
 public:
  StaticCatalog(std::vector<Entry> entries, std::vector<Diagnostic> warnings);
  Result<CatalogAnswer> Entries(const ctx::Context& ctx) const override;

 private:
  CatalogAnswer answer_;
};

StaticCatalog NewStaticCatalog(std::vector<Entry> entries, std::vector<Diagnostic> warnings);

}  // namespace zv::skillroute
