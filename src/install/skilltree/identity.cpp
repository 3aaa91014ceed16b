/*
 * Decides which identities, providers, origins and aliases are acceptable together, and derives
 * the trust label from them. ValidateIdentity is the base: the publisher rule and the alias entry
 * points run it before they take an identity apart with SplitIdentity. Alias checks then go from
 * allowed bytes and shape to the reserved prefixes, and a directory alias must also pass the
 * segment rules used for paths. The functions keep no state, and the first broken rule determines
 * the error returned.
 */
#include "install/skilltree/identity.h"

#include <array>
#include <string>
#include <vector>

#include "install/skilltree/path.h"

namespace zv::skilltree {

namespace {

constexpr std::string_view kInvalid = kCodeIdentityInvalid;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsIdentityByte(char c) { return IsLowerAlnum(c) || c == '.' || c == '_' || c == '-'; }
bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One side of the pattern: a lower-case letter or digit, then [a-z0-9._-]*.
bool MatchesPart(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s[0])) return false;
  for (char c : s)
    if (!IsIdentityByte(c)) return false;
  return true;
}

// A hand-written match of kIdentityPattern. Only the first slash separates the parts; a second one
// stays in the name and fails there, since a slash is not an identity byte. So "@a/b/c" is refused
// because of the name "b/c".
bool MatchesPattern(std::string_view id) {
  if (id.empty() || id[0] != '@') return false;
  std::string_view rest = id.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return MatchesPart(rest.substr(0, slash)) && MatchesPart(rest.substr(slash + 1));
}

// Empty pieces are kept, which the alias checks rely on to see doubled or trailing separators:
// "a//b" gives "a", "" and "b", and empty text gives one empty piece. The pieces are views into s.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

bool HasAlnum(std::string_view s) {
  for (char c : s)
    if (IsASCIIAlnum(c)) return true;
  return false;
}

}  // namespace

