/*
 * Holds the rules the registry code shares: its error sentinels, the patterns for manifest values,
 * the choice of remote or local install, the mapping of targets to runtimes, the signing keys and
 * the cache location. The sentinels are function-local statics, so callers compare against one
 * object made on first use. PublicKeysFromEnv supplies the map VerifyManifest searches; while that
 * map is empty, no manifest verifies. The writer for key warnings is shared state, used under
 * WarnMu.
 */
#include "core/remote_registry/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>
#include <sodium.h>

#include <mutex>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/httpx/httpx.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::remote_registry {

namespace {

// The cache is keyed by the pointer, not by the text, so pattern must be a string literal or live
// as long as the program; a reused buffer would find the expression compiled for its earlier
// content.
bool FullMatch(std::string_view s, const char* pattern) {
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<RE2>> cache;
  const RE2* re;
  {
    // The lock covers only the lookup and the compiling. Matching can run outside it because
    // entries are not removed and a const RE2 may be used by several threads.
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = cache[pattern];
    if (!slot) slot = std::make_unique<RE2>(pattern);
    re = slot.get();
  }
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *re);
}

std::mutex& WarnMu() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the pointer so that SetKeyWarningWriter can replace it. Hold WarnMu for
// as long as the result is used.
io::Writer*& WarnWriter() {
  static io::Writer* w = &io::Stderr();
  return w;
}

}  // namespace

const Error& ErrInvalidManifest() {
  static const Error e = Error::Sentinel("invalid remote registry manifest");
  return e;
}

const Error& ErrManifestRequiresNewer() {
  static const Error e = Error::Sentinel("remote registry manifest requires newer zv");
  return e;
}

const Error& ErrKitHostBusy() {
  static const Error e = Error::Sentinel("kit package host is temporarily unavailable");
  return e;
}

// The same object as the httpx error, so a stalled transfer reported by httpx matches under this
// name as well.
const Error& ErrNoProgress() { return httpx::ErrNoProgress(); }

const Error& ErrRemoteLoginRequired() {
  static const Error e = Error::Sentinel("remote install requires login");
  return e;
}

// Three numbers are required: "v1.2.3" and "1.2.3-rc.1+b5" match, "1.2" and "1.2.3-" do not.
bool ValidVersion(std::string_view v) {
  return FullMatch(v, R"(v?[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?)");
}

bool ValidSourceCommit(std::string_view c) { return FullMatch(c, "(?:[a-f0-9]{7,40}|dry-run)"); }

// Upper-case hex is refused, so two valid digests can be compared as plain text, as
// MaterializeWithSession does.
bool ValidArtifactDigest(std::string_view d) { return FullMatch(d, "[a-f0-9]{64}"); }

bool ValidChannel(std::string_view c) { return FullMatch(c, "[a-z][a-z0-9-]{0,31}"); }

// The message is built before e is moved into the error. The typed value stays reachable through
// errors::As, which is how AllowsOfflineCacheFallback recognises it.
Error NewInstalledVersionNewerError(InstalledVersionNewerError e) {
  const std::string who = e.KitID.empty() ? std::string("this kit") : e.KitID;
  std::string msg = fmt::format(
      "{} {} is installed and the registry offered the older {}, so the installed version is kept "
      "and nothing changed; pass --version {} to downgrade on purpose",
      who, e.InstalledVersion, e.ResolvedVersion, e.ResolvedVersion);
  return Error::Typed(std::move(msg), std::move(e));
}

// A true --local wins unless --remote is also given as true, which is an error; --local=false
// changes nothing. The remote argument holds the default when the flag was not given.
Result<bool> ResolveEffectiveRemote(std::string_view command, bool remote_given, bool remote,
                                    bool local_given, bool local, bool kits_dir_given) {
  if (local_given && local) {
    if (remote_given && remote) {
      return Error::New(fmt::format("{}: --remote and --local are mutually exclusive", command));
    }
    return false;
  }
  // A kits directory implies a local install, but only against the default: an explicit --remote
  // still decides.
  if (kits_dir_given && !remote_given) return false;
  return remote;
}

Result<std::string> RemoteRuntimeFromTargets(const std::vector<std::string>& targets) {
  if (targets.empty() || strutil::TrimSpace(targets[0]).empty())
    return std::string(runtimeinfo::DefaultTarget());
  // The runtimes with a release of their own, in the table's (id) order.
  std::vector<std::string_view> own;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.remote == runtimeinfo::RemoteInstall::kOwnRelease) own.push_back(d.id);
  }
  // The message lists all but the last id and then names the last, so it relies on the table
  // having at least one runtime with its own release.
  if (targets.size() > 1) {
    std::string listed = strutil::Join(std::vector<std::string>(own.begin(), own.end() - 1), ", ");
    return Error::New(fmt::format(
        "remote install supports one runtime target per invocation; run separate installs for "
        "{}, and {}",
        listed, own.back()));
  }
  const std::string t(strutil::TrimSpace(targets[0]));
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(t);
  if (d != nullptr && d->remote == runtimeinfo::RemoteInstall::kOwnRelease) return t;
  // This target has no release of its own and is served by the Claude Code one, so the returned id
  // differs from the one asked for.
  if (d != nullptr && d->remote == runtimeinfo::RemoteInstall::kClaudeCodeRelease) {
    return std::string(runtimeinfo::kClaudeCode);
  }
  // The runtime table has no row for this id, so without this case it would be reported as merely
  // unsupported.
  if (t == kDistributionOnlyRuntime) {
    return Error::New(fmt::format(
        "remote install: runtime {} is distribution-only (published for the Kestrune MCP harness) "
        "and has no local install target",
        strutil::Quote(t)));
  }
  return Error::New(fmt::format(
      "remote install: unsupported runtime target {}; valid targets: {}, agy (with --global) and "
      "portable (with --out), e.g. zv kit init <kit> --target claude-code",
      strutil::Quote(t), strutil::Join(std::vector<std::string>(own.begin(), own.end()), ", ")));
}

