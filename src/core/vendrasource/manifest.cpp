/*
 * Turns a parsed JSON release manifest into a Release, or into a VerifyError that names the reason
 * and the member at fault. DecodeManifest checks the exact set of members for the schema version,
 * then runs one decoder per section, and the first failure ends the work. The order matters
 * because later decoders read what earlier ones stored in the Release: identity needs the schema
 * and provider, while counts and scripts need the file list. Signature and digests are checked for
 * form only; the tree digest is computed from the listed files and stored beside them.
 */
#include "core/vendrasource/manifest.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "base/strutil/strutil.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"
#include "install/skilltree/tree.h"
#include "platform/httpx/httpx.h"

namespace zv::vendrasource {
namespace {

using strutil::Quote;

// 2^53 - 1, the largest integer that JSON readers using doubles can hold without confusing it with
// a neighbour.
constexpr int64_t kMaxSafeInteger = 9007199254740991;
constexpr size_t kMaxVersion = 128;

// A member pattern: its text for messages and the matcher that implements it.
struct Pattern {
  // The text is only shown in messages and match alone decides, so a change to one needs the same
  // change in the other.
  std::string_view text;
  bool (*match)(std::string_view);
};

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }
template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  // An empty string passes, so callers that need content check the length themselves.
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool LabelMatch(std::string_view s) {
  // The empty check must come before s[0] is read. One leading letter plus up to 31 more
  // characters gives the limit of 32.
  return !s.empty() && s.size() <= 32 && Lower(s[0]) &&
         AllOf(s.substr(1), [](char c) { return Lower(c) || Digit(c) || c == '-'; });
}
bool DigestMatch(std::string_view s) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. The size test comes first, so both
  // substr calls stay in range.
  return s.size() == 71 && s.substr(0, 7) == "sha256:" && skilltree::IsLowerHex64(s.substr(7));
}
bool HexMatch(std::string_view s) { return skilltree::IsLowerHex64(s); }
bool CommitMatch(std::string_view s) { return (s.size() == 40 || s.size() == 64) && AllOf(s, Hex); }
// An Ed25519 signature has 64 bytes, which is 88 base64 characters. The first 63 bytes fill 84
// characters; the last byte takes two more and "==" pads the rest. The second of those two carries
// only 2 data bits, and its 4 spare bits must be zero, which leaves A, Q, g and w. That gives each
// signature exactly one accepted spelling.
bool SignatureMatch(std::string_view s) {
  auto b64 = [](char c) {
    return Lower(c) || (c >= 'A' && c <= 'Z') || Digit(c) || c == '+' || c == '/';
  };
  return s.size() == 88 && AllOf(s.substr(0, 85), b64) &&
         std::string_view("AQgw").find(s[85]) != std::string_view::npos && s.substr(86) == "==";
}

const Pattern kLabel{"^[a-z][a-z0-9-]{0,31}$", LabelMatch};
const Pattern kDigest{"^sha256:[0-9a-f]{64}$", DigestMatch};
const Pattern kSHA256{"^[0-9a-f]{64}$", HexMatch};
const Pattern kCommit{"^(?:[0-9a-f]{40}|[0-9a-f]{64})$", CommitMatch};
const Pattern kSignature{"^[A-Za-z0-9+/]{85}[AQgw]==$", SignatureMatch};

// 0, or a digit 1 to 9 followed by digits.
bool Numeric(std::string_view s) {
  // Accepts "0" and "10" but not "", "01" or "-1". IntMember uses the same test on the raw text of
  // JSON numbers.
  return !s.empty() && AllOf(s, Digit) && (s[0] != '0' || s.size() == 1);
}
// A pre-release identifier: a number as above, or any run of letters,
// digits and hyphens holding at least one letter or hyphen.
bool PreRelease(std::string_view s) {
  if (s.empty()) return false;
  // An identifier made only of digits must follow the number rule, so "01" is refused while "0a"
  // is fine.
  if (AllOf(s, Digit)) return Numeric(s);
  return AllOf(s, [](char c) { return Lower(c) || (c >= 'A' && c <= 'Z') || Digit(c) || c == '-'; });
}