std::pair<std::string, std::string> SplitIdentity(std::string_view identity) {
  std::string_view rest = identity;
  if (!rest.empty() && rest[0] == '@') rest.remove_prefix(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

Status ValidateIdentity(std::string_view identity) {
  if (!MatchesPattern(identity))
    return NewError(std::string(kInvalid), "", "identity {} does not match {}", Q(identity),
                    kIdentityPattern);
  auto [publisher, name] = SplitIdentity(identity);
  for (const std::string& seg : {publisher, name}) {
    if (seg.size() > kMaxIdentitySegment)
      return NewError(std::string(kInvalid), "", "identity {} segment {} exceeds {} bytes",
                      Q(identity), Q(seg), kMaxIdentitySegment);
    // The pattern alone admits names that cannot serve as folder names: "@acme/con" is a device
    // name and "@acme/notes." ends with a dot. The path rules catch these.
    std::string_view why = SegmentRuleFailure(seg);
    if (!why.empty())
      return NewError(std::string(kInvalid), "", "identity {} segment {} {}", Q(identity), Q(seg),
                      why);
  }
  return {};
}

Result<KitSkill> KitIdentity(std::string_view folder) {
  if (folder.substr(0, kKitSkillPrefix.size()) != kKitSkillPrefix)
    return NewError(std::string(kInvalid), "", "kit skill directory {} does not start with {}",
                    Q(folder), Q(kKitSkillPrefix));
  // "zv-notes" becomes "@zolvane/notes". A folder named just "zv-" leaves the name empty, which
  // the validation below refuses.
  std::string identity = "@" + std::string(kProductPublisher) + "/" +
                         std::string(folder.substr(kKitSkillPrefix.size()));
  ZV_TRY_STATUS(ValidateIdentity(identity));
  return KitSkill{std::move(identity), std::string(folder)};
}

bool IsKnownProvider(std::string_view provider) {
  return provider == kProviderKit || provider == kProviderLocal || provider == kProviderGit ||
         provider == kProviderVendra;
}

Status CheckPublisher(std::string_view identity, std::string_view provider) {
  // Tested first, so an unknown provider is reported even when the identity is malformed as well.
  if (!IsKnownProvider(provider))
    return NewError(std::string(kInvalid), "", "unknown source provider {} for {}", Q(provider),
                    Q(identity));
  return CheckPublisherRule(identity, provider);
}

// The rule binds both ways: the product publisher needs provider "kit", and provider "kit" needs
// the product publisher. The provider name is not checked against the known ones here;
// CheckPublisher and Trust do that before calling.
Status CheckPublisherRule(std::string_view identity, std::string_view provider) {
  ZV_TRY_STATUS(ValidateIdentity(identity));
  auto [publisher, name] = SplitIdentity(identity);
  if (publisher == kProductPublisher) {
    if (provider == kProviderKit) return {};
    return NewError(std::string(kCodeReservedPublisher), "",
                    "provider {} cannot use the reserved publisher of {}", Q(provider),
                    Q(identity));
  }
  if (provider == kProviderKit)
    return NewError(std::string(kInvalid), "", "kit content must use the {} publisher, not {}",
                    Q(kProductPublisher), Q(identity));
  return {};
}

Status CheckSource(std::string_view identity, std::string_view provider, std::string_view origin) {
  if (!IsKnownProvider(provider))
    return NewError(std::string(kInvalid), "", "unknown source provider {} for {}", Q(provider),
                    Q(identity));
  // The origin matters only for kit content; for the other providers its value is ignored.
  if (provider == kProviderKit && origin != kOriginRemoteSigned && origin != kOriginLocalDev)
    return NewError(std::string(kInvalid), "", "unknown kit origin {} for {}", Q(origin),
                    Q(identity));
  return {};
}

Result<std::string> Trust(std::string_view identity, std::string_view provider,
                          std::string_view origin) {
  // The source is checked before the publisher, so with several things wrong an unknown provider
  // or kit origin is the one reported.
  ZV_TRY_STATUS(CheckSource(identity, provider, origin));
  ZV_TRY_STATUS(CheckPublisherRule(identity, provider));
  if (provider == kProviderKit && origin == kOriginRemoteSigned)
    return std::string(kTrustSignedKit);
  // Also the label of kit content whose origin is "local-dev"; being a kit skill is not enough for
  // the signed label.
  return std::string(kTrustLocalUnverified);
}

bool IsAliasByte(unsigned char b) {
  return IsASCIIAlnum(static_cast<char>(b)) || b == '.' || b == '_' || b == ':' || b == '/' ||
         b == '$' || b == '-';
}

Status CheckAliasShape(std::string_view alias) {
  if (alias.empty() || alias.size() > kMaxAlias)
    return NewError(std::string(kInvalid), "", "alias {} is not 1 to {} characters", Q(alias),
                    kMaxAlias);
  for (char c : alias) {
    auto b = static_cast<unsigned char>(c);
    if (!IsAliasByte(b))
      return NewError(std::string(kInvalid), "", "alias {} contains {}", Q(alias), QuoteByte(b));
  }
  std::string_view rest = alias;
  // Reading the first byte is valid because the empty alias was refused above. A leading slash is
  // allowed only for one segment with a colon: "/ns:cmd" passes, while "/cmd" and "/a/b:c" do not.
  if (rest[0] == '/') {
    rest.remove_prefix(1);
    if (rest.find('/') != std::string_view::npos || rest.find(':') == std::string_view::npos)
      return NewError(std::string(kInvalid), "",
                      "alias {} starts with {} but is not a native namespace:command form",
                      Q(alias), Q("/"));
  }
  for (std::string_view seg : SplitOn(rest, '/')) {
    if (seg.empty() || seg == "." || seg == "..")
      return NewError(std::string(kInvalid), "", "alias {} has an empty, {} or {} segment",
                      Q(alias), Q("."), Q(".."));
    auto parts = SplitOn(seg, ':');
    bool lacking = false, empty = false;
    for (std::string_view p : parts) {
      // An empty part has no letter or digit either, so empty implies lacking, and testing lacking
      // alone decides whether the segment passes. The flag empty only selects the message: "a:"
      // gets the one about missing text, "a:--" the other.
      if (!HasAlnum(p)) lacking = true;
      if (p.empty()) empty = true;
    }
    if (!lacking) continue;
    if (empty)
      return NewError(std::string(kInvalid), "", "alias {} has a {} without text on both sides",
                      Q(alias), Q(":"));
    return NewError(std::string(kInvalid), "",
                    "alias {} has a segment or {}-separated part without an ASCII letter or digit",
                    Q(alias), Q(":"));
  }
  return {};
}

Status CheckAliasInput(std::string_view identity, std::string_view alias) {
  ZV_TRY_STATUS(ValidateIdentity(identity));
  // Comes before the shape check so that a multi-byte character is reported as non-ASCII, not as a
  // single escaped byte.
  for (char c : alias)
    if (static_cast<unsigned char>(c) >= 0x80)
      return NewError(std::string(kInvalid), "", "alias {} contains a non-ASCII character",
                      Q(alias));
  return CheckAliasShape(alias);
}

Status CheckReservedAlias(std::string_view identity, std::string_view alias) {
  // Identities of the product publisher may use the reserved names. The identity is split without
  // being validated, so callers validate it first.
  if (SplitIdentity(identity).first == kProductPublisher) return {};
  std::string_view rest = alias;
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  // The upper-cased copy makes the comparison ignore ASCII case. The segments below are views into
  // it, so it has to outlive the loop.
  std::string upper(rest);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Each segment is tested, not just the first, and leading dollar signs are dropped: "/zv:go",
  // "$Zv-go" and "tools/zv-go" are all reserved. A bare "zv" or "zvx" is not, as the third
  // character must be a hyphen or colon.
  for (std::string_view seg : SplitOn(upper, '/')) {
    while (!seg.empty() && seg[0] == '$') seg.remove_prefix(1);
    if (seg.substr(0, 3) == "ZV-" || seg.substr(0, 3) == "ZV:")
      return NewError(std::string(kCodeReservedAlias), "",
                      "alias {} is reserved for {} identities, not {}", Q(alias),
                      Q("@" + std::string(kProductPublisher)), Q(identity));
  }
  return {};
}

Status CheckAlias(std::string_view identity, std::string_view alias) {
  ZV_TRY_STATUS(CheckAliasInput(identity, alias));
  return CheckReservedAlias(identity, alias);
}

Status CheckDirectoryAlias(std::string_view identity, std::string_view alias) {
  ZV_TRY_STATUS(CheckAliasInput(identity, alias));
  // Excluding these characters leaves a single segment, which is what SegmentRuleFailure expects,
  // as it does not look for slashes itself.
  if (alias.find_first_of("/:$") != std::string_view::npos)
    return NewError(std::string(kInvalid), "",
                    "directory alias {} is not one segment without {} or {}", Q(alias), Q(":"),
                    Q("$"));
  std::string_view why = SegmentRuleFailure(alias);
  if (!why.empty())
    return NewError(std::string(kInvalid), "", "directory alias {} {}", Q(alias), why);
  // Comes last, so an alias that is both malformed and reserved is reported as malformed.
  return CheckReservedAlias(identity, alias);
}

}  // namespace zv::skilltree
