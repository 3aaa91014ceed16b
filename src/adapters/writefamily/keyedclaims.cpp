#include "adapters/writefamily/keyedclaims.h"

#include "base/json/json.h"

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

void KeyedIndexWriter::Key(std::string_view key) {
  out_ += first_ ? "\n  " : ",\n  ";
  first_ = false;
  json::AppendQuote(&out_, key);
}

void KeyedIndexWriter::List(std::string_view k, const std::vector<std::string>& list) {
  Key(k);
  if (list.empty()) {
    out_ += ": []";
    return;
  }
  out_ += ": [";
  for (size_t i = 0; i < list.size(); i++) {
    out_ += i ? ",\n    " : "\n    ";
    json::AppendQuote(&out_, list[i]);
  }
  out_ += "\n  ]";
}

void KeyedIndexWriter::Map(std::string_view k, const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  Key(k);
  out_ += ": {";
  bool first = true;
  for (const auto& [mk, v] : map) {
    out_ += first ? "\n    " : ",\n    ";
    first = false;
    json::AppendQuote(&out_, mk);
    out_ += ": ";
    json::AppendQuote(&out_, v);
  }
  out_ += "\n  }";
}

void KeyedIndexWriter::String(std::string_view k, std::string_view value) {
  if (value.empty()) return;
  Key(k);
  out_ += ": ";
  json::AppendQuote(&out_, value);
}

std::string KeyedIndexWriter::Finish() {
  out_ += first_ ? "}\n" : "\n}\n";
  return std::move(out_);
}

}  // namespace zv::writefamily
