/*
 * Normalises, stores and inspects the descriptive metadata attached to a secret. A requested
 * change passes through NormalizeProfilePatch, which trims, limits and canonicalises the members
 * it sets, and then ApplyPatch merges it into a profile and stamps provenance on what changed.
 * Profiles go to and from JSON through a pair of functions that share one name table. Checks for
 * unsafe characters or for the secret's own value work on a flat list of text fields built from
 * the profile. ApplyPatch does no validation itself, so patches need normalising first.
 */
#include "secrets/secrets/profile.h"

#include <algorithm>
#include <utf8proc.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"

namespace zv::secrets {
namespace {

using M = ProfileMember;

// Indexed by the enum's numeric value, so the order must follow ProfileMember. The names also
// serve as JSON keys, except "usage.hosts", which is written as a nested object. A name left off
// the end would compile and become an empty string.
constexpr std::string_view kNames[kProfileMembers] = {
    "description", "projects", "environment", "provider", "account", "tags",
    "kind", "usage.hosts", "whenToUse", "whenNotToUse", "permissions", "sensitivity",
    "aliases", "owner", "expiresAt", "rotateUrl"};
// References keep the array type, from which NormalizeEnum deduces the number of words.
constexpr const auto& kKinds = kProfileKinds;
constexpr const auto& kSensitivities = kProfileSensitivities;

Error Invalid(const std::string& detail) { return Errorf("{}: {}", ErrInvalidMetadata(), detail); }

// Covers the C0 controls including tab and newline, DEL with the C1 controls, the line and
// paragraph separators with the bidi embeddings and overrides, and the bidi isolates. These could
// break a line of output or reorder how it is displayed.
bool BadTextRune(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool UnsafeText(std::string_view s) {
  // Validity is settled first, so the loop decodes only well-formed sequences.
  if (!strutil::ValidUTF8(s)) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += strutil::DecodeRune(s.substr(i), &cp);
    if (BadTextRune(cp)) return true;
  }
  return false;
}

// Trimming precedes the character check, so a newline at the end is dropped while one inside the
// text is refused. The limit counts code points, not bytes, and a text of exactly that many
// passes.
Result<std::string> NormalizeText(std::string_view name, std::string_view text, size_t limit) {
  std::string t(strutil::TrimSpace(text));
  if (UnsafeText(t))
    return Invalid(fmt::format("{} contains invalid UTF-8 or a control, bidi or line-separator character", name));
  size_t n = strutil::RuneCount(t);
  if (n > limit) return Invalid(fmt::format("{} is {} characters, over the {} limit", name, n, limit));
  return t;
}

// Maps one code point to one code point, so expansions such as a letter that lowers to two are not
// produced. NormalizeList uses the result as its comparison key.
std::string Lower(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  std::string in(s);
  // Simple per-character lower case.
  std::string r;
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    size_t n = strutil::DecodeRune(std::string_view(in).substr(i), &cp);
    // A decode that consumes nothing would stall the loop, so the byte is copied as it stands.
    if (n == 0) {
      r.push_back(in[i++]);
      continue;
    }
    strutil::AppendRune(&r, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    i += n;
  }
  (void)out;
  return r;
}

// Drops empty items and case-insensitive duplicates, keeping the first spelling, then sorts by
// lower-case key. {"Beta", "alpha", "", "beta"} becomes {"alpha", "Beta"}. The same set in another
// order therefore gives the same list, unless spellings differ in case, and ApplyPatch can compare
// lists directly.
Result<std::vector<std::string>> NormalizeList(std::string_view name, const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  std::vector<std::string> keys;
  for (const std::string& item : items) {
    ZV_ASSIGN_OR_RETURN(std::string t, NormalizeText(name, item, 64));
    if (t.empty()) continue;
    if (t.find(',') != std::string::npos) return Invalid(fmt::format("an item in {} may not contain a comma", name));
    std::string k = Lower(t);
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(k);
    kept.push_back(t);
  }
  // Counted after empties and duplicates are gone, so a longer input can still pass.
  if (kept.size() > 32) return Invalid(fmt::format("{} has {} items, over the {} limit", name, kept.size(), 32));
  // keys and kept are parallel arrays, so a list of indices is sorted instead of either one, which
  // keeps each pair matched.
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : kept[a] < kept[b];
  });
  std::vector<std::string> out;
  for (size_t i : order) out.push_back(kept[i]);
  return out;
}

