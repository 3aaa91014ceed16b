/*
 * Finds the folders of five build and package caches and measures how much each one holds.
 * CacheLocations works out the paths from environment variables, `go env` and per-user defaults;
 * CacheReport then drops those that are unknown or not folders and sizes the rest through
 * TreeSize. An empty path means unknown all along this chain, and problems on the way shrink the
 * result instead of raising an error.
 */
#include "state/hoststatus/caches.h"

#include <dirent.h>

#include <chrono>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/procx/procx.h"

namespace zv::hoststatus {

namespace {

constexpr std::chrono::seconds kGoEnvTimeout{20};

// Applied to the environment and to the output of `go env` alike, so the text `off` does not end
// up as a folder path.
bool Unset(std::string_view v) { return v.empty() || v == "off"; }

// An empty base gives an empty result. Joining anyway would yield a relative path such as
// `go-build`, which would then be looked up under the working folder.
std::string JoinIf(const std::string& base, std::initializer_list<std::string_view> rest) {
  if (base.empty()) return {};
  std::vector<std::string> parts{base};
  for (std::string_view r : rest) parts.emplace_back(r);
  return pathx::JoinAll(parts);
}

// The user's cache folder as the Go tools find it on Linux:
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string UserCacheDir() {
  std::string xdg = env::Trimmed("XDG_CACHE_HOME");
  if (!xdg.empty() && pathx::IsAbs(xdg)) return pathx::Clean(xdg);
  return JoinIf(env::UserHome(), {".cache"});
}

// Where pnpm keeps its data on Linux: $XDG_DATA_HOME, else ~/.local/share.
std::string UserDataDir() {
  std::string xdg = env::Trimmed("XDG_DATA_HOME");
  // A relative value is ignored and the default below the home is used.
  if (!xdg.empty() && pathx::IsAbs(xdg)) return pathx::Clean(xdg);
  return JoinIf(env::UserHome(), {".local", "share"});
}

// Adds to the caller's total as it goes, so what was counted before the context ended is kept. A
// file with several hard links in the tree counts once per name.
void AddTree(const ctx::Context& ctx, const std::string& dir, uint64_t* total) {
  auto entries = fsutil::ListDir(dir, {.typed = true});
  if (!entries.ok()) return;
  for (const fsutil::ListedEntry& e : *entries) {
    if (ctx.Done()) return;
    const std::string path = dir + "/" + e.name;
    // Symbolic links match neither branch, so the walk does not leave the tree or run in circles
    // through them.
    if (e.type == DT_DIR) {
      AddTree(ctx, path, total);
    } else if (e.type == DT_REG) {
      // The entry may have been replaced or removed since the listing, hence the second look at
      // its type.
      if (auto info = fsutil::Lstat(path); info.ok() && info->IsRegular()) {
        *total += static_cast<uint64_t>(info->size);
      }
    }
  }
}

}  // namespace

std::string EnvOr(std::string_view name, const std::string& fallback) {
  std::string v = env::Trimmed(name);
  return v.empty() ? fallback : v;
}

std::map<std::string, std::string> GoEnvValues(const ctx::Context& ctx,
                                               const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  std::vector<std::string> missing;
  for (const std::string& n : names) {
    std::string v = env::Trimmed(n);
    if (Unset(v)) {
      missing.push_back(n);
    } else {
      out[n] = v;
    }
  }
  if (missing.empty()) return out;
  auto go = procx::LookPath("go");
  // Without the program, or when its run fails below, the values found in the environment are
  // still returned.
  if (!go.ok()) return out;
  procx::RunSpec spec;
  spec.program = *go;
  spec.args = {"env"};
  spec.args.insert(spec.args.end(), missing.begin(), missing.end());
  spec.timeout = kGoEnvTimeout;
  spec.discard_stderr = true;
  auto run = procx::Run(ctx, spec);
  if (!run.ok() || !run->ok()) return out;
  std::vector<std::string> lines =
      strutil::Split(strutil::ReplaceAll(run->out, "\r\n", "\n"), "\n");
  for (size_t i = 0; i < missing.size() && i < lines.size(); ++i) {
    std::string v(strutil::TrimSpace(lines[i]));
    if (!Unset(v)) out[missing[i]] = v;
  }
  return out;
}

std::vector<CacheLocation> CacheLocations(const ctx::Context& ctx) {
  const std::map<std::string, std::string> go = GoEnvValues(ctx, {"GOCACHE", "GOMODCACHE"});
  const std::string cache_dir = UserCacheDir();
  const std::string home = env::UserHome();

  std::string go_build = go.count("GOCACHE") ? go.at("GOCACHE") : JoinIf(cache_dir, {"go-build"});
  std::string go_mod;
  if (go.count("GOMODCACHE")) {
    go_mod = go.at("GOMODCACHE");
  } else {
    std::string gopath = env::Trimmed("GOPATH");
    if (gopath.empty()) gopath = JoinIf(home, {"go"});
    // GOPATH may be a list, and Go keeps its module cache under the first entry: `/a:/b` gives
    // /a/pkg/mod. Without a colon the whole text is taken.
    std::string first = gopath.substr(0, gopath.find(':'));
    go_mod = JoinIf(first, {"pkg", "mod"});
  }
  std::vector<CacheLocation> out;
  out.push_back({"go-build", go_build});
  out.push_back({"go-mod", go_mod});
  out.push_back({"golangci-lint", EnvOr("GOLANGCI_LINT_CACHE", JoinIf(cache_dir, {"golangci-lint"}))});
  out.push_back({"pnpm-store", EnvOr("PNPM_STORE_DIR", JoinIf(UserDataDir(), {"pnpm", "store"}))});
  out.push_back({"npm-cache", EnvOr("npm_config_cache", JoinIf(home, {".npm"}))});
  return out;
}

uint64_t TreeSize(const ctx::Context& ctx, const std::string& dir) {
  uint64_t total = 0;
  AddTree(ctx, dir, &total);
  return total;
}

std::vector<Cache> CacheReport(const ctx::Context& ctx) {
  std::vector<Cache> out;
  for (const CacheLocation& loc : CacheLocations(ctx)) {
    if (loc.Path.empty()) continue;
    auto info = fsutil::Stat(loc.Path);
    if (!info.ok() || !info->IsDir()) continue;
    const double gb = static_cast<double>(TreeSize(ctx, loc.Path)) / (1024.0 * 1024.0 * 1024.0);
    out.push_back({loc.Name, loc.Path, Round(2, gb)});
  }
  return out;
}

}  // namespace zv::hoststatus
