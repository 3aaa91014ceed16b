// The vault service's meta document ("/v1/meta"): it confirms that the
// service speaks this client's protocol and serves the expected origins,
// and hands over the service's limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/httpx/httpx.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::zvvhttp {

const Error&
ErrUnsupportedProtocol();  // "zvvhttp: vault server does not support this client's protocol"

struct Meta {
  std::string Version;
  std::vector<std::string> ProtocolVersions;  // always holds "zvv1"
  bool SyncEnabled = false;
  std::string Issuer;    // the expected issuer, which the document confirmed
  std::string Audience;  // as the document names it; the expected one
  std::map<std::string, int64_t> Limits;
};

// Reads a meta document against the expected token audience and issuer
// (both canonical origins). The checks run in a fixed order, which decides
// the error of a document with several faults: one JSON value, the
// required members, the protocol, the origins, the limits.
Result<Meta> ParseMeta(std::string_view body, std::string_view audience, std::string_view issuer);

// How a request is sent; an empty one is httpx::Do (no cookies, no
// redirects followed).
using HTTPDo = std::function<Result<httpx::Response>(const ctx::Context&, const httpx::Request&)>;

// The HTTP client every vault and registry call of this package uses: the
// caller's, or httpx::Do (a 15-second limit per request, no cookie store,
// no redirects followed: a 3xx answer is handed back as the answer).
HTTPDo HTTPClientFor(HTTPDo base);

// "GET" "/v1/meta" of the vault origin, with no token and no proof, read up
// to 64 KiB and checked by ParseMeta against the expected audience and
// issuer. The three origins are canonicalised first; a refusal is an
// APIError.
Result<Meta> FetchMeta(const ctx::Context& ctx, const HTTPDo& http, std::string_view vault_origin,
                       std::string_view audience, std::string_view issuer);

}  // namespace zv::zvvhttp
