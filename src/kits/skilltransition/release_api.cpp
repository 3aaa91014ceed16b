/*
 * Reaches the registry's package owner operations through the SkillReleaseAPI seam and words their
 * failures for the user. OpenReleaseApi opens a provider, and ReleaseApiOf finds the seam in it,
 * either by wrapping a registry client in an adapter or by taking a provider that implements the
 * seam itself. ReleaseApiError turns a failed call into an exit code and a JSON code, and adds the
 * advice RegistryHint has for the registry's code.
 */
#include "kits/skilltransition/release_api.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/link.h"
#include "install/skilltree/identity.h"
#include "kits/skilltransition/registry_errors.h"
#include "kits/skilltransition/scope.h"

namespace zv::skilltransition {
namespace {

// The registry client through the seam; holds the provider that owns it.
class ClientReleaseAPI : public SkillReleaseAPI {
 public:
  // The client is a plain pointer into what owner holds, so the adapter keeps owner for as long as
  // it lives.
  ClientReleaseAPI(std::shared_ptr<skillsource::Provider> owner, vendrasource::Client* client)
      : owner_(std::move(owner)), client_(client) {}
  Result<vendrasource::PackageDeletion> DeletePackage(const ctx::Context& ctx,
                                                      const std::string& identity) override {
    return client_->DeletePackage(ctx, identity);
  }
  std::string Host() const override { return client_->Host(); }
  Result<vendrasource::PackageReleases> PackageReleases(const ctx::Context& ctx,
                                                        const std::string& identity) override {
    return client_->ListPackageReleases(ctx, identity);
  }
  Result<vendrasource::PublishedRelease> PublishRelease(
      const ctx::Context& ctx, const std::string& identity,
      const vendrasource::PublishRequest& request) override {
    return client_->PublishRelease(ctx, identity, request);
  }
  Result<vendrasource::PackageRestoration> RestorePackage(const ctx::Context& ctx,
                                                          const std::string& identity) override {
    return client_->RestorePackage(ctx, identity);
  }
  Result<vendrasource::VisibilityChange> SetPackageVisibility(const ctx::Context& ctx,
                                                              const std::string& identity,
                                                              const std::string& from,
                                                              const std::string& to) override {
    return client_->SetPackageVisibility(ctx, identity, from, to);
  }
  Result<vendrasource::ReleaseStateChange> YankRelease(const ctx::Context& ctx,
                                                       const std::string& identity,
                                                       const std::string& version) override {
    return client_->YankRelease(ctx, identity, version);
  }