// Matching ignores case and outer spaces: " API_KEY " gives "api_key". Empty text is accepted
// because it means the field is to be cleared. The refusal lists the permitted words in array
// order.
template <size_t N>
Result<std::string> NormalizeEnum(std::string_view name, std::string_view text, const std::string_view (&values)[N]) {
  std::string t = strutil::ToLower(strutil::TrimSpace(text));
  if (t.empty()) return t;
  for (std::string_view v : values)
    if (t == v) return t;
  std::vector<std::string> all(std::begin(values), std::end(values));
  return Invalid(fmt::format("{} must be one of {}", name, strutil::Join(all, ", ")));
}

std::string FormatSeconds(Time t) {
  return timefmt::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Accepts a full time or a bare date and stores whole seconds. "2030-01-02T03:04:05.9Z" loses its
// fraction, and "2030-01-02" becomes midnight UTC at the start of that day. Empty text passes
// through as a request to clear.
Result<std::string> NormalizeExpiry(std::string_view text) {
  std::string t(strutil::TrimSpace(text));
  if (t.empty()) return t;
  if (auto parsed = timefmt::ParseRFC3339(t); parsed.ok()) {
    // floor rounds to the earlier second for times before 1970 too, where a plain cast would round
    // towards zero.
    auto secs = std::chrono::floor<std::chrono::seconds>(parsed.value());
    return timefmt::FormatRFC3339Nano(Time(secs));
  }
  // This only recognises the shape; the parser still decides whether the digits form a real date,
  // so "2030-13-01" falls through to the refusal.
  if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
    if (auto parsed = timefmt::ParseRFC3339(t + "T00:00:00Z"); parsed.ok()) return FormatSeconds(parsed.value());
  }
  return Invalid("expiresAt must be an RFC 3339 time or a YYYY-MM-DD date");
}

Result<std::string> NormalizeRotateURL(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(std::string t, NormalizeText("rotateUrl", text, 512));
  if (t.empty()) return t;
  Error bad = Invalid("rotateUrl must be an https URL with no user info, query or fragment");
  // Rejected before splitting, so a query or fragment cannot end up in the authority or the path.
  if (t.find_first_of(" \\?#") != std::string::npos) return bad;
  size_t colon = t.find(':');
  if (colon == std::string::npos || strutil::ToLower(t.substr(0, colon)) != "https") return bad;
  std::string rest = t.substr(colon + 1);
  if (!strutil::HasPrefix(rest, "//")) return bad;
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  // With no slash, substr takes the whole remainder as the authority and the path stays empty.
  std::string authority = rest.substr(0, slash), path = slash == std::string::npos ? "" : rest.substr(slash);
  // User info may carry a password, which has no place in metadata.
  if (authority.empty() || authority.find('@') != std::string::npos) return bad;
  auto host = NormalizeAllowedHost(authority);
  if (!host.ok()) return bad;
  std::string h = host.value();
  if (strutil::HasSuffix(authority, ":80")) h += ":80";
  return "https://" + h + path;
}

