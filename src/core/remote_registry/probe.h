// Reachability probes of the registry and the release host, as the doctor's
// network check runs them: one HEAD request per target, its answer or its
// transport failure classified into a kind an administrator can act on
// (DNS, refused, filtered, proxy authentication, untrusted certificate, ...).
// No body is read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/httpx/httpx.h"

namespace zv::remote_registry {

struct Target {
  std::string Role;         // "registry", "binary_updates"
  std::string URL;
  std::string Path;         // joined onto URL when not empty
  std::vector<int> Expect;  // accepted statuses; empty: any of 200-399
};

struct Probe {
  std::string Role;
  std::string Host;   // the target URL's host
  std::string URL;    // the probed URL without credentials, query or fragment
  std::string Kind;   // "ok", "not_found", "dns", ...
  int Status = 0;     // 0 without a response
  std::string Proxy;  // the environment's proxy for the URL, without credentials

  // role, host and kind always; url, status and proxy when set.
  json::Value ToJSON() const;
};

using HTTPSender =
    std::function<Result<httpx::Response>(const ctx::Context&, const httpx::Request&)>;

// The kind of an HTTP answer: 407 proxy_auth_required, 403/451 not from the
// vendor's edge filtered, 500+ server_error, 404 not_found, outside 200-399
// unexpected_status, else ok; with expect set, a listed status is ok and
// an unlisted success unexpected_status.
std::string ClassifyStatus(const httpx::Response& resp, const std::vector<int>& expect);

// Sends HEAD to the target through the environment's proxy for it and
// classifies the outcome. send: "" for httpx::Do.
Probe ProbeTarget(const ctx::Context& ctx, const HTTPSender& send, const Target& target);

}  // namespace zv::remote_registry
