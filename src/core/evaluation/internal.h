// Inside the evaluation package: the strict member reader of its documents
// (suites and receipts), error joining, clocks, and the seams its tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::evaluation {

// One known member of an object and how to read it.
struct Field {
  std::string Name;
  std::function<Error(const json::Value& v, const std::string& path)> Read;
};
// Reads an object's members with their fields; a member with no field is
// `json: unknown field "name"`, a value of the wrong type names the member's
// dotted path. Null leaves a target as it is.
Error ReadObject(const json::Value& v, const std::string& path, const std::vector<Field>& fields);
Error ReadString(const json::Value& v, const std::string& path, std::string* out);
Error ReadInt(const json::Value& v, const std::string& path, int64_t* out);
Error ReadStrings(const json::Value& v, const std::string& path, std::vector<std::string>* out);
Error ReadList(const json::Value& v, const std::string& path,
               const std::function<Error(const json::Value& e, const std::string& path)>& read);

// The errors as one: every message on its own line, each still found by Is.
Error Join(std::vector<Error> errs);

int64_t NowMillis();

// The two infrastructure errors, as IsProcessInfrastructureError knows them.
const Error& ErrProcessContainment();
const Error& ErrProcessCleanup();

// Called in the runner between the start of a stopped command and its
// release, with the command's process id; tests end contexts there.
void SetBeforeReleaseHook(std::function<void(int pid)> hook);

}  // namespace zv::evaluation
