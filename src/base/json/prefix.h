// Decoding the first JSON value of a text, for callers that judge what
// follows it themselves.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::json {

// Decodes the first JSON value of text; *end is the offset after the value
// and the blanks after it. Errors read as those of Decode.
Result<Value> DecodePrefix(std::string_view text, size_t* end, const DecodeOptions& opts = {});

}  // namespace zv::json
