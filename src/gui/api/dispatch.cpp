/*
 * Decodes one call message, finds the method it names, runs it and packs its value or error into a
 * JSON reply. Dispatcher::Call sends its failures through one local helper that logs and answers
 * them. Whether a payload may be logged hangs on the object's type, so the type is recorded before
 * the method is looked up. The argument helpers at the end give bound methods errors that come
 * back by the same path.
 */
#include "gui/api/dispatch.h"

#include "gui/api/desktoplog.h"
#include "secrets/secrets/age/age.h"

namespace zv::api {
namespace {

std::string ErrorReply(std::string_view text) {
  json::Object o;
  o.Set("error", std::string(text));
  return json::Compact(json::Value(std::move(o)));
}

// i counts from zero but the text counts from one: i = 0 reads "argument 1 must be a string".
Error ArgError(std::string_view method, size_t i, std::string_view want) {
  return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) + " must be " +
                    std::string(want));
}

// The decoded copy of a vault call holds passphrases and values: each
// string is handed to a wiping buffer before the copy is dropped.
void WipeStrings(json::Value& v) {
  if (v.is_string()) {
    (void)age::SecretBytes::Adopt(std::move(const_cast<std::string&>(v.as_string())));
  } else if (v.is_array()) {
    for (json::Value& item : v.as_array()) WipeStrings(item);
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) WipeStrings(member.second);
  }
}

}  // namespace

std::string ClippedForLog(std::string_view text) {
  if (text.size() <= kLoggedReplyBytes) return std::string(text);
  // With a three-byte character starting at byte 1023 of a 2000-byte text, byte 1024 is a
  // continuation byte, so the cut moves back to 1023 and the end reads "... (2000 bytes)".
  size_t end = kLoggedReplyBytes;
  // Never half a character: back off over UTF-8 continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// kVaultPrefixes in desktoplog.cpp names the same four types; a new vault type has to go into both
// lists.
bool IsVaultType(std::string_view type) {
  return type == "SecretsAPI" || type == "GrantsAPI" || type == "ApprovalsAPI" ||
         type == "AuditAPI";
}

Dispatcher::Dispatcher(std::vector<std::shared_ptr<BoundObject>> objects, Logger* log)
    : objects_(std::move(objects)), log_(log) {
  // The map's raw pointers stay valid because objects_ shares ownership of the objects. If two
  // have the same type name, the first one takes the calls.
  for (const auto& o : objects_) byType_.emplace(o->Type, o.get());
}

std::vector<std::string> Dispatcher::MethodNames() const {
  std::vector<std::string> out;
  for (const auto& o : objects_) {
    for (const auto& [name, _] : o->Methods) out.push_back(o->Type + "." + name);
  }
  return out;
}

std::string Dispatcher::Call(std::string_view message) const {
  std::string type, method, qualified;
  auto fail = [&](std::string_view err) {
    if (log_ != nullptr) {
      // The raw message holds the arguments; for a vault object only its
      // name may be written.
      std::string call = IsVaultType(type)
                             ? "<api." + type + "." + method +
                                   " payload withheld: it carries vault material>"
                             : std::string(message);
      log_->Error("process message error: " + call + " -> " + std::string(err));
    }
    return ErrorReply(err);
  };
  Result<json::Value> decoded = json::Decode(message);
  if (!decoded.ok() || !decoded->is_object()) return fail("api: malformed call message");
  const json::Value& msg = *decoded;
  qualified = msg.GetString("name");
  // "api.Type.Method", as the page names a bound method.
  std::string_view rest = qualified;
  if (!rest.starts_with("api.")) return fail("api: unknown method \"" + qualified + "\"");
  rest.remove_prefix(4);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return fail("api: unknown method \"" + qualified + "\"");
  // For "api.SecretsAPI.Unlock", rest is "SecretsAPI.Unlock" and dot is 10: the type is the first
  // ten characters, the method all that follows the dot.
  auto obj = byType_.find(rest.substr(0, dot));
  if (obj == byType_.end()) return fail("api: unknown method \"" + qualified + "\"");
  // Set before the method lookup: fail reads both by reference, and an unknown method or bad
  // arguments on a vault object must already be logged as withheld.
  type = obj->second->Type;
  method = std::string(rest.substr(dot + 1));
  auto m = obj->second->Methods.find(method);
  if (m == obj->second->Methods.end()) return fail("api: unknown method \"" + qualified + "\"");
  const json::Value* args = msg.Get("args");
  if (args != nullptr && !args->is_array() && !args->is_null()) {
    return fail("api: " + type + "." + method + ": arguments must be a list");
  }
  static const json::Array kNone;
  Result<json::Value> result = m->second(args != nullptr && args->is_array() ? args->as_array()
                                                                              : kNone);
  // The arguments are part of decoded, so this waits until the method has returned. Wiping before
  // the error check covers failed calls too.
  if (IsVaultType(type)) WipeStrings(*decoded);
  if (!result.ok()) return fail(result.error().Message());
  json::Object reply;
  reply.Set("result", std::move(*result));
  std::string text = json::Compact(json::Value(std::move(reply)));
  if (log_ != nullptr && !IsVaultType(type)) {
    log_->Debug("json call result data: " + ClippedForLog(text));
  }
  return text;
}

// A missing argument and one of the wrong kind give the same error.
Result<std::string> StringArg(const json::Array& args, size_t i, std::string_view method) {
  if (i >= args.size() || !args[i].is_string()) return ArgError(method, i, "a string");
  return args[i].as_string();
}

Result<int64_t> IntArg(const json::Array& args, size_t i, std::string_view method) {
  int64_t v = 0;
  if (i >= args.size() || !args[i].GetInt64(&v)) return ArgError(method, i, "an integer");
  return v;
}

Result<bool> BoolArg(const json::Array& args, size_t i, std::string_view method) {
  if (i >= args.size() || !args[i].is_bool()) return ArgError(method, i, "a boolean");
  return args[i].as_bool();
}

}  // namespace zv::api
