#include "kits/doctorchecks/registryconfig.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "platform/env/env.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"

namespace zv::doctorchecks {

namespace {

constexpr size_t kEd25519KeyBytes = 32;

bool DecodesToKey(const std::string& b64) {
  if (sodium_init() < 0) return false;
  unsigned char raw[64];
  size_t len = 0;
  return sodium_base642bin(raw, sizeof raw, b64.data(), b64.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == kEd25519KeyBytes;
}

}  // namespace

Error RemoteRegistryConfigCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  std::string url(strutil::TrimSpace(env::Get("ZOLVANE_REGISTRY_URL")));
  if (url.empty()) url = registryurl::Default();
  std::string note;
  if (registryurl::HasUserinfo(url)) {
    note = fmt::format(
        "; ZOLVANE_REGISTRY_URL {} carries credentials that Zolvane ignores, remove them and sign "
        "in with `zv login`",
        registryurl::MaskUserinfo(url));
    url = registryurl::StripUserinfo(url);
  }
  auto parsed = httpx::ParseURL(url);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->host.empty() ||
      !strutil::HasPrefix(url, "https://")) {
    out.Status = doctor::kFail;
    out.Evidence = "ZOLVANE_REGISTRY_URL must be an https URL" + note;
    return {};
  }
  const std::string ok_status = note.empty() ? doctor::kOK : doctor::kWarn;
  const std::string key_id(strutil::TrimSpace(env::Get("ZOLVANE_REGISTRY_KEY_ID")));
  const std::string key(strutil::TrimSpace(env::Get("ZOLVANE_REGISTRY_PUBLIC_KEY")));
  if (!key_id.empty() && !key.empty()) {
    if (!DecodesToKey(key)) {
      out.Status = doctor::kFail;
      out.Evidence = fmt::format("ZOLVANE_REGISTRY_PUBLIC_KEY must be base64 {}-byte Ed25519 public key",
                                 kEd25519KeyBytes) +
                     note;
      return {};
    }
    out.Status = ok_status;
    out.Evidence = fmt::format("registry {}, key {} configured", url, key_id) + note;
    return {};
  }
  if (remote_registry::PublicKeysFromEnv().empty()) {
    out.Status = doctor::kFail;
    out.Evidence =
        "embedded registry public key or ZOLVANE_REGISTRY_KEY_ID/ZOLVANE_REGISTRY_PUBLIC_KEY is "
        "required to verify remote kit manifests" +
        note;
    return {};
  }
  out.Status = ok_status;
  out.Evidence = fmt::format("registry {}, embedded public key set configured", url) + note;
  return {};
}

}  // namespace zv::doctorchecks
