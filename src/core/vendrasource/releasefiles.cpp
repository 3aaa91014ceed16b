// Release inspection, single file reads and the state of a pinned release.
//
// A read path never requests an executable file or a declared script:
// scripts reach the disk only through staging, where the whole tree is
// proved first.
#include <fmt/core.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/frontmatter.h"
#include "install/skilltree/path.h"
#include "platform/digest/sha256.h"

namespace zv::vendrasource {
namespace {

using skillsource::kCodeNotFound;
using skillsource::kCodeUnsupported;
using skillsource::kCodeUntrusted;

constexpr std::string_view kSkillFile = "SKILL.md";

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A file is readable when both tests pass: its mode is not the executable one, and its path is not
// among the declared scripts. A script listed with a plain mode is still refused.
bool Readable(const Release& rel, const skillsource::File& file) {
  return file.Mode != skilltree::kModeExecutable && !Contains(rel.DeclaredScripts, file.Path);
}

// The pointer leads into rel.Files, so it is good while rel lives and its list stays unchanged.
// The path must match byte for byte; null means not listed.
const skillsource::File* Listed(const Release& rel, std::string_view path) {
  for (const skillsource::File& f : rel.Files)
    if (f.Path == path) return &f;
  return nullptr;
}

// Takes unsigned char because std::isalnum is undefined for negative values. The percent sign is
// not in the set, so a literal one is itself escaped.
bool SegmentByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Exposure starts at the automatic value, which stands when SKILL.md is not listed or may not be
// read.
skillsource::Metadata describe(const Release& rel, std::string trust) {
  skillsource::Metadata m;
  m.Identity = rel.Identity;
  m.Version = rel.Version;
  m.Kind = rel.Kind;
  m.Channel = rel.Channel;
  m.CreatedAt = rel.CreatedAt;
  m.TreeDigest = rel.ReleaseDigest;
  m.Trust = std::move(trust);
  m.Publisher = rel.Publisher;
  m.Provenance = rel.Provenance;
  m.DeclaredScripts = rel.DeclaredScripts;
  m.Files = rel.Files;
  m.Exposure = std::string(kExposureAuto);
  return m;
}

std::string StringMember(const json::Object& map, std::string_view key) {
  const json::Value* v = map.Find(key);
  // An absent member and one of another type both read as an empty string.
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// What SKILL.md tells about the skill, and the markers of what it could not.
void ReadSkillFile(std::string_view bytes, skillsource::Metadata& m) {
  const exposure e = SkillExposure(bytes);
  m.Exposure = e.value;
  if (e.defaulted) m.Warnings.push_back("exposure_defaulted");
  Result<json::Object> front = ParseFrontmatter(bytes);
  if (!front.ok()) {
    // A file with no frontmatter is normal and adds no warning; one whose frontmatter fails to
    // parse does. Either way the exposure set above is kept.
    if (!errors::Is(front.error(), ErrNoFrontmatter())) m.Warnings.push_back("frontmatter_unparsed");
    return;
  }
  m.Name = StringMember(*front, "name");
  m.Description = StringMember(*front, "description");
  m.License = StringMember(*front, "license");
  // Moves the object out, so it must follow the three member reads.
  m.Frontmatter = json::Value(std::move(*front));
}

}  // namespace

// Slashes stay as separators and each other byte outside the set becomes a percent sign and two
// upper-case hex digits: "a b/c#.md" gives "a%20b/c%23.md".
std::string EscapeSegments(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '/' || SegmentByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The cheap size comparison comes first, so bytes of the wrong length are not hashed.
bool FileMatches(std::string_view bytes, const skillsource::File& file) {
  return static_cast<int64_t>(bytes.size()) == file.Size && digest::Sha256Hex(bytes) == file.SHA256;
}

// Returns the bytes with any header warnings. The blob cache is tried first, then the registry,
// and bytes from both must match the manifest's size and hash. The caller passes a file entry from
// rel itself, since rel's digest forms the request path.
Result<std::pair<std::string, std::vector<std::string>>> Client::ReadVerified(const ctx::Context& ctx,
                                                                              const std::string& tok,
                                                                              const Release& rel, bool locked,
                                                                              const skillsource::File& file) {
  if (!Readable(rel, file))
    return skillsource::Errorf(kCodeUnsupported, "{} is executable or a declared script; read paths never request it",
                               strutil::Quote(file.Path));
  if (std::optional<std::string> cached = BlobGet(file.SHA256, file.Size)) {
    // A cache hit sends no request, so there are no headers to check and the warning list is
    // empty.
    if (FileMatches(*cached, file)) return std::make_pair(std::move(*cached), std::vector<std::string>{});
    // The stored blob disagrees with its own key; it is dropped and the file fetched anew.
    BlobDrop(file.SHA256);
  }
  // Request and header failures pass through here with the release's identity and version. The
  // mode and content mismatches below return directly.
  auto fail = [&](Error err) { return ForgetIfRevoked(std::move(err), rel.Identity, rel.Version); };
  request req;
  req.path = "/api/v1/releases/" + rel.ReleaseDigest + "/files/" + EscapeSegments(file.Path) +
             "?version=" + Escape(rel.Version, true);
  req.limit = std::min(file.Size, kMaxArtifactSize);
  req.token = tok;
  req.attempts = 3;
  req.timeout = timeout_;
  Result<response> r = DoRequest(ctx, req);
  if (!r.ok()) return fail(r.error());
  Result<std::vector<std::string>> warnings = CheckHeaders(r->header, rel, locked);
  if (!warnings.ok()) return fail(warnings.error());
  const std::vector<std::string> mode = HeaderValues(r->header, "X-Vendra-File-Mode");
  // A missing mode header is accepted; a repeated one, or one that differs from the manifest, is
  // refused.
  if (mode.size() > 1 || (mode.size() == 1 && mode.front() != file.Mode))
    return skillsource::Errorf(kCodeUntrusted, "header {}File-Mode disagrees with the verified manifest", "X-Vendra-");
  if (!FileMatches(r->body, file))
    return skillsource::Errorf(kCodeUntrusted, "{} does not match its manifest size and sha256",
                               strutil::Quote(file.Path));
  // Stored after the hash check, and before the body is moved out on the next line.
  BlobPut(file.SHA256, r->body);
  return std::make_pair(std::move(r->body), std::move(*warnings));
}

Result<skillsource::Metadata> Client::Inspect(const ctx::Context& ctx, const skillsource::Resolution& resolution) {
  ZV_ASSIGN_OR_RETURN(loadedRelease loaded, release(ctx, resolution));
  ZV_ASSIGN_OR_RETURN(std::string label, ReleaseTrust(loaded.rel));
  skillsource::Metadata m = describe(loaded.rel, std::move(label));
  // This assignment replaces the list, so it must come before the file read and ReadSkillFile
  // append to it.
  m.Warnings = loaded.warnings;
  const skillsource::File* skill = Listed(loaded.rel, kSkillFile);
  // A release whose SKILL.md is absent or not readable still yields metadata, without name,
  // description or license.
  if (skill != nullptr && Readable(loaded.rel, *skill)) {
    ZV_ASSIGN_OR_RETURN(auto read, ReadVerified(ctx, loaded.token, loaded.rel, resolution.Locked, *skill));
    m.Warnings.insert(m.Warnings.end(), read.second.begin(), read.second.end());
    ReadSkillFile(read.first, m);
  }
  m.Warnings = CompactWarnings(std::move(m.Warnings));
  return m;
}

Result<std::string> Client::ReadFile(const ctx::Context& ctx, const skillsource::Resolution& resolution,
                                     std::string_view path) {
  // A Status tests true when it holds an error. The path is checked before the release is loaded.
  if (Status bad = skilltree::ValidatePath(path)) return Classify(bad, "path");
  ZV_ASSIGN_OR_RETURN(loadedRelease loaded, release(ctx, resolution));
  const skillsource::File* file = Listed(loaded.rel, path);
  if (file == nullptr)
    return skillsource::Errorf(kCodeNotFound, "{} is not listed in {}@{}", strutil::Quote(path), loaded.rel.Identity,
                               loaded.rel.Version);
  ZV_ASSIGN_OR_RETURN(auto read, ReadVerified(ctx, loaded.token, loaded.rel, resolution.Locked, *file));
  // The read's warnings are not passed on; this call returns bytes alone.
  return std::move(read.first);
}

Result<ReleaseCheck> Client::CheckRelease(const ctx::Context& ctx, const skillsource::Reference& reference) {
  if (reference.Version.empty())
    return skillsource::Errorf(kCodeUntrusted, "a release state check needs the locked version; nothing was sent");
  // The copy is forced to locked, so CheckReference demands a digest and a matching lock host.
  // FetchManifest, called with locked true, then reports a yanked release as a warning, while a
  // quarantined one stays an error.
  skillsource::Reference locked = reference;
  locked.Locked = true;
  ZV_TRY_STATUS(CheckReference(locked));
  ZV_ASSIGN_OR_RETURN(std::string tok, token(ctx));
  ZV_ASSIGN_OR_RETURN(auto loaded, FetchManifest(ctx, tok, locked.Identity, locked.Version, locked.Digest, true));
  const std::vector<std::string>& w = loaded.second;
  ReleaseCheck out;
  out.Yanked = Contains(w, "yanked");
  out.Offline = Contains(w, "offline_stale");
  // Any one of these three warnings is enough to mark the check degraded.
  out.Degraded = Contains(w, "keys_unavailable") || Contains(w, "revocations_unreadable") ||
                 Contains(w, "revocations_not_persisted");
  out.DeclaredScripts = loaded.first.DeclaredScripts;
  out.Warnings = w;
  return out;
}

}  // namespace zv::vendrasource
