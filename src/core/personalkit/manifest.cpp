/*
 * Turns the bytes of a personal kit manifest into a checked record, and the record back into JSON.
 * Load checks the file's type and reads it. Parse then bounds the YAML tree with GuardTree,
 * decodes it through tables of field decoders that write straight into the record, and ends with
 * Manifest::Validate. The order matters: decoding assumes a tree without aliases or merge keys,
 * and validation assumes a fully decoded record. A Status that tests true holds an error, while a
 * Result that tests true holds a value, so the two kinds of check read the opposite way round.
 */
#include "core/personalkit/manifest.h"

#include <re2/re2.h>

#include <functional>
#include <set>

#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"

namespace zv::personalkit {

namespace {

// Hyphens may stand only between runs of letters and digits: "my-kit" passes, while "-kit", "kit-"
// and "my--kit" fail. The pattern sets no upper length, so callers that need a cap test it
// themselves.
const RE2& NamePattern() {
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return re;
}
// Three numbers without leading zeros are required, so "1.2", "01.2.3" and "v1.2.3" fail, as does
// a "+build" suffix. The pre-release class is loose and lets "1.0.0-a..b" through; ValidPrerelease
// refuses that.
const RE2& VersionPattern() {
  static const RE2 re(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?$)");
  return re;
}
// Hex digits must be lower case. Digests are compared as plain text elsewhere, so one digest must
// have one spelling.
const RE2& DigestPattern() {
  static const RE2 re("^sha256:[0-9a-f]{64}$");
  return re;
}

// The piece is built from pointer and length because a string_view need not end in a zero byte.
bool Full(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Gives a refusal the general "invalid" code. Refusals that need another code go through Refusef
// instead.
zv::Error Invalid(std::string message) { return MakeError(kCodeInvalid, std::move(message)); }

// --- Guards -----------------------------------------------------------------

struct Guard {
  // Running total for the whole tree, not per level, so a Guard serves one tree; GuardTree makes a
  // fresh one for each call.
  size_t nodes = 0;

  // Walks depth first and stops at the first refusal. Counting comes before anything else, so the
  // recursion itself is bounded by the depth limit.
  Status Visit(const yamlx::Node& n, int depth) {
    if (Status s = Count(depth)) return s;
    // Tested before the children are visited, so the walk never goes through an alias to its
    // target.
    if (n.IsAlias() || !n.anchor().empty()) return Invalid("manifest uses a YAML anchor or alias");
    if (n.explicit_tag()) return Invalid("manifest uses an explicit YAML tag");
    if (n.IsMapping()) {
      // All keys of the mapping are looked at before any child is entered, so a merge key is
      // reported ahead of faults deeper in the same mapping.
      for (const yamlx::Pair& p : n.pairs())
        if (p.key.IsScalar() && p.key.text() == "<<")
          return Invalid("manifest uses a YAML merge key");
      // Keys are visited as well as values, since a YAML key can itself be a mapping or list. The
      // mapping {name: x} therefore adds three nodes: itself, the key and the value.
      for (const yamlx::Pair& p : n.pairs()) {
        if (Status s = Visit(p.key, depth + 1)) return s;
        if (Status s = Visit(p.value, depth + 1)) return s;
      }
    } else if (n.IsSequence()) {
      for (const yamlx::Node& item : n.items())
        if (Status s = Visit(item, depth + 1)) return s;
    }
    return {};
  }

  Status Count(int depth) {
    // The limit is inclusive: node 10000 passes and node 10001 is refused. The same holds for the
    // depth below, where 32 passes and 33 does not.
    if (++nodes > kMaxManifestNodes)
      return Invalid(fmt::format("manifest has more than {} YAML nodes", kMaxManifestNodes));
    if (depth > kMaxManifestDepth)
      return Invalid(fmt::format("manifest nests deeper than {}", kMaxManifestDepth));
    return {};
  }
};

// --- Decoding ---------------------------------------------------------------
//
// A strict decoder over the guarded tree: every key must be known, every
// value of the kind its member needs. A null value leaves a member empty.

std::string KindName(const yamlx::Node& n) {
  // Whatever is neither a mapping nor a list counts as a scalar here, null included.
  if (n.IsMapping()) return "a mapping";
  if (n.IsSequence()) return "a list";
  return "a scalar";
}

zv::Error Mismatch(const yamlx::Node& n, std::string_view what, std::string_view want) {
  return zv::Error::New(
      fmt::format("line {}: {} must be {}, not {}", n.line(), what, want, KindName(n)));
}

Status DecodeString(const yamlx::Node& n, std::string_view what, std::string* out) {
  // Null returns before the kind check and leaves the target as it was, so "description:" with
  // nothing after it reads like a missing member.
  if (n.IsNull()) return {};
  // There is no check of the scalar's type; a number or boolean is taken by its text.
  if (!n.IsScalar()) return Mismatch(n, what, "a scalar");
  *out = n.text();
  return {};
}

Status DecodeStrings(const yamlx::Node& n, std::string_view what, std::vector<std::string>* out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Mismatch(n, what, "a list");
  // A null item is kept as an empty string rather than dropped, so the later checks still see it.
  // In runtimes, for example, it fails the name pattern.
  for (const yamlx::Node& item : n.items()) {
    std::string s;
    if (Status st = DecodeString(item, what, &s)) return st;
    out->push_back(std::move(s));
  }
  return {};
}

using FieldDecoder = std::function<Status(const yamlx::Node&)>;

// Drives the decoding of one mapping: each key is looked up in the table and its decoder is run on
// the value. A missing key is no error at this stage; Validate decides which members are required.
Status DecodeFields(const yamlx::Node& n, std::string_view what,
                    const std::vector<std::pair<std::string_view, FieldDecoder>>& fields) {
  if (n.IsNull()) return {};
  if (!n.IsMapping()) return Mismatch(n, what, "a mapping");
  for (const yamlx::Pair& p : n.pairs()) {
    if (!p.key.IsScalar()) return Mismatch(p.key, fmt::format("a key of {}", what), "a scalar");
    const FieldDecoder* decoder = nullptr;
    for (const auto& [key, dec] : fields)
      if (key == p.key.text()) decoder = &dec;
    // An unknown key is refused instead of skipped, so a misspelt "exlude" stops the load rather
    // than silently excluding nothing.
    if (!decoder)
      return zv::Error::New(
          fmt::format("line {}: field {} not known in {}", p.key.line(), Q(p.key.text()), what));
    if (Status s = (*decoder)(p.value)) return s;
  }
  return {};
}

// The decoder keeps a view and a raw pointer, so both the label and the target must outlive it.
// The tables below pass string literals and members of a record that stays in place while the
// table is used.
FieldDecoder Str(std::string_view what, std::string* out) {
  return [what, out](const yamlx::Node& v) { return DecodeString(v, what, out); };
}

// Decodes a list of records. The entry callback gets a pointer to a record and returns the field
// table that fills it.
template <typename T, typename F>
FieldDecoder List(std::string_view what, std::vector<T>* out, F entry) {
  return [what, out, entry](const yamlx::Node& v) -> Status {
    if (v.IsNull()) return {};
    if (!v.IsSequence()) return Mismatch(v, what, "a list");
    for (const yamlx::Node& item : v.items()) {
      T rec;
      // The table points into the local record, so it is built anew for each item and is gone
      // before the record is moved into the list. A null item gives a record with all members
      // empty, which is left for Validate to judge.
      if (Status s = DecodeFields(item, what, entry(&rec))) return s;
      out->push_back(std::move(rec));
    }
    return {};
  };
}

// Exposure needs its own decoder because its keys are skill identities, not a fixed set of field
// names.
Status DecodeExposure(const yamlx::Node& n, std::map<std::string, std::string>* out) {
  if (n.IsNull()) return {};
  if (!n.IsMapping()) return Mismatch(n, "exposure", "a mapping");
  for (const yamlx::Pair& p : n.pairs()) {
    std::string key, value;
    if (Status s = DecodeString(p.key, "an exposure key", &key)) return s;
    // A null class becomes an empty string, which Validate refuses because it is not one of the
    // three classes.
    if (Status s = DecodeString(p.value, "an exposure class", &value)) return s;
    (*out)[key] = value;
  }
  return {};
}

Status DecodeManifest(const yamlx::Node& root, Manifest* m) {
  using Fields = std::vector<std::pair<std::string_view, FieldDecoder>>;
  // These lambdas return tables of pointers into the record they are given. A new member needs a
  // line here, and one in ToJSON if it is to count in the digest.
  auto extend = [](Extend* e) {
    return Fields{{"kit", Str("kit", &e->Kit)},
                  {"vendra", Str("vendra", &e->Vendra)},
                  {"version", Str("version", &e->Version)},
                  {"releaseDigest", Str("releaseDigest", &e->ReleaseDigest)}};
  };
  auto overlay = [](OverlayRef* o) {
    return Fields{{"identity", Str("identity", &o->Identity)}, {"dir", Str("dir", &o->Dir)}};
  };
  auto fork = [](Fork* f) {
    return Fields{{"from", Str("from", &f->From)},
                  {"identity", Str("identity", &f->Identity)},
                  {"alias", Str("alias", &f->Alias)},
                  {"overlay", Str("overlay", &f->Overlay)}};
  };
  auto skill = [](LocalSkill* s) {
    return Fields{{"identity", Str("identity", &s->Identity)},
                  {"alias", Str("alias", &s->Alias)},
                  {"dir", Str("dir", &s->Dir)}};
  };
  // DecodeFields accepts null as an empty mapping, so without this test a document holding just
  // "~" would decode to an empty record instead of being refused for its shape.
  if (!root.IsMapping()) return Mismatch(root, "the manifest", "a mapping");
  return DecodeFields(
      root, "the manifest",
      Fields{{"schema", Str("schema", &m->Schema)},
             {"name", Str("name", &m->Name)},
             {"description", Str("description", &m->Description)},
             {"extends", List("an extends entry", &m->Extends, extend)},
             {"include",
              [m](const yamlx::Node& v) { return DecodeStrings(v, "include", &m->Include); }},
             {"exclude",
              [m](const yamlx::Node& v) { return DecodeStrings(v, "exclude", &m->Exclude); }},
             {"exposure", [m](const yamlx::Node& v) { return DecodeExposure(v, &m->Exposure); }},
             {"overlays", List("an overlays entry", &m->Overlays, overlay)},
             {"forks", List("a forks entry", &m->Forks, fork)},
             {"skills", List("a skills entry", &m->Skills, skill)},
             {"runtimes",
              [m](const yamlx::Node& v) { return DecodeStrings(v, "runtimes", &m->Runtimes); }}});
}

// --- Validation helpers -----------------------------------------------------

Status CheckIdentityList(const std::vector<std::string>& ids) {
  // The views point into ids, which is not changed while the set lives.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // A true result means the identity was refused. Its own message is replaced by one that
    // explains the usual mistake, writing an alias or a path.
    if (skilltree::ValidateIdentity(id))
      return Invalid(fmt::format(
          "{} is not a skill identity; include and exclude take identities, never aliases or paths",
          Q(id)));
    if (!seen.insert(id).second) return Invalid(fmt::format("{} is listed twice", id));
  }
  return {};
}

// The match is case-sensitive, so "auto" is refused, and so is an empty string.
bool IsExposureClass(std::string_view v) {
  return v == "AUTO" || v == "EXPLICIT" || v == "INTERNAL";
}

// The lexically cleaned slash form equals the text itself.
bool IsCleanRelative(std::string_view dir) {
  // Splits at each slash and refuses an empty, "." or ".." segment. "overlays/a" gives "overlays"
  // and "a" and passes; "overlays/" ends in an empty segment and fails, as do "a//b" and "a/../b".
  if (dir.empty() || dir.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = dir.find('/', start);
    std::string_view seg =
        dir.substr(start, slash == std::string_view::npos ? dir.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Semver pre-release identifiers: none empty, numeric ones without a
// leading zero.
bool ValidPrerelease(std::string_view version) {
  // Expects text that already matched VersionPattern. The numbers before the pre-release hold no
  // hyphen, so the first one starts it and later ones belong to identifiers.
  size_t dash = version.find('-');
  if (dash == std::string_view::npos) return true;
  std::string_view pre = version.substr(dash + 1);
  size_t start = 0;
  while (true) {
    size_t dot = pre.find('.', start);
    std::string_view id = pre.substr(start, dot == std::string_view::npos ? pre.npos : dot - start);
    if (id.empty()) return false;
    // Only all-digit identifiers fall under the leading-zero rule: "1.0.0-rc.1" and "1.0.0-0"
    // pass, "1.0.0-rc.01" fails, and "1.0.0-01a" passes because of its letter.
    bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool MatchesName(std::string_view s) { return Full(s, NamePattern()); }
bool MatchesReleaseDigest(std::string_view s) { return Full(s, DigestPattern()); }

// The pattern must run first, since ValidPrerelease looks for the first hyphen and trusts what
// stands before it.
bool ValidVersion(std::string_view version) {
  return Full(version, VersionPattern()) && ValidPrerelease(version);
}

// Kit wins if both are set, though ValidateExtend refuses such an entry. The result is not the key
// ValidateExtend returns: kit "base" gives "base" here and "kit:base" there.
std::string Extend::Foundation() const { return Kit.empty() ? VendraFoundationName(Vendra) : Kit; }

std::string Manifest::Identity() const { return "local/" + Name; }
std::string Manifest::Owner() const { return "personal:" + Name; }

namespace {

// Leaving an empty member out makes a null member and a missing one produce the same JSON, and so
// the same digest.
void SetIf(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.Set(std::string(key), v);
}

// List order is kept, so reordering the entries of include in the file changes the JSON form.
json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(s);
  return a;
}

}  // namespace

// Because a digest is taken over this form, a change to member names, order or the rules for
// leaving members out gives an unchanged manifest another digest. It checks nothing and also works
// on a record that failed validation.
json::Value Manifest::ToJSON() const {
  json::Object o{{"schema", Schema}, {"name", Name}};
  SetIf(o, "description", Description);
  json::Array extends;
  for (const Extend& e : Extends) {
    json::Object x;
    SetIf(x, "kit", e.Kit);
    SetIf(x, "vendra", e.Vendra);
    // Version is written even when empty, unlike the members around it.
    x.Set("version", e.Version);
    SetIf(x, "releaseDigest", e.ReleaseDigest);
    extends.push_back(std::move(x));
  }
  // The extends list is set even when empty; the lists after it appear only when they hold
  // something.
  o.Set("extends", std::move(extends));
  if (!Include.empty()) o.Set("include", Strings(Include));
  if (!Exclude.empty()) o.Set("exclude", Strings(Exclude));
  if (!Exposure.empty()) {
    json::Object x;
    // The map iterates in sorted key order, so the order of exposure entries in the file has no
    // effect.
    for (const auto& [id, cls] : Exposure) x.Set(id, cls);
    o.Set("exposure", std::move(x));
  }
  if (!Overlays.empty()) {
    json::Array a;
    for (const OverlayRef& r : Overlays)
      a.push_back(json::Object{{"identity", r.Identity}, {"dir", r.Dir}});
    o.Set("overlays", std::move(a));
  }
  if (!Forks.empty()) {
    json::Array a;
    for (const Fork& f : Forks) {
      json::Object x{{"from", f.From}, {"identity", f.Identity}, {"alias", f.Alias}};
      SetIf(x, "overlay", f.Overlay);
      a.push_back(std::move(x));
    }
    o.Set("forks", std::move(a));
  }
  if (!Skills.empty()) {
    json::Array a;
    for (const LocalSkill& l : Skills)
      a.push_back(json::Object{{"identity", l.Identity}, {"alias", l.Alias}, {"dir", l.Dir}});
    o.Set("skills", std::move(a));
  }
  if (!Runtimes.empty()) o.Set("runtimes", Strings(Runtimes));
  return o;
}

Status GuardTree(const yamlx::Node& root) {
  Guard g;
  if (Status s = g.Count(0)) return s;  // the document node
  // The root starts at depth 1, which leaves room for 31 levels below it.
  return g.Visit(root, 1);
}

Status ValidateName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !MatchesName(name))
    return Invalid(fmt::format("name {} must be 1-{} lowercase letters, digits and single hyphens",
                               Q(name), kMaxNameBytes));
  return {};
}

// Shared by forks and local skills, so both are held to the "@local/" publisher and to the same
// alias check.
Status CheckForkTarget(std::string_view identity, std::string_view alias) {
  if (Status s = skilltree::ValidateIdentity(identity)) return s;
  if (Status s = skilltree::CheckPublisher(identity, skilltree::kProviderLocal)) return s;
  if (!identity.starts_with(kLocalPublisher))
    return Invalid(fmt::format("fork identity {} must use the local publisher ({}<name>)", identity,
                               kLocalPublisher));
  return skilltree::CheckAlias(identity, alias);
}

// The alias fixes the other two values: alias "lint" requires identity "@local/lint" and dir
// "skills/lint". It is checked first because the later comparisons are built from it.
Status ValidateLocalSkill(std::string_view identity, std::string_view alias, std::string_view dir) {
  if (alias.empty() || alias.size() > kMaxNameBytes || !MatchesName(alias))
    return Invalid(
        fmt::format("skill alias {} must be 1-{} lowercase letters, digits and single hyphens",
                    Q(alias), kMaxNameBytes));
  if (Status s = CheckForkTarget(identity, alias)) return s;
  if (identity != std::string(kLocalPublisher) + std::string(alias))
    return Invalid(fmt::format("skill identity {} must be {}{}", identity, kLocalPublisher, alias));
  if (dir != std::string(kSkillsPrefix) + std::string(alias))
    return Invalid(
        fmt::format("skill {} must live in {}{}, not {}", identity, kSkillsPrefix, alias, Q(dir)));
  return skilltree::ValidatePath(dir);
}

// Checks that exactly one source is named and that it is pinned. A malformed entry gets the
// general invalid code; a missing digest or inexact version gets kCodeUnresolved, so callers can
// tell the two apart.
Result<std::string> ValidateExtend(const Extend& e) {
  // Used just for the version message below, which serves both kinds of entry.
  std::string named;
  if (!e.Kit.empty()) {
    if (!e.Vendra.empty()) return Invalid("an extends entry names either kit or vendra, not both");
    if (!MatchesName(e.Kit)) return Invalid(fmt::format("kit {} is not a kit id", Q(e.Kit)));
    if (!e.ReleaseDigest.empty())
      return Invalid(fmt::format("kit {} cannot carry a releaseDigest", e.Kit));
    named = e.Kit;
  } else {
    if (e.Vendra.empty()) return Invalid("an extends entry must name a kit or a vendra release");
    if (skilltree::ValidateIdentity(e.Vendra))
      return Invalid(fmt::format("vendra {} is not a skill identity", Q(e.Vendra)));
    if (!MatchesReleaseDigest(e.ReleaseDigest))
      return Refusef(kCodeUnresolved, "vendra {} needs an exact releaseDigest", e.Vendra);
    named = e.Vendra;
  }
  // Applies to kits and releases alike: "^1.2.0", "latest", "1.2" and an empty version are all
  // refused.
  if (!ValidVersion(e.Version))
    return Refusef(kCodeUnresolved,
                   "version {} of {} is not an exact version; ranges and latest are refused",
                   Q(e.Version), named);
  // The key leaves out the version, so one foundation listed at two versions counts as a
  // duplicate. The prefixes keep kits and releases from sharing a key.
  return e.Kit.empty() ? "vendra:" + e.Vendra : "kit:" + e.Kit;
}

Status ValidateOverlayDir(std::string_view dir) {
  // The prefix ends in a slash and the clean check refuses a trailing one, so "overlays" and
  // "overlays/" both fail and at least one name must follow.
  if (!IsCleanRelative(dir) || !dir.starts_with(kOverlaysPrefix))
    return Invalid(
        fmt::format("overlay dir {} must be a clean relative path under overlays/", Q(dir)));
  if (Status s = skilltree::ValidatePath(dir))
    return Invalid(fmt::format("overlay dir {}: {}", Q(dir), s.Message()));
  return {};
}

Status ValidateFork(const Fork& f) {
  if (skilltree::ValidateIdentity(f.From))
    return Invalid(fmt::format("fork from {} is not a skill identity", Q(f.From)));
  if (Status s = skilltree::ValidateIdentity(f.Identity)) return s;
  // Compared before CheckForkTarget, so a fork that reuses its source's identity gets this message
  // rather than one about the publisher.
  if (f.Identity == f.From)
    return Invalid(fmt::format("a fork needs a new identity, not {}", f.From));
  if (Status s = CheckForkTarget(f.Identity, f.Alias)) return s;
  // The overlay is optional for a fork; an empty one means there is no folder to check.
  if (!f.Overlay.empty()) return ValidateOverlayDir(f.Overlay);
  return {};
}

// Stops at the first broken rule, so the order of the checks decides which error the user sees.
Status Manifest::Validate() const {
  if (Schema != kManifestSchema) {
    // "zolvane.personal-kit/v2" belongs to the family and is reported as an unsupported version;
    // any other text is plainly invalid. This comes before the v1 rules, which need not hold for
    // another version.
    if (Schema.starts_with(kManifestSchemaFamily))
      return Refusef(kCodeUnsupportedVersion, "personal kit schema {} is not supported", Q(Schema));
    return Invalid(fmt::format("schema must be {}", kManifestSchema));
  }
  if (Status s = ValidateName(Name)) return s;
  if (Extends.empty() || Extends.size() > kMaxFoundations)
    return Invalid(fmt::format("extends must list 1 to {} foundations", kMaxFoundations));
  std::set<std::string> keys;
  for (const Extend& e : Extends) {
    Result<std::string> key = ValidateExtend(e);
    if (!key) return key.error();
    // Kit "base" at 1.0.0 and again at 2.0.0 gives "kit:base" twice and is refused here.
    if (!keys.insert(*key).second) return Invalid(fmt::format("extends lists {} twice", *key));
  }
  // Each call has its own set of seen identities, so an identity that stands in both lists is not
  // refused at this point.
  if (Status s = CheckIdentityList(Include)) return s;
  if (Status s = CheckIdentityList(Exclude)) return s;
  for (const auto& [id, cls] : Exposure) {
    if (skilltree::ValidateIdentity(id))
      return Invalid(fmt::format("exposure key {} is not a skill identity", Q(id)));
    if (!IsExposureClass(cls))
      return Invalid(
          fmt::format("exposure of {} is {}, not AUTO, EXPLICIT or INTERNAL", id, Q(cls)));
  }
  // One set spans overlays, forks and local skills, so an identity can have one role in the
  // manifest. A fork is changed through its own overlay member, not by an entry in overlays.
  std::set<std::string> identities;
  for (const OverlayRef& o : Overlays) {
    if (skilltree::ValidateIdentity(o.Identity))
      return Invalid(fmt::format("overlay identity {} is not a skill identity", Q(o.Identity)));
    if (!identities.insert(o.Identity).second)
      return Invalid(fmt::format("two overlays name {}", o.Identity));
    if (Status s = ValidateOverlayDir(o.Dir)) return s;
  }
  std::set<std::string> aliases;
  for (const Fork& f : Forks) {
    if (Status s = ValidateFork(f)) return s;
    if (!identities.insert(f.Identity).second)
      return Invalid(fmt::format("fork identity {} is declared twice", f.Identity));
  }
  for (const Fork& f : Forks) aliases.insert(f.Alias);
  for (const LocalSkill& s : Skills) {
    if (Status st = ValidateLocalSkill(s.Identity, s.Alias, s.Dir)) return st;
    if (!identities.insert(s.Identity).second)
      return Invalid(fmt::format("skill identity {} is declared twice", s.Identity));
    // Two local skills with one alias would share an identity and fail just above, so a repeat
    // found here comes from a fork. It has its own code, unlike the other duplicates.
    if (!aliases.insert(s.Alias).second)
      return Refusef(kCodeAliasCollision, "alias {} is declared twice", s.Alias);
  }
  for (const std::string& r : Runtimes)
    if (!MatchesName(r)) return Invalid(fmt::format("runtime {} is not a runtime id", Q(r)));
  return {};
}

Parsed Parse(std::string_view bytes) {
  // Tested before the YAML parser sees the text, so parsing work is bounded too.
  if (bytes.size() > kMaxManifestBytes)
    return {{}, Invalid(fmt::format("manifest exceeds {} bytes", kMaxManifestBytes))};
  yamlx::ParseOptions first;
  // The first pass stops after one document, so the guards and the decoder judge it before the
  // rest of the text is considered.
  first.first_document_only = true;
  first.read_only = true;
  Result<yamlx::Document> doc = yamlx::Parse(bytes, first);
  if (!doc) return {{}, Invalid(fmt::format("manifest is not YAML: {}", doc.error().Message()))};
  if (!doc->root)
    return {{}, Invalid("manifest does not match the schema: the file holds no YAML document")};
  if (Status s = GuardTree(*doc->root)) return {{}, s};
  Manifest m;
  // The half-filled record is dropped here; an empty one goes back with the error.
  if (Status s = DecodeManifest(*doc->root, &m))
    return {{}, Invalid(fmt::format("manifest does not match the schema: {}", s.Message()))};
  // The second pass covers the full text. Any failure here, be it another document or broken text
  // after the first, gets the same message.
  yamlx::ParseOptions whole;
  whole.read_only = true;
  if (!yamlx::Parse(bytes, whole).ok())
    return {{}, Invalid("manifest must hold one YAML document")};
  // Must run before the record is moved out in the next statement.
  Status s = m.Validate();
  return {std::move(m), s};
}

Loaded Load(const DirView& dir) {
  const std::string name(kManifestFile);
  auto refuse = [](zv::Error e) { return Loaded{{}, {}, std::move(e)}; };
  Result<skilloverlay::ViewEntry> look = dir.Describe(name);
  if (!look) return refuse(Invalid(fmt::format("open {}: {}", name, look.error().Message())));
  if (look->type == skilloverlay::EntryType::Missing) return refuse(Invalid(name + " is missing"));
  // Entries are described without following links, so a link to a regular file is refused here as
  // well.
  if (look->type != skilloverlay::EntryType::Regular)
    return refuse(Invalid(name + " is not a regular file"));
  // The extra byte lets Parse tell a file that is too large from one that exactly fills the cap.
  Result<std::string> bytes = dir.Read(name, kMaxManifestBytes + 1);
  if (!bytes) return refuse(Invalid(fmt::format("read {}: {}", name, bytes.error().Message())));
  Parsed p = Parse(*bytes);
  // The bytes are returned even when parsing failed, whereas the refusals above leave them empty.
  // Moving them is fine because the record owns its strings.
  return Loaded{std::move(*bytes), std::move(p.manifest), std::move(p.error)};
}

}  // namespace zv::personalkit
