// An in-memory kit source for hook tests: kits are maps of files and
// folders, each optional ability can be left out, and any operation on a
// path can be made to fail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/hookrefs/kit.h"
#include "base/strutil/strutil.h"

namespace zv::hookrefs::testing {

class MemKits {
 public:
  MemKits& File(const std::string& kit, const std::string& path, const std::string& data = "x") {
    files_[kit][path] = data;
    return *this;
  }
  MemKits& Dir(const std::string& kit, const std::string& path) {
    dirs_[kit].insert(path);
    return *this;
  }
  // Makes op ("exists", "read", "regular", "walk") on kit/path fail.
  MemKits& Fail(const std::string& op, const std::string& kit, const std::string& path) {
    fail_.insert(op + "|" + kit + "|" + path);
    return *this;
  }
  // Whether op on kit/path was made to fail (not logged).
  bool Fails(const std::string& op, const std::string& kit, const std::string& path) const {
    return fail_.count(op + "|" + kit + "|" + path) > 0;
  }
  // Operations seen, as "op kit path", in order.
  mutable std::vector<std::string> log;

  Status Check(const std::string& op, const std::string& kit, const std::string& path) const {
    log.push_back(op + " " + kit + " " + path);
    if (fail_.count(op + "|" + kit + "|" + path)) return Error::New("injected " + op + " failure");
    if (path.empty() || path[0] == '/' || path == ".." || strutil::HasPrefix(path, "../") ||
        strutil::Contains(path, "/../"))
      return Error::New("unsafe path");
    return {};
  }
  bool IsFile(const std::string& kit, const std::string& path) const {
    auto k = files_.find(kit);
    return k != files_.end() && k->second.count(path);
  }
  bool IsDir(const std::string& kit, const std::string& path) const {
    if (auto d = dirs_.find(kit); d != dirs_.end() && d->second.count(path)) return true;
    auto k = files_.find(kit);
    if (k == files_.end()) return false;
    for (const auto& [p, data] : k->second)
      if (strutil::HasPrefix(p, path + "/")) return true;
    return false;
  }
  const std::map<std::string, std::string>* Files(const std::string& kit) const {
    auto k = files_.find(kit);
    return k == files_.end() ? nullptr : &k->second;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> files_;
  std::map<std::string, std::set<std::string>> dirs_;
  std::set<std::string> fail_;
};

class BasicSource : public KitSource {
 public:
  explicit BasicSource(const MemKits& kits) : kits_(kits) {}
  Result<bool> Exists(const ctx::Context&, const std::string& kit,
                      const std::string& path) const override {
    ZV_TRY_STATUS(kits_.Check("exists", kit, path));
    return kits_.IsFile(kit, path) || kits_.IsDir(kit, path);
  }
  Result<std::string> Read(const ctx::Context&, const std::string& kit,
                           const std::string& path) const override {
    ZV_TRY_STATUS(kits_.Check("read", kit, path));
    if (!kits_.IsFile(kit, path)) return Error::New("no such file");
    return kits_.Files(kit)->at(path);
  }

 protected:
  const MemKits& kits_;
};

class CheckingSource : public BasicSource, public RegularFileChecker {
 public:
  using BasicSource::BasicSource;
  Result<bool> IsRegularFile(const ctx::Context&, const std::string& kit,
                             const std::string& path) const override {
    ZV_TRY_STATUS(kits_.Check("regular", kit, path));
    return kits_.IsFile(kit, path);
  }
};

class WalkingSource : public BasicSource, public DirWalker {
 public:
  using BasicSource::BasicSource;
  Status WalkDir(const ctx::Context&, const std::string& kit, const std::string& dir,
                 const Visit& visit) const override {
    std::string d = dir;
    if (!d.empty() && d.back() == '/') d.pop_back();
    ZV_TRY_STATUS(kits_.Check("walk", kit, d));
    if (!kits_.IsDir(kit, d)) return Error::New("not a directory");
    if (const auto* files = kits_.Files(kit))
      for (const auto& [p, data] : *files)
        if (strutil::HasPrefix(p, d + "/")) ZV_TRY_STATUS(visit(p));
    return {};
  }
};

class FullSource : public CheckingSource, public DirWalker {
 public:
  using CheckingSource::CheckingSource;
  Status WalkDir(const ctx::Context& ctx, const std::string& kit, const std::string& dir,
                 const Visit& visit) const override {
    return WalkingSource(kits_).WalkDir(ctx, kit, dir, visit);
  }
};

// A full source that also reads regular files in one pass ("ahead", one
// log entry per path asked): each file the usual type check and read would
// give, and nothing for anything else, for a path made to fail "ahead", or
// for one whose check or read fails.
class ReadAheadSource : public FullSource {
 public:
  using FullSource::FullSource;
  std::vector<std::optional<std::string>> ReadRegularFiles(
      const ctx::Context&, const std::string& kit,
      const std::vector<std::string>& paths) const override {
    std::vector<std::optional<std::string>> out;
    for (const std::string& p : paths) {
      const bool ok = !kits_.Check("ahead", kit, p) && !kits_.Fails("regular", kit, p) &&
                      !kits_.Fails("read", kit, p) && kits_.IsFile(kit, p);
      out.push_back(ok ? std::optional<std::string>(kits_.Files(kit)->at(p)) : std::nullopt);
    }
    return out;
  }
};

}  // namespace zv::hookrefs::testing
