// Proposed rules from instruction prose, and their adoption into the policy.
//
// Compile reads a project's instruction files (AGENTS.md and CLAUDE.md by
// default) and turns each sentence that follows one of a few fixed forms
// into a candidate rule; a sentence that reads like an instruction but fits
// no form is listed as unrecognized, never guessed at. Candidates live in
// .zolvane/policy-candidates.yaml, which evaluation never reads.
//
// Adopt is the explicit step that copies named candidates into the policy
// document. A rule from prose may only warn or rewrite and never skip
// checks; adoption refuses anything else, refuses to overwrite an active
// rule, and proves the result loads before handing it back. Neither writes
// a file: the policy command does.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/policy/document.h"

namespace zv::policy {

struct Candidate {
  std::string ID;
  policy::Rule Rule;
  std::string Quote;
};

struct Unrecognized {
  std::string File;
  int64_t Line = 0;
  std::string Text;
};

struct CandidateDocument {
  int64_t SchemaVersion = kSchemaVersion;
  std::vector<Candidate> Candidates;
  std::vector<policy::Unrecognized> Unrecognized;
};

Result<CandidateDocument> Compile(const std::string& project_dir,
                                  const std::vector<std::string>& sources);
Result<std::string> MarshalCandidates(const CandidateDocument& doc);
Result<CandidateDocument> ParseCandidates(std::string_view data, const std::string& name);

struct Adoption {
  policy::Document Document;
  std::vector<std::string> Adopted;  // sorted
};
Result<Adoption> Adopt(const Document& doc, const CandidateDocument& candidates,
                       const std::vector<std::string>& ids, bool all);

// The slug of an id: lower case, runs of other characters as one "-",
// trimmed, at most 64 bytes, "rule" when nothing is left.
std::string Slug(std::string_view text);

json::Value CandidateToJSON(const Candidate& c);
json::Value UnrecognizedToJSON(const Unrecognized& u);

}  // namespace zv::policy
