// The conventional text of a file mode, as `ls -l` and Go-era tools print it.
#pragma once

#include <cstdint>
#include <string>

namespace zv::fsutil {

// The type and special letters that are set, in the order "dLDpSugct" ("-"
// when none is), then nine permission characters: "drwxr-x---",
// "Dcrw-rw-rw-" for a character device, "-rwsr-xr-x" is spelt "urwxr-xr-x".
std::string ModeText(uint32_t st_mode);

}  // namespace zv::fsutil
