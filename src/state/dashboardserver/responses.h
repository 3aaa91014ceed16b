// The reply forms every dashboard route writes through: the error
// document, the four "method not allowed" forms and the mutation guard
// that mutating routes run before they read a body.
#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "state/dashboardserver/http.h"

namespace zv::dashboardserver {

// {"error": message} through WriteJSON.
void WriteError(ResponseWriter& w, int status, std::string_view message);

enum class MethodForm {
  kPlain,     // plain text "method not allowed"
  kJSONText,  // plain text {"error":"method not allowed"}
  kDocument,  // the error document
  kBare,      // an Allow header and no body
};
// 405 in that form; allow is what the bare form lists ("GET, POST").
void MethodNotAllowed(ResponseWriter& w, MethodForm form, std::string_view allow = "");

// Why a mutating request must be refused (403 with the message), or no
// error: a JSON content type, no cross-site or same-site fetch, and an
// Origin, when present, that parses and names the request's own host:port.
Error ValidateMutationRequest(const Request& r);
// The guard run for a handler: on a refusal it writes 403 with the guard's
// message and answers true, so the handler only returns.
bool RefuseMutation(const Request& r, ResponseWriter& w);

// The 401 of a request without the token: plain {"error":"unauthorized"}.
void Unauthorized(ResponseWriter& w);

// Whether an Authorization value carries token: "Bearer " (any case)
// then the token, compared in constant time.
bool BearerMatches(std::string_view authorization, std::string_view token);

}  // namespace zv::dashboardserver
