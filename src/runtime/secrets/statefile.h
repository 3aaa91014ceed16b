// The text of the access-control state files: JSON with two-space
// indentation and no HTML escaping, as people read them.
#pragma once
#include <string>

#include "base/json/json.h"

namespace zv::secrets {

std::string EncodeStateFile(const json::Value& doc, bool trailing_newline = false);

}  // namespace zv::secrets