// Semantic Versioning core with an optional pre-release; no build metadata.
bool VersionMatch(std::string_view s) {
  // Splits at the first hyphen, since later ones belong to the pre-release: "1.2.3-rc-1.0" gives
  // the core "1.2.3" and the identifiers "rc-1" and "0". Without a hyphen, find returns npos and
  // the core is the whole string.
  const size_t dash = s.find('-');
  const std::string_view core = s.substr(0, dash);
  int parts = 0;
  const bool coreOK = strutil::ForEachField(core, '.', [&](std::string_view p) {
    ++parts;
    return Numeric(p);
  });
  if (!coreOK || parts != 3) return false;
  if (dash == std::string_view::npos) return true;
  return strutil::ForEachField(s.substr(dash + 1), '.', PreRelease);
}

bool TimestampShape(std::string_view s) {
  // A 'd' stands for any digit; every other character must appear as it is. The fixed layout is
  // what lets RealTime cut the fields out at constant offsets.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !Digit(s[i]) : s[i] != shape[i]) return false;
  return true;
}

// The result of from_chars is not checked, because RealTime passes only runs of two or four digits
// that TimestampShape has already accepted.
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Call only after TimestampShape has passed, since the offsets assume its layout. It refuses dates
// that look right but do not exist, such as 2023-02-29.
bool RealTime(std::string_view s) {
  const int year = Num(s.substr(0, 4)), month = Num(s.substr(5, 2)), day = Num(s.substr(8, 2));
  const int hour = Num(s.substr(11, 2)), minute = Num(s.substr(14, 2)), second = Num(s.substr(17, 2));
  // The month must be checked before it is used as an index into kDays. A second of 60 is refused,
  // so leap seconds cannot be written.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years; 1900 is not, as it divides by 100 but not by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Builds the field name used in errors. Top-level members pass an empty path and get "identity";
// nested ones get "publisher.handle".
std::string Join(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return std::string(path) + "." + std::string(name);
}

std::string Index(std::string_view array, size_t i) {
  return std::string(array) + "[" + std::to_string(i) + "]";
}

// The %v of a list: its items between square brackets.
std::string List(std::initializer_list<std::string_view> items) {
  std::string out = "[";
  for (std::string_view item : items) {
    // A length above 1 means an item already follows the bracket, so the result reads "[admin
    // github none]" with no space at the start.
    if (out.size() > 1) out.push_back(' ');
    out.append(item);
  }
  return out + "]";
}

// A member's value for %q: a string as itself, any other value as its JSON.
std::string QuoteValue(const json::Value* v) {
  if (v == nullptr) return Quote("");
  return Quote(v->is_string() ? v->as_string() : json::Compact(*v));
}

Status CheckMembers(const json::Object& obj, std::string_view path,
                    std::initializer_list<std::string_view> names) {
  // The names are sorted so that, of several unknown members, the same one is reported whatever
  // their order in the manifest. Unknown members come before missing ones, and missing ones are
  // reported in the order of the names list. After success each listed name is present, and some
  // callers use Find without a null check on that ground.
  std::vector<std::string_view> have;
  have.reserve(obj.size());
  for (const json::Member& m : obj) have.push_back(m.first);
  std::sort(have.begin(), have.end());
  for (std::string_view name : have)
    if (std::find(names.begin(), names.end(), name) == names.end())
      return MakeVerifyError("unknown_field", Join(path, name), "unknown member");
  for (std::string_view name : names)
    if (!obj.Has(name)) return MakeVerifyError("required", Join(path, name), "missing member");
  return {};
}

Result<std::string> StringMember(const json::Object& obj, std::string_view path,
                                 std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->is_string()) return MakeVerifyError("type", Join(path, name), "not a string");
  return v->as_string();
}

