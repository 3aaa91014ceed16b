/*
 * Finds the agent programs of the runtime table on this machine, runs each for its version and
 * help, and reports what the help text advertises. Probe checks the options, picks rows and passes
 * them one by one to ProbeCandidate, which resolves the binary, runs the version probe, derives a
 * cache key, and takes the help from the cache or a fresh run. Identity must be confirmed from
 * that output before features are read from it. The version probe has to come before the cache
 * lookup, since its output is part of the key. The JSON functions turn the finished report into
 * output.
 */
#include "platform/runtimeprobe/probe.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::runtimeprobe {

namespace {

constexpr std::string_view kHostOS = "linux";
// Both bounds are themselves allowed. Probe replaces a zero timeout by the default before it
// compares, so zero is not refused as too small.
constexpr std::chrono::milliseconds kMinTimeout{1};
constexpr std::chrono::seconds kMaxTimeout{30};
// Raise this when the saved layout changes. LookupCache wants an exact match, so older entries
// turn into misses and are overwritten by the next good help.
constexpr int kCacheSchema = 1;
// The kinds serve twice: as the request to RunProbe and as the start of a failure reason,
// "version-probe-" followed by the status. Changing the text changes reported reasons too.
constexpr std::string_view kVersionKind = "version";
constexpr std::string_view kHelpKind = "help";

// Beside the runtimes' own configuration variables (their rows'), the
// shared configuration folder some of them read.
constexpr std::string_view kSharedConfigVariable = "XDG_CONFIG_HOME";
constexpr std::string_view kHomeVariableFiles[] = {"config.toml", "settings.json", "config.json"};

// Name is the key under which the evidence is reported, so renaming a feature changes the report.
struct Feature {
  std::string_view Name;
  std::vector<std::string_view> Flags;
};

// The features and their flags, in the order they are looked for.
const std::vector<Feature>& Features() {
  // "cancellation" has neither flags nor a phrase, so its evidence keeps the default state. It
  // stays in the list so that the report still names it.
  static const std::vector<Feature> kFeatures = {
      {"headless", {"--print", "--non-interactive", "--headless", "--single"}},
      {"structured_output", {"--json", "--stream-json"}},
      {"stdin", {"--stdin", "--prompt-stdin"}},
      {"native_time_limit", {"--timeout", "--time-limit", "--max-duration", "--max-time", "--print-timeout"}},
      {"cancellation", {}},
      {"sessions", {"--resume", "--session", "--session-id", "--continue"}},
      {"no_subagents", {"--no-subagents", "--no-sub-agents", "--disable-subagents"}},
      {"provider", {"--provider"}},
      {"model", {"--model"}},
      {"tool_controls", {"--tools", "--allowedTools", "--disallowedTools", "--allowed-tools", "--disallowed-tools"}},
      {"cwd", {"--cwd", "--directory", "--cd"}},
  };
  return kFeatures;
}

// Help texts that advertise a feature in prose or in an option's value
// list rather than as a flag of its own.
struct Phrase {
  // Must equal a name in Features(); DetectFeatures would otherwise create an extra entry in the
  // report. Marker, not the matched text, is what gets reported as the flag.
  std::string_view Feature;
  std::string_view Pattern;
  std::string_view Marker;
};
// The last pattern finds values listed below their option. In "--output-format <f>", "  - text", "
// - json" the first line matches, one indented line is skipped, and "- json" completes it. Up to
// eight blank or indented lines may lie between; an unindented line ends the search, so json under
// a later option is not credited here.
constexpr Phrase kPhrases[] = {
    {"headless", R"((?im)^\s*exec\s+[^\n]*non-interactive)", "exec"},
    {"structured_output", R"((?im)^\s*--output-format\b[^\n]*json)", "--output-format"},
    {"structured_output", R"((?im)^\s*--mode\b[^\n]*json)", "--mode"},
    {"stdin", R"((?im)^[^\n]*\b(?:read|reads|reading|accepts?|pipe|piped)\b[^\n]*\bstdin\b)", "stdin"},
    {"structured_output",
     R"((?im)^\s*--output-format\b[^\n]*\n(?:[ \t]*\n|[ \t]+[^\n]*\n){0,8}[ \t]*-[ \t]+json\b)",
     "--output-format"},
};

// Byte-wise matching: every pattern is ASCII, and agent output need not be
// valid UTF-8.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// RE2 objects can be neither copied nor moved, so the pointer is what lets the enclosing vector
// grow.
struct CompiledFlag {
  std::string Flag;
  std::unique_ptr<RE2> Re;
};

// The outer index is the index in Features(). A feature without flags still gets an empty list,
// since skipping it would shift the patterns of those after it.
const std::vector<std::vector<CompiledFlag>>& FlagPatterns() {
  // Built once on first use, which the language makes thread-safe, and never freed, so use during
  // process exit still finds valid patterns.
  static const auto* kPatterns = [] {
    auto* out = new std::vector<std::vector<CompiledFlag>>();
    for (const Feature& f : Features()) {
      auto& list = out->emplace_back();
      for (std::string_view flag : f.Flags) {
        // The flag must stand as a whole word. "--session" matches in "--session <id>" but not in
        // "--session-id", because a hyphen is not among the accepted followers. Without multi-line
        // mode ^ and $ mean the ends of the text; line breaks are covered by \s.
        const std::string pattern = R"((^|[\s,]))" + RE2::QuoteMeta(flag) + R"(([\s=,\[<]|$))";
        list.push_back({std::string(flag), std::make_unique<RE2>(pattern, Latin1())});
      }
    }
    return out;
  }();
  return *kPatterns;
}

const std::vector<std::unique_ptr<RE2>>& PhrasePatterns() {
  static const auto* kPatterns = [] {
    auto* out = new std::vector<std::unique_ptr<RE2>>();
    for (const Phrase& p : kPhrases) out->push_back(std::make_unique<RE2>(p.Pattern, Latin1()));
    return out;
  }();
  return *kPatterns;
}

std::string_view Piece(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// The ten-character form of a mode: the type letter, then the owner, group
// and other permission triplets.
std::string ModeText(uint32_t mode) {
  char type = '?';
  // Sockets, links and block devices get other letters than ls prints. The text is hashed into
  // cache keys, so changing a letter makes saved entries miss.
  switch (mode & S_IFMT) {
    case S_IFREG: type = '-'; break;
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'L'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 'S'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'D'; break;
  }
  std::string out(1, type);
  constexpr std::string_view kLetters = "rwxrwxrwx";
  // The mask starts at the owner's read bit and moves right: mode 0644 of a regular file gives
  // "-rw-r--r--". Set-user-id and similar bits do not show.
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? kLetters[static_cast<size_t>(i)] : '-';
  return out;
}

std::string Sha256Joined(const std::vector<std::string>& parts) {
  digest::Sha256 h;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps the part boundaries in the hash: "ab","c" and "a","bc" would otherwise
    // collide. The explicit length is needed because "\0" as a C string is empty.
    if (i) h.Update(std::string_view("\0", 1));
    h.Update(parts[i]);
  }
  return h.HexDigest();
}

bool IsExecutableFile(const std::string& path) {
  auto st = fsutil::Stat(path);
  // The regular-file test matters because folders usually carry the execute bit too.
  return st.ok() && st->IsRegular() && ::access(path.c_str(), X_OK) == 0;
}

// PATH's folders in order. A relative folder (an empty entry, ".") would
// find a program through the current folder, which never counts.
std::string SearchPath(std::string_view name) {
  for (const std::string& dir : strutil::Split(env::Get("PATH"), ":")) {
    if (!pathx::IsAbs(dir)) continue;
    const std::string candidate = pathx::Join({dir, name});
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// An empty Path with the source "explicit" means the caller gave a blank path; with an empty
// source, the whole search failed.
struct Found {
  std::string Path;
  std::string Source;
};

Found Resolve(const runtimeinfo::Descriptor& row, const Options& o, const std::string& home) {
  const std::string id(row.probe_id);
  // An explicit entry ends the search even when blank, so a caller can rule a runtime out without
  // PATH bringing it back. A filled one is returned unchecked; ProbeCandidate does the checking.
  if (auto it = o.ExplicitPaths.find(id); it != o.ExplicitPaths.end()) {
    if (strutil::TrimSpace(it->second).empty()) return {"", "explicit"};
    return {it->second, "explicit"};
  }
  // The program sought is the probe id, not the row id: the claude-code row is looked up as
  // "claude".
  if (std::string hit = SearchPath(row.probe_id); !hit.empty()) return {hit, "path"};
  for (std::string_view rel : row.probe_install_paths) {
    const std::string p = pathx::Join({home, rel});
    auto st = fsutil::Stat(p);
    if (st.ok() && st->IsRegular()) return {p, "known-install-path"};
  }
  return {};
}

// --- help cache -----------------------------------------------------------

struct HelpCache {
  std::string Key;
  std::chrono::system_clock::time_point CreatedAt;
  runtimeprobe::Observation Observation;
  std::string Help;
};

// Kind and status are required. The other fields may be absent and keep their defaults, but one of
// the wrong type rejects the whole observation.
std::optional<Observation> ObservationFromJSON(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Observation o;
  const json::Value* kind = v.Get("kind");
  const json::Value* status = v.Get("status");
  if (!kind || !kind->is_string() || !status || !status->is_string()) return std::nullopt;
  o.Kind = kind->as_string();
  o.Status = status->as_string();
  if (const json::Value* ec = v.Get("exit_code")) {
    int64_t n = 0;
    if (!ec->GetInt64(&n)) return std::nullopt;
    o.ExitCode = static_cast<int>(n);
  }
  if (const json::Value* d = v.Get("duration_ms")) {
    if (!d->GetInt64(&o.DurationMs)) return std::nullopt;
  }
  if (const json::Value* t = v.Get("truncated")) {
    if (!t->is_bool()) return std::nullopt;
    o.Truncated = t->as_bool();
  }
  if (const json::Value* out = v.Get("output")) {
    if (!out->is_string()) return std::nullopt;
    o.Output = out->as_string();
  }
  return o;
}

// One file per id, such as claude.json, so saving under a new key replaces the old entry and the
// folder does not grow with upgrades.
std::string CachePath(const std::string& dir, std::string_view id) {
  return pathx::Join({dir, std::string(id) + ".json"});
}

// A hit only for a regular file of bounded size, of this schema and key,
// holding a good and bounded help no older than five minutes; anything
// else is a miss.
std::optional<HelpCache> LookupCache(const std::string& dir, std::string_view id, const std::string& key,
                                     std::chrono::system_clock::time_point now) {
  if (dir.empty() || !SafeFolder(dir)) return std::nullopt;
  const std::string path = CachePath(dir, id);
  auto st = fsutil::Lstat(path);
  if (!st.ok() || !st->IsRegular() || st->size > static_cast<int64_t>(kCacheFileMax)) return std::nullopt;
  // The open looks the path up anew, so a link put there after the Lstat is refused here.
  auto file = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!file.ok()) return std::nullopt;
  std::string data;
  char buf[16384];
  // The loop may read past the limit by up to one buffer. That is how a file that grew after the
  // Lstat is noticed and turned down below.
  while (data.size() <= kCacheFileMax) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kCacheFileMax) return std::nullopt;
  auto doc = json::Decode(data);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  int64_t schema = 0;
  const json::Value* sv = doc->Get("schema_version");
  if (!sv || !sv->GetInt64(&schema) || schema != kCacheSchema) return std::nullopt;
  const json::Value* k = doc->Get("key");
  if (!k || !k->is_string() || k->as_string() != key) return std::nullopt;
  const json::Value* created = doc->Get("created_at");
  if (!created || !created->is_string()) return std::nullopt;
  auto at = timefmt::ParseRFC3339(created->as_string());
  if (!at.ok()) return std::nullopt;
  const json::Value* obs = doc->Get("observation");
  if (!obs) return std::nullopt;
  auto o = ObservationFromJSON(*obs);
  if (!o || o->Status != "ok") return std::nullopt;
  const json::Value* help = doc->Get("help");
  if (!help || !help->is_string() || help->as_string().size() > kCachedHelpMax) return std::nullopt;
  if (now - *at > kCacheMaxAge) return std::nullopt;
  HelpCache hc;
  hc.Key = key;
  hc.CreatedAt = *at;
  hc.Observation = *o;
  // Redacted again: a secret set since the save must not come back out.
  hc.Observation.Output = Sanitize(hc.Observation.Output);
  hc.Help = Sanitize(help->as_string());
  return hc;
}

// The deepest folder on the way up from dir that exists; empty when a look
// fails for another reason than absence, or nothing up to the root exists.
std::string DeepestExisting(const std::string& dir) {
  std::string p = pathx::Clean(dir);
  while (true) {
    auto st = fsutil::LstatIfPresent(p);
    // A failed look is not absence: going further up would skip a folder whose state is unknown.
    if (!st.ok()) return "";
    if (st->has_value()) return p;
    const std::string parent = pathx::Dir(p);
    if (parent == p) return "";
    p = parent;
  }
}

// Saves a fresh good help; every failure leaves no file or the old one.
void SaveCache(const std::string& dir, std::string_view id, const std::string& key, const Observation& obs,
               const std::string& help) {
  if (dir.empty()) return;
  const std::string existing = DeepestExisting(dir);
  // The target may not exist yet, and SafeFolder fails on a missing folder, so the nearest
  // existing one is checked before anything is created. The check after MkdirAll then covers the
  // new folders.
  if (existing.empty() || !SafeFolder(existing)) return;
  if (fsutil::MkdirAll(dir, 0700)) return;
  if (!SafeFolder(dir)) return;
  const std::string path = CachePath(dir, id);
  auto st = fsutil::LstatIfPresent(path);
  if (!st.ok() || (st->has_value() && !(*st)->IsRegular())) return;
  json::Object doc{{"schema_version", kCacheSchema},
                   {"key", key},
                   {"created_at", timefmt::FormatRFC3339NanoUTC(std::chrono::system_clock::now())},
                   {"observation", ObservationJSON(obs)},
                   {"help", help}};
  (void)fsutil::WriteFileAtomicNoFollow(path, json::Compact(doc), 0600);
}

// --- one candidate --------------------------------------------------------

void SetReason(Candidate& c, std::string_view kind, const Observation& o) {
  c.Reason = fmt::format("{}-probe-{}", kind, o.Status);
}

Candidate ProbeCandidate(const ctx::Context& ctx, const runtimeinfo::Descriptor& row, const Options& o,
                         const std::string& home, std::chrono::nanoseconds timeout) {
  Candidate c;
  c.Id = std::string(row.probe_id);
  // Filled in before the first early return, so a candidate that fails still lists each feature
  // with default evidence.
  for (const Feature& f : Features()) c.Features[std::string(f.Name)] = Evidence{};

  const Found found = Resolve(row, o, home);
  c.Source = found.Source;
  if (found.Path.empty()) {
    c.Reason = "executable-not-found";
    return c;
  }
  auto abs = pathx::Abs(found.Path);
  if (!abs.ok()) {
    c.Reason = "invalid-executable";
    return c;
  }
  auto real = fsutil::Realpath(*abs);
  if (!real.ok()) {
    c.Reason = "invalid-executable";
    return c;
  }
  auto st = fsutil::Stat(*real);
  if (!st.ok() || !st->IsRegular()) {
    c.Reason = "invalid-executable";
    return c;
  }
  // Binary is the path as found, ResolvedBinary the file behind any links. The second is the one
  // run and measured for the cache key, so pointing a link at another version is noticed.
  c.Binary = *abs;
  c.ResolvedBinary = *real;

  // Runs even when the help turns out to be cached, since its output is needed to form the key.
  // The cache saves the help run alone.
  ProbeRun version = RunProbe(ctx, c.Id, *real, kVersionKind, timeout);
  c.Probes.push_back(version.Observation);
  if (version.Observation.Status != "ok") {
    SetReason(c, kVersionKind, version.Observation);
    return c;
  }
  c.Version = FindVersion(version.FullOutput);
  c.ConfigFingerprint = ConfigFingerprint(row, home);
  c.CacheKey = CacheKey(*real, version.FullOutput, c.ConfigFingerprint);

  std::optional<HelpCache> hit;
  // Refresh skips the lookup but not the save below, so a forced run also renews the entry.
  if (!o.Refresh) hit = LookupCache(o.CacheDir, c.Id, c.CacheKey, std::chrono::system_clock::now());
  Observation help_obs;
  std::string help;
  if (hit) {
    help_obs = hit->Observation;
    help = hit->Help;
    c.Cached = true;
  } else {
    ProbeRun fresh = RunProbe(ctx, c.Id, *real, kHelpKind, timeout);
    help_obs = fresh.Observation;
    help = fresh.FullOutput;
    if (help_obs.Status == "ok") SaveCache(o.CacheDir, c.Id, c.CacheKey, help_obs, help);
  }
  c.Probes.push_back(help_obs);
  if (help_obs.Status != "ok") {
    SetReason(c, kHelpKind, help_obs);
    return c;
  }
  // Set after both probes succeeded; the earlier returns leave the default state.
  c.State = "unverified";
  // The line break keeps a marker from matching across the seam of the two texts. Without a
  // confirmed identity the features stay at their defaults, as another program of the same name
  // could print the same flags.
  if (!IdentityVerified(row, version.FullOutput + "\n" + help)) {
    c.Reason = "product-identity-unverified";
    return c;
  }
  c.IdentityVerified = true;
  c.Features = DetectFeatures(help);
  c.Reason = "help-only; authentication and execution unverified";
  return c;
}

}  // namespace

