// Case folding and the collision checks of a skill tree.
//
// A tree is written into folders on file systems that ignore case (Windows,
// macOS by default) as well as ones that do not. Two paths that differ only
// in case or in the Unicode spelling of the same letters would land on one
// file there, and a path that is a file and a folder cannot be written at
// all; such trees are refused before they get a digest.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/skilltree/tree.h"

namespace zv::skilltree {

// The full case folding (statuses C and F, not S or T) of one code point:
// writes one to three code points to out and returns how many; a code point
// without a mapping folds to itself (returns 1 with out[0] == c).
int FoldMapping(char32_t c, char32_t out[3]);
// Every code point replaced by its folding; ill-formed bytes read as U+FFFD.
// Formerly fold.
std::string Fold(std::string_view text);
// NFD, fold, NFD: two texts share a key exactly when they are canonical
// caseless matches. The key is in Form D.
// Formerly foldKey.
std::string FoldKey(std::string_view text);

// Calls action once per "/" of path, left to right, with the part before it.
// Formerly dirPrefixes.
void DirPrefixes(std::string_view path, const std::function<void(std::string_view)>& action);
// Position of the next "/" at or after pos, or -1.
// Formerly nextSlash.
long NextSlash(std::string_view path, size_t pos);

// No path is both a file and a directory (exact comparison).
// Formerly checkFileDirs.
Status CheckFileDirs(const std::vector<const Entry*>& files, const std::vector<std::string>& dirs);
// No two paths collide under case folding.
// Formerly checkCollisions.
Status CheckCollisions(const std::vector<const Entry*>& files,
                       const std::vector<std::string>& dirs);

}  // namespace zv::skilltree
