/*
 * Parses, builds and signs the JSON frames of the relay connection. ParseRelayFrame applies the
 * transport limits and the canonical parse, then FrameFromValue picks the checks for the frame's
 * type and fills only the members that type uses. RelayFrame::JSONValue goes the other way and
 * writes only those members. SignHello and SignResult join the two directions: they sign the tree
 * without a signature, add the signature, and read the whole frame back through FrameFromValue, so
 * a signed frame meets the same field rules as a received one.
 */
#include "secrets/zvv1/relay.h"

#include <algorithm>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

// Does the work of AsEnum for a fixed array, which cannot be passed as an initializer list.
template <size_t N>
Result<std::string> AsOneOf(const Value& v, const std::array<std::string_view, N>& allowed,
                            std::string_view path) {
  if (v.is_string())
    for (std::string_view a : allowed)
      if (a == v.as_string()) return v.as_string();
  return BadRequestf("{} has an unsupported value", path);
}

template <size_t N>
Result<std::vector<std::string>> asEnumSet(const Value& v, const std::array<std::string_view, N>& allowed,
                                           std::string_view path) {
  return AsEnumSet(v, std::vector<std::string_view>(allowed.begin(), allowed.end()), path);
}

Value Strings(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

Status ParseHello(const Object& o, RelayFrame* f) {
  ZV_TRY_STATUS(ExactKeys(o, {"v", "type", "device_id", "vaults", "tools", "ts", "sig"}, "hello"));
  ZV_ASSIGN_OR_RETURN(f->DeviceID, AsID(Field(o, "device_id"), "hello.device_id"));
  ZV_ASSIGN_OR_RETURN(f->Vaults, AsIDList(Field(o, "vaults"), "hello.vaults", kMaxRelayVaults));
  // AsIDList sets only an upper bound, so the empty list has to be refused here.
  if (f->Vaults.empty()) return BadRequestf("hello.vaults must list 1..{} vaults", kMaxRelayVaults);
  ZV_ASSIGN_OR_RETURN(f->Tools, asEnumSet(Field(o, "tools"), kRelayTools, "hello.tools"));
  if (f->Tools.empty()) return BadRequest("hello.tools must list at least one tool");
  auto has = [&](std::string_view t) { return std::find(f->Tools.begin(), f->Tools.end(), t) != f->Tools.end(); };
  // Comparing the two answers refuses a list with exactly one of the input tools; both or neither
  // pass.
  if (has("request_input") != has("input_deliver"))
    return BadRequest("hello.tools must list both input tools or neither");
  ZV_ASSIGN_OR_RETURN(f->TS, AsUint(Field(o, "ts"), "hello.ts"));
  ZV_ASSIGN_OR_RETURN(f->Sig, AsB64(Field(o, "sig"), "hello.sig", 64));
  return {};
}

Status ParseCall(const Object& o, RelayFrame* f) {
  ZV_TRY_STATUS(
      ExactKeys(o, {"v", "type", "call_id", "vault_id", "tool", "args", "caller", "deadline_ms"}, "call"));
  ZV_ASSIGN_OR_RETURN(f->CallID, AsID(Field(o, "call_id"), "call.call_id"));
  ZV_ASSIGN_OR_RETURN(f->VaultID, AsID(Field(o, "vault_id"), "call.vault_id"));
  ZV_ASSIGN_OR_RETURN(f->Tool, AsOneOf(Field(o, "tool"), kRelayTools, "call.tool"));
  // Only the outer shape is checked: the arguments are kept as an object and their members are not
  // looked at here.
  ZV_ASSIGN_OR_RETURN(f->Args, AsObject(Field(o, "args"), "call.args"));
  ZV_ASSIGN_OR_RETURN(Object caller, AsObject(Field(o, "caller"), "call.caller"));
  ZV_TRY_STATUS(ExactKeys(caller, {"client_id", "grant_id", "scopes"}, "call.caller"));
  ZV_ASSIGN_OR_RETURN(f->Caller.ClientID, AsPrintableASCII(Field(caller, "client_id"), "call.caller.client_id", 1, 256));
  ZV_ASSIGN_OR_RETURN(f->Caller.GrantID, AsPrintableASCII(Field(caller, "grant_id"), "call.caller.grant_id", 1, 64));
  ZV_ASSIGN_OR_RETURN(f->Caller.Scopes, asEnumSet(Field(caller, "scopes"), kRelayScopes, "call.caller.scopes"));
  if (f->Caller.Scopes.empty()) return BadRequestf("call.caller.scopes must have 1..{} entries", kRelayScopes.size());
  // The minimum is 1, so a deadline of zero is refused.
  ZV_ASSIGN_OR_RETURN(f->DeadlineMs, AsInt(Field(o, "deadline_ms"), "call.deadline_ms", 1, kMaxSafeInt));
  return {};
}

Status ParseResult(const Object& o, RelayFrame* f) {
  // The allowed keys depend on "ok", so it is read first.
  const Value& ok = Field(o, "ok");
  if (!ok.is_bool()) return BadRequest("result.ok must be a boolean");
  f->OK = ok.as_bool();
  // A success must carry "result" and a failure must carry "error"; a frame with both, or with the
  // wrong one, fails as a missing or unknown key.
  ZV_TRY_STATUS(f->OK ? ExactKeys(o, {"v", "type", "call_id", "ok", "sig", "result"}, "result")
                      : ExactKeys(o, {"v", "type", "call_id", "ok", "sig", "error"}, "result"));
  ZV_ASSIGN_OR_RETURN(f->CallID, AsID(Field(o, "call_id"), "result.call_id"));
  if (f->OK) {
    ZV_ASSIGN_OR_RETURN(f->Result, AsObject(Field(o, "result"), "result.result"));
  } else {
    ZV_ASSIGN_OR_RETURN(Object err, AsObject(Field(o, "error"), "result.error"));
    ZV_TRY_STATUS(ExactKeys(err, {"code"}, "result.error"));
    ZV_ASSIGN_OR_RETURN(f->ErrorCode, AsOneOf(Field(err, "code"), kRelayResultCodes, "result.error.code"));
  }
  ZV_ASSIGN_OR_RETURN(f->Sig, AsB64(Field(o, "sig"), "result.sig", 64));
  return {};
}

// Steps after the canonical parse: shared by the parser and the signers.
Result<RelayFrame> FrameFromValue(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, "relay frame"));
  ZV_TRY_STATUS(CheckVersion(o, "relay frame"));
  RelayFrame f;
  ZV_ASSIGN_OR_RETURN(f.Type, AsOneOf(Field(o, "type"), kRelayFrameTypes, "relay frame.type"));
  // Each branch runs ExactKeys with "v" and "type" in its list, because the object still holds the
  // two members read above.
  if (f.Type == "hello") {
    ZV_TRY_STATUS(ParseHello(o, &f));
  } else if (f.Type == "ready") {
    ZV_TRY_STATUS(ExactKeys(o, {"v", "type", "exp"}, "relay frame"));
    ZV_ASSIGN_OR_RETURN(f.Exp, AsUint(Field(o, "exp"), "relay frame.exp"));
  } else if (f.Type == "reauth") {
    ZV_TRY_STATUS(ExactKeys(o, {"v", "type", "token", "proof"}, "reauth"));
    ZV_ASSIGN_OR_RETURN(f.Token, AsString(Field(o, "token"), "reauth.token", kMaxSafeInt, 1));
    ZV_ASSIGN_OR_RETURN(f.Proof, AsString(Field(o, "proof"), "reauth.proof", kMaxSafeInt, 1));
  } else if (f.Type == "call") {
    ZV_TRY_STATUS(ParseCall(o, &f));
  } else {
    // Takes whatever type is left as a result, so a new entry in kRelayFrameTypes needs its own
    // branch before this one.
    ZV_TRY_STATUS(ParseResult(o, &f));
  }
  return f;
}

