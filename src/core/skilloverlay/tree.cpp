#include "core/skilloverlay/tree.h"

#include <algorithm>

#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"

namespace zv::skilloverlay {
namespace {

const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

const std::vector<skilltree::Entry>& noEntries() {
  static const std::vector<skilltree::Entry> none;
  return none;
}

}  // namespace

bool isText(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && strutil::ValidUTF8(bytes);
}

std::string sha256Hex(std::string_view bytes) { return digest::Sha256Hex(bytes); }

const std::string& Tree::Digest() const {
  return state_ ? state_->manifest.Digest : emptyText();
}

skilltree::Manifest Tree::Manifest() const {
  return state_ ? state_->manifest : skilltree::Manifest{};
}

std::vector<std::string> Tree::Paths() const {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.push_back(e.Path);
  return out;
}

const std::vector<skilltree::Entry>& Tree::entries() const {
  return state_ ? state_->manifest.Files : noEntries();
}

const skilltree::Entry* Tree::entryRef(std::string_view path) const {
  const auto& files = entries();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const skilltree::Entry& e, std::string_view p) {
                               return std::string_view(e.Path) < p;
                             });
  if (it == files.end() || it->Path != path) return nullptr;
  return &*it;
}

const std::string* Tree::dataRef(std::string_view path) const {
  if (!state_) return nullptr;
  auto it = state_->data.find(path);
  return it == state_->data.end() ? nullptr : &it->second;
}

std::optional<skilltree::Entry> Tree::FindEntry(std::string_view path) const {
  const skilltree::Entry* e = entryRef(path);
  if (!e) return std::nullopt;
  return *e;
}

std::optional<File> Tree::FindFile(std::string_view path) const {
  const skilltree::Entry* e = entryRef(path);
  if (!e) return std::nullopt;
  return File{e->Path, e->Mode, *dataRef(path)};
}

bool Tree::ModeAssumed() const {
  return state_ && state_->manifest.ModeSource == skilltree::kModeSourceAssumed;
}

Tree Tree::withModeSource(std::string_view modeSource) const {
  if (!state_) return *this;
  auto s = std::make_shared<State>(*state_);
  s->manifest.ModeSource = std::string(modeSource);
  return Tree(std::move(s));
}

Result<Tree> NewTree(const std::vector<File>& files) {
  std::vector<skilltree::Entry> entries;
  entries.reserve(files.size());
  std::map<std::string, std::string, std::less<>> data;
  for (const File& f : files) {
    skilltree::Entry e;
    e.Path = f.Path;
    e.Mode = f.Mode;
    e.Size = static_cast<int64_t>(f.Data.size());
    e.SHA256 = sha256Hex(f.Data);
    entries.push_back(std::move(e));
    data[f.Path] = f.Data;
  }
  ZV_ASSIGN_OR_RETURN(skilltree::Manifest manifest, skilltree::Build(entries));
  auto state = std::make_shared<Tree::State>();
  for (const auto& e : manifest.Files) {
    auto node = data.extract(e.Path);
    state->data.insert(std::move(node));
  }
  state->manifest = std::move(manifest);
  return Tree(std::move(state));
}

}  // namespace zv::skilloverlay
