// The ownership indexes kept as keys with optional hashes (Cursor's and
// Codex's: paths, MCP server names, hook ids): how their documents are
// written, and what the sibling kits claim in theirs. A key listed without
// a hash is claimed whatever it holds, a key with hashes only for those
// bytes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// A keyed index's document, member by member, in the JSON encoder's
// two-space layout with a final newline: written directly, each string
// quoted by the encoder's own quoting, instead of built as a document
// first (an index's hook ids alone are hundreds of escaped strings).
class KeyedIndexWriter {
 public:
  // Always written; an empty list as [].
  void List(std::string_view key, const std::vector<std::string>& list);
  // Left out when empty.
  void Map(std::string_view key, const std::map<std::string, std::string>& map);
  // Left out when empty.
  void String(std::string_view key, std::string_view value);
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
  bool first_ = true;
};

}  // namespace zv::writefamily
