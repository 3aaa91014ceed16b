#include "gui/api/vaultdocs.h"

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/trust.h"

namespace zv::api {

std::string FormatSecretTime(secrets::Time t) {
  if (t == secrets::Time{}) return "";
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(t));
}

Result<const json::Object*> RequestArg(const json::Array& args, size_t i, std::string_view method) {
  static const json::Object kEmpty;
  if (i >= args.size() || args[i].is_null()) return &kEmpty;
  if (!args[i].is_object()) {
    return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) +
                      " must be an object");
  }
  return &args[i].as_object();
}

namespace {
Error MemberError(std::string_view key, std::string_view want) {
  return Error::New("api: request member \"" + std::string(key) + "\" must be " +
                    std::string(want));
}
}  // namespace

Result<std::string> MemberString(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return MemberError(key, "a string");
  return v->as_string();
}

Result<bool> MemberBool(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return MemberError(key, "a boolean");
  return v->as_bool();
}

Result<int64_t> MemberInt(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  int64_t n = 0;
  if (!v->GetInt64(&n)) return MemberError(key, "an integer");
  return n;
}

Result<std::vector<std::string>> MemberStrings(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = o.Find(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return MemberError(key, "a list of strings");
  for (const json::Value& item : v->as_array()) {
    if (!item.is_string()) return MemberError(key, "a list of strings");
    out.push_back(item.as_string());
  }
  return out;
}

std::optional<json::Value> ExecScopeToDTO(const secrets::ExecTarget& t) {
  if (t.IsZero()) return std::nullopt;
  json::Array warnings;
  for (std::string& w : secrets::ExecScopeWarnings(t)) warnings.emplace_back(std::move(w));
  return json::Value(json::Object{{"env", t.Env},
                                  {"path", t.Path},
                                  {"hash", t.Hash},
                                  {"short", secrets::FingerprintShort(t.Hash)},
                                  {"interpreter", secrets::IsInterpreterProgram(t.Path)},
                                  {"warnings", json::Value(std::move(warnings))}});
}

Result<secrets::ExecTarget> ExecTargetFromDTO(const json::Value* v) {
  secrets::ExecTarget t;
  if (v == nullptr || v->is_null()) return t;
  static const Error kIncomplete = Error::New(
      "secrets: an exec scope needs its variable, program path and full program hash, as listed");
  if (!v->is_object()) return kIncomplete;
  const json::Object& o = v->as_object();
  ZV_ASSIGN_OR_RETURN(t.Env, MemberString(o, "env"));
  ZV_ASSIGN_OR_RETURN(t.Path, MemberString(o, "path"));
  ZV_ASSIGN_OR_RETURN(std::string hash, MemberString(o, "hash"));
  t.Hash = secrets::NormalizeFingerprint(hash);
  if (t.Env.empty() || t.Path.empty() || !secrets::FingerprintValid(t.Hash)) return kIncomplete;
  return t;
}

}  // namespace zv::api
