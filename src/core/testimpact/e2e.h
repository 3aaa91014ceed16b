// The end-to-end test scenarios a change touched, as structural facts.
//
// The repository keeps its end-to-end tests as Go test functions under
// apps/cli/e2e-cli/ and a class manifest (the scenarioClassifications
// map) in the same sources. Collection lists those test files at the base
// commit and in the working tree (tracked, modified and untracked alike),
// finds the top-level test functions, derives each one's effects from the
// calls in its body, and reports the functions that are new or changed
// since the base and those that are gone. The input is bound to the exact
// source state by a digest. A reviewed facts document, written by a
// person for that state, may add effects the scan cannot see but never
// remove one. Only structural facts leave this package; no source text.
// Collection reads git and files only, and refuses links on the way to a
// test file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/gosource.h"
#include "install/semanticdecision/profiles.h"

namespace zv::testimpact {

inline constexpr std::string_view kE2EFolder = "apps/cli/e2e-cli/";
inline constexpr size_t kE2EFactsMax = 65536;

struct E2EScenario {
  std::string Name;
  std::string Path;
  std::string ExistingClass;
  semanticdecision::E2EFact Facts;
};

struct E2EInput {
  std::string Base;
  std::string SourceDigest;
  std::string FactsDigest;
  std::optional<std::vector<E2EScenario>> Scenarios;  // absent: none
  std::optional<std::vector<std::string>> Removed;
};

json::Value E2EFactJSON(const semanticdecision::E2EFact& f);
json::Value E2EScenarioJSON(const E2EScenario& s);
json::Value E2EInputJSON(const E2EInput& in);

// The typed reads of recorded inputs (undeclared members refused).
Error ReadE2EScenario(const json::Value& v, const std::string& path, E2EScenario* s);
Error ReadE2EInput(const json::Value& v, const std::string& path, E2EInput* in);

// One parsed test function.
struct E2EFunction {
  std::string Path;
  std::string Digest;
  semanticdecision::E2EFact Facts;
};
using E2EFunctions = std::map<std::string, E2EFunction>;

// Adds the test functions of one source file to functions; with
// classifications, also the file's class manifest entries.
Error ParseE2EFunctions(std::string_view source, const std::string& path, E2EFunctions& functions,
                        std::map<std::string, std::string>* classifications);

// Whether the function is a test: Test or Test<not lower case>..., a body,
// one parameter of type *T from the testing package (by any of its local
// names, or dot-imported), no results and no type parameters.
bool E2ETestSignature(const GoFunc& fn, const std::vector<std::string>& testing_names);

// A repository file, refused when a link lies on the way; at most 1 MiB.
Result<std::string> E2ERead(const std::string& root, const std::string& path);

// root is the top-level folder; facts_path may be empty.
Result<E2EInput> CollectE2EInput(const ctx::Context& ctx, const std::string& root, const std::string& base,
                                 const std::string& facts_path);

// Merges a reviewed facts document into the input.
Error SupplementE2E(const std::string& root, const std::string& path, E2EInput& input);

}  // namespace zv::testimpact
