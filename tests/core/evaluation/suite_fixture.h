// Shared helpers of the evaluation tests: a valid suite document to change,
// a home with local measurement on, and reads of what a run left.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/effectiveness/service.h"
#include "support/testenv.h"

namespace zv::evaluation::testing {

// An empty list gives an empty JSON array, not null, so Strings({}) stands for "no command" while
// Strings({""}) is a command with one empty element. The load cases expect different refusals for
// the two.
inline json::Value Strings(std::initializer_list<std::string> items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Every member holds a value that Load accepts, so a test that changes one member knows which
// change caused a refusal. The null budget means none is set.
inline json::Value TaskDoc(const std::string& id) {
  return json::Value(json::Object{{"id", id},
                                  {"type", "bugfix"},
                                  {"cohort", "core"},
                                  {"split", "regression"},
                                  {"fixture", "fixture"},
                                  {"prompt", "fix it"},
                                  {"grader", Strings({"sh", "-c", "exit 0"})},
                                  {"timeoutSeconds", 30},
                                  {"costBudgetMicros", nullptr}});
}

// The empty agent id and harness revision are valid as they stand. Optional members such as
// requestedModel and runtimeVersion are left out, and tests add them.
inline json::Value VariantDoc(const std::string& id) {
  return json::Value(json::Object{{"id", id},
                                  {"command", Strings({"sh", "-c", "exit 0"})},
                                  {"runtime", "codex"},
                                  {"agent", json::Value(json::Object{{"id", ""}})},
                                  {"skills", json::Value(json::Array{})},
                                  {"harnessRevision", ""}});
}

// A valid suite of the given tasks and variants (ids t1.. and A, B, ...).
inline json::Value SuiteDoc(int tasks = 1, int variants = 2, int trials = 1) {
  json::Array ts, vs;
  for (int i = 0; i < tasks; ++i) ts.push_back(TaskDoc("t" + std::to_string(i + 1)));
  // The id is one letter counted from 'A', so 21 variants end at 'U'; more than 26 would leave the
  // alphabet.
  for (int i = 0; i < variants; ++i) vs.push_back(VariantDoc(std::string(1, static_cast<char>('A' + i))));
  return json::Value(json::Object{{"schemaVersion", 1},
                                  {"id", "demo"},
                                  {"revision", "r1"},
                                  {"track", "common-capability"},
                                  {"trials", trials},
                                  {"tasks", json::Value(std::move(ts))},
                                  {"variants", json::Value(std::move(vs))}});
}

// Returns a reference into the suite, so a change through it changes the document. The index must
// be below the number of tasks, as nothing checks it.
inline json::Value& TaskOf(json::Value& suite, size_t i) {
  return suite.as_object().Find("tasks")->as_array()[i];
}
inline json::Value& VariantOf(json::Value& suite, size_t i) {
  return suite.as_object().Find("variants")->as_array()[i];
}

// Turns local measurement on in the home's store.
inline void EnableMeasurement(const std::string& home) {
  // The assertion leaves only this helper, not the calling test, which goes on after a failure
  // here.
  effectivenessmodel::Consent c{true, false, "1", 1};
  ASSERT_FALSE(effectiveness::Service{home}.SetConsent(ctx::Context::Background(), c));
}

}  // namespace zv::evaluation::testing
