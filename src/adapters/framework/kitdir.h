// Whether a folder under a runtime's plugin or skill root is one of zv's
// kit folders: its install manifest names the kit the folder is named for,
// or its Claude Code or Codex plugin identity names the product as author
// and the folder as plugin. The doctor's kit checks of every runtime walk
// their roots with it; an unreadable record only makes its own rule fail.
#pragma once

#include <string>

namespace zv::framework {

// name is the folder's own name, path the folder. Never fails.
bool IsZolvaneKitDir(const std::string& name, const std::string& path);

}  // namespace zv::framework
