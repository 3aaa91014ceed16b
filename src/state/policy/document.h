// The project's agent policy document, .zolvane/policy.yaml.
//
// A small, deterministic rule set: paths agents must not edit, programs they
// must not run or must run under another name, checks a diff must have run,
// and classes of diffs that may skip checks. Every reader goes through
// ParseDocument, which enforces the embedded JSON Schema (v1.json beside this
// file), so a document the schema refuses is never partly accepted.
//
// Marshal is the one canonical writer: rules sorted by id, four-space block
// YAML, fixed key order, empty fields left out, two header lines. It reads
// its own output back before handing it out, so a document it writes always
// loads. DigestSpan ties a compiled rule to its instruction sentence, and
// ProjectPath is the containment test for project-relative names.
// Design notes: docs/design/agent-policy.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::jsonschema {
class Schema;
}

namespace zv::policy {

inline constexpr std::string_view kKindProtectedPath = "protected_path";
inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindRequiredCheck = "required_check";
inline constexpr std::string_view kKindDiffClass = "diff_class";

inline constexpr std::string_view kOriginDeclared = "declared";
inline constexpr std::string_view kOriginCompiled = "compiled";

inline constexpr int kSchemaVersion = 1;

// Where a rule came from: the document itself ("declared") or a sentence of
// an instruction file ("compiled"), which the other members name.
struct Source {
  std::string Origin;
  std::string File;
  int64_t Line = 0;
  std::string Text;
  std::string Digest;
  std::string AdoptedFrom;
};

struct Rule {
  std::string ID;
  std::string Kind;
  std::string Action;  // empty reads as "warn"
  std::string Reason;
  policy::Source Source;
  std::vector<std::string> Paths;
  std::vector<std::string> Executables;
  std::string RewriteTo;
  std::vector<std::string> WhenChanged;
  std::vector<std::string> Checks;
  std::vector<std::string> WhenAllChanged;
  std::vector<std::string> SkipChecks;

  std::string EffectiveAction() const { return Action.empty() ? "warn" : Action; }
};

struct Document {
  int64_t SchemaVersion = kSchemaVersion;
  std::vector<std::string> Sources;
  std::vector<Rule> Rules;

  // Sources, or AGENTS.md and CLAUDE.md when it names none.
  std::vector<std::string> SourceFiles() const;
};

// "policy: no policy document": no file at the path (test with errors::Is).
const Error& ErrNoDocument();

Result<Document> LoadDocument(const std::string& path);
// name only appears in messages (a path, or "the adopted document").
Result<Document> ParseDocument(std::string_view data, const std::string& name);
Result<std::string> Marshal(const Document& doc);

// The embedded schema, compiled once per process.
Result<const jsonschema::Schema*> Resolved();
// The text of v1.json as built into the program.
std::string_view SchemaText();

// "sha256:" and the hex digest of the line with its list or heading marker
// removed, white space collapsed and letters lower-cased.
std::string DigestSpan(std::string_view text);

// The most a policy document or an instruction file it compiles from may
// hold: both come with the repository, so a larger one is refused whole.
inline constexpr size_t kMaxDocumentFile = 4u << 20;
inline constexpr size_t kMaxInstructionFile = 32u << 20;

struct ProjectPathResult {
  std::string Path;  // the joined, cleaned path (not resolved)
  bool Inside = false;
};
// Joins a project-relative, slash-separated name to dir and says whether it
// stays inside the project, lexically and with links resolved. An absolute
// name is taken as it is (never re-rooted under dir).
ProjectPathResult ProjectPath(const std::string& dir, std::string_view rel);

// JSON forms with the document's own keys, empty fields left out.
json::Value SourceToJSON(const Source& s);
json::Value RuleToJSON(const Rule& r);
json::Value DocumentToJSON(const Document& d);
// The typed reading of a value the schema has accepted.
Result<Rule> RuleFromJSON(const json::Value& v);

// Four-space block YAML of a JSON value in its member order, one line per
// scalar, scalars plain when YAML reads them back unchanged and double
// quoted otherwise. Shared with the candidates file.
std::string BlockYAML(const json::Value& v);

}  // namespace zv::policy
