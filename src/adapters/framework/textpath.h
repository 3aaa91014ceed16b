// Which kit files the emitters treat as text, by name.
#pragma once

#include <string_view>
#include <vector>

namespace zv::framework {

// Extensions (lower case, with the dot) of files never treated as text.
const std::vector<std::string_view>& BinaryExtensions();

// Text unless the extension after the last dot of the last element is one
// of BinaryExtensions (compared in lower case). No extension is text.
bool IsTextPath(std::string_view path);

}  // namespace zv::framework
