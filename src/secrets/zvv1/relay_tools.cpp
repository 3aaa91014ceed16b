/*
 * Checks the JSON objects of relay tool calls against a fixed shape for each tool.
 * ValidateToolArgs and ValidateToolResult make sure there is an object and a tool name from
 * kRelayTools, then hand the object to CheckArgs or CheckResult. Those branch on the tool, test
 * the key set with ExactKeys and the values with readers, and return the first failure. No state
 * is shared, but the name check must come first, because the last tool has no test of its own.
 */
#include "secrets/zvv1/relay_tools.h"

#include <algorithm>
#include <set>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/input.h"
#include "secrets/zvv1/profile.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/relay.h"

namespace zv::zvv1 {
namespace {

constexpr int64_t kMaxSealedSet = 65536;

// AsWellFormedString takes the longest length before the shortest, the reverse of AsUTF8Bytes and
// AsPrintableASCII, so this means 1 to 4096 and refuses an empty name. Calling error() keeps the
// verdict and drops the string.
Status ItemName(const Object& o, std::string_view key, std::string_view path) {
  return AsWellFormedString(Field(o, key), Sub(path, key), 4096, 1).error();
}

Status OptionalEnum(const Object& o, std::string_view key, std::initializer_list<std::string_view> allowed,
                    std::string_view path) {
  // An absent key is success. A key that is there goes to the reader whatever it holds, so an
  // explicit null is judged as a value and not taken as absence.
  if (!o.count(key)) return {};
  return AsEnum(Field(o, key), allowed, Sub(path, key)).error();
}

Status OptionalProfileText(const Object& o, std::string_view key, std::string_view path, int limit) {
  if (!o.count(key)) return {};
  return AsProfileText(Field(o, key), Sub(path, key), limit).error();
}

Status OptionalUTF8Bytes(const Object& o, std::string_view key, std::string_view path, size_t min, size_t max) {
  if (!o.count(key)) return {};
  return AsUTF8Bytes(Field(o, key), Sub(path, key), min, max).error();
}

// Capital letters, digits and underscore, with no digit in front: PATH_2 passes, 2PATH and Path do
// not. The empty test has to stand before s[0] is read.
bool EnvName(std::string_view s) {
  if (s.empty() || !(s[0] == '_' || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Status RunArgs(const Object& o) {
  ZV_ASSIGN_OR_RETURN(Array argv, AsArray(Field(o, "argv"), "args.argv", 64));
  if (argv.empty()) return BadRequest("args.argv must not be empty");
  // An empty argument is legal (minimum 0), and kMaxSafeInt sets no practical limit on its length.
  for (const Value& a : argv) ZV_TRY_STATUS(AsWellFormedString(a, "args.argv[]", kMaxSafeInt, 0).error());
  ZV_ASSIGN_OR_RETURN(Array env, AsArray(Field(o, "env"), "args.env", 16));
  if (env.empty()) return BadRequest("args.env must not be empty");
  std::set<std::string> vars;
  for (const Value& e : env) {
    ZV_ASSIGN_OR_RETURN(Object entry, AsObject(e, "args.env[]"));
    ZV_TRY_STATUS(ExactKeys(entry, {"var", "name"}, "args.env[]"));
    // Read through the Result itself: GCC 12 takes reads of a string moved
    // out of one for reads of uninitialised storage.
    auto read = AsPrintableASCII(Field(entry, "var"), "args.env[].var", 1, 128);
    if (!read.ok()) return read.error();
    const std::string& var = *read;
    if (!EnvName(var)) return BadRequest("args.env[].var is not an environment variable name");
    ZV_TRY_STATUS(ItemName(entry, "name", "args.env[]"));
    // Two entries for one variable are refused even when both name the same item; otherwise it
    // would be left open which entry fills the variable.
    if (!vars.insert(var).second) return BadRequest("args.env names a variable twice");
  }
  ZV_TRY_STATUS(OptionalProfileText(o, "cwd_project", "args", 128));
  return OptionalInt(o, "timeout_s", "args", 1, 110);
}

Status RequestInputArgs(const Object& o) {
  ZV_TRY_STATUS(AsB64(Field(o, "request_id"), "args.request_id", 16).error());
  ZV_TRY_STATUS(ItemName(o, "name", "args"));
  if (o.count("purpose")) ZV_TRY_STATUS(AsWellFormedString(Field(o, "purpose"), "args.purpose", 200, 1).error());
  ZV_TRY_STATUS(AsEnum(Field(o, "operation"), {"create", "replace"}, "args.operation").error());
  ZV_TRY_STATUS(OptionalEnum(o, "sensitivity", {"normal", "high"}, "args"));
  // Checked as a number only; no clock is read, so a time already past gets through this step.
  return AsUint(Field(o, "expires_at"), "args.expires_at").error();
}

// Precondition: tool is one of kRelayTools. Whatever no branch matches is taken as input_deliver,
// so a name added to kRelayTools without a branch here would be held to that tool's keys.
// CheckResult ends the same way.
Status CheckArgs(std::string_view tool, const Object& o) {
  const std::string_view p = "args";
  if (tool == "list") {
    ZV_TRY_STATUS(ExactKeys(o, {}, p, {"cursor", "limit"}));
    ZV_TRY_STATUS(OptionalUTF8Bytes(o, "cursor", p, 1, 256));
    return OptionalInt(o, "limit", p, 1, 100);
  }
  if (tool == "search") {
    ZV_TRY_STATUS(ExactKeys(o, {"query"}, p, {"fields", "limit"}));
    ZV_TRY_STATUS(AsProfileText(Field(o, "query"), "args.query", 200).error());
    if (o.count("fields")) {
      ZV_ASSIGN_OR_RETURN(std::vector<std::string> fields,
                          AsEnumSet(Field(o, "fields"),
                                    {"name", "description", "provider", "account", "environment", "projects", "tags"},
                                    "args.fields"));
      if (fields.empty()) return BadRequest("args.fields must be a non-empty set");
    }
    return OptionalInt(o, "limit", p, 1, 50);
  }
  if (tool == "describe" || tool == "delete") {
    ZV_TRY_STATUS(ExactKeys(o, {"name"}, p));
    return ItemName(o, "name", p);
  }
  if (tool == "set") {
    ZV_TRY_STATUS(ExactKeys(o, {"name", "value"}, p, {"sensitivity"}));
    ZV_TRY_STATUS(ItemName(o, "name", p));
    ZV_TRY_STATUS(AsWellFormedString(Field(o, "value"), "args.value", 65536, 0).error());
    ZV_TRY_STATUS(OptionalEnum(o, "sensitivity", {"normal", "high"}, p));
    // What a sealed set operation would carry must fit one sealed payload.
    Object op = o;
    // The length counts the whole operation, not just the value: with name A and no sensitivity,
    // {"name":"A","op":"set","value":""} already takes 34 bytes, which leaves 65502 for the value.
    // Characters that JSON escapes, such as a quote, take more than one byte each, so a value that
    // passed the reader above can still fail here.
    op["op"] = "set";
    auto enc = CJSON(op);
    if (!enc.ok() || static_cast<int64_t>(enc->size()) > kMaxSealedSet) return BadRequest("args is too large to seal");
    return {};
  }
  if (tool == "request") {
    ZV_TRY_STATUS(ExactKeys(o, {"name", "purpose"}, p, {"project", "ttl_s"}));
    ZV_TRY_STATUS(ItemName(o, "name", p));
    ZV_TRY_STATUS(AsProfileText(Field(o, "purpose"), "args.purpose", 200).error());
    ZV_TRY_STATUS(OptionalProfileText(o, "project", p, 128));
    return OptionalInt(o, "ttl_s", p, 1, 86400);
  }
  if (tool == "run") {
    ZV_TRY_STATUS(ExactKeys(o, {"argv", "env"}, p, {"cwd_project", "timeout_s"}));
    return RunArgs(o);
  }
  if (tool == "request_input") {
    ZV_TRY_STATUS(ExactKeys(o, {"request_id", "name", "operation", "expires_at"}, p, {"purpose", "sensitivity"}));
    return RequestInputArgs(o);
  }
  // input_deliver
  ZV_TRY_STATUS(ExactKeys(o, {"request_id", "sealed"}, p));
  ZV_ASSIGN_OR_RETURN(std::string rid, AsB64(Field(o, "request_id"), "args.request_id", 16));
  auto seal = ParseInputSeal(Field(o, "sealed"));
  // The seal parser's own words would name paths of another document.
  if (!seal.ok()) return BadRequest("args.sealed is not a valid input seal");
  // The request id stands both beside the seal and inside it. Comparing the two stops a seal made
  // for one request from being delivered under the id of another.
  if (seal->RequestID != rid) return BadRequest("args.sealed belongs to another request");
  return {};
}

Status EntryProfile(const Value& v, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, path));
  // All keys are checked before any value, so that FindProfileKey cannot give null in the second
  // loop, where row is used without a test. An empty profile passes both loops.
  for (const auto& [k, _] : o)
    if (!FindProfileKey(k)) return BadRequestf("{} has an unknown key", path);
  for (const auto& [k, m] : o) {
    const ProfileKey* row = FindProfileKey(k);
    const std::string fp = Sub(path, k);
    ZV_ASSIGN_OR_RETURN(Object f, AsObject(m, fp));
    ZV_TRY_STATUS(ExactKeys(f, {"value", "origin"}, fp));
    ZV_TRY_STATUS(ParseProfileValue(row->rule, row->limit, Field(f, "value"), fp + ".value").error());
    ZV_TRY_STATUS(AsEnum(Field(f, "origin"), {"local", "import", "sync"}, fp + ".origin").error());
  }
  return {};
}

// Shared by list and search. The cap of 100 equals the largest limit a list call may ask for; the
// limit of the actual call is not known here.
Status entries(const Object& o) {
  ZV_ASSIGN_OR_RETURN(Array items, AsArray(Field(o, "items"), "result.items", 100));
  for (const Value& e : items) {
    ZV_ASSIGN_OR_RETURN(Object entry, AsObject(e, "result.items[]"));
    ZV_TRY_STATUS(ExactKeys(entry, {"name", "profile", "updated_at"}, "result.items[]"));
    ZV_TRY_STATUS(ItemName(entry, "name", "result.items[]"));
    ZV_TRY_STATUS(EntryProfile(Field(entry, "profile"), "result.items[].profile"));
    ZV_TRY_STATUS(AsUint(Field(entry, "updated_at"), "result.items[].updated_at").error());
  }
  return {};
}

// A status such as conflict or not_found is a valid result here; the code of a failed call travels
// in the frame's ErrorCode instead.
Status CheckResult(std::string_view tool, const Object& o) {
  const std::string_view p = "result";
  if (tool == "set") {
    // The allowed keys depend on the status, so it is read first.
    ZV_ASSIGN_OR_RETURN(std::string status, AsEnum(Field(o, "status"), {"written", "conflict"}, "result.status"));
    // A conflict carries no revision, so one sent with revision 3 is refused, and so is a written
    // status without a revision.
    if (status == "conflict") return ExactKeys(o, {"status"}, p);
    ZV_TRY_STATUS(ExactKeys(o, {"status", "revision"}, p));
    return AsInt(Field(o, "revision"), "result.revision", 1, kMaxSafeInt).error();
  }
  if (tool == "list") {
    ZV_TRY_STATUS(ExactKeys(o, {"items"}, p, {"next_cursor"}));
    ZV_TRY_STATUS(entries(o));
    return OptionalUTF8Bytes(o, "next_cursor", p, 1, 256);
  }
  if (tool == "search") {
    ZV_TRY_STATUS(ExactKeys(o, {"items"}, p));
    return entries(o);
  }
  if (tool == "describe") {
    ZV_TRY_STATUS(ExactKeys(o, {"name", "profile", "sensitivity"}, p, {"created_at", "rotated_at", "last_device_label"}));
    ZV_TRY_STATUS(ItemName(o, "name", p));
    ZV_TRY_STATUS(EntryProfile(Field(o, "profile"), "result.profile"));
    ZV_TRY_STATUS(AsEnum(Field(o, "sensitivity"), {"normal", "high"}, "result.sensitivity").error());
    ZV_TRY_STATUS(OptionalInt(o, "created_at", p, 0, kMaxSafeInt));
    ZV_TRY_STATUS(OptionalInt(o, "rotated_at", p, 0, kMaxSafeInt));
    return OptionalUTF8Bytes(o, "last_device_label", p, 0, 64);
  }
  if (tool == "delete") {
    ZV_TRY_STATUS(ExactKeys(o, {"status"}, p));
    return AsEnum(Field(o, "status"), {"deleted", "conflict", "not_found"}, "result.status").error();
  }
  if (tool == "request") {
    ZV_TRY_STATUS(ExactKeys(o, {"status", "request_id"}, p));
    ZV_TRY_STATUS(AsEnum(Field(o, "status"), {"pending", "granted", "denied"}, "result.status").error());
    return AsUTF8Bytes(Field(o, "request_id"), "result.request_id", 1, 64).error();
  }
  if (tool == "run") {
    ZV_TRY_STATUS(ExactKeys(o, {"exit_code", "stdout", "stderr", "truncated"}, p));
    // The range starts at 0, so -1 cannot be reported as an exit code.
    ZV_TRY_STATUS(AsInt(Field(o, "exit_code"), "result.exit_code", 0, kMaxSafeInt).error());
    ZV_TRY_STATUS(AsWellFormedString(Field(o, "stdout"), "result.stdout", kMaxSafeInt, 0).error());
    ZV_TRY_STATUS(AsWellFormedString(Field(o, "stderr"), "result.stderr", kMaxSafeInt, 0).error());
    return AsBool(Field(o, "truncated"), "result.truncated").error();
  }
  if (tool == "request_input") {
    ZV_TRY_STATUS(ExactKeys(o, {"request_id", "input_pub"}, p));
    ZV_TRY_STATUS(AsB64(Field(o, "request_id"), "result.request_id", 16).error());
    return AsB64(Field(o, "input_pub"), "result.input_pub", 32).error();
  }
  // input_deliver
  ZV_TRY_STATUS(ExactKeys(o, {"status", "receipt"}, p));
  ZV_TRY_STATUS(AsEnum(Field(o, "status"), {"stored"}, "result.status").error());
  return AsPrintableASCII(Field(o, "receipt"), "result.receipt", 1, 128).error();
}

bool KnownTool(std::string_view tool) {
  return std::find(kRelayTools.begin(), kRelayTools.end(), tool) != kRelayTools.end();
}

}  // namespace

// The pointer is tested before it is dereferenced, and the object before the tool name, so an
// unknown tool with absent args is reported as bad args.
Status ValidateToolArgs(std::string_view tool, const Value* args) {
  if (!args || !Resolve(*args).is_object()) return BadRequest("args must be an object");
  if (!KnownTool(tool)) return BadRequest("args: unknown tool");
  return CheckArgs(tool, Resolve(*args).as_object());
}

Status ValidateToolResult(std::string_view tool, const Value* result) {
  if (!result || !Resolve(*result).is_object()) return BadRequest("result must be an object");
  if (!KnownTool(tool)) return BadRequest("result: unknown tool");
  return CheckResult(tool, Resolve(*result).as_object());
}

}  // namespace zv::zvv1