Result<RelayFrame> SignRelayFrame(std::string_view type, std::string_view context, std::string_view seed,
                                  RelayFrame f) {
  // The context belongs to one frame type, so a frame of another type must not be signed under it.
  if (f.Type != type) return BadRequestf("frame is not a {} frame", type);
  // JSONValue leaves out an empty signature, so clearing it keeps an old one out of the signed
  // tree. Signing a frame a second time therefore covers the same members as the first time.
  f.Sig.clear();
  ZV_ASSIGN_OR_RETURN(f.Sig, SignDetached(context, f.JSONValue(), seed));
  // The second JSONValue call includes the new signature, which the parser requires. Bad fields
  // also come to light here: the caller gets an error and not the frame.
  return FrameFromValue(f.JSONValue());
}

}  // namespace

// Ties each tool to a scope by its position in kRelayScopes, so reordering that array would change
// what callers may do. An unknown tool gives an empty view.
std::string_view ToolScope(std::string_view tool) {
  if (tool == "search" || tool == "list" || tool == "describe") return kRelayScopes[0];
  if (tool == "set" || tool == "delete" || tool == "request_input" || tool == "input_deliver")
    return kRelayScopes[1];
  if (tool == "request" || tool == "run") return kRelayScopes[2];
  return {};
}

Value RelayCaller::JSONValue() const {
  return Object{{"client_id", ClientID}, {"grant_id", GrantID}, {"scopes", Strings(Scopes)}};
}

