// OpenCode's config file (JSON with comments and trailing commas), which zv
// splices MCP servers into and out of while keeping the user's bytes. A
// document the reader accepts must, without its comments and trailing
// commas, be a JSON object; a member set or removed must change that
// object by exactly that member, and the result must read again.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_entry.h"
#include "adapters/opencode/jsonc.h"
#include "base/json/json.h"

namespace json = zv::json;
namespace oc = zv::opencode;

namespace {

// The document as plain JSON, the way OpenCode reads it; a leading
// byte-order mark is not part of the JSON.
ZV_FUZZ_UNTRACED zv::Result<json::Value> Plain(std::string_view doc) {
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  return json::Decode(oc::StripJSONC(doc));
}

// The object at path inside v, created (as an empty object) where missing;
// nullptr when a step is not an object.
ZV_FUZZ_UNTRACED json::Value* At(json::Value* v, const std::vector<std::string>& path) {
  for (const std::string& k : path) {
    if (!v->is_object()) return nullptr;
    json::Value* next = v->as_object().Find(k);
    if (next == nullptr) {
      v->as_object().Set(k, json::Value::MakeObject());
      next = v->as_object().Find(k);
    }
    v = next;
  }
  return v->is_object() ? v : nullptr;
}

void CheckSet(std::string_view doc, const json::Value& before, const std::vector<std::string>& path,
              const std::string& key, const json::Value& value) {
  auto out = oc::SetJSONCMember(doc, path, key, value);
  if (!out.ok()) return;
  ZV_FUZZ_CHECK(oc::ParseJSONC(*out).ok());
  auto after = Plain(*out);
  ZV_FUZZ_CHECK(after.ok());
  json::Value want = before;
  json::Value* obj = At(&want, path);
  ZV_FUZZ_CHECK(obj != nullptr);
  obj->as_object().Set(key, value);
  ZV_FUZZ_CHECK(*after == want);
}

void CheckRemove(std::string_view doc, const json::Value& before,
                 const std::vector<std::string>& path, const std::string& key) {
  auto out = oc::RemoveJSONCMember(doc, path, key);
  if (!out.ok()) return;
  ZV_FUZZ_CHECK(oc::ParseJSONC(out->first).ok());
  auto after = Plain(out->first);
  ZV_FUZZ_CHECK(after.ok());
  json::Value want = before;
  const json::Value* cur = &before;
  bool present = true;
  for (const std::string& k : path) {
    cur = cur->Get(k);
    if (cur == nullptr || !cur->is_object()) {
      present = false;
      break;
    }
  }
  present = present && cur->Get(key) != nullptr;
  ZV_FUZZ_CHECK(out->second == present);
  if (present) {
    json::Value* obj = At(&want, path);
    ZV_FUZZ_CHECK(obj != nullptr);
    obj->as_object().Erase(key);
  }
  ZV_FUZZ_CHECK(*after == want);
}

}  // namespace

ZV_FUZZ_TARGET(jsonc) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto root = oc::ParseJSONC(doc);
  if (!root.ok()) return 0;
  auto before = Plain(doc);
  // The JSONC reader takes one level more than the JSON module's bound (its
  // root counts as level 0): such a document is left out.
  if (!before.ok() && before.error().Message().find("max depth") != std::string::npos) return 0;
  ZV_FUZZ_CHECK(before.ok() && before->is_object());
  // The reader's members are the document's, in order (a repeated key is
  // one member of the decoded object).
  std::vector<std::string> keys;
  for (const oc::JsoncMember& m : root->members) {
    bool seen = false;
    for (const std::string& k : keys) seen = seen || k == m.key;
    if (!seen) keys.push_back(m.key);
  }
  const auto& members = before->as_object().members();
  ZV_FUZZ_CHECK(keys.size() == members.size());
  for (size_t i = 0; i < keys.size(); ++i) ZV_FUZZ_CHECK(keys[i] == members[i].first);

  auto server = json::Decode(R"({"type":"local","command":["npx","-y","srv"],"enabled":true})");
  ZV_FUZZ_CHECK(server.ok());
  CheckSet(doc, *before, {"mcp"}, "zv-server", *server);
  CheckSet(doc, *before, {}, "zv-key", json::Value("v"));
  CheckRemove(doc, *before, {}, "mcp");
  CheckRemove(doc, *before, {"mcp"}, "zv-server");
  if (!keys.empty()) {
    CheckSet(doc, *before, {}, keys.front(), json::Value(7));
    CheckRemove(doc, *before, {}, keys.front());
    CheckRemove(doc, *before, {}, keys.back());
    const json::Value* first = before->Get(keys.front());
    if (first != nullptr && first->is_object() && !first->as_object().empty()) {
      const std::string inner = first->as_object().members().back().first;
      CheckRemove(doc, *before, {keys.front()}, inner);
      CheckSet(doc, *before, {keys.front()}, inner, *server);
    }
  }
  return 0;
}
