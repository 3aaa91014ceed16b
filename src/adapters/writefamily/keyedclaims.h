// What the sibling kits claim in an index kept as keys with optional
// hashes (Cursor's and Codex's: paths, MCP server names, hook ids): a key
// listed without a hash is claimed whatever it holds, a key with hashes
// only for those bytes.
#pragma once

#include <map>
#include <set>
#include <string>

namespace zv::writefamily {

struct KeyedClaims {
  std::map<std::string, std::set<std::string>> Hashed;
  std::set<std::string> Bare;

  // An empty key is no claim; an empty hash makes the key bare.
  void Add(const std::string& key, const std::string& hash);
  // A bare claim on key, or hash (non-empty) among its hashed claims.
  bool Owns(const std::string& key, const std::string& hash) const;
  // A bare claim or at least one hashed claim on key.
  bool Claims(const std::string& key) const;
  bool IsBare(const std::string& key) const { return Bare.count(key) != 0; }
};

}  // namespace zv::writefamily