// --- rows -----------------------------------------------------------------

const runtimeinfo::Descriptor* ProbeRow(std::string_view id) {
  // Rows without a probe, such as cursor and dsh, have an empty probe_id. An empty id would match
  // the first of them.
  if (id.empty()) return nullptr;
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.probe_id == id) return &row;
  }
  return nullptr;
}

std::vector<std::string> ProbeIds() {
  std::vector<const runtimeinfo::Descriptor*> rows;
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (!row.probe_id.empty()) rows.push_back(&row);
  }
  // Orders by rank, not by table position: claude, codex, pi, omp, agy, grok. The sort is not
  // stable, so ranks must differ for a fixed order.
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->probe_rank < b->probe_rank; });
  std::vector<std::string> ids;
  for (const auto* row : rows) ids.emplace_back(row->probe_id);
  return ids;
}

// --- detection ------------------------------------------------------------

std::map<std::string, Evidence> DetectFeatures(std::string_view help) {
  std::map<std::string, Evidence> out;
  const re2::StringPiece text(help.data(), help.size());
  const auto& flags = FlagPatterns();
  for (size_t i = 0; i < Features().size(); ++i) {
    // Indexing creates the entry even if nothing matches, so the result always holds each feature.
    Evidence& e = out[std::string(Features()[i].Name)];
    for (const CompiledFlag& f : flags[i]) {
      if (RE2::PartialMatch(text, *f.Re)) {
        e.Flags.push_back(f.Flag);
        e.State = "advertised";
      }
    }
  }
  const auto& phrases = PhrasePatterns();
  for (size_t i = 0; i < std::size(kPhrases); ++i) {
    if (!RE2::PartialMatch(text, *phrases[i])) continue;
    Evidence& e = out[std::string(kPhrases[i].Feature)];
    e.Flags.emplace_back(kPhrases[i].Marker);
    e.State = "advertised";
  }
  return out;
}