Result<std::string> PatternMember(const json::Object& obj, std::string_view path,
                                  std::string_view name, const Pattern& p) {
  // A value of the wrong type fails here with reason "type", so "pattern" always means a string
  // with the wrong content.
  ZV_ASSIGN_OR_RETURN(std::string s, StringMember(obj, path, name));
  if (!p.match(s))
    return MakeVerifyError("pattern", Join(path, name),
                           fmt::format("{} does not match {}", Quote(s), p.text));
  return s;
}

Result<int64_t> IntMember(const json::Object& obj, std::string_view path, std::string_view name) {
  const json::Value* v = obj.Find(name);
  // Tests the number as written, not its value: 1.0, 1e3 and -1 are refused even though the first
  // two are whole numbers.
  if (v == nullptr || !v->is_number() || !Numeric(v->number_text()))
    return MakeVerifyError("type", Join(path, name), "not a non-negative integer");
  const std::string& lit = v->number_text();
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // A literal too long for int64_t sets ec, and one that fits but exceeds the safe range is caught
  // by the comparison. Numeric has already ensured that the whole text is digits.
  if (ec != std::errc() || n > kMaxSafeInteger)
    return MakeVerifyError("type", Join(path, name), "not a safe integer");
  return n;
}

Result<const json::Object*> ObjectMember(const json::Object& obj, std::string_view path,
                                         std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->is_object()) return MakeVerifyError("type", Join(path, name), "not an object");
  // Points into the manifest and copies nothing, so the manifest must outlive the result.
  // ArrayMember works the same way.
  return &v->as_object();
}

Result<const json::Array*> ArrayMember(const json::Object& obj, std::string_view path,
                                       std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->is_array()) return MakeVerifyError("type", Join(path, name), "not an array");
  return &v->as_array();
}

Result<std::string> TimestampMember(const json::Object& obj, std::string_view path,
                                    std::string_view name) {
  ZV_ASSIGN_OR_RETURN(std::string s, StringMember(obj, path, name));
  // Layout and calendar are tested apart so that the message tells a badly written time from an
  // impossible one. The text itself is returned, not a converted time.
  if (!TimestampShape(s))
    return MakeVerifyError("format", Join(path, name),
                           fmt::format("{} is not YYYY-MM-DDTHH:MM:SSZ", Quote(s)));
  if (!RealTime(s))
    return MakeVerifyError("format", Join(path, name), fmt::format("{} is not a valid time", Quote(s)));
  return s;
}

// An error from the tree code keeps its own code as the reason, while any other becomes the
// invalid-identity code. The original error is attached as the cause in both cases.
zv::Error FromTree(std::string field, const zv::Error& err) {
  if (const skilltree::Error* rec = skilltree::ErrorOf(err))
    return MakeVerifyError(rec->Code, std::move(field), rec->Message(), err);
  return MakeVerifyError(std::string(skilltree::kCodeIdentityInvalid), std::move(field), err.Message(), err);
}

std::string PublisherOf(std::string_view identity) { return skilltree::SplitIdentity(identity).first; }
std::string NameOf(std::string_view identity) { return skilltree::SplitIdentity(identity).second; }

Status Unsupported(std::string field, const json::Value* v, std::initializer_list<std::string_view> allowed) {
  return MakeVerifyError("unsupported_value", std::move(field),
                         fmt::format("{} is not one of {}", QuoteValue(v), List(allowed)));
}

