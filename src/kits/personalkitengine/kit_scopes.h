// Where personal kits run: the global scope and every registered project
// whose skill lock records a running revision of the kit. status lists it;
// the desktop bridge asks PersonalKitScopes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::personalkitengine {

struct KitScopeRun {
  std::string Scope;  // "global" or "project"
  std::string Root;   // the project root; "" for the global scope
  std::vector<std::string> Foundations;
};

using KitScopeIndex = std::map<std::string, std::vector<KitScopeRun>>;

Result<KitScopeIndex> PersonalKitScopeIndex(const ctx::Context& ctx);
// The runs of local/<name>; an unknown or unapplied kit gives none. Roots
// are the registry's, unredacted.
Result<std::vector<KitScopeRun>> PersonalKitScopes(const ctx::Context& ctx,
                                                   const std::string& name);

}  // namespace zv::personalkitengine
