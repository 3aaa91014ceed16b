/*
 * Turns sentences from a project's instruction files into candidate policy rules, and moves chosen
 * candidates into a policy document. Compile takes the files line by line, fits each line to a
 * small set of sentence forms, and gives every hit a unique id together with the source line and
 * digest that DetectStaleness compares later. MarshalCandidates and ParseCandidates carry the
 * proposals through YAML in between, so Adopt checks action, skipped checks and origin itself
 * instead of relying on what Compile produces. Results are returned to the caller; saving them is
 * left to it.
 */
#include "state/policy/compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "base/strutil/strutil.h"
#include "base/strutil/unicodecase.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "platform/yamlx/tojson.h"
#include "platform/yamlx/yamlx.h"
#include "state/policy/pattern.h"
#include "state/policy/regex_internal.h"

namespace zv::policy {
namespace {

// Slug cuts to this length, and UniqueId shortens a slug whose numeric suffix would pass it.
constexpr size_t kMaxIdBytes = 64;

// Includes the carriage return, so lines of a CRLF file split at the newline come out without it
// once trimmed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars, bool left, bool right) {
  while (left && !s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (right && !s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Quotes are stripped twice because punctuation may sit outside them: `src/a.go`, loses its
// leading backtick first, then the comma, then the backtick the comma was hiding. Punctuation goes
// from the right end only, so the dot of .env survives.
std::string CleanText(std::string_view s) {
  constexpr std::string_view kQuotes = "`'\"";
  s = TrimSpace(s);
  s = TrimChars(s, kQuotes, true, true);
  s = TrimChars(s, ".,;:", false, true);
  s = TrimChars(s, kQuotes, true, true);
  return std::string(s);
}

// An empty result means the text does not look like a path, and callers then make no rule. "the
// code" fails on its blank, "code" for want of a slash, dot or wildcard, while src/gen passes.
std::string CleanPattern(std::string_view s) {
  std::string c = CleanText(s);
  if (c.empty() || c.find_first_of(" \t") != std::string::npos) return {};
  if (c.find_first_of("/.*?") == std::string::npos) return {};
  return NormalizePath(c);
}

// Empty when the text is not a single bare name; a slash rules it out, so ./run.sh is refused
// while `npm` becomes npm.
std::string CleanToken(std::string_view s) {
  std::string c = CleanText(s);
  if (c.empty() || c.find_first_of(" \t/") != std::string::npos) return {};
  return c;
}

// Folds ASCII letters only, which is enough for the ASCII words it is compared with here.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each form is anchored at both ends, so extra words around a sentence prevent a match. The lazy
// captures leave one closing dot or semicolon to the optional class at the end: "Never run npm."
// captures npm.
struct Forms {
  RE2 Skip{R"((?i)^(?:never|do not|don't)\s+run\s+(.+?)\s+for\s+([a-z0-9-]+)\s+(?:changes|diffs)[.;]?$)"};
  RE2 RunAfter{R"((?i)^run\s+(.+?)\s+after\s+(?:changing|editing|touching)\s+(\S+?)[.;]?$)"};
  RE2 AfterRun{R"((?i)^after\s+(?:changing|editing|touching)\s+(\S+?),\s*run\s+(.+?)[.;]?$)"};
  RE2 Prefer{R"((?i)^use\s+(\S+?)[,]?\s+(?:never|not|instead of)\s+(\S+?)[.;]?$)"};
  RE2 NeverRun{R"((?i)^(?:never|do not|don't)\s+run\s+(\S+?)[.;]?$)"};
  RE2 NeverEdit{R"((?i)^(?:never|do not|don't)\s+(?:edit|modify|change|write to)\s+(.+?)[.;]?$)"};
  RE2 ReadOnly{R"((?i)^(\S+)\s+(?:is|are)\s+read-only[.;]?$)"};
};

// The expressions are compiled on first use and shared from then on. The object is never
// destroyed, so code that runs during process exit can still use it.
const Forms& SentenceForms() {
  static const Forms* f = new Forms;
  return *f;
}

// The class word of the skip form: lower-cased, "-only" dropped from a word
// longer than four characters.
std::string ClassWord(std::string_view text) {
  std::string word = Lower(text);
  constexpr std::string_view kOnly = "-only";
  if (word.size() > 4 && word.size() >= kOnly.size() &&
      word.compare(word.size() - kOnly.size(), kOnly.size(), kOnly) == 0) {
    word.resize(word.size() - kOnly.size());
  }
  return word;
}

// Expects the word as ClassWord leaves it. The list is closed: an unknown class gives nullopt and
// RuleFromLine then drops the sentence instead of guessing which files it covers.
std::optional<std::vector<std::string>> ClassGlobs(const std::string& word) {
  if (word == "docs" || word == "documentation") return std::vector<std::string>{"docs/**", "**/*.md"};
  if (word == "test" || word == "tests") {
    return std::vector<std::string>{"**/*_test.go", "**/*.test.ts", "**/*.spec.ts"};
  }
  if (word == "markdown") return std::vector<std::string>{"**/*.md"};
  return std::nullopt;
}

// The rule a cleaned line yields (id still the bare slug), or nothing.
// The first form whose expression matches decides, even when its further
// test then fails.
std::optional<Rule> RuleFromLine(const std::string& line) {
  const Forms& f = SentenceForms();
  std::string a;
  std::string b;
  Rule r;
  // Holds for every form but the "use" one, which sets rewrite. No form yields block, which Adopt
  // would refuse.
  r.Action = "warn";
  // Both lambdas fill the shared r and return a copy of it. This one serves two word orders, with
  // the captures swapped by the caller: "Run make test after editing src/a.go" and "After editing
  // src/a.go, run make test" give the same rule.
  auto check_rule = [&](const std::string& check_text, const std::string& path_text) -> std::optional<Rule> {
    std::string pattern = CleanPattern(path_text);
    std::string check(TrimSpace(check_text));
    if (pattern.empty() || check.empty()) return std::nullopt;
    r.Kind = std::string(kKindRequiredCheck);
    r.WhenChanged = {pattern};
    r.Checks = {check};
    r.ID = Slug("check-" + check + "-for-" + pattern);
    return r;
  };
  auto protect_rule = [&](const std::string& text) -> std::optional<Rule> {
    std::string pattern = CleanPattern(text);
    if (pattern.empty()) return std::nullopt;
    r.Kind = std::string(kKindProtectedPath);
    r.Paths = {pattern};
    r.ID = Slug("protect-" + pattern);
    return r;
  };
  if (RE2::FullMatch(line, f.Skip, &a, &b)) {
    std::string word = ClassWord(b);
    auto globs = ClassGlobs(word);
    if (!globs) return std::nullopt;
    std::string check(TrimSpace(a));
    r.Kind = std::string(kKindDiffClass);
    r.WhenAllChanged = *globs;
    r.SkipChecks = {check};
    r.ID = Slug("skip-" + check + "-for-" + word);
    return r;
  }
  if (RE2::FullMatch(line, f.RunAfter, &a, &b)) return check_rule(a, b);
  if (RE2::FullMatch(line, f.AfterRun, &a, &b)) return check_rule(b, a);
  if (RE2::FullMatch(line, f.Prefer, &a, &b)) {
    std::string preferred = CleanToken(a);
    std::string avoided = CleanToken(b);
    // "Use pnpm, not npm" lists npm as the executable, rewrites it to pnpm and gets the id
    // prefer-pnpm-over-npm. Equal names are turned down, since the rule would rewrite a command to
    // itself.
    if (preferred.empty() || avoided.empty() || preferred == avoided) return std::nullopt;
    r.Kind = std::string(kKindCommand);
    r.Action = "rewrite";
    r.Executables = {avoided};
    r.RewriteTo = preferred;
    r.ID = Slug("prefer-" + preferred + "-over-" + avoided);
    return r;
  }
  // The capture is a single word, so "never run npm install" does not match and ends up among the
  // unrecognized lines.
  if (RE2::FullMatch(line, f.NeverRun, &a)) {
    std::string token = CleanToken(a);
    if (token.empty()) return std::nullopt;
    r.Kind = std::string(kKindCommand);
    r.Executables = {token};
    r.ID = Slug("no-" + token);
    return r;
  }
  if (RE2::FullMatch(line, f.NeverEdit, &a)) return protect_rule(a);
  if (RE2::FullMatch(line, f.ReadOnly, &a)) return protect_rule(a);
  return std::nullopt;
}

// Looks at the opening words only. The blank after some prefixes keeps words such as "user" or
// "running" from counting.
bool ReadsLikeInstruction(const std::string& line) {
  static constexpr std::string_view kPrefixes[] = {"never", "do not", "don't", "always", "use ",
                                                   "run ",  "after ",  "must ",  "avoid "};
  std::string lower = Lower(line);
  for (std::string_view p : kPrefixes)
    if (lower.compare(0, p.size(), p) == 0) return true;
  return false;
}

std::string TrimDashes(std::string s) {
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

// The ids given out so far, and for each slug the suffix to try next: a
// file that repeats one sentence thousands of times then numbers each copy
// in one step instead of trying every suffix taken before it.
struct GivenIds {
  std::set<std::string> Taken;
  std::map<std::string, int> Next;
};

// Three lines with the slug no-npm get no-npm, no-npm-2 and no-npm-3. The loop is still needed
// because another sentence, such as "never run npm-2", may already own a numbered id.
std::string UniqueId(const std::string& slug, GivenIds& given) {
  if (given.Taken.insert(slug).second) return slug;
  // try_emplace stores 2 only the first time a slug repeats. n refers into the map, so each
  // increment is kept for the next call.
  int& n = given.Next.try_emplace(slug, 2).first->second;
  for (;; ++n) {
    std::string id = fmt::format("{}-{}", slug, n);
    // With the suffix -2 a 64-character slug would reach 66, so its first 60 characters are used,
    // giving 62. Long slugs can become equal this way, which is why the shortened id is what gets
    // tested for being taken.
    if (id.size() > kMaxIdBytes) id = fmt::format("{}-{}", slug.substr(0, 60), n);
    if (given.Taken.insert(id).second) {
      ++n;
      return id;
    }
  }
}

}  // namespace

std::string Slug(std::string_view text) {
  std::string out;
  for (char c : strutil::ToLowerUnicode(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  out = TrimDashes(out);
  // The cut can land right after a dash, hence the second trim. Text without a single ASCII letter
  // or digit ends up as "rule", and UniqueId numbers the repeats.
  if (out.size() > kMaxIdBytes) out = TrimDashes(out.substr(0, kMaxIdBytes));
  return out.empty() ? "rule" : out;
}

Result<CandidateDocument> Compile(const std::string& project_dir,
                                  const std::vector<std::string>& sources) {
  CandidateDocument doc;
  // Shared by all sources, so ids are unique across the whole run and not just within one file.
  GivenIds given;
  for (const std::string& name : sources) {
    ProjectPathResult at = ProjectPath(project_dir, name);
    if (!at.Inside) {
      return Errorf(
          "policy: source {} names a path outside the project; instruction files are "
          "project-scoped",
          strutil::Quote(name));
    }
    auto text = fsutil::ReadRegularNoFollow(at.Path, kMaxInstructionFile);
    if (!text.ok()) {
      // A listed file that does not exist is passed over, but any other read failure ends the run,
      // so the caller never gets a list that silently lacks an unreadable file.
      if (fsutil::ErrnoOf(text.error()) == ENOENT) continue;
      return Errorf("policy: read {}: {}", name, text.error());
    }
    std::vector<std::string> lines = strutil::Split(text.value(), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string cleaned(TrimSpace(internal::StripMarker(lines[i])));
      if (cleaned.empty()) continue;
      auto rule = RuleFromLine(cleaned);
      if (!rule) {
        // A line that opens like an instruction but yields no rule is kept for the user to see;
        // other lines leave no record.
        if (ReadsLikeInstruction(cleaned)) {
          doc.Unrecognized.push_back({name, static_cast<int64_t>(i + 1), cleaned});
        }
        continue;
      }
      Candidate c;
      c.Rule = std::move(*rule);
      c.Rule.ID = UniqueId(c.Rule.ID, given);
      c.Rule.Reason = cleaned;
      c.Rule.Source.Origin = std::string(kOriginCompiled);
      c.Rule.Source.File = name;
      c.Rule.Source.Line = static_cast<int64_t>(i + 1);
      c.Rule.Source.Text = cleaned;
      // Taken from the raw line, not from cleaned, because DetectStaleness also digests raw lines;
      // both sides must feed in the same text.
      c.Rule.Source.Digest = DigestSpan(lines[i]);
      c.ID = c.Rule.ID;
      c.Quote = cleaned;
      doc.Candidates.push_back(std::move(c));
    }
  }
  // Ids compare as strings, so no-npm-10 comes before no-npm-2. Unrecognized lines stay in source
  // and line order.
  std::stable_sort(doc.Candidates.begin(), doc.Candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.ID < b.ID; });
  return doc;
}

json::Value CandidateToJSON(const Candidate& c) {
  json::Object o;
  o.Set("id", json::Value(c.ID));
  o.Set("rule", RuleToJSON(c.Rule));
  o.Set("quote", json::Value(c.Quote));
  return json::Value(std::move(o));
}

json::Value UnrecognizedToJSON(const Unrecognized& u) {
  json::Object o;
  o.Set("file", json::Value(u.File));
  o.Set("line", json::Value(static_cast<long long>(u.Line)));
  o.Set("text", json::Value(u.Text));
  return json::Value(std::move(o));
}

Result<std::string> MarshalCandidates(const CandidateDocument& doc) {
  json::Object o;
  o.Set("schema_version", json::Value(static_cast<long long>(kSchemaVersion)));
  json::Array cands;
  for (const Candidate& c : doc.Candidates) cands.push_back(CandidateToJSON(c));
  o.Set("candidates", json::Value(std::move(cands)));
  // Left out when empty; ParseCandidates accepts a document without it.
  if (!doc.Unrecognized.empty()) {
    json::Array un;
    for (const Unrecognized& u : doc.Unrecognized) un.push_back(UnrecognizedToJSON(u));
    o.Set("unrecognized", json::Value(std::move(un)));
  }
  json::Value want(std::move(o));
  std::string body = BlockYAML(want);
  // The rendered text is parsed again and compared with the value it came from, so text that YAML
  // would read differently is reported here and not when the file is next loaded. The comment
  // lines are added after this check.
  auto back = yamlx::Parse(body);
  if (!back.ok()) return Errorf("policy: encode candidates: {}", back.error());
  if (!back.value().root) return Errorf("policy: encode candidates: the output reads back empty");
  auto got = yamlx::ToJSON(*back.value().root);
  if (!got.ok()) return Errorf("policy: encode candidates: {}", got.error());
  if (got.value() != want) {
    return Errorf("policy: encode candidates: the output reads back as a different document");
  }
  return "# Zolvane policy candidates — proposals only. Nothing here is enforced.\n"
         "# Promote one with: zv policy adopt <id>\n" +
         body;
}

Result<CandidateDocument> ParseCandidates(std::string_view data, const std::string& name) {
  auto parsed = yamlx::Parse(data);
  if (!parsed.ok()) return Errorf("policy: parse {}: {}", name, parsed.error());
  json::Value value;
  if (parsed.value().root) {
    auto v = yamlx::ToJSON(*parsed.value().root);
    if (!v.ok()) return Errorf("policy: parse {}: {}", name, v.error());
    value = std::move(v).value();
  }
  // An empty document passes this test as null and is judged by the version check that follows.
  if (!value.is_null() && !value.is_object()) {
    return Errorf("policy: parse {}: the document is a {}, not a mapping", name,
                  json::TypeName(value));
  }
  // Starting at 0 means a mapping without the field is compared as version 0.
  int64_t version = 0;
  if (const json::Value* v = value.Get("schema_version"); v != nullptr) v->GetInt64(&version);
  if (version != kSchemaVersion) {
    return Errorf("policy: {} declares schema_version {}; this build reads version {}", name,
                  version, kSchemaVersion);
  }
  CandidateDocument doc;
  if (const json::Value* cands = value.Get("candidates"); cands != nullptr) {
    if (!cands->is_array()) return Errorf("policy: parse {}: candidates is not a list", name);
    for (const json::Value& c : cands->as_array()) {
      if (!c.is_object()) return Errorf("policy: parse {}: a candidate is not a mapping", name);
      Candidate cand;
      cand.ID = c.GetString("id");
      cand.Quote = c.GetString("quote");
      if (const json::Value* r = c.Get("rule"); r != nullptr) {
        auto rule = RuleFromJSON(*r);
        if (!rule.ok()) return Errorf("policy: parse {}: {}", name, rule.error());
        cand.Rule = std::move(rule).value();
      }
      doc.Candidates.push_back(std::move(cand));
    }
  }
  // Read more leniently than candidates: a value that is not a list is ignored, as these records
  // only inform and no rule is built from them.
  if (const json::Value* un = value.Get("unrecognized"); un != nullptr && un->is_array()) {
    for (const json::Value& u : un->as_array()) {
      Unrecognized rec;
      rec.File = u.GetString("file");
      if (const json::Value* line = u.Get("line"); line != nullptr) line->GetInt64(&rec.Line);
      rec.Text = u.GetString("text");
      doc.Unrecognized.push_back(std::move(rec));
    }
  }
  return doc;
}

// Works on a copy of doc and returns on the first refusal, so a request with one bad id adopts
// nothing and the caller's document stays as it was.
Result<Adoption> Adopt(const Document& doc, const CandidateDocument& candidates,
                       const std::vector<std::string>& ids, bool all) {
  if (candidates.Candidates.empty()) return Error::New("policy: no candidates to adopt");
  if (!all && ids.empty()) return Error::New("policy: adopt requires candidate ids or --all");
  std::map<std::string, const Candidate*> by_id;
  // Points into candidates, which must outlive the map. If an id repeats, the last candidate wins.
  for (const Candidate& c : candidates.Candidates) by_id[c.ID] = &c;
  std::vector<std::string> wanted;
  // With all set, ids is ignored. Candidates that skip checks are passed over quietly here,
  // whereas naming one explicitly runs into the error further down.
  if (all) {
    for (const Candidate& c : candidates.Candidates)
      if (c.Rule.SkipChecks.empty()) wanted.push_back(c.ID);
    if (wanted.empty()) return Error::New("policy: no candidates to adopt");
  } else {
    wanted = ids;
  }
  Adoption out;
  out.Document.SchemaVersion = kSchemaVersion;
  out.Document.Sources = doc.Sources;
  out.Document.Rules = doc.Rules;
  // Grows with each adoption, so an id requested twice is refused the second time.
  std::set<std::string> active;
  for (const Rule& r : doc.Rules) active.insert(r.ID);
  for (const std::string& id : wanted) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return Errorf("policy: no candidate named {}", strutil::Quote(id));
    if (active.count(id)) {
      return Errorf("policy: {} already names an active rule; rename or remove it first",
                    strutil::Quote(id));
    }
    const Rule& rule = it->second->Rule;
    if (rule.Action == "block") {
      return Errorf("policy: candidate {} asks for block; a compiled rule may only warn or rewrite",
                    strutil::Quote(id));
    }
    if (!rule.SkipChecks.empty()) {
      return Errorf(
          "policy: candidate {} skips checks; a compiled rule may not skip checks — write it "
          "into the policy as a declared rule instead",
          strutil::Quote(id));
    }
    if (rule.Source.Origin != kOriginCompiled) {
      return Errorf("policy: candidate {} claims origin {}; a candidate may only be adopted as {}",
                    strutil::Quote(id), strutil::Quote(rule.Source.Origin),
                    strutil::Quote(std::string(kOriginCompiled)));
    }
    Rule adopted = rule;
    // Records the candidate id on the copy; the candidate itself stays unchanged.
    adopted.Source.AdoptedFrom = id;
    out.Document.Rules.push_back(std::move(adopted));
    active.insert(id);
    out.Adopted.push_back(id);
  }
  std::stable_sort(out.Document.Rules.begin(), out.Document.Rules.end(),
                   [](const Rule& a, const Rule& b) { return a.ID < b.ID; });
  std::sort(out.Adopted.begin(), out.Adopted.end());
  // Rendering and parsing the whole result proves it loads before the caller can save it. The
  // parsed copy is dropped, as only its success matters.
  auto bytes = Marshal(out.Document);
  if (!bytes.ok()) return Errorf("policy: rendering the adopted document: {}", bytes.error());
  auto back = ParseDocument(bytes.value(), "the adopted document");
  if (!back.ok()) {
    return Errorf("policy: adopting {} would produce a document this build cannot load: {}",
                  strutil::Join(out.Adopted, ", "), back.error());
  }
  return out;
}

}  // namespace zv::policy
