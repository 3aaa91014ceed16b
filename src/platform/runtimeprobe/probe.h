// The runtime probe: which coding-agent programs are installed here and what
// their command lines advertise, found without signing in, sending a prompt
// or running an agent. For each runtime it locates the program (an explicit
// path, PATH, then the runtime's own install folders below the home), runs
// it twice through the bounded runner (--version, then --help), checks that
// the output names the runtime's product, and reads the help for the flags
// the orchestration layer cares about.
//
// The help is cached for five minutes in <cache folder>/<id>.json under a key
// that changes with the program file, its version output, the runtime's
// configuration files and the variables that move the runtimes' homes. The
// cache is read and written only in a folder that is no link and has no
// link above it, since a planted link there could feed a forged help text
// or redirect the write. The per-runtime facts (ids and order, markers,
// configuration paths, install paths) are runtimeinfo rows.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/runtimeprobe/runner.h"

namespace zv::runtimeprobe {

inline constexpr std::chrono::seconds kDefaultTimeout{10};
inline constexpr std::chrono::seconds kCacheMaxAge{300};
inline constexpr size_t kCacheFileMax = 131072;
inline constexpr size_t kCachedHelpMax = 65536;

struct Options {
  // The user's home for install paths and configuration files; empty: $HOME.
  // Must be absolute.
  std::string Home;
  // Program paths by runtime id that override discovery.
  std::map<std::string, std::string> ExplicitPaths;
  // The runtimes to probe, in order; empty: all of them in the default order.
  std::vector<std::string> Runtimes;
  // Ignore cached help (a fresh help is still saved).
  bool Refresh = false;
  // Limit of each program run; zero: 10 s. From 1 ms to 30 s.
  std::chrono::nanoseconds Timeout{0};
  // The help cache folder; empty: no cache. Must be absolute.
  std::string CacheDir;
};

// "unknown" or "advertised", with the flags or markers found in the order
// they were looked for.
struct Evidence {
  std::string State = "unknown";
  std::vector<std::string> Flags;
};

struct Candidate {
  std::string Id;
  std::string State = "unavailable";  // "unverified" once the help probe succeeded
  std::string Binary;                 // the absolute path found
  std::string ResolvedBinary;         // its real path, which both runs use
  std::string Source;                 // "explicit", "path" or "known-install-path"
  std::string Version;
  bool IdentityVerified = false;
  // The probe never establishes these; they stay "unknown".
  std::string Authentication = "unknown";
  std::string Readiness = "unknown";
  std::string Provider = "unknown";
  std::string Model = "unknown";
  std::string ModelFamily = "unknown";
  // Every feature the probe knows, by name.
  std::map<std::string, Evidence> Features;
  std::vector<Observation> Probes;  // the version run, then the help (fresh or cached)
  std::string CacheKey;
  std::string ConfigFingerprint;
  bool Cached = false;
  std::string Reason;
};

struct Report {
  int SchemaVersion = 1;
  std::string HostOS;
  std::chrono::system_clock::time_point ObservedAt;
  std::vector<Candidate> Candidates;
};

json::Value EvidenceJSON(const Evidence& e);
json::Value CandidateJSON(const Candidate& c);
json::Value ReportJSON(const Report& r);

// Validates the options and probes each runtime in turn. An option error
// comes back with no candidates; the caller's cancellation stops the loop
// before the next runtime and comes back with the candidates so far.
// Failures of one runtime never fail the probe: they are its reason. The
// only files written are the help cache's.
std::pair<Report, Error> Probe(const ctx::Context& ctx, const Options& options);

// The row whose probe id is id; nullptr for an id the probe does not know.
const runtimeinfo::Descriptor* ProbeRow(std::string_view id);
// The probe ids in the default order.
std::vector<std::string> ProbeIds();

// The parts of the probe that have a meaning of their own, for its callers
// and its tests.

// The feature names and what the help advertises of each.
std::map<std::string, Evidence> DetectFeatures(std::string_view help);
// The first version number in text ("1.2.3", "0.9-beta"); empty if none.
std::string FindVersion(std::string_view text);
// Whether the lower-cased text holds one of the row's identity markers.
bool IdentityVerified(const runtimeinfo::Descriptor& row, std::string_view text);
// "path:size:mtime-ns:mode" of what path names, following links;
// "path:unavailable" when it cannot be examined.
std::string FileMetadataText(const std::string& path);
// The SHA-256 (hex) over the row's configuration files below home and the
// variables that move the runtimes' homes.
std::string ConfigFingerprint(const runtimeinfo::Descriptor& row, const std::string& home);
std::string CacheKey(const std::string& real_path, std::string_view version_output,
                     std::string_view fingerprint);
// The folder and every folder above it exist, are folders and are no links.
bool SafeFolder(const std::string& dir);

}  // namespace zv::runtimeprobe
