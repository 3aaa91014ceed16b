// Strict reading of the registry's JSON answers, shared by the publishing
// and personal kit calls.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::vendrasource {

// One JSON object and nothing after it; failures are source.untrusted.
Result<json::Value> DecodeAnswer(std::string_view body, std::string_view what);
// The string members named (null reads as empty); another type fails.
using stringFields = std::vector<std::pair<const char*, std::string*>>;
Status ReadStrings(const json::Value& obj, const stringFields& fields);
// An integer member (absent or null reads as 0); another type fails.
Status ReadInt(const json::Value& obj, const char* name, int64_t* out);

// The "error" member of a refusal; a code of another form is dropped.
struct errorAnswer {
  std::string code, message;
  std::vector<std::string> reasons;
};
errorAnswer ReadErrorAnswer(std::string_view body);

}  // namespace zv::vendrasource
