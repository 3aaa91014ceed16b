/*
 * Collects the files of the kits an update brings in, as one in-memory tree keyed by kits/, the
 * kit id and the relative path. BuildIncoming parses the id list and takes either a local kit
 * directory or the remote registry; both routes end in ReadIncomingFromSource, which loads a kit
 * before it reads its files. The remote route needs a stored session, resolves all ids before it
 * downloads anything, and can turn to a cached copy when resolving or downloading fails. Skipped
 * rows and resolved versions go back to the caller through optional pointers in the options.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/incoming.h"
#include "core/kitloader/kitloader.h"
#include "core/projects/ownership.h"
#include "core/remote_registry/cache.h"
#include "core/remote_registry/materialize.h"
#include "platform/env/env.h"
#include "platform/registryurl/registryurl.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"

namespace zv::kitupdate {

namespace {

using remote_registry::Manifest;

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

std::string RuntimeOr(const std::string& runtime) {
  std::string r = Trimmed(runtime);
  return r.empty() ? std::string(runtimeinfo::DefaultTarget()) : r;
}

// The command line's session of the default store, checked against the
// registry the run talks to.
Result<auth::Store> SessionStore(const std::string& registry_url) {
  // The session is loaded here to fail early and to check it against the registry. The store is
  // returned rather than the session, because each later step loads the session again and so sees
  // a renewed token.
  auto store = auth::DefaultStore();
  if (!store.ok()) return Errorf("update: login required for remote registry: {}", store.error());
  auto session = store->Load();
  if (!session.ok())
    return Errorf("update: login required for remote registry: {}", session.error());
  ZV_TRY_STATUS(auth::CheckSessionRegistry(registry_url, *session));
  return *store;
}

remote_registry::Client RegistryClient(const std::string& registry_url, const auth::Session& s,
                                       const std::string& cli_version) {
  remote_registry::Client c = remote_registry::NewClient(registry_url, s.Token);
  c.CurrentCLIVersion = cli_version;
  return c;
}

// Resolves under one renewal of a rejected session; the step's last client
// is kept for the download.
template <typename Step>
Error WithSessionRenewal(const ctx::Context& ctx, const auth::Store& store,
                         const std::string& registry_url, Step&& step) {
  // The step may run a second time after a renewal, so it must overwrite its outputs, not add to
  // them.
  auth::ClientRenewer renewer(auth::NewClient(registryurl::Resolve(registry_url)));
  return auth::WithReauthSlot(ctx, renewer, store, auth::Slot::kCLI, [&]() -> Error {
    // Loading inside the callback matters: a session captured outside would still carry the
    // rejected token on the retry.
    auto session = store.Load();
    if (!session.ok()) return session.error();
    return step(*session);
  });
}

}  // namespace

std::string IncomingOptions::InstalledVersion(const std::string& kit) const {
  // A pinned version yields an empty installed version, which is how asking for a given release on
  // purpose switches off the comparison with what is installed. A missing callback has the same
  // effect.
  if (!installedVersionOf || !Trimmed(version).empty()) return "";
  return Trimmed(installedVersionOf(kit));
}

Result<std::vector<std::string>> ParseUpdateKitIDs(const std::string& list) {
  // A blank list is a valid "no kits" and gives an empty vector, while a list of separators such
  // as " , " reaches the end with no ids and is an error.
  if (Trimmed(list).empty()) return std::vector<std::string>{};
  std::vector<std::string> ids;
  for (const std::string& raw : strutil::Split(list, ",")) {
    std::string entry = Trimmed(raw);
    if (entry.empty()) continue;
    if (Error e = kitsource::KitID(entry).Validate())
      return Errorf("update: invalid kit id {}: {}", strutil::Quote(entry), e);
    if (Error e = kitloader::ValidateInstallableKitID(entry)) return Errorf("update: {}", e);
    // Duplicates are dropped and the first position is kept, so "b, a,,b" gives b, a. The linear
    // search is fine for a list typed on a command line.
    if (std::find(ids.begin(), ids.end(), entry) == ids.end()) ids.push_back(entry);
  }
  if (ids.empty()) return Error::New("update: --kits must include at least one kit id");
  return ids;
}

Result<std::vector<std::string>> InferUpdateKitsFromManifest(const ctx::Context& ctx,
                                                             const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(auto tracker, projects::Open(ctx, project_dir));
  ZV_ASSIGN_OR_RETURN(auto entries, tracker->List(ctx));
  // The set removes the repeats that come from a kit having many tracked files, and makes the
  // result sorted.
  std::set<std::string> kits;
  for (const projects::ManifestEntry& e : entries) {
    std::vector<std::string> parts = strutil::Split(e.RelPath, "/");
    // A path counts when it names something inside a kit directory: kits/demo/kit.yaml gives demo,
    // while kits/demo has two parts and is passed over. An invalid id in a counted path fails the
    // whole inference instead of being skipped.
    if (parts.size() < 3 || parts[0] != "kits" || Trimmed(parts[1]).empty()) continue;
    if (Error err = kitsource::KitID(parts[1]).Validate())
      return Errorf("update: infer kit from manifest path {}: {}", strutil::Quote(e.RelPath), err);
    // The core directory is left out of the inferred list, though its id has still been validated
    // above.
    if (parts[1] != "core") kits.insert(parts[1]);
  }
  return std::vector<std::string>(kits.begin(), kits.end());
}

std::string FormatUpdateKitIDs(const std::vector<std::string>& ids) {
  return strutil::Join(ids, ",");
}

std::pair<kitSource, Error> ResolveUpdateKitSource(const std::string& kits_dir) {
  // The first non-empty choice wins: the argument, then the environment variable, then ./kits
  // under the working directory. On failure the pair still names the root that was tried, but its
  // source is null, so callers must check the error before they dereference it.
  std::string root = kits_dir;
  if (root.empty()) root = env::Get("ZOLVANE_KITS_DIR");
  if (root.empty()) root = "./kits";
  auto src = kitsource::NewLocalFS(root);
  if (!src.ok()) return {kitSource{nullptr, root}, src.error()};
  return {kitSource{*src, root}, Error{}};
}

Result<IncomingTree> BuildIncoming(const ctx::Context& ctx, const IncomingOptions& o) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ParseUpdateKitIDs(o.kits));
  // No ids means an empty tree without opening a source or asking for a login.
  if (ids.empty()) return IncomingTree{};
  if (o.remote) return BuildRemoteIncoming(ctx, ids, o);
  return BuildLocalIncoming(ctx, o.kitsDir, ids);
}

Result<IncomingTree> BuildLocalIncoming(const ctx::Context& ctx, const std::string& kits_dir,
                                        const std::vector<std::string>& ids) {
  auto [src, err] = ResolveUpdateKitSource(kits_dir);
  if (err) return Errorf("update: cannot open kit source: {}", err);
  return ReadIncomingFromSource(ctx, *src.source, src.name, ids);
}

Result<IncomingTree> ReadIncomingFromSource(const ctx::Context& ctx,
                                            const kitsource::Source& source,
                                            const std::string& name,
                                            const std::vector<std::string>& ids) {
  // Walking a directory is a separate interface from reading a file, so a source that lacks it is
  // refused before any kit is loaded.
  const auto* walker = dynamic_cast<const kitsource::DirWalker*>(&source);
  if (!walker)
    return Error::New(fmt::format("update: kit source {} does not support recursive walk", name));
  IncomingTree tree;
  for (const std::string& id : ids) {
    // The loaded kit itself is not used; loading serves as the check that the kit exists and is
    // valid. The tree then takes the files as the walk finds them.
    auto kit = kitloader::Load(ctx, source, kitsource::KitID(id),
                               {kitloader::WithUserOverridesDir("")});
    if (!kit.ok())
      return Errorf("update: kit {} not found or invalid in {}: {}", strutil::Quote(id), name,
                    kit.error());
    Error walked = walker->WalkDir(ctx, kitsource::KitID(id), ".", [&](const std::string& rel) {
      auto data = source.Read(ctx, kitsource::KitID(id), rel);
      if (!data.ok()) return data.error();
      // The id in the key keeps equal file names of two kits apart: README.md of kit a becomes
      // kits/a/README.md.
      tree["kits/" + id + "/" + rel] = std::move(*data);
      return Error{};
    });
    if (walked)
      return Errorf("update: walk kit {} in {}: {}", strutil::Quote(id), name, walked);
  }
  return tree;
}

Result<IncomingTree> ReadIncomingFromCachedRemote(const ctx::Context& ctx,
                                                  const std::string& cache_root,
                                                  const std::string& id) {
  // A cached remote kit goes through the same reader as a local one, so it gets the same load
  // check and the same keys.
  auto src = kitsource::NewLocalFS(cache_root);
  if (!src.ok()) return Errorf("update: open remote cache: {}", src.error());
  return ReadIncomingFromSource(ctx, **src, "remote cache", {id});
}

Result<Manifest> ResolveTreeKit(const std::string& id, const ManifestResolver& resolve,
                                const IncomingOptions& o) {
  return remote_registry::ResolveKeepingInstalled(
      id, o.version, o.InstalledVersion(id),
      [&](std::string_view v) { return resolve(std::string(v)); });
}

std::pair<kitupdate::GlobalKitUpdateResult, bool> TreeSkipRow(const std::string& id,
                                                              const std::string& runtime,
                                                              const std::string& pinned,
                                                              const Error& err) {
  (void)pinned;
  // The false flag tells the caller that this error is not a skip and must be handled as a real
  // failure; the row is then empty.
  if (!errors::As<remote_registry::InstalledVersionNewerError>(err)) return {{}, false};
  kitupdate::GlobalKitUpdateResult row;
  row.Kit = id;
  row.Runtime = runtime;
  row.Status = "skipped";
  row.Reason = "installed_version_newer";
  row.Why = SanitizeTerminalErrorWith(err, nullptr);
  row.Next = "nothing to do; pass --version to install an older release on purpose";
  return {row, true};
}

Result<ResolvedRemote> ResolveRemoteManifestWithReauth(const ctx::Context& ctx,
                                                       const auth::Store& store,
                                                       const std::string& registry_url,
                                                       const RemoteResolveRequest& req) {
  ResolvedRemote out;
  Error err = WithSessionRenewal(ctx, store, registry_url, [&](const auth::Session& s) -> Error {
    // The client is kept beside the manifest because the download later needs the session that
    // resolved it, including one renewed on the retry.
    out.client = RegistryClient(registry_url, s, req.currentCLIVersion);
    auto m = out.client.ResolveRuntime(ctx, req.kit, req.runtime, req.channel, req.version);
    if (!m.ok()) return m.error();
    out.manifest = std::move(*m);
    return {};
  });
  // An expired artifact address is answered by resolving the same release
  // again, under the same renewal of the session.
  out.client.Reresolve = [ctx, store, registry_url,
                          cli = req.currentCLIVersion](const Manifest& m) -> Result<Manifest> {
    Manifest fresh;
    Error e = WithSessionRenewal(ctx, store, registry_url, [&](const auth::Session& s) -> Error {
      auto r = RegistryClient(registry_url, s, cli)
                   .ResolveRuntime(ctx, m.KitID, m.Runtime, m.Channel, m.Version);
      if (!r.ok()) return r.error();
      fresh = std::move(*r);
      return {};
    });
    if (e) return e;
    return fresh;
  };
  if (err) return err;
  return out;
}

Result<Manifest> ResolveRemoteManifestForLifecycleWithReauth(
    const ctx::Context& ctx, const auth::Store& store, const std::string& registry_url,
    const std::string& kit, const std::string& runtime, const std::string& channel,
    const std::string& version) {
  Manifest out;
  Error err = WithSessionRenewal(ctx, store, registry_url, [&](const auth::Session& s) -> Error {
    // No running version: the release is read for its requirement, never
    // refused for it.
    remote_registry::Client c = RegistryClient(registry_url, s, "");
    auto m = c.ResolveManifest(ctx, kit, runtime, channel, version, "inspect");
    if (!m.ok()) return m.error();
    out = std::move(*m);
    return {};
  });
  if (err) return err;
  return out;
}

Result<IncomingTree> BuildRemoteIncoming(const ctx::Context& ctx,
                                         const std::vector<std::string>& ids,
                                         const IncomingOptions& o) {
  // The login check comes before any cache lookup, so without a usable session the run fails even
  // when a cached copy exists.
  ZV_ASSIGN_OR_RETURN(auth::Store store, SessionStore(o.registryURL));
  const std::string runtime = RuntimeOr(o.runtime);
  const remote_registry::PublicKeys keys = remote_registry::PublicKeysFromEnv();

  struct ResolvedKit {
    std::string kitID;  // NOLINT(readability-identifier-naming)
    Manifest manifest;  // NOLINT(readability-identifier-naming)
    remote_registry::Client client;  // NOLINT(readability-identifier-naming)
    std::string cachedRoot;  // NOLINT(readability-identifier-naming)
    std::string version;  // NOLINT(readability-identifier-naming)
  };
  // Resolving and downloading are two passes, so a kit that cannot be resolved ends the run before
  // any archive is fetched or stored.
  std::vector<ResolvedKit> resolved;
  for (const std::string& id : ids) {
    remote_registry::Client used;
    auto m = ResolveTreeKit(
        id,
        [&](const std::string& v) -> Result<Manifest> {
          auto r = ResolveRemoteManifestWithReauth(
              ctx, store, o.registryURL, {o.currentCLIVersion, id, runtime, o.channel, v});
          if (!r.ok()) return r.error();
          // The resolver can hand back just a manifest, so the matching client leaves through this
          // variable; the last successful call decides its value.
          used = r->client;
          return r->manifest;
        },
        o);
    if (m.ok()) {
      resolved.push_back({id, *m, used, "", m->Version});
      continue;
    }
    // An installed version newer than the release becomes a row and the other kits go on, but this
    // needs a caller that supplied a place for rows.
    if (auto [row, skip] = TreeSkipRow(id, runtime, o.version, m.error()); skip && o.skipRows) {
      o.skipRows->push_back(row);
      continue;
    }
    auto cached = remote_registry::VerifiedCachedKitRuntimeVersionRootAndManifest(
        id, runtime, o.version, o.channel, keys, o.currentCLIVersion, kIncomingArchiveLimit);
    if (!cached.ok())
      return Errorf("update: resolve cached remote kit {}: {}", id, cached.error());
    // The cache may stand in when it holds a verified copy and the resolve error is of a kind that
    // permits it. Otherwise the user sees the original resolve error, not a message about the
    // cache.
    if (!cached->Found || !remote_registry::AllowsOfflineCacheFallback(m.error()))
      return Errorf("update: resolve remote kit {}: {}", id, m.error());
    // The cached copy must obey the same rule as an online release. With 2.1.0 installed, no
    // version pinned and 2.0.0 in the cache, the kit is skipped, or the run fails if there is no
    // list for skipped rows.
    if (remote_registry::OlderThanInstalled(o.version, o.InstalledVersion(id),
                                            cached->manifest.Version)) {
      Error newer = remote_registry::NewInstalledVersionNewerError(
          {id, o.InstalledVersion(id), cached->manifest.Version});
      if (!o.skipRows) return Errorf("update: resolve remote kit {}: {}", id, newer);
      o.skipRows->push_back(TreeSkipRow(id, runtime, o.version, newer).first);
      continue;
    }
    // The filled root marks a kit that came from the cache; its manifest and client stay empty and
    // must not be used for a download.
    resolved.push_back({id, {}, {}, cached->Root, cached->manifest.Version});
  }
  // Versions are reported once all ids are resolved but before the downloads, so an entry here
  // does not prove that the kit's files were obtained. Skipped kits get no entry.
  if (o.resolvedVersions)
    for (const ResolvedKit& k : resolved)
      if (!k.version.empty()) (*o.resolvedVersions)[k.kitID] = k.version;

  IncomingTree tree;
  for (const ResolvedKit& k : resolved) {
    std::string root = k.cachedRoot;
    if (root.empty()) {
      auto bytes = k.client.Download(ctx, kIncomingArchiveLimit, k.manifest);
      if (bytes.ok()) {
        auto stored =
            remote_registry::MaterializeArchiveToCache(*bytes, kIncomingArchiveLimit, k.manifest);
        if (!stored.ok()) return Errorf("update: cache remote kit {}: {}", k.kitID, stored.error());
        root = *stored;
      } else {
        // After a failed download the cache is asked for exactly the version and channel just
        // resolved, not for the newest copy it has.
        auto cached = remote_registry::VerifiedCachedKitRuntimeVersionRoot(
            k.kitID, runtime, k.manifest.Version, k.manifest.Channel, k.client.Keys,
            kIncomingArchiveLimit);
        if (!cached.ok())
          return Errorf("update: resolve cached remote kit {}: {}", k.kitID, cached.error());
        // An invalid artifact is reported even if a cached copy exists, so a bad archive is not
        // hidden behind an older good one.
        if (!cached->Found || errors::Is(bytes.error(), remote_registry::ErrInvalidArtifact()))
          return Errorf("update: download remote kit {}: {}", k.kitID, bytes.error());
        root = cached->Root;
      }
    }
    ZV_ASSIGN_OR_RETURN(IncomingTree one, ReadIncomingFromCachedRemote(ctx, root, k.kitID));
    // Merging keeps an entry already present, but the ids are distinct and part of each key, so
    // kits do not collide.
    tree.merge(one);
  }
  return tree;
}

std::string SanitizeTerminalErrorWith(const Error& err,
                                      const diagnostics::DynamicRedactor* redactor) {
  if (!err) return "";
  std::string text = err.Message();
  // Redaction sees the message as it was written, before control characters are replaced or
  // removed.
  if (redactor) text = redactor->RedactCounted(text).text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned value keeps bytes from 0x80 up above the control range, so UTF-8 text survives.
    // Newlines and tabs become spaces to hold the message on one line, and other control bytes
    // vanish: "a", CR, LF, "b" gives "a b", and an escape sequence loses its ESC byte but keeps
    // its printable rest.
    unsigned char u = static_cast<unsigned char>(c);
    if (u == '\n' || u == '\t') {
      out += ' ';
    } else if (u >= 0x20 && u != 0x7f) {
      out += c;
    }
  }
  return out;
}

}  // namespace zv::kitupdate
