// An in-memory kit source for the portable export tests: kits are maps of
// files; the directory walk and the bounded read can each be left out.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::portable::testing {

using Files = std::map<std::string, std::map<std::string, std::string>>;  // kit -> path -> data

// Owns its files and has no method that changes them, so edits a test makes to its own map
// afterwards don't show up here. WalkSource adds a directory walk, and FullSource adds a bounded
// read on top of that; a type without one of these interfaces plays a source that lacks the
// ability.
class MemSource : public kitsource::Source {
 public:
  explicit MemSource(Files files) : files_(std::move(files)) {}
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID& kit,
                      std::string_view path) const override {
    auto k = files_.find(kit.str());
    if (k == files_.end()) return false;
    std::string p(path);
    if (k->second.count(p)) return true;
    // Directories aren't stored, so one exists if a file lies below it: "skills/a" is found
    // through "skills/a/SKILL.md". The added slash keeps it from matching "skills/ab/x".
    for (const auto& [f, d] : k->second)
      if (strutil::HasPrefix(f, p + "/")) return true;
    return false;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    std::vector<kitsource::KitID> out;
    for (const auto& [k, f] : files_) out.emplace_back(k);
    return out;
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID& kit,
                           std::string_view path) const override {
    auto k = files_.find(kit.str());
    if (k != files_.end())
      if (auto f = k->second.find(std::string(path)); f != k->second.end()) return f->second;
    // A missing kit and a missing file both end in this error.
    return Error::New("no such file " + std::string(path) + " in " + kit.str());
  }

 protected:
  Files files_;
};

class WalkSource : public MemSource, public kitsource::DirWalker {
 public:
  using MemSource::MemSource;
  // Hands fn the full path within the kit, not one relative to dir, in the map's byte order, where
  // "B/c" comes before "b". The first error from fn ends the walk and is returned.
  Error WalkDir(const ctx::Context&, const kitsource::KitID& kit, std::string_view dir,
                const kitsource::WalkFunc& fn) const override {
    std::string d(dir);
    if (!d.empty() && d.back() == '/') d.pop_back();
    auto k = files_.find(kit.str());
    if (k == files_.end()) return Error::New("walk: no kit");
    bool any = false;
    for (const auto& [f, data] : k->second) {
      if (!strutil::HasPrefix(f, d + "/")) continue;
      any = true;
      if (Error err = fn(f)) return err;
    }
    // A name with nothing below it, or one that is itself a file, ends up here.
    if (!any) return Error::New("walk: not a directory " + d);
    return {};
  }
};

class FullSource : public WalkSource, public kitsource::BoundedReader {
 public:
  using WalkSource::WalkSource;
  Result<std::string> ReadBounded(const ctx::Context& ctx, const kitsource::KitID& kit,
                                  std::string_view path, int64_t limit) const override {
    ZV_ASSIGN_OR_RETURN(std::string data, Read(ctx, kit, path));
    // The file is read whole and measured afterwards; a size equal to limit still passes.
    if (static_cast<int64_t>(data.size()) > limit) return Error::New("exceeds read limit");
    return data;
  }
};

// A kit export list of {name, path} entries.
inline kitloader::Value Entries(const std::vector<std::pair<std::string, std::string>>& name_path) {
  kitloader::Value::List list;
  for (const auto& [name, path] : name_path) {
    kitloader::Value::Map m;
    // An empty name leaves the key out, so the skill's name has to come from the path, as "a" does
    // from "skills/a/".
    if (!name.empty()) m["name"] = kitloader::Value::String(name);
    m["path"] = kitloader::Value::String(path);
    list.push_back(kitloader::Value::MakeMap(std::move(m)));
  }
  return kitloader::Value::MakeList(std::move(list));
}

inline std::shared_ptr<const kitloader::Kit> MakeKit(std::string name, kitloader::ExportMap exports,
                                                     std::string extends = "") {
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = std::move(name);
  kit->Extends = std::move(extends);
  kit->Exports = std::move(exports);
  return kit;
}

}  // namespace zv::portable::testing
