// The contract of the relay's tool calls: for each of the nine tools, the
// argument object a call may carry and the shape of a successful result.
// The device checks a call's arguments before it runs the tool, and the
// tool's result before it is sent, so no result of another shape leaves it.
#pragma once

#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

// args may be nullptr (absent).
Status ValidateToolArgs(std::string_view tool, const Value* args);
Status ValidateToolResult(std::string_view tool, const Value* result);

}  // namespace zv::zvv1