// Emits one entry per non-empty text and one per list item, so items of one list share a name. The
// order is set here, not by the enum, and decides which field CheckMetadataOmitsValue names first.
// The last four members are marked as not searchable but are still emitted for the safety checks.
void Flatten(const Profile& p, std::vector<TextField>* out) {
  auto text = [&](M m, bool searchable) {
    const auto& f = p[m];
    if (f && !f->text.empty()) out->push_back({std::string(kNames[static_cast<size_t>(m)]), f->text, searchable});
  };
  auto list = [&](M m) {
    if (const auto& f = p[m])
      for (const std::string& i : f->items) out->push_back({std::string(kNames[static_cast<size_t>(m)]), i, true});
  };
  text(M::kDescription, true);
  list(M::kProjects);
  text(M::kEnvironment, true);
  text(M::kProvider, true);
  text(M::kAccount, true);
  list(M::kTags);
  text(M::kKind, true);
  list(M::kAliases);
  text(M::kWhenToUse, true);
  list(M::kPermissions);
  list(M::kUsageHosts);
  text(M::kOwner, true);
  text(M::kWhenNotToUse, false);
  text(M::kSensitivity, false);
  text(M::kExpiresAt, false);
  text(M::kRotateURL, false);
}

}  // namespace

std::string_view ProfileMemberName(ProfileMember m) { return kNames[static_cast<size_t>(m)]; }

// Decides whether a member lives in items or in text. The JSON functions and ApplyPatch branch on
// it, so it must agree with the list calls in Flatten and NormalizeProfilePatch; a member classed
// differently would be read from the wrong slot.
bool IsListMember(ProfileMember m) {
  return m == M::kProjects || m == M::kTags || m == M::kUsageHosts || m == M::kPermissions ||
         m == M::kAliases;
}

bool Profile::IsZero() const {
  return std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.has_value(); });
}

// Provenance counts here: the same value with another origin, author or time is unequal.
// SyncFingerprint is the comparison by value alone.
bool Profile::Equal(const Profile& o) const {
  for (size_t i = 0; i < kProfileMembers; ++i) {
    const auto &a = fields[i], &b = o.fields[i];
    if (a.has_value() != b.has_value()) return false;
    if (!a) continue;
    if (a->text != b->text || a->items != b->items || a->origin != b->origin || a->by != b->by || a->at != b->at)
      return false;
  }
  return true;
}

// Absent members are left out. Origin is written even when empty, while an empty author and a zero
// time are omitted and read back as those same defaults.
json::Value ProfileToJSON(const Profile& p) {
  json::Object o;
  for (size_t i = 0; i < kProfileMembers; ++i) {
    const auto& f = p.fields[i];
    if (!f) continue;
    auto m = static_cast<M>(i);
    json::Object fo;
    if (IsListMember(m)) {
      json::Array a;
      for (const auto& s : f->items) a.push_back(s);
      fo.Set("value", json::Value(std::move(a)));
    } else {
      fo.Set("value", f->text);
    }
    fo.Set("origin", f->origin);
    if (!f->by.empty()) fo.Set("by", f->by);
    if (f->at != Time{}) fo.Set("at", timefmt::FormatRFC3339Nano(f->at));
    // The hosts sit one level deeper, as {"usage": {"hosts": {...}}}, and ProfileFromJSON looks
    // for them there.
    if (m == M::kUsageHosts) {
      json::Object usage;
      usage.Set("hosts", json::Value(std::move(fo)));
      o.Set("usage", json::Value(std::move(usage)));
    } else {
      o.Set(std::string(kNames[i]), json::Value(std::move(fo)));
    }
  }
  return o;
}

// Null gives an empty profile, and unknown members are ignored. Nothing is normalised or
// length-checked, so text read here may break the rules that patches obey; HasUnsafeProfileText
// tests for the character rules afterwards.
Result<Profile> ProfileFromJSON(const json::Value& v) {
  Profile p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Error::New("profile is not an object");
  for (size_t i = 0; i < kProfileMembers; ++i) {
    auto m = static_cast<M>(i);
    const json::Value* f = m == M::kUsageHosts ? (v.Get("usage") ? v.Get("usage")->Get("hosts") : nullptr)
                                               : v.Get(kNames[i]);
    if (!f || f->is_null()) continue;
    if (!f->is_object()) return Errorf("profile member {} is not an object", kNames[i]);
    ProfileField pf;
    const json::Value* val = f->Get("value");
    if (IsListMember(m)) {
      // A value that is missing or not an array leaves a present field with no items.
      if (val && val->is_array())
        for (const auto& e : val->as_array()) pf.items.push_back(e.as_string());
    } else if (val) {
      pf.text = val->as_string();
    }
    pf.origin = f->GetString("origin");
    pf.by = f->GetString("by");
    // An unreadable time fails the whole profile, whereas an absent one leaves the zero time.
    if (std::string at = f->GetString("at"); !at.empty()) {
      auto t = timefmt::ParseRFC3339(at);
      if (!t.ok()) return t.error();
      pf.at = t.value();
    }
    p.fields[i] = std::move(pf);
  }
  return p;
}

