// The vault service's meta document ("/v1/meta"): it confirms that the
// service speaks this client's protocol and serves the expected origins,
// and hands over the service's limits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::zvvhttp {

const Error& ErrMalformedResponse();  // "zvvhttp: malformed server response"
const Error&
ErrUnsupportedProtocol();  // "zvvhttp: vault server does not support this client's protocol"
const Error& ErrWrongVaultOrigin();  // "zvvhttp: vault server does not serve the expected origin"

// Limits are integers of the protocol's canonical range.
inline constexpr int64_t kMaxProtocolInteger = 9007199254740991;  // 2^53 - 1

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

}  // namespace zv::zvvhttp