 private:
  std::shared_ptr<skillsource::Provider> owner_;
  vendrasource::Client* client_;
};

// "@publisher" of "@publisher/slug".
std::string PublisherOf(const std::string& identity) {
  // Without a "/" find returns npos and the whole string comes back.
  return identity.substr(0, identity.find('/'));
}

}  // namespace

std::string AccountServiceName() { return vendrasource::AccountHost(); }
std::string VendraDashboardUrl() { return "https://" + vendrasource::DefaultHost() + "/dashboard"; }
std::string VendraSettingsUrl() {
  return "https://" + vendrasource::DefaultHost() + "/settings/api-keys";
}

// Null means either no provider or one that offers no release operations; OpenReleaseApi turns it
// into an error.
ReleaseAPIPtr ReleaseApiOf(std::shared_ptr<skillsource::Provider> provider) {
  if (!provider) return nullptr;
  // The cast goes by the object's real type. Sharing the provider pointer itself, and not just the
  // client, also keeps alive whatever that pointer owns, such as the secrets store behind
  // OpenVendraClient's result.
  if (auto* client = dynamic_cast<vendrasource::Client*>(provider.get()))
    return std::make_shared<ClientReleaseAPI>(provider, client);
  // A source of another kind may offer the seam itself.
  return std::dynamic_pointer_cast<SkillReleaseAPI>(provider);
}

Result<ReleaseAPIPtr> OpenReleaseApi(const ProviderOpenFn& open) {
  // Comes before the opener, so a switched-off source exits 2 without opening anything.
  if (Error off = CheckVendraEnabled()) return off;
  // Calling an empty std::function would throw, so it is turned into an ordinary error.
  if (!open) return Error::New("skills: no Vendra opener");
  auto provider = open();
  if (!provider.ok()) return ClassifyVendraError(provider.error());
  ReleaseAPIPtr api = ReleaseApiOf(*provider);
  // The unsupported code takes the table's row for it: exit 2, "validation_failed".
  if (!api)
    return ClassifyVendraError(
        skillsource::WrapDetail(skillsource::kCodeUnsupported, Error(),
                                "the configured Vendra source offers no release publishing API"));
  return api;
}

Error CheckPackageArg(const std::string& name) {
  Error bad = skilltree::CheckPublisher(name, "vendra");
  if (!bad) return {};
  // A bad name is a usage mistake and exits 2. Sent through the table instead, a code beginning
  // with "identity." would exit 7.
  return ValidationErrorf("{} is not a Vendra package name @publisher/slug: {}",
                                           strutil::Quote(name), bad);
}

Error CheckVisibilityFlag(std::string_view flag, const std::string& value) {
  // The match is exact: "Public" and an empty value are both refused.
  if (value == "private" || value == "unlisted" || value == "public") return {};
  return ValidationErrorf(
      "--{} {} is not supported; use private, unlisted or public", flag, strutil::Quote(value));
}

Error WithHint(const Error& err, const std::string& hint) {
  // The original error stays in the chain as the cause, so typed lookups still reach it beneath
  // the longer message.
  return Error::Wrapping(err.Message() + "; " + hint, {err});
}

// Returns the advice for one registry code, or "" when there is none, in which case
// ReleaseApiError shows the error unchanged. The operation matters only for a missing scope; the
// identity fills in the commands and the publisher.
std::string RegistryHint(std::string_view code, const std::string& identity, ReleaseOp op) {
  const std::string publisher = PublisherOf(identity);
  if (code == "package.deleted")
    return "the package is deleted; restore it within 30 days of the delete with zv skills "
           "restore " +
           identity;
  if (code == "publisher_revoked" || code == "publisher.inactive")
    return "the publisher is suspended or revoked on Vendra";
  // The scope to ask for depends on the operation. For "@acme/tool" a publish names
  // releases:publish:@acme, and any other operation names owner:manage:@acme.
  if (code == "auth.scope_missing") {
    if (op == ReleaseOp::publish)
      return fmt::format(
          "this credential does not hold releases:publish:{0}; use a Vendra API key scoped "
          "releases:publish:{0} "
          "(create one at {1}) or a linked {2} token granted vendra-kits:write",
          publisher, VendraSettingsUrl(), AccountServiceName());
    return fmt::format(
        "this credential does not hold owner:manage:{}; use an unscoped Vendra API key or a linked "
        "{} token granted "
        "vendra-kits:write",
        publisher, AccountServiceName());
  }
  if (code == "transition.invalid") return "only a published release can be yanked";
  if (code == "publisher.not_owner" || code == "transition.not_owner")
    return "the Vendra account of this credential does not own the publisher";
  if (code == "restore.admin_deleted")
    return "a Vendra administrator deleted this package; only an administrator can restore it";
  if (code == "release.version_exists")
    return "that version already holds other content; publish a new version";
  if (code == "restore_window_expired")
    return "the 30-day restore window has passed; the package stays deleted and its name is not "
           "reused";
  if (code == "idempotency.in_progress")
    return "Vendra is still storing the same upload; re-run the publish in a minute and it replays "
           "the stored "
           "release";
  if (code == "release.visibility_mismatch")
    return "the package already exists with another visibility and a publish never changes it; "
           "publish without "
           "--visibility, or change it with zv skills visibility " +
           identity + " --set <visibility>";
  if (code == "visibility.approval_required")
    return "widening visibility needs your approval in a signed-in Vendra session; approve it on " +
           VendraDashboardUrl();
  return "";
}

// The order of the tests decides the outcome: an error that already has its codes, then an
// untrusted answer, then a registry reply, then the shared table.
Error ReleaseApiError(const Error& err, const std::string& identity, ReleaseOp op) {
  if (!err) return err;
  // Already classified, for example by OpenReleaseApi; a second pass could replace its codes with
  // others.
  if (AsVendraError(err) != nullptr) return err;
  const std::string code = skillsource::CodeOf(err);
  // Caught before the table, which would report exit 7, "security_violation". An answer that
  // cannot be trusted does not tell whether the change went through, so a write exits 1 with
  // advice to check. A read changes nothing and needs no such advice.
  if (code == skillsource::kCodeUntrusted) {
    if (op == ReleaseOp::read) return NewVendraError(1, "unknown", err);
    return NewVendraError(
        1, "unknown",
        WithHint(err, "the change may have been applied: run zv skills visibility " + identity +
                          " to check"));
  }
  if (const vendrasource::RegistryError* reg = vendrasource::RegistryErrorOf(err)) {
    const std::string hint = RegistryHint(reg->Code, identity, op);
    const Error shown = hint.empty() ? err : WithHint(err, hint);
    // Must precede the status tests: sent with a 403, this code would otherwise come out as
    // "security_violation" and not as a pending approval.
    if (reg->Code == "visibility.approval_required")
      return NewVendraError(7, "approval_pending", shown);
    if (reg->Status == 403) return NewVendraError(7, "security_violation", shown);
    // For example, release.version_exists with status 409 exits 6, "conflict", with the advice to
    // publish a new version. Statuses other than 403, 409 and 410 fall through to exit 2.
    if (reg->Status == 409 || reg->Status == 410)
      return NewVendraError(6, "conflict", shown);
    return NewVendraError(2, "validation_failed", shown);
  }
  // What is left did not come as a registry reply. A dotted code goes to the table, so
  // kCodeOffline gives exit 1, "network_error"; an error without a code gives exit 1, "unknown".
  if (!code.empty()) return ClassifyVendraError(err);
  return NewVendraError(1, "unknown", err);
}

}  // namespace zv::skilltransition