// Works on a copy, so the profile keeps its provenance. Members are encoded in enum order, which
// gives profiles with equal values the same text whoever set them and whenever.
std::string Profile::SyncFingerprint() const {
  Profile bare = *this;
  for (auto& f : bare.fields)
    if (f) {
      f->origin.clear();
      f->by.clear();
      f->at = Time{};
    }
  return json::Encode(ProfileToJSON(bare));
}

Profile Profile::WithoutValueText(std::string_view value) const {
  Profile out = *this;
  // Shorter values would match ordinary words by chance: "prod" would wipe an environment field.
  // CheckMetadataOmitsValue uses the same threshold.
  if (value.size() < 8) return out;
  for (auto& f : out.fields) {
    if (!f) continue;
    bool holds = f->text.find(value) != std::string::npos;
    for (const auto& i : f->items) holds = holds || i.find(value) != std::string::npos;
    // The whole field goes, even when only one item of its list holds the value.
    if (holds) f.reset();
  }
  return out;
}

// Replaces the entire member, items included, and returns the patch so calls can be chained.
ProfilePatch& ProfilePatch::SetText(ProfileMember m, std::string text) {
  (*this)[m] = PatchMember{true, std::move(text), {}};
  return *this;
}
ProfilePatch& ProfilePatch::SetList(ProfileMember m, std::vector<std::string> items) {
  (*this)[m] = PatchMember{true, {}, std::move(items)};
  return *this;
}
bool ProfilePatch::IsZero() const {
  return std::none_of(members.begin(), members.end(), [](const auto& m) { return m.present; });
}

// Reads from the input and writes into a copy, so absent members stay untouched and a refusal
// never leaves a half-normalised patch with the caller.
Result<ProfilePatch> NormalizeProfilePatch(const ProfilePatch& in) {
  ProfilePatch out = in;
  auto text = [&](M m, size_t limit) -> Error {
    if (!in[m].present) return {};
    auto t = NormalizeText(kNames[static_cast<size_t>(m)], in[m].text, limit);
    if (!t.ok()) return t.error();
    out[m].text = t.value();
    return {};
  };
  auto list = [&](M m) -> Error {
    if (!in[m].present) return {};
    auto l = NormalizeList(kNames[static_cast<size_t>(m)], in[m].items);
    if (!l.ok()) return l.error();
    out[m].items = l.value();
    return {};
  };
  auto enumerated = [&](M m, auto& values) -> Error {
    if (!in[m].present) return {};
    auto t = NormalizeEnum(kNames[static_cast<size_t>(m)], in[m].text, values);
    if (!t.ok()) return t.error();
    out[m].text = t.value();
    return {};
  };
  auto hosts = [&]() -> Error {
    if (!in[M::kUsageHosts].present) return {};
    auto l = NormalizeList("usage.hosts", in[M::kUsageHosts].items);
    if (!l.ok()) return l.error();
    std::vector<std::string> canon;
    for (const auto& h : l.value()) {
      auto c = NormalizeAllowedHost(h);
      if (!c.ok()) return Invalid("an item in usage.hosts is not a bare host or host:port");
      canon.push_back(c.value());
    }
    // Two spellings can reduce to the same canonical host, so the list is deduplicated and sorted
    // again after conversion.
    auto again = NormalizeList("usage.hosts", canon);
    if (!again.ok()) return again.error();
    out[M::kUsageHosts].items = again.value();
    return {};
  };
  auto single = [&](M m, auto fn) -> Error {
    if (!in[m].present) return {};
    auto t = fn(in[m].text);
    if (!t.ok()) return t.error();
    out[m].text = t.value();
    return {};
  };
  // The braced list runs all the checks, left to right, before the loop looks at any result, and
  // the first error in this order is returned. All sixteen members appear; a new one must be added
  // here or its text would pass through unchecked.
  for (Error e : {text(M::kDescription, 1024), text(M::kEnvironment, 128), text(M::kProvider, 128),
                  text(M::kAccount, 128), list(M::kProjects), list(M::kTags), enumerated(M::kKind, kKinds),
                  enumerated(M::kSensitivity, kSensitivities), text(M::kWhenToUse, 1024),
                  text(M::kWhenNotToUse, 1024), text(M::kOwner, 128), list(M::kPermissions),
                  list(M::kAliases), hosts(), single(M::kExpiresAt, NormalizeExpiry),
                  single(M::kRotateURL, NormalizeRotateURL)})
    if (e) return e;
  return out;
}

