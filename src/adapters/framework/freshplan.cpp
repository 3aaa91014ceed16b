/*
 * Turns one risk of a reset into a JSON object, leaving out only an empty owner; an empty file
 * list still goes out as an empty array.
 */
#include "adapters/framework/freshplan.h"

namespace zv::framework {

namespace {

json::Value StringList(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

}  // namespace

json::Value FreshRisk::ToJSON() const {
  json::Object o;
  o.Set("kind", json::Value(Kind));
  o.Set("path", json::Value(Path));
  if (!Owner.empty()) o.Set("owner", json::Value(Owner));
  o.Set("detail", json::Value(Detail));
  o.Set("effect", json::Value(Effect));
  o.Set("files", StringList(Files));
  return json::Value(std::move(o));
}

}  // namespace zv::framework
