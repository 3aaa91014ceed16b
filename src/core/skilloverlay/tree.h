// The in-memory skill tree every overlay operation works on: a skill tree
// manifest together with the bytes of each of its files.
//
// A tree is immutable once made and owns its bytes: NewTree copies them in
// and FindFile copies them out, so a tree may be shared between threads and
// no caller can change another's view of it. The default-constructed tree is
// the empty tree, which NewTree never yields.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/skilltree/tree.h"

namespace zv::skilloverlay {

// One file of a tree.
struct File {
  std::string Path;  // tree-relative, "/"-separated
  std::string Mode;  // "100644" or "100755"
  std::string Data;

  bool operator==(const File&) const = default;
};

class Tree {
 public:
  Tree() = default;  // the empty tree

  // The manifest's digest; empty for the empty tree.
  const std::string& Digest() const;
  // A copy of the manifest.
  skilltree::Manifest Manifest() const;
  // Every path, in manifest order (raw byte order).
  std::vector<std::string> Paths() const;
  // The entry at exactly this path (no case folding).
  std::optional<skilltree::Entry> FindEntry(std::string_view path) const;
  // The file at this path with a fresh copy of its bytes.
  std::optional<File> FindFile(std::string_view path) const;
  bool IsEmpty() const { return state_ == nullptr; }
  bool ModeAssumed() const;

  // Package use: the entry and the bytes without copies; nullptr when absent.
  const skilltree::Entry* EntryRef(std::string_view path) const;
  const std::string* DataRef(std::string_view path) const;
  const std::vector<skilltree::Entry>& entries() const;
  // The same tree with another mode source (the directory reader's).
  Tree WithModeSource(std::string_view modeSource) const;

 private:
  struct State {
    skilltree::Manifest manifest;
    std::map<std::string, std::string, std::less<>> data;
  };
  explicit Tree(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  friend Result<Tree> NewTree(const std::vector<File>& files);

  std::shared_ptr<const State> state_;
};

// Builds a tree through the skill tree rules (skilltree::Build): limits,
// modes, path rules, NFC, case collisions, not empty. Noise files are
// dropped without a word. Its errors are returned unchanged.
Result<Tree> NewTree(const std::vector<File>& files);

// Valid UTF-8 without a zero byte.
bool IsText(std::string_view bytes);
// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace zv::skilloverlay
