// Secret aliases: environment-variable-shaped second names for stored refs
// (the name a tool expects), kept in <home>/secrets/aliases.json apart from
// the index. A stored ref always wins over an alias of the same name.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/profile.h"

namespace zv::secrets {

class Store;

const Error& ErrInvalidAlias();   // "secrets: invalid alias"
const Error& ErrAliasNotFound();  // "secrets: alias not found"

struct Alias {
  std::string Name, Ref;
  Time UpdatedAt{};
};

// At most 128 bytes of [A-Za-z_][A-Za-z0-9_]*.
bool ValidEnvName(std::string_view name);

// The validated rows sorted by name; a missing or blank file has none.
Result<std::vector<Alias>> LoadAliases(const std::string& path);
Error SaveAliases(const std::string& path, std::vector<Alias> rows);

class AliasStore {
 public:
  // Empty path: <home>/secrets/aliases.json.
  static Result<AliasStore> Open(const std::string& path = {});
  const std::string& Path() const { return path_; }
  Result<std::map<std::string, std::string>> Targets() const;
  Result<std::optional<std::string>> Lookup(std::string_view name) const;
  // Creates or moves the alias; returns the previous target ("" when new).
  Result<std::string> Set(const ctx::Context& ctx, std::string_view name, std::string_view target) const;
  // Removes it; returns its target.
  Result<std::string> Unset(const ctx::Context& ctx, std::string_view name) const;

  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };

 private:
  Error WithLock(const ctx::Context& ctx, const std::function<Error()>& body) const;
  std::string path_;
  std::chrono::nanoseconds lock_timeout_ = std::chrono::seconds(20);
};

struct FollowedAlias {
  std::string ref;    // the ref to use
  std::string alias;  // the alias followed, or ""
};
// A stored ref wins; an alias is followed only when the store does not know
// the name. Store failures other than "not found" are left to the caller's
// next store operation.
Result<FollowedAlias> FollowAlias(const ctx::Context& ctx, Store& store, const AliasStore& aliases,
                                  std::string_view name);
// The given aliases whose name is also a stored ref, in order; none when the
// store cannot be listed.
std::vector<Alias> ShadowedAliases(const ctx::Context& ctx, Store& store, const std::vector<Alias>& aliases);

}  // namespace zv::secrets
