/*
 * Works out which foundations a personal kit is built on and cleans machine paths out of the
 * errors that come back. KitResolver picks a kits folder, either the given one or a cached build
 * when the folder is the default, and joins it with the registry bases into one KitFoundations,
 * which the personalkit resolver then reads. The registry is opened on the first request for a
 * base or digest, and that outcome, good or bad, serves the rest of the command. Resolving an
 * --extends value and adding a hint to an unresolved dependency are separate steps that share the
 * same kits folder and installed version lookup.
 */
#include "kits/personalkitengine/kit_env.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/personalkit/errors.h"
#include "core/remote_registry/registry.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/enabled.h"
#include "install/skilltree/tree.h"
#include "install/skillstore/mode.h"
#include "kits/personalkitengine/kit_foundations.h"
#include "kits/personalkitengine/kit_files.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/versioncmp/versioncmp.h"
#include "platform/yamlx/yamlx.h"

namespace zv::personalkitengine {
namespace {

// The registry client's own face, adapted.
class ClientKitAPI final : public PersonalKitAPI {
 public:
  explicit ClientKitAPI(vendrasource::Client* c) : c_(c) {}
  std::string Host() const override { return c_->Host(); }

 private:
  // Not owned. The provider the pointer came from has to outlive the adapter, which is why
  // OpenedKitAPI carries both.
  vendrasource::Client* c_;
};

// An error whose message is the redacted text and that unwraps to cause.
Error RedactedError(std::string msg, const Error& cause) {
  return Error::Wrapping(std::move(msg), {cause});
}

// Returns an empty string for an empty path, and also when the working directory cannot be read.
// Redactions skips such entries.
std::string Absolute(const std::string& p) {
  if (p.empty()) return {};
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return {};
  return pathx::Clean(pathx::Join({wd.string(), p}));
}

}  // namespace

// ---- the registry's personal kit face ---------------------------------------

Result<OpenedKitAPI> OpenKitApi(const KitProviderOpener& open) {
  auto p = open();
  if (!p.ok()) return skilltransition::ClassifyVendraError(p.error());
  std::shared_ptr<skillsource::Provider> provider = *p;
  // A provider that implements the face itself is preferred. Only when this cast gives null is the
  // registry client tried and wrapped in the adapter.
  std::shared_ptr<PersonalKitAPI> api = std::dynamic_pointer_cast<PersonalKitAPI>(provider);
  if (!api)
    if (auto* client = dynamic_cast<vendrasource::Client*>(provider.get()))
      api = std::make_shared<ClientKitAPI>(client);
  if (!api)
    return skilltransition::ClassifyVendraError(skillsource::Errorf(
        skillsource::kCodeUnsupported, "the configured Vendra source offers no personal kit API"));
  return OpenedKitAPI{provider, api};
}

// ---- lazy registry bases ---------------------------------------------------------

const LazyVendraBases::opened& LazyVendraBases::LazyProvider() const {
  // The callback stores a failure and returns normally, so the flag counts as used and later calls
  // get the same error without another attempt. An opener set after the first call has no effect.
  std::call_once(once_, [this] {
    if (!vendrasource::Enabled()) {
      opened_.err = personalkit::Refusef(
          personalkit::kCodeUnsupported, "a vendra foundation needs the Vendra source, which is off; {}",
          vendrasource::DisabledHint());
      return;
    }
    if (!open_) {
      opened_.err = Error::New("this command cannot reach Vendra");
      return;
    }
    auto api = OpenKitApi(open_);
    if (!api.ok()) {
      opened_.err = api.error();
      return;
    }
    opened_.provider = api->provider;
    // The host is copied out because the adapter goes away when the callback ends; the provider
    // stays alive in opened_.
    opened_.host = api->api->Host();
  });
  return opened_;
}

// The registry is asked to resolve the release on each call, even when a cached base could serve.
// A failed resolve also drops the cached entry, so a base the registry no longer resolves is not
// reused.
Result<personalkit::VendraBase> LazyVendraBases::Base(const ctx::Context& ctx,
                                                      std::string_view package,
                                                      std::string_view version,
                                                      std::string_view releaseDigest) const {
  const opened& o = LazyProvider();
  if (o.err) return o.err;
  const std::string key = BaseKey(package, version, releaseDigest);
  personalkit::VendraFoundation f(o.provider.get(), o.host);
  auto res = f.Resolve(ctx, package, version, releaseDigest);
  if (!res.ok()) {
    ForgetBase(key);
    return res.error();
  }
  // Reuse controls reading only. A fetched base is remembered below whether or not this flag is
  // set.
  if (reuse_)
    if (auto hit = CachedBase(key)) return *hit;
  auto base = f.Fetch(ctx, *res, package, version, releaseDigest);
  // A release resolved with warnings is not remembered, so the next call fetches it again.
  if (base.ok() && res->Warnings.empty()) RememberBase(key, *base);
  return base;
}

Result<std::string> LazyVendraBases::ResolveReleaseDigest(const ctx::Context& ctx,
                                                   std::string_view package,
                                                   std::string_view version) const {
  // Checked before the registry is opened, so a name such as @zolvane/core is refused even when
  // the Vendra source is off.
  if (package.starts_with("@zolvane/"))
    return skilltransition::ValidationErrorf(
        "{} is a foundation mirror; rebase onto the kit release instead", package);
  const opened& o = LazyProvider();
  if (o.err) return o.err;
  skillsource::Reference ref;
  ref.Identity = std::string(package);
  ref.Version = std::string(version);
  auto res = o.provider->Resolve(ctx, ref);
  if (!res.ok()) return skilltransition::ClassifyVendraError(res.error());
  return res->TreeDigest;
}

// ---- redaction ------------------------------------------------------------------

std::string RedactText(std::string text, const std::vector<redaction>& list) {
  // Replacements run one after another on the same text, so the order of the list matters: a short
  // path replaced early would break up the longer paths that contain it.
  for (const redaction& r : list) text = strutil::ReplaceAll(text, r.from, r.to);
  return text;
}

Error RedactKitError(const Error& err, const std::vector<redaction>& list) {
  if (!err) return err;
  const std::string msg = err.Message();
  const std::string red = RedactText(msg, list);
  // When nothing was replaced the original error goes back as it is, with its type and chain
  // intact.
  if (red == msg) return err;
  // A registry error is rebuilt with both of its codes so that only the text changes. If it has no
  // separate cause, the error itself becomes the cause.
  if (const skilltransition::VendraError* v = skilltransition::AsVendraError(err)) {
    Error cause = VendraCause(err);
    if (!cause) cause = err;
    return skilltransition::NewVendraError(v->code, v->jsonCode, RedactedError(red, cause));
  }
  return RedactedError(red, err);
}

std::vector<redaction> KitResolver::Redactions(const std::vector<std::string>& extra) const {
  std::vector<std::pair<std::string, std::string>> paths;
  if (auto root = PersonalKitsRoot(); root.ok())
    paths.emplace_back(*root, std::string(kPersonalRootLabel));
  paths.emplace_back(env::ProductHome(), std::string(kHomeLabel));
  paths.emplace_back(kitsDir, std::string(kKitsDirLabel));
  for (const std::string& d : extra)
    paths.emplace_back(d, std::string(kToKitsDirLabel));
  paths.emplace_back(env::UserHome(), std::string(kUserHomeLabel));
  std::vector<redaction> out;
  for (const auto& [path, label] : paths) {
    const std::string abs = Absolute(path);
    if (abs.empty()) continue;
    // One path can appear in a message in three spellings. C:\work\kits is listed as it stands, as
    // C:/work/kits, and with each backslash doubled, as in quoted text. A path without backslashes
    // gives three equal entries, and the repeats change nothing.
    out.push_back({abs, label});
    out.push_back({strutil::ReplaceAll(abs, "\\", "/"), label});
    out.push_back({strutil::ReplaceAll(abs, "\\", "\\\\"), label});
  }
  // Longest first, so /home/u/kits with 12 characters is replaced before /home/u with 7. Otherwise
  // the shorter label would leave "/kits" behind it. The sort is stable, so when two entries hold
  // the same path the one added first gives its label.
  std::stable_sort(out.begin(), out.end(), [](const redaction& a, const redaction& b) {
    return a.from.size() > b.from.size();
  });
  return out;
}

Result<KitFoundations> KitResolver::FoundationsIn(const std::string& dir,
                                             const personalkit::Manifest& manifest) const {
  KitFoundations f;
  f.bases = vendra;
  auto kits = personalkit::KitsDirSource::New(dir);
  if (kits.ok()) {
    // A folder that cannot be opened is fatal only if the manifest extends a kit. With registry
    // foundations alone f.kits stays null and the work goes on.
    f.kits = std::move(*kits);
  } else if (std::any_of(manifest.Extends.begin(), manifest.Extends.end(),
                         [](const personalkit::Extend& e) { return !e.Kit.empty(); })) {
    return personalkit::Refusef(personalkit::kCodeUnresolved, "kits directory: {}",
                                kits.error().Message());
  }
  // The source is given plain pointers to the kits and bases held in the same struct. Moving the
  // struct keeps them valid, since both objects live on the heap.
  f.source = std::make_unique<personalkit::VendraFoundations>(f.kits.get(), f.bases.get(),
                                                              manifest.Extends);
  return f;
}

Result<KitFoundations> KitResolver::LoadFoundations(const std::string& dir,
                                           const personalkit::Manifest& manifest) const {
  std::string use = dir;
  // The cached build replaces only the default folder. A folder the user chose, or another one
  // passed in, is used as given.
  if (kitsDirDefault && dir == kitsDir)
    use = CachedFoundationKitsDir(dir, manifest);
  return FoundationsIn(use, manifest);
}

// Errors from the foundations and from the resolve go through MapKitError, while a failure to open
// the kit is returned as it came.
Result<resolvedKit> KitResolver::ResolveManifest(const std::string& name) const {
  ZV_ASSIGN_OR_RETURN(OpenedPersonalKit kit,
                      OpenPersonalKit(name));
  auto f = LoadFoundations(kitsDir, kit.manifest);
  if (!f.ok()) return MapKitError(f.error());
  auto plan = personalkit::Resolve(ctx, kit.root.get(), *f->source, kit.manifest,
                                   OverridesFor(kit.manifest));
  if (!plan.ok()) return MapKitError(plan.error());
  return resolvedKit{std::move(*plan), std::move(kit.manifest)};
}

Result<std::pair<KitFoundations, std::string>> KitResolver::ResolveTarget(
    const std::string& dir, const std::string& foundation, const std::string& version,
    const personalkit::Manifest& manifest) const {
  std::optional<std::string> package = personalkit::VendraPackageOf(foundation);
  // No package means the foundation is a kit, which needs a folder and no digest. Otherwise it is
  // a registry package.
  if (!package) {
    Result<KitFoundations> f = [&]() -> Result<KitFoundations> {
      if (!kitsDirDefault || dir != kitsDir) return LoadFoundations(dir, manifest);
      // The cached build of the target version, not of the running one.
      personalkit::Manifest only;
      // The folder is chosen from a manifest that holds just the target at its new version. The
      // foundations are then built with the full manifest, so the other entries are still there to
      // resolve.
      only.Extends = {personalkit::Extend{foundation, "", version, ""}};
      return FoundationsIn(CachedFoundationKitsDir(dir, only), manifest);
    }();
    if (!f.ok()) return f.error();
    return std::pair{std::move(*f), std::string()};
  }
  ZV_ASSIGN_OR_RETURN(KitFoundations f, LoadFoundations(dir, manifest));
  ZV_ASSIGN_OR_RETURN(std::string digest, vendra->ResolveReleaseDigest(ctx, *package, version));
  // Ties the package and version to the digest just read, and the same digest is returned to the
  // caller.
  f.source->Pin(*package, version, digest);
  return std::pair{std::move(f), digest};
}

Result<std::pair<std::string, std::string>> KitResolver::ParseExtends(const std::string& value) const {
  const std::string v(strutil::TrimSpace(value));
  const size_t at = v.find('@');
  const std::string kit = v.substr(0, at);
  const std::string version = at == std::string::npos ? "" : v.substr(at + 1);
  // The split is at the first @, so a value that starts with one has an empty kit and is refused,
  // as is "core@" with nothing after the sign.
  if (kit.empty() || (at != std::string::npos && version.empty()))
    return skilltransition::ValidationErrorf(
        "--extends must be <kit>, <kit>@{} or <kit>@<version>, got {}", "installed",
        strutil::Quote(value));
  if (!kitsource::IsValidKitID(kit))
    return skilltransition::ValidationErrorf(
        "--extends kit {}: kit id must be lowercase letters, digits and "
        "hyphens",
        strutil::Quote(kit));
  if (!version.empty() && version != "installed") return std::pair{kit, version};
  if (version == "installed")
    if (std::string got = InstalledKitVersionSlot()(kit); !got.empty())
      return std::pair{kit, got};
  if (HasKit(kitsDir, kit)) {
    auto src = personalkit::KitsDirSource::New(kitsDir);
    if (!src.ok()) return MapKitError(src.error());
    auto info = (*src)->Kit(ctx, kit);
    if (!info.ok()) return MapKitError(info.error());
    return std::pair{kit, info->Version};
  }
  // For a plain kit name this is the first look at the installed version, reached only when the
  // kits folder does not hold the kit.
  if (std::string got = InstalledKitVersionSlot()(kit); !got.empty())
    return std::pair{kit, got};
  return skilltransition::NewVendraError(
      5, "not_found",
      Errorf("no remote global install of {} was found and the foundation kits directory {} does "
             "not hold {}/kit.yaml; install it with `zv kit init {} --global`, or pass --extends "
             "{}@<version> with --kits-dir (or ZOLVANE_KITS_DIR) pointing at a directory that "
             "holds it",
             kit, kitsDir, kit, kit, kit));
}

Error WithInitHint(const Error& err, const std::string& kitsDir, const std::string& from,
                   bool isDefault, const std::string& kit, const std::string& version) {
  // Other errors, and an empty one, pass through unchanged, so a caller can wrap each result
  // without testing it first.
  if (!err || personalkit::CodeOf(err) != "dependency.unresolved") return err;
  std::string hint = fmt::format(
      "searched the foundation kits directory {} ({}) for {}/kit.yaml at version {}", kitsDir, from,
      kit, version);
  if (isDefault)
    hint += fmt::format(
        ", then the cached installed builds under ZOLVANE_HOME/cache/kits/{}, and neither holds "
        "it; `zv kit init {} --global` installs and caches the current version",
        kit, kit);
  hint +=
      "; pass --kits-dir <dir> or set ZOLVANE_KITS_DIR to a kits directory that holds it, such as "
      "a Zolvane checkout's kits/";
  const std::string installed = InstalledKitVersionSlot()(kit);
  // If the installed version is the one that was just not found, naming it would suggest the same
  // request again.
  if (!installed.empty() && installed != version) {
    // Pinning to the installed version helps only where that build can be found: in the cache,
    // searched for the default folder, or in the given folder itself. If 1.0.0 was asked for,
    // 1.2.0 is installed and the chosen folder lacks 1.2.0, the advice is to drop that folder
    // first.
    if (isDefault || HasKitVersion(kitsDir, kit, installed))
      hint += fmt::format("; the installed {} kit is {} (--extends {}@{} pins it)", kit, installed,
                          kit, "installed");
    else
      hint += fmt::format(
          "; the installed {} kit is {}: drop --kits-dir and unset ZOLVANE_KITS_DIR so --extends "
          "{}@{} resolves it from the cached installed build",
          kit, installed, kit, "installed");
  }
  return Error::Wrapping(fmt::format("{} ({})", err.Message(), hint), {err});
}

}  // namespace zv::personalkitengine
