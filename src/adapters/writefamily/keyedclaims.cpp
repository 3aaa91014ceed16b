#include "adapters/writefamily/keyedclaims.h"

namespace zv::writefamily {

void KeyedClaims::Add(const std::string& key, const std::string& hash) {
  if (key.empty()) return;
  if (hash.empty())
    Bare.insert(key);
  else
    Hashed[key].insert(hash);
}

bool KeyedClaims::Owns(const std::string& key, const std::string& hash) const {
  if (key.empty()) return false;
  if (Bare.count(key) != 0) return true;
  if (hash.empty()) return false;
  auto it = Hashed.find(key);
  return it != Hashed.end() && it->second.count(hash) != 0;
}

bool KeyedClaims::Claims(const std::string& key) const {
  if (key.empty()) return false;
  if (Bare.count(key) != 0) return true;
  auto it = Hashed.find(key);
  return it != Hashed.end() && !it->second.empty();
}

}  // namespace zv::writefamily
