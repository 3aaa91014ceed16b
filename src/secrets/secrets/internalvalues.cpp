// The values zv keeps for itself in the secrets backend, beside the secrets:
// today the signing keys of CI bundles. Keeping them there rather than in a
// file of the home puts them behind what guards the secrets themselves (the
// keyring's own access, or the vault's passphrase), so same-user code that
// can read the home's files cannot sign a bundle CI accepts with them. They
// never enter the index, so nothing lists, syncs, exports or releases them,
// and their names start with a prefix no secret's ref may take, so a secret
// can never overwrite one.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/store.h"

namespace zv::secrets {

namespace {

Error CheckInternalName(const std::string& name) {
  if (!strutil::HasPrefix(name, kInternalValuePrefix) || name.size() == kInternalValuePrefix.size())
    return Error::New(fmt::format("secrets: {} is not a name of zv's own values", strutil::Quote(name)));
  return {};
}

}  // namespace

Error Store::SetInternal(const ctx::Context& ctx, const std::string& name, std::string_view value) {
  ZV_TRY_STATUS(CheckInternalName(name));
  ZV_TRY_STATUS(PrimeBackend(ctx));
  return WithLock(ctx, [&]() -> Error {
    if (Error e = backend_->Set(ctx, name, value)) return Errorf("secrets: keep {}: {}", name, e);
    return {};
  });
}

Result<std::optional<std::string>> Store::GetInternal(const ctx::Context& ctx, const std::string& name) {
  ZV_TRY_STATUS(CheckInternalName(name));
  ZV_TRY_STATUS(PrimeBackend(ctx));
  auto v = backend_->Get(ctx, name);
  if (v.ok()) return std::optional<std::string>(std::move(v).value());
  if (errors::Is(v.error(), ErrRefNotFound())) return std::optional<std::string>();
  return Errorf("secrets: read {}: {}", name, v.error());
}

Error Store::DeleteInternal(const ctx::Context& ctx, const std::string& name) {
  ZV_TRY_STATUS(CheckInternalName(name));
  ZV_TRY_STATUS(PrimeBackend(ctx));
  return WithLock(ctx, [&]() -> Error {
    Error e = backend_->Delete(ctx, name);
    if (e && !errors::Is(e, ErrRefNotFound())) return Errorf("secrets: remove {}: {}", name, e);
    return {};
  });
}

}  // namespace zv::secrets