bool RelayCaller::Covers(std::string_view tool) const {
  std::string_view need = ToolScope(tool);
  // The empty test makes an unknown tool uncovered whatever scopes the caller has. With "run" the
  // third scope is needed, and holding the first two does not help.
  return !need.empty() && std::find(Scopes.begin(), Scopes.end(), need) != Scopes.end();
}

Value RelayFrame::JSONValue() const {
  // Members that do not belong to the type are left out even when they are set, because the parser
  // refuses unknown keys.
  Object o{{"v", 1}, {"type", Type}};
  if (Type == "hello") {
    o.emplace("device_id", DeviceID);
    o.emplace("vaults", Strings(Vaults));
    o.emplace("tools", Strings(Tools));
    o.emplace("ts", TS);
  } else if (Type == "ready") {
    o.emplace("exp", Exp);
  } else if (Type == "reauth") {
    o.emplace("token", Token);
    o.emplace("proof", Proof);
  } else if (Type == "call") {
    o.emplace("call_id", CallID);
    o.emplace("vault_id", VaultID);
    o.emplace("tool", Tool);
    o.emplace("args", Args);
    o.emplace("caller", Caller.JSONValue());
    o.emplace("deadline_ms", DeadlineMs);
  } else if (Type == "result") {
    o.emplace("call_id", CallID);
    o.emplace("ok", OK);
    if (OK)
      o.emplace("result", Result);
    else
      o.emplace("error", Object{{"code", ErrorCode}});
  }
  // Without a signature the tree is the one to be signed; it would not parse as a frame, since
  // hello and result both require "sig".
  if ((Type == "hello" || Type == "result") && !Sig.empty()) o.emplace("sig", Sig);
  return o;
}

Result<RelayFrame> ParseRelayFrame(std::string_view bytes, bool is_binary, int64_t cap) {
  if (is_binary) return BadRequest("relay frames must be text frames");
  // Zero or a negative cap means the default, not "no limit".
  if (cap <= 0) cap = kDefaultRelayFrameCap;
  // The size is checked before parsing, so an oversized frame costs no parse. A frame of exactly
  // cap bytes passes.
  if (static_cast<int64_t>(bytes.size()) > cap) return BadRequestf("relay frame exceeds {} bytes", cap);
  ZV_ASSIGN_OR_RETURN(Value v, CJSONParse(bytes));
  return FrameFromValue(v);
}

Result<RelayFrame> SignHello(RelayFrame hello, std::string_view seed) {
  return SignRelayFrame("hello", kCtxRelay, seed, std::move(hello));
}

Result<RelayFrame> SignResult(RelayFrame result, std::string_view seed) {
  return SignRelayFrame("result", kCtxRelayResult, seed, std::move(result));
}

}  // namespace zv::zvv1
