/*
 * Builds the dashboard's error replies and decides whether a request that changes state may go
 * ahead. A mutating handler calls RefuseMutation, which turns the first failed check of
 * ValidateMutationRequest into a 403 document. The token check in server.cpp asks BearerMatches
 * and answers through Unauthorized. Nothing here keeps state between requests.
 */
#include "state/dashboardserver/responses.h"

#include <sodium.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "state/dashboardserver/guards.h"

namespace zv::dashboardserver {

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  json::Object o;
  o.Set("error", message);
  WriteJSON(w, status, json::Value(std::move(o)));
}

void MethodNotAllowed(ResponseWriter& w, MethodForm form, std::string_view allow) {
  switch (form) {
    case MethodForm::kPlain:
      PlainError(w, 405, "method not allowed");
      return;
    case MethodForm::kJSONText:
      PlainError(w, 405, R"({"error":"method not allowed"})");
      return;
    case MethodForm::kDocument:
      WriteError(w, 405, "method not allowed");
      return;
    case MethodForm::kBare:
      w.Header().Set("Allow", std::string(allow));
      w.WriteHeader(405);
      return;
  }
}

Error ValidateMutationRequest(const Request& r) {
  std::string type = r.Header.Get("Content-Type");
  // "application/json; charset=utf-8" is cut to "application/json", so parameters do not matter. A
  // plain HTML form cannot send this type.
  size_t semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  if (strutil::TrimSpace(strutil::ToLower(type)) != "application/json")
    return Error::New("content-type must be application/json");
  // An absent header passes, as do "same-origin" and "none"; the Origin check still follows.
  std::string site = strutil::ToLower(strutil::TrimSpace(r.Header.Get("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site") return Error::New("cross-site mutation rejected");
  if (r.Header.Has("Origin")) {
    std::string origin = r.Header.Get("Origin");
    std::string hostport;
    if (URLHostPort(origin, &hostport)) return Error::New("invalid origin");
    if (strutil::ToLower(hostport) != strutil::ToLower(r.Host))
      return Errorf("origin {} does not match host {}", json::Quote(hostport, false),
                    json::Quote(r.Host, false));
  }
  return {};
}

void Unauthorized(ResponseWriter& w) { PlainError(w, 401, R"({"error":"unauthorized"})"); }

bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  // Equal lengths keep the substr and the compare in range: the scheme is 7 bytes with its space,
  // so a 32-byte token needs exactly 39. An empty token matches nothing.
  if (token.empty() || authorization.size() != kScheme.size() + token.size()) return false;
  if (strutil::ToLower(authorization.substr(0, kScheme.size())) != kScheme) return false;
  return sodium_memcmp(authorization.data() + kScheme.size(), token.data(), token.size()) == 0;
}

bool RefuseMutation(const Request& r, ResponseWriter& w) {
  Error err = ValidateMutationRequest(r);
  if (err.ok()) return false;
  WriteError(w, 403, err.Message());
  return true;
}

}  // namespace zv::dashboardserver
