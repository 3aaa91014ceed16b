// Pinned pip requirements: only name==version lines with hashes, read the
// way pip would join and strip them, so that what is checked is what pip
// would install.
#include <fmt/core.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/deps.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/snapshot.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"

namespace zv::execbroker {
namespace {

constexpr size_t kRequirementsMax = 1048576;
// ParseRequirements tests this after adding a package, so 4096 packages pass and the 4097th is
// refused.
constexpr size_t kMaxPackages = 4096;

zv::Error Invalid(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeDependenciesInvalid, std::move(detail), std::move(cause));
}

// A field as messages quote it: cut to 80 bytes.
std::string QuoteField(std::string_view f) {
  // The cut comes before quoting, so escapes added by the quoting do not count towards the 80
  // bytes.
  if (f.size() > 80) return strutil::Quote(std::string(f.substr(0, 80)) + "...");
  return strutil::Quote(f);
}

zv::Error LineError(int n, std::string message) {
  zv::Error cause = zv::Error::New(message);
  return Invalid(fmt::format("requirements line {}: {}", n, message), cause);
}

// Lowercases a name and turns each run of '-', '_' and '.' into a single '-', the rule by which
// Python package names are compared. "Foo_.Bar" and "foo-bar" both give "foo-bar", so the
// duplicate test sees one package. The result is used only for that test; the name is written out
// as it was given.
std::string NormalizedName(std::string_view name) {
  std::string out;
  bool sep = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      sep = true;
      continue;
    }
    if (sep) out += '-';
    sep = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (sep) out += '-';
  return out;
}