Status DecodeProvenance(const json::Object& m, Release* r) {
  // Only v2 has a provenance member. For v1 the provider is fixed, and it must still be set
  // because DecodeIdentity passes it to CheckPublisher.
  if (r->Schema != kSchemaV2) {
    r->Provider = skilltree::kProviderVendra;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(const json::Object* p, ObjectMember(m, "", "provenance"));
  const json::Value* provider = p->Find("provider");
  // A missing or non-string provider becomes an empty name and ends up in the last branch. There
  // CheckMembers reports a missing member as "required", and only a provider that is present gets
  // the unsupported value error.
  const std::string name = provider != nullptr && provider->is_string() ? provider->as_string() : "";
  if (name == skilltree::kProviderVendra) {
    ZV_TRY_STATUS(CheckMembers(*p, "provenance", {"provider"}));
  } else if (name == skilltree::kProviderKit) {
    ZV_TRY_STATUS(CheckMembers(*p, "provenance", {"origin", "provider"}));
    const json::Value* origin = p->Find("origin");
    // CheckMembers has just proved that origin exists, so the pointer can be used without a null
    // test.
    if (!origin->is_string() || (origin->as_string() != skilltree::kOriginRemoteSigned &&
                                 origin->as_string() != skilltree::kOriginLocalDev))
      return Unsupported("provenance.origin", origin, {skilltree::kOriginRemoteSigned, skilltree::kOriginLocalDev});
    r->KitOrigin = origin->as_string();
  } else {
    ZV_TRY_STATUS(CheckMembers(*p, "provenance", {"provider"}));
    return Unsupported("provenance.provider", provider, {skilltree::kProviderVendra, skilltree::kProviderKit});
  }
  r->Provider = name;
  return {};
}

Status DecodeIdentity(const json::Object& m, Release* r) {
  ZV_ASSIGN_OR_RETURN(r->Identity, StringMember(m, "", "identity"));
  // The publisher rules depend on the provider, so DecodeProvenance must have run before this.
  if (Status err = skilltree::CheckPublisher(r->Identity, r->Provider)) return FromTree("identity", err);
  // Testing the provider alone would not do, because v1 releases carry the same provider and are
  // exempt from the alias check.
  if (r->Schema == kSchemaV2 && r->Provider == skilltree::kProviderVendra)
    if (Status err = skilltree::CheckDirectoryAlias(r->Identity, NameOf(r->Identity)))
      return FromTree("identity", err);
  ZV_ASSIGN_OR_RETURN(r->Version, StringMember(m, "", "version"));
  // The length limit covers the whole version with its pre-release, as the pattern itself sets no
  // bound.
  if (r->Version.size() > kMaxVersion || !VersionMatch(r->Version))
    return MakeVerifyError(
        "pattern", "version",
        fmt::format("{} is not a SemVer version without build metadata of at most {} characters",
                    Quote(r->Version), kMaxVersion));
  return {};
}

Result<skilltree::Entry> DecodeFile(const json::Value& item, const std::string& field) {
  if (!item.is_object()) return MakeVerifyError("type", field, "not an object");
  const json::Object& f = item.as_object();
  ZV_TRY_STATUS(CheckMembers(f, field, {"mode", "path", "sha256", "size"}));
  skilltree::Entry e;
  ZV_ASSIGN_OR_RETURN(e.Path, StringMember(f, field, "path"));
  ZV_ASSIGN_OR_RETURN(e.Mode, StringMember(f, field, "mode"));
  ZV_ASSIGN_OR_RETURN(e.SHA256, PatternMember(f, field, "sha256", kSHA256));
  ZV_ASSIGN_OR_RETURN(e.Size, IntMember(f, field, "size"));
  if (e.Mode != skilltree::kModeRegular && e.Mode != skilltree::kModeExecutable)
    return MakeVerifyError("unsupported_value", field + ".mode",
                           fmt::format("{} is not {} or {}", Quote(e.Mode), skilltree::kModeRegular,
                                       skilltree::kModeExecutable));
  // Noise is tested before the general path rules, so such a file is reported as excluded noise
  // and not under another path error.
  if (skilltree::IsNoise(e.Path))
    return MakeVerifyError(std::string(skilltree::kCodeUnsafePath), field + ".path",
                           fmt::format("{} is excluded noise", Quote(e.Path)));
  if (Status err = skilltree::ValidatePath(e.Path)) return FromTree(field + ".path", err);
  return e;
}

// The manifest must list its files in strictly ascending path order. Comparing each entry with the
// one before it is then enough to find both repeats and disorder, and DecodeScripts later depends
// on that order.
Status DecodeFiles(const json::Object& m, Release* r) {
  ZV_ASSIGN_OR_RETURN(const json::Array* files, ArrayMember(m, "", "files"));
  std::vector<skilltree::Entry> entries;
  entries.reserve(files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    const std::string field = Index("files", i);
    ZV_ASSIGN_OR_RETURN(skilltree::Entry e, DecodeFile((*files)[i], field));
    if (!entries.empty()) {
      const std::string& prev = entries.back().Path;
      // Ascending order makes a repeat the previous entry.
      if (e.Path == prev) return MakeVerifyError("duplicate", field + ".path", fmt::format("{} is listed twice", Quote(e.Path)));
      if (skilltree::PathLess(e.Path, prev))
        return MakeVerifyError("order", field + ".path",
                               fmt::format("{} sorts before {}", Quote(e.Path), Quote(prev)));
    }
    entries.push_back(std::move(e));
  }
  // Build works on the list as a whole and yields the tree digest. It must come before the loop
  // below, which moves the strings out of the entries.
  Result<skilltree::Manifest> tree = skilltree::Build(entries);
  if (!tree.ok()) return FromTree("files", tree.error());
  r->TreeDigest = tree->Digest;
  r->Files.reserve(entries.size());
  for (skilltree::Entry& e : entries)
    r->Files.push_back(skillsource::File{std::move(e.Path), std::move(e.Mode), e.Size, std::move(e.SHA256)});
  return {};
}

Status DecodeCounts(const json::Object& m, Release* r) {
  ZV_ASSIGN_OR_RETURN(int64_t count, IntMember(m, "", "fileCount"));
  // fileCount and treeSize repeat what the file list already says, and a disagreement refuses the
  // manifest. With two files of 10 and 5 bytes only 2 and 15 are accepted. DecodeFiles must have
  // filled Files first.
  if (count != static_cast<int64_t>(r->Files.size()))
    return MakeVerifyError("mismatch", "fileCount", fmt::format("fileCount {}, files lists {}", count, r->Files.size()));
  ZV_ASSIGN_OR_RETURN(r->TreeSize, IntMember(m, "", "treeSize"));
  int64_t total = 0;
  for (const skillsource::File& f : r->Files) total += f.Size;
  if (r->TreeSize != total)
    return MakeVerifyError("mismatch", "treeSize", fmt::format("treeSize {}, files total {} bytes", r->TreeSize, total));
  return {};
}

Status DecodePublisher(const json::Object& m, Release* r) {
  ZV_ASSIGN_OR_RETURN(const json::Object* p, ObjectMember(m, "", "publisher"));
  ZV_TRY_STATUS(CheckMembers(*p, "publisher", {"handle", "verifiedBy"}));
  ZV_ASSIGN_OR_RETURN(r->Publisher.Handle, StringMember(*p, "publisher", "handle"));
  ZV_ASSIGN_OR_RETURN(r->Publisher.VerifiedBy, StringMember(*p, "publisher", "verifiedBy"));
  // The handle has to be the publisher part of the identity, so a release cannot name one
  // publisher in its identity and show another. This needs DecodeIdentity to have run.
  const std::string want = PublisherOf(r->Identity);
  if (r->Publisher.Handle != want)
    return MakeVerifyError("mismatch", "publisher.handle",
                           fmt::format("handle {} is not the identity publisher {}", Quote(r->Publisher.Handle), Quote(want)));
  const std::string& by = r->Publisher.VerifiedBy;
  if (by != "admin" && by != "github" && by != "none")
    return Unsupported("publisher.verifiedBy", p->Find("verifiedBy"), {"admin", "github", "none"});
  return {};
}

// Looks at the form of the URL only; nothing is fetched.
bool HTTPSURL(const std::string& text) {
  Result<httpx::URL> u = httpx::ParseURL(text);
  return u.ok() && u->scheme == "https" && !u->host.empty();
}

Status DecodeSourceProvenance(const json::Object& m, Release* r) {
  const json::Value* v = m.Find("sourceProvenance");
  // The member must be present, which DecodeManifest has already checked, but null is a valid
  // value meaning that no source is given. Provenance is then left unset.
  if (v->is_null()) return {};
  ZV_ASSIGN_OR_RETURN(const json::Object* p, ObjectMember(m, "", "sourceProvenance"));
  ZV_TRY_STATUS(CheckMembers(*p, "sourceProvenance", {"commit", "path", "repo"}));
  skillsource::SourceProvenance sp;
  ZV_ASSIGN_OR_RETURN(sp.Repo, StringMember(*p, "sourceProvenance", "repo"));
  if (!HTTPSURL(sp.Repo))
    return MakeVerifyError("format", "sourceProvenance.repo", fmt::format("{} is not an https URL", Quote(sp.Repo)));
  ZV_ASSIGN_OR_RETURN(sp.Commit, PatternMember(*p, "sourceProvenance", "commit", kCommit));
  ZV_ASSIGN_OR_RETURN(sp.Path, StringMember(*p, "sourceProvenance", "path"));
  // Stored only after all three members have passed, so the Release does not hold a partly filled
  // provenance.
  r->Provenance = std::move(sp);
  return {};
}

Status DecodeScripts(const json::Object& m, Release* r) {
  ZV_ASSIGN_OR_RETURN(const json::Array* scripts, ArrayMember(m, "", "declaredScripts"));
  // The set holds views into the manifest's own strings, which stay in place while this function
  // runs.
  std::set<std::string_view> declared;
  for (size_t i = 0; i < scripts->size(); ++i) {
    const std::string field = Index("declaredScripts", i);
    const json::Value& item = (*scripts)[i];
    if (!item.is_string()) return MakeVerifyError("type", field, "not a string");
    const std::string& path = item.as_string();
    if (!declared.insert(path).second)
      return MakeVerifyError("duplicate", field, fmt::format("{} is declared twice", Quote(path)));
    // The binary search needs Files in ascending path order, which DecodeFiles enforces with
    // PathLess. PathLess and the plain string order used here must agree, or listed scripts would
    // not be found.
    const bool listed =
        std::ranges::binary_search(r->Files, path, std::ranges::less{}, &skillsource::File::Path);
    if (!listed) return MakeVerifyError("not_found", field, fmt::format("{} is not a listed file", Quote(path)));
    // Scripts keep the order in which the manifest declares them; unlike files, they need not be
    // sorted.
    r->DeclaredScripts.push_back(path);
  }
  return {};
}

Status DecodeSignatureMembers(const json::Object& m, Release* r) {
  static const Pattern kKeyID{"^[a-z0-9][a-z0-9._-]{1,63}$", IsKeyID};
  ZV_ASSIGN_OR_RETURN(r->KeyID, PatternMember(m, "", "keyId", kKeyID));
  ZV_ASSIGN_OR_RETURN(std::string alg, StringMember(m, "", "signatureAlgorithm"));
  if (alg != "ed25519")
    return MakeVerifyError("unsupported_value", "signatureAlgorithm", fmt::format("{} is not ed25519", Quote(alg)));
  ZV_ASSIGN_OR_RETURN(r->Signature, PatternMember(m, "", "signature", kSignature));
  return {};
}

}  // namespace