std::string FindVersion(std::string_view text) {
  // Takes the first match: "tool 2.1.0-beta.3" gives "2.1.0-beta.3". A single number without a dot
  // does not count, and no match gives an empty version, which ProbeCandidate does not treat as a
  // failure.
  static const RE2 kVersion(R"((\b[0-9]+\.[0-9]+(?:\.[0-9]+)?(?:[-+][a-zA-Z0-9._-]+)?\b))", Latin1());
  re2::StringPiece m;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kVersion, &m)) return "";
  return std::string(Piece(m));
}

bool IdentityVerified(const runtimeinfo::Descriptor& row, std::string_view text) {
  const std::string lower = strutil::ToLower(text);
  for (std::string_view marker : row.probe_identity_markers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// --- fingerprints ---------------------------------------------------------

std::string FileMetadataText(const std::string& path) {
  auto st = fsutil::Stat(path);
  // Absence has its own text, so creating or deleting a configuration file changes the
  // fingerprint.
  if (!st.ok()) return path + ":unavailable";
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st->mtime.time_since_epoch()).count();
  return fmt::format("{}:{}:{}:{}", path, static_cast<long long>(st->size), ns, ModeText(st->mode));
}

std::string ConfigFingerprint(const runtimeinfo::Descriptor& row, const std::string& home) {
  std::vector<std::string> entries;
  for (std::string_view rel : row.probe_config_paths) entries.push_back(FileMetadataText(pathx::Join({home, rel})));
  // The variables enter every runtime's fingerprint alike: a moved folder
  // may hold any runtime's configuration.
  std::vector<std::string_view> variables;
  for (const std::string& id : ProbeIds()) {
    if (std::string_view v = ProbeRow(id)->probe_config_env; !v.empty()) variables.push_back(v);
  }
  variables.push_back(kSharedConfigVariable);
  for (std::string_view name : variables) {
    const std::string value = env::Get(name);
    // The value is an entry itself, so moving a folder counts even when the files in it look
    // alike. Unset and empty both give "NAME=" and add no files.
    entries.push_back(fmt::format("{}={}", name, value));
    if (value.empty()) continue;
    for (std::string_view file : kHomeVariableFiles) entries.push_back(FileMetadataText(pathx::Join({value, file})));
  }
  return Sha256Joined(entries);
}

std::string CacheKey(const std::string& real_path, std::string_view version_output, std::string_view fingerprint) {
  // Uses the whole version output rather than the parsed version, so a new build that changes
  // other words of it also misses the cache.
  return Sha256Joined({FileMetadataText(real_path), std::string(version_output), std::string(fingerprint)});
}

bool SafeFolder(const std::string& dir) {
  if (!pathx::IsAbs(dir)) return false;
  std::string p = pathx::Clean(dir);
  while (true) {
    auto st = fsutil::Lstat(p);
    // Each folder up to the root must be a real one. A cache folder below a symbolic link is
    // refused, and caching is then skipped without an error.
    if (!st.ok() || !st->IsDir() || st->IsSymlink()) return false;
    const std::string parent = pathx::Dir(p);
    if (parent == p) return true;
    p = parent;
  }
}

// --- report ---------------------------------------------------------------

json::Value EvidenceJSON(const Evidence& e) {
  json::Object v{{"state", e.State}};
  if (!e.Flags.empty()) {
    json::Array flags;
    for (const std::string& f : e.Flags) flags.emplace_back(f);
    v.Append("flags", std::move(flags));
  }
  return v;
}

json::Value CandidateJSON(const Candidate& c) {
  json::Object v{{"id", c.Id}, {"state", c.State}};
  // Texts that an early return left empty are omitted, while the flags, features and probes below
  // appear in each candidate.
  if (!c.Binary.empty()) v.Append("binary", c.Binary);
  if (!c.ResolvedBinary.empty()) v.Append("resolved_binary", c.ResolvedBinary);
  if (!c.Source.empty()) v.Append("source", c.Source);
  if (!c.Version.empty()) v.Append("version", c.Version);
  v.Append("identity_verified", c.IdentityVerified);
  v.Append("authentication", c.Authentication);
  v.Append("readiness", c.Readiness);
  v.Append("provider", c.Provider);
  v.Append("model", c.Model);
  v.Append("model_family", c.ModelFamily);
  json::Object features;
  // The map yields names in alphabetical order, not in that of Features().
  for (const auto& [name, e] : c.Features) features.Append(name, EvidenceJSON(e));
  v.Append("features", std::move(features));
  json::Array probes;
  for (const Observation& o : c.Probes) probes.push_back(ObservationJSON(o));
  v.Append("probes", std::move(probes));
  if (!c.CacheKey.empty()) v.Append("cache_key", c.CacheKey);
  if (!c.ConfigFingerprint.empty()) v.Append("config_fingerprint", c.ConfigFingerprint);
  v.Append("cached", c.Cached);
  v.Append("reason", c.Reason);
  return v;
}

json::Value ReportJSON(const Report& r) {
  json::Array candidates;
  for (const Candidate& c : r.Candidates) candidates.push_back(CandidateJSON(c));
  return json::Object{{"schema_version", r.SchemaVersion},
                      {"host_os", r.HostOS},
                      {"observed_at", timefmt::FormatRFC3339NanoUTC(r.ObservedAt)},
                      {"candidates", std::move(candidates)}};
}

// --- the probe ------------------------------------------------------------

std::pair<Report, Error> Probe(const ctx::Context& ctx, const Options& options) {
  Report report;
  report.HostOS = std::string(kHostOS);
  report.ObservedAt = std::chrono::system_clock::now();

  std::chrono::nanoseconds timeout = options.Timeout;
  if (timeout == std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  // The limit goes to each run separately, so a candidate with uncached help may use it twice.
  if (timeout < kMinTimeout || timeout > kMaxTimeout) {
    return {report, Error::New("runtime probe timeout must be between 1ms and 30s")};
  }
  std::string home = options.Home;
  if (home.empty()) {
    home = env::UserHome();
    if (home.empty()) return {report, Error::New("runtime probe cannot resolve user home")};
  }
  if (!pathx::IsAbs(home)) return {report, Error::New("runtime probe home must be absolute")};
  // SafeFolder would refuse a relative folder silently on each use; checking here turns that into
  // a visible error.
  if (!options.CacheDir.empty() && !pathx::IsAbs(options.CacheDir)) {
    return {report, Error::New("runtime probe cache directory must be absolute")};
  }
  for (const auto& [id, path] : options.ExplicitPaths) {
    if (!ProbeRow(id)) return {report, Error::New("runtime probe explicit path has an unknown candidate")};
  }
  std::vector<const runtimeinfo::Descriptor*> rows;
  // Requested ids are probe ids, "claude" rather than "claude-code", and keep the caller's order
  // in the report.
  const std::vector<std::string> ids = options.Runtimes.empty() ? ProbeIds() : options.Runtimes;
  for (const std::string& id : ids) {
    const runtimeinfo::Descriptor* row = ProbeRow(id);
    if (!row || std::find(rows.begin(), rows.end(), row) != rows.end()) {
      return {report, Error::New("runtime probe candidates must be known and unique")};
    }
    rows.push_back(row);
  }

  for (const runtimeinfo::Descriptor* row : rows) {
    // Cancellation is checked before each candidate and returns those already finished along with
    // the error. A candidate's own failure is no error: it is told in its Reason, and the loop
    // goes on.
    if (Error e = ctx.Err()) return {report, e};
    report.Candidates.push_back(ProbeCandidate(ctx, *row, options, home, timeout));
  }
  return {report, Error()};
}

}  // namespace zv::runtimeprobe