// A '#' starts a comment only at the start of the line or after a blank. In "a==1#x" it stays part
// of the field, which then fails the pin pattern instead of being shortened to "a==1".
std::string StripComment(const std::string& line) {
  const size_t at = line.find('#');
  if (at == std::string::npos) return line;
  if (at == 0) return "";
  if (line[at - 1] == ' ' || line[at - 1] == '\t') return line.substr(0, at);
  return line;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Base64(std::string_view s) {
  // Base64 needs 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
  // extra byte that the resize below drops. For 4 input bytes the buffer is 9 and the result 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Joins lines that end in a backslash with the next one, and gives each result the zero-based
// index of its first physical line. ParseRequirements adds 1 to that index for its messages.
std::vector<LogicalLine> JoinRequirementLines(const std::vector<std::string>& lines) {
  std::vector<LogicalLine> out;
  std::optional<LogicalLine> pending;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    const size_t lead = line.find_first_not_of(" \t");
    // A comment line does not continue, even if it ends in a backslash; treating it as continued
    // would swallow the pin on the next line.
    const bool comment = lead != std::string::npos && line[lead] == '#';
    if (!comment && !line.empty() && line.back() == '\\') {
      // Backslashes are stripped from both ends, not just the last one, as pip does. A line of
      // backslashes alone adds empty text but still continues.
      const size_t b = line.find_first_not_of('\\');
      const size_t e = line.find_last_not_of('\\');
      const std::string rest = b == std::string::npos ? "" : line.substr(b, e - b + 1);
      if (!pending) pending = LogicalLine{static_cast<int>(i), ""};
      pending->text += rest;
      continue;
    }
    // The added blank makes StripComment see the '#' as a comment even when this line is glued to
    // a pending one: "a==1" followed by "#x" becomes "a==1 #x".
    if (comment) line = " " + line;
    if (pending) {
      pending->text += line;
      out.push_back(*pending);
      pending.reset();
    } else {
      out.push_back(LogicalLine{static_cast<int>(i), line});
    }
  }
  // A backslash on the last line leaves a pending text with nothing to follow; it is kept so that
  // it is checked like the others.
  if (pending) out.push_back(*pending);
  return out;
}

zv::Result<std::vector<Requirement>> ParseRequirements(std::string_view data) {
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    // Only a CR directly before an LF is dropped. A lone CR stays in the text and is refused by
    // the byte check below, since pip could take it for a line end that this parser would not see.
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  for (unsigned char c : text)
    if (c != '\t' && c != '\n' && (c < 0x20 || c > 0x7e))
      return Invalid(fmt::format("the requirements lockfile has byte 0x{:02x}; only printable ASCII, tabs and LF or "
                                 "CRLF line ends are allowed",
                                 c));
  const std::vector<std::string> physical = strutil::Split(text, "\n");
  static const RE2 kCoding("coding[:=]");
  // Python looks for an encoding declaration in the first two lines only. Under another encoding,
  // pip could read other text than the bytes checked here.
  for (size_t i = 0; i < physical.size() && i < 2; ++i)
    if (physical[i].starts_with("#") && RE2::PartialMatch(physical[i], kCoding))
      return Invalid(fmt::format("requirements line {} declares a source encoding, which pip would decode the file with", i + 1));
  // Captures name, extras and version: "requests[socks]==2.31.0" gives "requests", "[socks]" and
  // "2.31.0". A wildcard such as "==2.*" fails, because '*' is not among the version characters.
  static const RE2 kPin(R"(^([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)(\[[A-Za-z0-9._,-]+\])?==([A-Za-z0-9.+!_-]+)$)");
  static const RE2 kHash(R"(^--hash=(sha256|sha384|sha512):([0-9a-f]+)$)");
  std::vector<Requirement> reqs;
  std::set<std::string> seen;
  for (const LogicalLine& l : JoinRequirementLines(physical)) {
    const int n = l.n + 1;
    const std::vector<std::string> fs = Fields(StripComment(l.text));
    if (fs.empty()) continue;
    Requirement r;
    if (!RE2::FullMatch(fs[0], kPin, &r.Name, &r.Extras, &r.Version))
      return LineError(n, fmt::format("{} is not a pinned name==version; options, URLs, paths, markers and ranges are refused",
                                      QuoteField(fs[0])));
    for (size_t i = 1; i < fs.size(); ++i) {
      std::string algo, hex;
      // The digest must have the full length of its algorithm, two hex digits a byte: 64 for
      // sha256, 96 for sha384 and 128 for sha512.
      const bool ok = RE2::FullMatch(fs[i], kHash, &algo, &hex) &&
                      hex.size() == (algo == "sha256" ? 64u : algo == "sha384" ? 96u : 128u);
      if (!ok)
        return LineError(n, fmt::format("{} is not a --hash=<sha256|sha384|sha512>:<hex>; only hashes may follow a requirement",
                                        QuoteField(fs[i])));
      r.Hashes.push_back(algo + ":" + hex);
    }
    if (r.Hashes.empty()) return LineError(n, fmt::format("{}=={} has no --hash", r.Name, r.Version));
    if (!seen.insert(NormalizedName(r.Name)).second) return LineError(n, fmt::format("{} is pinned twice", r.Name));
    reqs.push_back(std::move(r));
    if (reqs.size() > kMaxPackages)
      return Invalid(fmt::format("the requirements lockfile pins more than {} packages", kMaxPackages));
  }
  if (reqs.empty()) return Invalid("the requirements lockfile pins no package");
  return reqs;
}

// Rebuilds the file from the parsed parts alone, one package a line in input order, so comments,
// continuations and spacing do not reach the installer's input.
std::string CanonicalRequirements(const std::vector<Requirement>& reqs) {
  std::string out;
  for (const Requirement& r : reqs) {
    out += r.Name + r.Extras + "==" + r.Version;
    for (const std::string& h : r.Hashes) out += " --hash=" + h;
    out += '\n';
  }
  return out;
}

std::string DepsPlan::InstallSHA256() const {
  json::Array parts;
  // A document the plan lacks becomes null, while an empty one becomes an empty string, so the two
  // hash differently. The order of the three is part of the digest, and changing it changes every
  // plan's hash.
  for (const auto* p : {&reqs, &pkg, &lock}) parts.push_back(*p ? json::Value(Base64(**p)) : json::Value());
  return digest::Sha256Hex(json::Compact(json::Value(std::move(parts))));
}

// Reads a file below the snapshot's package directory without following links. It asks for one
// byte more than max, so a file that is too large is refused and not silently cut.
zv::Result<std::string> ReadSnapshotFile(const Snapshot& snap, const std::string& path, size_t max) {
  auto root = fsutil::OpenRootNoFollow(snap.Dir, "pkg", false, 0700);
  if (!root.ok()) return MakeError(kCodeSnapshotRefused, "the package directory cannot be opened", root.error());
  auto f = fsutil::OpenFileNoFollow(*root, path);
  if (!f.ok()) return Invalid(fmt::format("the tree has no regular file {}", path), f.error());
  auto data = f->file.ReadAll(max + 1);
  if (!data.ok()) return Invalid(fmt::format("{} cannot be read", path), data.error());
  if (data->size() > max) return Invalid(fmt::format("{} is larger than {} bytes", path, max));
  return data;
}

namespace {

// The node half of a plan: package.json beside the lock, the lock tree and
// the documents generated from both.
Status PlanNode(const Snapshot& snap, std::string_view lockBytes, DepsPlan* plan) {
  // The package.json must lie in the lock's own directory: "web/package-lock.json" leads to
  // "web/package.json", and a lock without a slash to the one at the top.
  const size_t slash = plan->Lockfile.rfind('/');
  const std::string pkgPath =
      slash == std::string::npos ? "package.json" : plan->Lockfile.substr(0, slash) + "/package.json";
  ZV_ASSIGN_OR_RETURN(std::string pkgBytes, ReadSnapshotFile(snap, pkgPath, kPackageJSONMaxBytes));
  ZV_ASSIGN_OR_RETURN(NodeLockTree tree, ParseNodeLock(lockBytes, RegistryFor("node")->Index));
  ZV_ASSIGN_OR_RETURN(auto docs, tree.InstallFiles(pkgBytes));
  plan->pkg = std::move(docs.first);
  plan->lock = std::move(docs.second);
  // This hashes package.json as it stands in the tree, whereas pkg holds the generated document.
  plan->PackageSHA256 = digest::Sha256Hex(pkgBytes);
  // One less than the tree's entries: 13 entries give 12 packages.
  plan->Packages = static_cast<int64_t>(tree.entries.size()) - 1;
  return {};
}

}  // namespace

// An entrypoint of kind "none" gives an empty optional, which the launch takes as nothing to
// install. Any kind with a registry other than node is read as pip requirements.
zv::Result<std::optional<DepsPlan>> PlanDependencies(const Snapshot& snap, const Entrypoint& ep) {
  const Dependencies& d = ep.Dependencies;
  if (d.Kind == "none") return std::optional<DepsPlan>();
  if (!RegistryFor(d.Kind)) return Invalid(fmt::format("dependency kind {} has no registry", strutil::Quote(d.Kind)));
  const bool node = d.Kind == "node";
  if (node) {
    const std::string base = pathx::Base(d.Lockfile);
    if (base != "package-lock.json" && base != "npm-shrinkwrap.json")
      return Invalid(fmt::format("a node lockfile must be named package-lock.json or npm-shrinkwrap.json; {} is not",
                                 strutil::Quote(d.Lockfile)));
  }
  ZV_ASSIGN_OR_RETURN(std::string bytes, ReadSnapshotFile(snap, d.Lockfile, node ? kNodeLockMaxBytes : kRequirementsMax));
  DepsPlan plan;
  plan.Kind = d.Kind;
  plan.Lockfile = d.Lockfile;
  // Hashes the lockfile's bytes before parsing, so a change in a comment alters LockSHA256 but not
  // InstallSHA256.
  plan.LockSHA256 = digest::Sha256Hex(bytes);
  if (node) {
    ZV_TRY_STATUS(PlanNode(snap, bytes, &plan));
  } else {
    ZV_ASSIGN_OR_RETURN(std::vector<Requirement> reqs, ParseRequirements(bytes));
    plan.reqs = CanonicalRequirements(reqs);
    plan.Packages = static_cast<int64_t>(reqs.size());
  }
  return std::optional<DepsPlan>(std::move(plan));
}

}  // namespace zv::execbroker
