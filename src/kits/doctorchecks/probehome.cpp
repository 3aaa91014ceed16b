#include "kits/doctorchecks/probehome.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/tempdir.h"
#include "platform/procx/procx.h"

namespace zv::doctorchecks {

namespace {

constexpr int64_t kMaxSignInFile = 1 << 20;

// The home's folders the child is pointed at; every one lies in the home.
struct ChildFolders {
  std::string Home, Runtime, Config, Cache, Data, State, Tmp;
};

ChildFolders FoldersIn(const runtimeinfo::Descriptor& row, const std::string& home) {
  const std::string folder(row.checkpoint.folder.empty() ? std::string_view(".runtime")
                                                         : row.checkpoint.folder);
  return {home,
          pathx::Join({home, folder}),
          pathx::Join({home, ".config"}),
          pathx::Join({home, ".cache"}),
          pathx::Join({home, ".local", "share"}),
          pathx::Join({home, ".local", "state"}),
          pathx::Join({home, "tmp"})};
}

// A sign-in file worth copying: a regular file (never a link, a FIFO or a
// device) small enough to be what it claims.
bool Copyable(const std::string& path) {
  auto info = fsutil::Lstat(path);
  return info.ok() && info->IsRegular() && static_cast<int64_t>(info->size) <= kMaxSignInFile;
}

}  // namespace

std::vector<std::string> ThrowawayHomeEnv(const runtimeinfo::Descriptor& row,
                                          const std::string& home) {
  const ChildFolders f = FoldersIn(row, home);
  std::vector<std::pair<std::string, std::string>> set = {
      {"HOME", f.Home},           {"XDG_CONFIG_HOME", f.Config}, {"XDG_CACHE_HOME", f.Cache},
      {"XDG_DATA_HOME", f.Data},  {"XDG_STATE_HOME", f.State},   {"TMPDIR", f.Tmp}};
  if (!row.home_env.empty()) set.emplace_back(std::string(row.home_env), f.Runtime);
  std::set<std::string> names;
  for (const auto& [k, _] : set) names.insert(k);
  std::vector<std::string> out;
  for (const std::string& kv : env::Environ()) {
    const std::string name = kv.substr(0, kv.find('='));
    if (names.count(name) == 0) out.push_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

setup::ProbeRun RunInThrowawayHome(const ctx::Context& ctx, const runtimeinfo::Descriptor& row,
                                      const framework::SignInCommand& check,
                                      const std::string& program,
                                      const std::vector<std::string>& args) {
  auto scratch = fsutil::MakeTempDir("zv-doctor-home-");
  if (!scratch.ok()) return {"", Errorf("make a throw-away home: {}", scratch.error())};
  struct Cleanup {
    std::string Dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(Dir, ec);  // a private scratch folder, ours alone
    }
  } cleanup{*scratch};
  const ChildFolders f = FoldersIn(row, *scratch);
  for (const std::string& dir : {f.Runtime, f.Config, f.Cache, f.Data, f.State, f.Tmp})
    if (Error e = fsutil::MkdirAll(dir, 0700))
      return {"", Errorf("make a throw-away home: {}", e)};
  const std::string real = env::RuntimeHome(row);
  if (!real.empty() && !check.sign_in_files.empty()) {
    auto into = fsutil::Root::Open(f.Runtime);
    if (!into.ok()) return {"", Errorf("open the throw-away home: {}", into.error())};
    for (std::string_view name : check.sign_in_files) {
      const std::string src = pathx::Join({real, std::string(name)});
      if (!Copyable(src)) continue;
      if (Error e = fsutil::CopyIntoNew(src, *into, name))
        return {"", Errorf("copy {} into the throw-away home: {}", src, e)};
    }
    (void)into->Close();
  }
  procx::RunSpec spec;
  spec.program = program;
  spec.args = args;
  spec.combine_output = true;
  spec.env = ThrowawayHomeEnv(row, *scratch);
  spec.cwd = *scratch;
  spec.timeout = procx::kNoTimeout;  // the caller's context carries the limit
  spec.end_group = true;
  Result<procx::RunOutput> r = procx::Run(ctx, spec);
  if (!r.ok()) return {"", r.error()};
  setup::ProbeRun out{r->out, {}};
  if (!r->ok()) out.Err = Error::New(procx::DescribeExit(*r, setup::kProbeTimeout));
  return out;
}

}  // namespace zv::doctorchecks
