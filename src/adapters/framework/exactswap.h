// The exact rewrite of a shared configuration file an uninstall takes a
// kit's entries out of (exactswap.cpp says how it is proven): the planners
// ask whether a transform would change the file, the executor applies it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapters/framework/uninstallplan.h"
#include "base/errors/result.h"

namespace zv::framework {

// The copies an interrupted strip of an earlier version left beside each of
// paths (".zv-tmp.<name>.<8 hex>.input": it moved the file away before
// putting the new one in). Where the name is empty now, the one such copy
// goes back under it; beside a file it stays. One line per copy found.
std::vector<std::string> RestoreLeftoverConfigInputs(const std::vector<std::string>& paths);
// The random part of temporary names: eight hex digits, or the process id
// when the random source fails.
std::string RandomSuffix();
// Whether transform would change the file at path (read only; absent: no).
Result<bool> ConfigStripTransformWouldChange(const std::string& path,
                                             const ConfigStripTransform& transform);
// Rewrites path to transform(its bytes) in place, or leaves it as it was;
// false when absent or unchanged. before_commit runs right before the swap;
// intent, before anything is written, with the bytes and bits the file is
// to hold (for the journal).
Result<bool> ApplyExactConfigStrip(
    const std::string& path, const ConfigStripTransform& transform,
    const std::function<Error()>& before_commit, std::string* written = nullptr,
    uint32_t* written_mode = nullptr,
    const std::function<Error(const std::string&, uint32_t)>& intent = nullptr);

}  // namespace zv::framework
