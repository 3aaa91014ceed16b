// `zv kit list-kits`: the kits a user can install. By default the remote
// catalog (the product kits and every installed kit, each resolved through
// the signed registry, metadata only); with --kits-dir or ZOLVANE_KITS_DIR
// the kits of a local folder with their export counts. Writes nothing of its
// own; the one write it can cause is the sign-in saving a renewed session.
//
// kit list-kits reads a local kits folder through the kit loader, or the
// remote catalog through the registry client with one sign-in renewal
// (secrets/auth/reauth.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/manifest.h"
#include "secrets/auth/reauth.h"
#include "install/installtxn/inventory.h"

namespace zv::kitcmd {

struct ExportCounts {
  int Agents = 0, Skills = 0, Commands = 0, Hooks = 0, Rules = 0, OutputStyles = 0, Scripts = 0;
};

struct KitSummary {
  std::string Name;
  std::string Version;
  std::string Extends;
  std::string Tier;
  ExportCounts Counts;
  std::optional<std::string> RegistryVersion;
  bool SourceMetadataKnown = false;
};

struct ListKitsVM : render::ViewModel {
  std::vector<KitSummary> Kits;
  std::string KitsDir;
  std::vector<std::string> Warnings;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

ExportCounts CountExports(const kitloader::ExportMap& exports);
KitSummary ToSummary(const kitloader::Kit& kit);
Error WriteTable(io::Writer& out, const std::vector<KitSummary>& kits);
Error WriteColorTable(io::Writer& out, const std::vector<KitSummary>& kits,
                      const term::Theme& theme);

struct ListKitsResult {
  std::vector<KitSummary> kits;
  std::string label;
  std::vector<std::string> warnings;
};

// The local listing of a kit source: every kit but "core", in id order;
// a kit that fails to load is left out with a diagnostic.
Result<ListKitsResult> CollectKitsFromSource(const ctx::Context& ctx,
                                             const kitsource::Source& source,
                                             const std::string& label, io::Writer& diag,
                                             const flags::UniversalFlags& uf);

// The sign-in failure of the remote listing: reason "not_logged_in" or
// "session_expired"; exit 1, JSON error code "auth_required".
Error ListKitsAuthError(const std::string& reason, const Error& cause);

// Counts as used once either renewal has been asked for, whatever came of
// it, so that one listing renews the sign-in at most once.
class OnceRenewer : public auth::Renewer {
 public:
  explicit OnceRenewer(auth::Renewer& next) : next_(next) {}
  Result<auth::LoginResponse> LoginAPIKey(const ctx::Context& ctx,
                                          std::string_view api_key) override;
  Result<auth::LoginResponse> Refresh(const ctx::Context& ctx,
                                      std::string_view refresh_token) override;
  std::string RegistryBaseURL() const override { return next_.RegistryBaseURL(); }
  bool Used() const { return used_; }

 private:
  auth::Renewer& next_;
  bool used_ = false;
};

using ResolveManifestFn = std::function<Result<remote_registry::Manifest>(
    const ctx::Context& ctx, const std::string& token, const std::string& kit)>;

// The product kits, then the kit of every install in the working folder's
// project and the global home; trimmed, without "core", duplicates or blanks.
std::vector<std::string> RemoteCatalogKitIDs(const std::vector<std::string>& product,
                                             const std::vector<std::string>& installed);

Result<ListKitsResult> CollectRemoteCatalog(const ctx::Context& ctx, auth::Renewer& renewer,
                                            const auth::Store& store,
                                            const ResolveManifestFn& resolve,
                                            const std::vector<std::string>& ids, io::Writer& diag,
                                            const flags::UniversalFlags& uf);

std::unique_ptr<cmdtree::Command> NewListCmd(help::HelpSpec spec);

}  // namespace zv::kitcmd
