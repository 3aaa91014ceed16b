/*
 * Turns corpus JSON into fixtures, checks one fixture against its rules, and writes fixtures back
 * as the JSON whose compact bytes are digested. ParseCorpus decodes the text and hands it down
 * through ReadCorpus and ReadFixture to one small reader per record, and the first error ends the
 * whole read. Parsing does not check a fixture's meaning; that is ValidateBenchmarkFixture's work,
 * which a caller runs separately. The readers keep optionals and absence flags that the JSON
 * writers turn back into null or an empty list, so reader and writer must change together or
 * fixture digests shift.
 */
#include "core/testimpact/corpus.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/testimpact/strict.h"

namespace zv::testimpact {

namespace {

// Both limits are inclusive: 10000 files and 64 MiB of content in total still pass. Path lengths
// do not count towards the bytes.
constexpr size_t kFixtureFilesMax = 10000;
constexpr size_t kFixtureBytesMax = 67108864;

// A list of strings that may be absent (nullopt) or null (nullopt too).
Error ReadStringsAt(const json::Value& v, std::string_view what, std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return Error::New(fmt::format("json: cannot unmarshal {} into {}", json::TypeName(v), what));
  // Gathered apart and moved into out only after the whole array was read, so a bad element leaves
  // out as it was.
  std::vector<std::string> items;
  for (const json::Value& e : v.as_array()) {
    // A null element keeps its place as an empty string: ["a", null] gives "a" and "".
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return Error::New(fmt::format("json: cannot unmarshal {} into {}", json::TypeName(e), what));
    items.push_back(e.as_string());
  }
  *out = std::move(items);
  return {};
}

// Shape comes before any field and Finish after the last one, the order the record readers here
// share; a new field has to be read between the two.
Error ReadChange(const json::Value& v, Change* c) {
  FieldReader r("testimpact.Change", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.String("path", &c->Path)) return e;
  if (Error e = r.String("old_path", &c->OldPath)) return e;
  if (Error e = r.String("kind", &c->Kind)) return e;
  return r.Finish();
}

Error ReadMatch(const json::Value& v, policy::Match* m) {
  FieldReader r("policy.Match", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.String("rule", &m->Rule)) return e;
  if (Error e = r.String("kind", &m->Kind)) return e;
  if (Error e = r.String("action", &m->Action)) return e;
  if (Error e = r.String("reason", &m->Reason)) return e;
  if (Error e = r.String("matched", &m->Matched)) return e;
  if (Error e = r.String("origin", &m->Origin)) return e;
  if (Error e = r.String("source", &m->Source)) return e;
  if (Error e = r.Bool("stale", &m->Stale)) return e;
  if (Error e = r.String("stale_reason", &m->StaleWhy)) return e;
  return r.Finish();
}

// Serves both "matches" and "suppressed". A null element still adds a default match, so the count
// and order of the list are kept.
Error ReadMatches(FieldReader& r, std::string_view field, std::vector<policy::Match>* out, bool* present) {
  return r.Objects(field, present, [out](const json::Value& element) {
    policy::Match m;
    if (!element.is_null()) {
      if (Error e = ReadMatch(element, &m)) return e;
    }
    out->push_back(std::move(m));
    return Error();
  });
}

Error ReadPolicy(const json::Value& v, FixturePolicy* p) {
  policy::Decision& d = p->Decision;
  FieldReader r("policy.Decision", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.String("outcome", &d.Outcome)) return e;
  if (Error e = r.String("reason", &d.Reason)) return e;
  if (Error e = r.String("explanation", &d.Explanation)) return e;
  bool present = false;
  if (Error e = ReadMatches(r, "matches", &d.Matches, &present)) return e;
  // Must be copied here, because the later Objects calls reuse present for their own lists. Of the
  // lists directly in the verdict, this is the one whose absence is remembered.
  p->MatchesAbsent = !present;
  if (Error e = r.String("rewrite", &d.Rewrite)) return e;
  if (Error e = r.Objects("required_checks", &present, [&d](const json::Value& element) {
        policy::CheckRequirement c;
        if (!element.is_null()) {
          FieldReader cr("policy.CheckRequirement", element);
          if (Error err = cr.Shape()) return err;
          if (Error err = cr.String("check", &c.Check)) return err;
          if (Error err = cr.String("rule", &c.Rule)) return err;
          if (Error err = cr.String("action", &c.Action)) return err;
          if (Error err = cr.Bool("satisfied", &c.Satisfied)) return err;
          if (Error err = cr.Finish()) return err;
        }
        d.Required.push_back(std::move(c));
        return Error();
      })) {
    return e;
  }
  if (Error e = r.Objects("skippable_checks", &present, [&d](const json::Value& element) {
        policy::CheckSkip c;
        if (!element.is_null()) {
          FieldReader cr("policy.CheckSkip", element);
          if (Error err = cr.Shape()) return err;
          if (Error err = cr.String("check", &c.Check)) return err;
          if (Error err = cr.String("rule", &c.Rule)) return err;
          if (Error err = cr.Finish()) return err;
        }
        d.Skippable.push_back(std::move(c));
        return Error();
      })) {
    return e;
  }
  if (Error e = r.Objects("conflicts", &present, [p, &d](const json::Value& element) {
        policy::Conflict c;
        // Starts as absent for both lists, so a null conflict element is written back with null
        // rules and null kinds.
        std::pair<bool, bool> absent{true, true};
        if (!element.is_null()) {
          FieldReader cr("policy.Conflict", element);
          if (Error err = cr.Shape()) return err;
          std::optional<std::vector<std::string>> rules, kinds;
          if (Error err = cr.Strings("rules", &rules)) return err;
          if (Error err = cr.Strings("kinds", &kinds)) return err;
          if (Error err = cr.String("detail", &c.Detail)) return err;
          if (Error err = cr.Finish()) return err;
          // An optional that holds an empty list counts as present and is encoded as [], while one
          // without a value is encoded as null.
          absent = {!rules, !kinds};
          if (rules) c.Rules = std::move(*rules);
          if (kinds) c.Kinds = std::move(*kinds);
        }
        d.Conflicts.push_back(std::move(c));
        // Pushed together with the conflict itself, so that index i means the same conflict in
        // both lists when FixturePolicyJSON pairs them.
        p->ConflictListsAbsent.push_back(absent);
        return Error();
      })) {
    return e;
  }
  if (Error e = r.Bool("bypassed", &d.Bypassed)) return e;
  if (Error e = ReadMatches(r, "suppressed", &d.Suppressed, &present)) return e;
  return r.Finish();
}

Error ReadFixture(const json::Value& v, BenchmarkFixture* f) {
  FieldReader r("testimpact.BenchmarkFixture", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.String("id", &f->ID)) return e;
  if (const json::Value* files = r.Take("files")) {
    if (!files->is_object()) return Error::New("json: cannot unmarshal files into map[string]string");
    std::map<std::string, std::string> out;
    for (const json::Member& m : files->as_object()) {
      if (m.second.is_null()) {
        // A null value makes an entry with empty content instead of dropping the path.
        out[m.first];
        continue;
      }
      if (!m.second.is_string()) return Error::New("json: cannot unmarshal files value into string");
      out[m.first] = m.second.as_string();
    }
    f->Files = std::move(out);
  }
  bool present = false;
  std::vector<Change> changes;
  if (Error e = r.Objects("changes", &present, [&changes](const json::Value& element) {
        Change c;
        if (!element.is_null()) {
          if (Error err = ReadChange(element, &c)) return err;
        }
        changes.push_back(std::move(c));
        return Error();
      })) {
    return e;
  }
  // Without a "changes" list the optional stays unset and is encoded as null; an empty list is
  // stored and encoded as [].
  if (present) f->Changes = std::move(changes);
  if (const json::Value* m = r.Take("manifest")) {
    if (Error e = ReadManifestValue(*m, &f->Manifest)) return e;
  }
  if (const json::Value* p = r.Take("policy")) {
    if (Error e = ReadPolicy(*p, &f->Policy)) return e;
  } else {
    // The flag defaults to false, so a fixture with no policy has to set it here for "matches" to
    // be written as null.
    f->Policy.MatchesAbsent = true;
  }
  if (const json::Value* x = r.Take("expected_failures")) {
    if (Error e = ReadStringsAt(*x, "expected_failures", &f->ExpectedFailures)) return e;
  }
  if (const json::Value* codes = r.Take("expected_exit_codes")) {
    if (!codes->is_object()) return Error::New("json: cannot unmarshal expected_exit_codes into map[string]int");
    for (const json::Member& m : codes->as_object()) {
      int64_t n = 0;
      // A null code is let through as 0, which ValidateBenchmarkFixture then refuses as below 1. A
      // number that does not come out as a 64-bit integer is an error here.
      if (!m.second.is_null() && (!m.second.is_number() || !m.second.GetInt64(&n))) {
        return Error::New("json: cannot unmarshal expected_exit_codes value into int");
      }
      f->ExpectedExitCodes[m.first] = n;
    }
  }
  return r.Finish();
}

Error ReadCorpus(const json::Value& v, Corpus* c) {
  FieldReader r("testimpact.Corpus", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.Int("schema_version", &c->SchemaVersion)) return e;
  if (Error e = r.Int("trials", &c->Trials)) return e;
  bool present = false;
  if (Error e = r.Objects("fixtures", &present, [c](const json::Value& element) {
        BenchmarkFixture f;
        // Set before reading because a null element never reaches ReadFixture. Such a fixture is
        // kept with an empty ID, which validation refuses.
        f.Policy.MatchesAbsent = true;
        if (!element.is_null()) {
          if (Error err = ReadFixture(element, &f)) return err;
        }
        c->Fixtures.push_back(std::move(f));
        return Error();
      })) {
    return e;
  }
  return r.Finish();
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

Result<Corpus> ParseCorpus(std::string_view data) {
  // The size is tested before decoding, so an oversized text costs no parsing.
  if (data.size() > kCorpusMax) return Error::New(fmt::format("benchmark corpus exceeds {} bytes", kCorpusMax));
  auto doc = json::Decode(data);
  if (!doc.ok()) {
    // The case is recognised by the decoder's message text. If that wording changes, the decoder's
    // own error is returned instead of this one.
    if (doc.error().Message().find("after top-level value") != std::string::npos) {
      return Error::New("benchmark corpus must contain one JSON document");
    }
    return doc.error();
  }
  Corpus c;
  if (Error e = ReadCorpus(*doc, &c)) return e;
  return c;
}

// The order matters: the manifest is checked before groups are looked up in it, and the expected
// set is filled before the exit codes are compared with it.
Error ValidateBenchmarkFixture(const BenchmarkFixture& f) {
  if (f.ID.empty()) return Error::New("benchmark fixture requires ID");
  if (Error e = ValidateManifest(f.Manifest)) return e;
  std::set<std::string> expected;
  if (f.ExpectedFailures) {
    for (const std::string& id : *f.ExpectedFailures) {
      // Each expected failure must name a group of the manifest and appear once; with ["a", "a"]
      // the second insert fails. An absent list and an empty one both pass.
      if (!FindGroup(f.Manifest, id) || !expected.insert(id).second) {
        return Error::New("invalid independent failure oracle");
      }
    }
  }
  for (const auto& [id, code] : f.ExpectedExitCodes) {
    // Codes 1 and 125 pass, 0 and 126 do not. An expected failure may go without a code, but a
    // code may not stand without its expected failure.
    if (!expected.count(id) || code < 1 || code > 125) {
      return Error::New("expected_exit_codes must reference expected failures with codes 1 through 125");
    }
  }
  if (f.Files) {
    const Error bad = Error::New("invalid or oversized fixture files");
    if (f.Files->size() > kFixtureFilesMax) return bad;
    size_t total = 0;
    for (const auto& [path, content] : *f.Files) {
      // Added before the test, so the file that takes the sum over the limit is itself refused and
      // the loop ends there.
      total += content.size();
      if (!RelativePath(path, false) || total > kFixtureBytesMax) return bad;
    }
  }
  return Error();
}

json::Value FixturePolicyJSON(const FixturePolicy& p) {
  // The policy package's own form, then the nulls of absent lists.
  json::Value v = policy::DecisionToJSON(p.Decision);
  // A reference into v, so the replacements below change the value that is returned.
  json::Object& o = v.as_object();
  if (p.MatchesAbsent) o.Set("matches", json::Value());
  // With no conflicts the policy package's own form of the member stands; otherwise the whole list
  // is rebuilt to put the nulls in.
  if (!p.Decision.Conflicts.empty()) {
    json::Array conflicts;
    for (size_t i = 0; i < p.Decision.Conflicts.size(); ++i) {
      const policy::Conflict& c = p.Decision.Conflicts[i];
      // A verdict not filled by ReadPolicy may have fewer flags than conflicts. Conflicts beyond
      // the flags count as having both lists, so empty ones become [].
      const std::pair<bool, bool> absent =
          i < p.ConflictListsAbsent.size() ? p.ConflictListsAbsent[i] : std::pair<bool, bool>{false, false};
      conflicts.push_back(json::Object{{"rules", absent.first ? json::Value() : Strings(c.Rules)},
                                       {"kinds", absent.second ? json::Value() : Strings(c.Kinds)},
                                       {"detail", c.Detail}});
    }
    o.Set("conflicts", json::Value(std::move(conflicts)));
  }
  return v;
}

// The order of the members here is part of the digest; moving, renaming or adding one gives every
// fixture a new digest.
json::Value BenchmarkFixtureJSON(const BenchmarkFixture& f) {
  json::Value files;
  if (f.Files) {
    json::Object m;
    // The std::map yields its keys in byte order, so the order of files in the corpus text has no
    // effect on the digest.
    for (const auto& [path, content] : *f.Files) m.Append(path, content);
    files = std::move(m);
  }
  json::Value changes;
  if (f.Changes) {
    json::Array a;
    for (const Change& c : *f.Changes) a.push_back(ChangeJSON(c));
    changes = std::move(a);
  }
  json::Object v{{"id", f.ID},
                 {"files", std::move(files)},
                 {"changes", std::move(changes)},
                 {"manifest", ManifestJSON(f.Manifest)},
                 {"policy", FixturePolicyJSON(f.Policy)},
                 {"expected_failures", f.ExpectedFailures ? Strings(*f.ExpectedFailures) : json::Value()}};
  // Left out when empty, so a fixture without codes has the same digest whether the corpus gave an
  // empty map or none.
  if (!f.ExpectedExitCodes.empty()) {
    json::Object codes;
    for (const auto& [id, code] : f.ExpectedExitCodes) codes.Append(id, static_cast<long long>(code));
    v.Append("expected_exit_codes", std::move(codes));
  }
  return v;
}

std::string FixtureDigest(const BenchmarkFixture& f) { return Digest(json::Compact(BenchmarkFixtureJSON(f))); }

std::string FixtureSourceDigest(const BenchmarkFixture& f) {
  const json::Value whole = BenchmarkFixtureJSON(f);
  // The "files" member is always written, as null if need be, so the pointer can be followed.
  // Absent files and an empty map give different digests.
  return Digest(json::Compact(*whole.Get("files")));
}

std::string FixturePolicyDigest(const BenchmarkFixture& f) { return Digest(json::Compact(FixturePolicyJSON(f.Policy))); }

Request FixtureRequest(const BenchmarkFixture& f) {
  Request r;
  const std::string digest = FixtureDigest(f);
  r.Head = digest;
  r.Fingerprint = digest;
  // Absent and empty changes give the same list here, yet the two requests still differ through
  // the digest in Head and Fingerprint.
  if (f.Changes) r.Changes = *f.Changes;
  r.ManifestDigest = ManifestDigest(f.Manifest);
  return r;
}

}  // namespace zv::testimpact
