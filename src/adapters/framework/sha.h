// SHA-256 in lower-case hexadecimal, the hash of every ownership record.
#pragma once

#include <string>
#include <string_view>

namespace zv::framework {

std::string SHA256Hex(std::string_view data);

}  // namespace zv::framework
