// The bridge between the page and the bound objects: one call as JSON in,
// one reply as JSON out.
//
// The page calls `window.api.<Type>.<Method>(args...)`; the window host
// hands the call here as {"name":"api.<Type>.<Method>","args":[...]} and
// gives the page back {"result":...} or {"error":"..."}. Bound methods take
// the decoded argument list and return a JSON value or an error, and may run
// on any thread at once (each object guards its own state).
//
// Failed calls are logged as the window host's framework does:
// "process message error: <call> -> <error>". For the vault objects
// (secrets, grants, approvals, audit) the call itself is replaced by a
// withheld marker before it is logged, and their results are never logged,
// so a secret value cannot reach the desktop log even if the scrubbing
// logger were bypassed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::api {

class Logger;

using Method = std::function<Result<json::Value>(const json::Array& args)>;

// One object as the page sees it under `api.<Type>`.
struct BoundObject {
  std::string Type;
  std::map<std::string, Method, std::less<>> Methods;
};

// True for the four objects whose arguments and results carry vault material.
bool IsVaultType(std::string_view type);

// How much of a reply a debug line carries: a whole surfaces table is too
// much for a log people share.
inline constexpr size_t kLoggedReplyBytes = 1024;
// The text, or its first kLoggedReplyBytes (cut at a character boundary)
// and "... (<n> bytes)".
std::string ClippedForLog(std::string_view text);

class Dispatcher {
 public:
  // log may be null (no logging).
  Dispatcher(std::vector<std::shared_ptr<BoundObject>> objects, Logger* log);

  // The reply to one call message. Never fails: a malformed message, an
  // unknown object or method, bad arguments and a method's error all come
  // back as {"error": text}.
  std::string Call(std::string_view message) const;

  // The names the page may call, "Type.Method", in binding order: what the
  // window writes into the page's `window.api` stubs.
  std::vector<std::string> MethodNames() const;

 private:
  std::vector<std::shared_ptr<BoundObject>> objects_;
  std::map<std::string, const BoundObject*, std::less<>> byType_;
  Logger* log_;
};

// Argument helpers for bound methods: the i-th argument as a type, or an
// error naming the method and position.
Result<std::string> StringArg(const json::Array& args, size_t i, std::string_view method);
Result<int64_t> IntArg(const json::Array& args, size_t i, std::string_view method);
Result<bool> BoolArg(const json::Array& args, size_t i, std::string_view method);

}  // namespace zv::api
