// The release client: the trusted keys, the release root and its URL
// layout, the fetch of the signed channel pointer and manifest with every
// cross-check between them, and the verified download of an artifact.
//
// Plain http is fetched only from a loopback host (httpx refuses it for any
// other), so a network attacker cannot replay an old pointer or watch what
// is installed. No release key is built into this build: a key given by
// ZOLVANE_BINARY_UPDATE_KEY_ID and ZOLVANE_BINARY_UPDATE_PUBLIC_KEY is
// trusted with a warning line naming its id, on every use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "state/binaryupdate/document.h"

namespace zv::binaryupdate {

// An answer outside 200..299 for a release document; wraps
// ErrInvalidManifest. Text "%s returned %s" (resource, status text).
struct ReleaseError {
  int StatusCode = 0;
  std::string Status;    // "404 Not Found"
  std::string Resource;  // "channel pointer" or "manifest"
};

// The keys built into the program (embedded_keys.cpp; none unless the build
// sets ZV_RELEASE_KEY_ID and ZV_RELEASE_PUBLIC_KEY).
PublicKeys EmbeddedPublicKeys();
// The embedded keys plus the environment's key, when both variables are set
// and the key is standard base64 of 32 bytes. Every use of the environment
// key writes a warning line naming its id.
PublicKeys PublicKeysFromEnv();
// Where those warnings go (standard error by default); returns the previous.
io::Writer* SetKeyWarningWriter(io::Writer* w);

// Trimmed, lower case; "beta" when empty.
std::string NormalizeChannel(std::string_view channel);
// <root>/channels/<channel>/binary-update.json (the root itself when it
// ends in ".json").
std::string ChannelManifestURL(std::string_view root, std::string_view channel);
// <root>/binaries/<version without one "v">/binary-update.json; the pointer
// URL of the beta channel for an empty version.
std::string PinnedManifestURL(std::string_view root, std::string_view version);

// Whether a caller may treat the failure as an unreachable release host:
// not for a cancelled context, a 4xx answer, an invalid document or
// artifact, nor a signature that does not verify (that is never a network
// failure); yes for network failures and 5xx answers.
bool AllowsOfflineFallback(const Error& err);

// A verified download: its length and digest match the artifact.
struct DownloadResult {
  int64_t size = 0;
  std::string sha256;
};

struct Client {
  std::string BaseURL;
  PublicKeys Keys;
  std::string CurrentVersion = "dev";
  // No byte for this long ends a download; zero or less means 30 s.
  std::chrono::milliseconds StallTimeout{0};

  // The verified manifest of the channel's current release (through its
  // pointer), or of a pinned version.
  Result<Manifest> Resolve(const ctx::Context& ctx, std::string_view channel,
                           std::string_view pinned_version) const;
  // The verified manifest of the macOS desktop cohort of a channel
  // (<root>/channels/<channel>/desktop/<os>-<arch>/binary-update.json),
  // holding a cli and a gui artifact for this platform.
  Result<Manifest> ResolveDesktopCohort(const ctx::Context& ctx, std::string_view channel) const;
  // The artifact's bytes, checked for size and digest.
  Result<std::string> Download(const ctx::Context& ctx, const Artifact& a) const;
  // Streams the artifact into the file at path (created 0600, replaced
  // when present) while hashing it; on any failure the file is removed.
  Result<DownloadResult> DownloadToFile(const ctx::Context& ctx, const Artifact& a,
                                        const std::string& path) const;
};

// A client for the root (argument, else ZOLVANE_BINARY_UPDATE_URL, else the
// release host's root, registryurl::kReleaseRootURL; trailing slashes removed) with the keys of PublicKeysFromEnv.
Client NewClient(std::string_view root);

}  // namespace zv::binaryupdate