// One letter or digit followed by 1 to 63 characters, so 2 to 64 in all. "a" is too short, and
// "-a" fails on its first character.
bool IsKeyID(std::string_view s) {
  return s.size() >= 2 && s.size() <= 64 && (Lower(s[0]) || Digit(s[0])) &&
         AllOf(s.substr(1), [](char c) { return Lower(c) || Digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Empty parts are left out. A full message reads "mismatch at fileCount: fileCount 3, files lists
// 2".
std::string VerifyError::Message() const {
  std::string out = Reason;
  if (!Field.empty()) out += " at " + Field;
  if (!Detail.empty()) out += ": " + Detail;
  return out;
}

// Reasons that begin with "identity." or "tree." are already contract codes and pass through
// unchanged. The local ones, such as "required" or "pattern", all become the untrusted code.
std::string VerifyError::ContractCode() const {
  if (strutil::HasPrefix(Reason, "identity.") || strutil::HasPrefix(Reason, "tree.")) return Reason;
  return std::string(skillsource::kCodeUntrusted);
}

zv::Error MakeVerifyError(std::string reason, std::string field, std::string detail, zv::Error cause) {
  VerifyError rec{std::move(reason), std::move(field), std::move(detail)};
  // The message has to be built before rec is moved into the error below.
  std::string msg = rec.Message();
  std::vector<zv::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return zv::Error::Typed<VerifyError>(std::move(msg), std::move(rec), std::move(causes));
}

const VerifyError* VerifyErrorOf(const zv::Error& err) { return errors::As<VerifyError>(err); }

Result<Release> DecodeManifest(const json::Object& m) {
  Release r;
  const json::Value* schema = m.Find("schemaVersion");
  const bool isString = schema != nullptr && schema->is_string();
  // Checked ahead of the member set, so a manifest of an unsupported version is reported as that
  // and not as having unknown members. A missing or non-string version goes on to the v1 member
  // check, and a wrong type is then reported when the member is read.
  if (isString && schema->as_string() != kSchemaV1 && schema->as_string() != kSchemaV2)
    return MakeVerifyError("unsupported_value", "schemaVersion",
                           fmt::format("{} is not {} or {}", Quote(schema->as_string()), Quote(kSchemaV1), Quote(kSchemaV2)));
  // Byte order of the names, "provenance" last for v2.
  if (isString && schema->as_string() == kSchemaV2) {
    ZV_TRY_STATUS(CheckMembers(m, "", {"artifactDigest", "artifactSize", "channel", "createdAt", "declaredScripts",
                                       "fileCount", "files", "identity", "keyId", "kind", "publisher", "releaseDigest",
                                       "schemaVersion", "signature", "signatureAlgorithm", "sourceProvenance",
                                       "treeSize", "version", "provenance"}));
  } else {
    ZV_TRY_STATUS(CheckMembers(m, "", {"artifactDigest", "artifactSize", "channel", "createdAt", "declaredScripts",
                                       "fileCount", "files", "identity", "keyId", "kind", "publisher", "releaseDigest",
                                       "schemaVersion", "signature", "signatureAlgorithm", "sourceProvenance",
                                       "treeSize", "version"}));
  }
  ZV_ASSIGN_OR_RETURN(r.Schema, StringMember(m, "", "schemaVersion"));
  // The order of these calls also decides which error is reported when several members are wrong.
  // A new decoder must come after those whose Release fields it reads.
  ZV_TRY_STATUS(DecodeProvenance(m, &r));
  ZV_TRY_STATUS(DecodeIdentity(m, &r));
  ZV_ASSIGN_OR_RETURN(r.Channel, PatternMember(m, "", "channel", kLabel));
  ZV_ASSIGN_OR_RETURN(r.Kind, PatternMember(m, "", "kind", kLabel));
  ZV_ASSIGN_OR_RETURN(r.CreatedAt, TimestampMember(m, "", "createdAt"));
  ZV_ASSIGN_OR_RETURN(r.ReleaseDigest, PatternMember(m, "", "releaseDigest", kDigest));
  ZV_ASSIGN_OR_RETURN(r.ArtifactDigest, PatternMember(m, "", "artifactDigest", kDigest));
  ZV_ASSIGN_OR_RETURN(r.ArtifactSize, IntMember(m, "", "artifactSize"));
  ZV_TRY_STATUS(DecodeFiles(m, &r));
  ZV_TRY_STATUS(DecodeCounts(m, &r));
  ZV_TRY_STATUS(DecodePublisher(m, &r));
  ZV_TRY_STATUS(DecodeSourceProvenance(m, &r));
  ZV_TRY_STATUS(DecodeScripts(m, &r));
  ZV_TRY_STATUS(DecodeSignatureMembers(m, &r));
  return r;
}

}  // namespace zv::vendrasource