// Returns the previous writer so that a caller can put it back. Null silences the warnings; any
// other writer is not owned and must outlive its use here.
io::Writer* SetKeyWarningWriter(io::Writer* w) {
  std::lock_guard<std::mutex> lock(WarnMu());
  io::Writer* old = WarnWriter();
  WarnWriter() = w;
  return old;
}

// Both variables are needed; if one is unset or blank, the result is an empty map without a
// warning. A value that does not decode to a key is ignored with a warning.
PublicKeys PublicKeysFromEnv() {
  PublicKeys keys;  // this build carries no built-in key
  const std::optional<std::string> id_env = env::Lookup("ZOLVANE_REGISTRY_KEY_ID");
  const std::optional<std::string> key_env = env::Lookup("ZOLVANE_REGISTRY_PUBLIC_KEY");
  if (!id_env || !key_env) return keys;
  const std::string id(strutil::TrimSpace(*id_env));
  const std::string b64(strutil::TrimSpace(*key_env));
  if (id.empty() || b64.empty()) return keys;
  if (sodium_init() < 0) return keys;
  // Larger than the 32 bytes of a key, so that a somewhat longer value decodes and is then refused
  // by its length.
  unsigned char raw[64];
  size_t len = 0;
  std::string warning;
  if (sodium_base642bin(raw, sizeof raw, b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != crypto_sign_PUBLICKEYBYTES) {
    warning = fmt::format(
        "warning: ignoring registry key {} from ZOLVANE_REGISTRY_PUBLIC_KEY: not the standard "
        "base64 of a 32-byte Ed25519 public key\n",
        strutil::Quote(id));
  } else {
    keys[id] = std::string(reinterpret_cast<const char*>(raw), len);
    // An accepted key is announced too, because it decides which manifests are trusted.
    warning = fmt::format(
        "warning: trusting kit registry key {} from ZOLVANE_REGISTRY_KEY_ID and "
        "ZOLVANE_REGISTRY_PUBLIC_KEY\n",
        strutil::Quote(id));
  }
  // Held during the write, so the writer cannot be swapped between the null check and its use.
  std::lock_guard<std::mutex> lock(WarnMu());
  if (WarnWriter() != nullptr) (void)WarnWriter()->Write(warning);
  return keys;
}

const Error& ErrInvalidArtifact() {
  static const Error e = Error::Sentinel("invalid remote registry artifact");
  return e;
}

const Error& ErrUnsafeArchive() {
  static const Error e = Error::Sentinel("unsafe kit package archive");
  return e;
}

// The product home variable wins over the user's home: "/srv/zv" gives "/srv/zv/cache/kits", while
// home "/home/u" gives "/home/u/.zolvane/cache/kits". The path is only composed here, not created.
Result<std::string> CacheBaseDir() {
  const std::string zh = env::Get(env::kProductHomeVar);
  if (!zh.empty()) return zh + "/cache/kits";
  std::string h = env::UserHome();
  if (h.empty()) {
    // The password database helps when the environment names no home. getpwuid returns storage
    // that a later call may overwrite, so the path is copied at once.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
      h = pw->pw_dir;
  }
  if (h.empty())
    return Errorf("remote registry: resolve home: {}",
                  Error::New("user home directory is unknown"));
  return h + "/.zolvane/cache/kits";
}

const std::vector<std::string>& SupportedRuntimes() {
  // Every runtime with a release of its own, in the table's order, and
  // kestrune after the default target. Kestrune is distribution-only: the
  // registry publishes packages for the Kestrune MCP harness, and its
  // releases, manifests and cache folders name it, but zv has no adapter or
  // install target for it, so the runtime table has no row for it. Its place
  // second is the publishing order the registry's peers share.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      if (d.remote != runtimeinfo::RemoteInstall::kOwnRelease) continue;
      out.emplace_back(d.id);
      // Reached only for rows with their own release, so the extra id appears only if the default
      // target is one of them.
      if (d.default_target) out.emplace_back(kDistributionOnlyRuntime);
    }
    return out;
  }();
  return ids;
}

}  // namespace zv::remote_registry