// Both parts empty means no source. "dotenv" must match in exact case and may come without a path,
// but a path without a type is refused.
Result<Source> NormalizeSource(std::string_view type, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(std::string p, NormalizeText("source.path", path, 4096));
  std::string t(strutil::TrimSpace(type));
  if (!t.empty() && t != "dotenv") return Invalid("unknown source type");
  if (t.empty() && !p.empty()) return Invalid("a source path needs a source type");
  return Source{t, p};
}

Profile ApplyPatch(const ProfilePatch& patch, const Profile& profile, std::string_view origin,
                   std::string_view by, Time at) {
  Profile out = profile;
  for (size_t i = 0; i < kProfileMembers; ++i) {
    const PatchMember& pm = patch.members[i];
    if (!pm.present) continue;
    bool list = IsListMember(static_cast<M>(i));
    // Present but empty removes the field together with its provenance.
    if (list ? pm.items.empty() : pm.text.empty()) {
      out.fields[i].reset();
      continue;
    }
    auto& f = out.fields[i];
    // Setting "prod" again from the same origin keeps the old author and time, while the same text
    // from another origin is stamped afresh. The comparison is exact, so an unnormalised patch
    // would look like a change.
    if (f && f->origin == origin && (list ? f->items == pm.items : f->text == pm.text)) continue;
    ProfileField nf;
    if (list)
      nf.items = pm.items;
    else
      nf.text = pm.text;
    nf.origin = std::string(origin);
    nf.by = std::string(by);
    nf.at = at;
    f = std::move(nf);
  }
  return out;
}

std::vector<TextField> ProfileTextFields(const Source& source, const Profile& profile) {
  std::vector<TextField> out;
  Flatten(profile, &out);
  if (!source.path.empty()) out.push_back({"source.path", source.path, true});
  return out;
}

// Looks for the value as an exact substring of each field and of the source path, whether or not
// the field is searchable. The message names the field and does not repeat the value.
Error CheckMetadataOmitsValue(const Source& source, std::string_view value, const Profile& profile) {
  if (value.size() < 8) return {};
  for (const TextField& f : ProfileTextFields(source, profile))
    if (f.text.find(value) != std::string::npos)
      return Invalid(fmt::format(
          "{} contains the secret value; metadata must never hold a value (edit it with `zv secrets annotate`)",
          f.name));
  return {};
}

bool HasUnsafeProfileText(const Profile& profile) {
  // An empty source is passed, so only the profile's own text is examined and not the import path.
  for (const TextField& f : ProfileTextFields(Source{}, profile))
    if (UnsafeText(f.text)) return true;
  return false;
}

// Lists, in enum order, the present fields whose origin is anything other than "local".
std::vector<std::string> UntrustedProfileFields(const Profile& profile) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kProfileMembers; ++i)
    if (profile.fields[i] && !profile.fields[i]->Trusted()) out.emplace_back(kNames[i]);
  return out;
}

}  // namespace zv::secrets
