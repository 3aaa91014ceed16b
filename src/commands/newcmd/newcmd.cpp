#include "commands/newcmd/newcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "core/projects/initrules.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "core/projects/lock.h"
#include "core/projects/ownership.h"
#include "core/remote_registry/materialize.h"
#include "core/remote_registry/registry.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/scriptaudit/project.h"
#include "platform/userenv/userenv.h"

namespace zv::newcmd {

namespace {

using cmdtree::Command;

constexpr uint32_t kFileMode = 0640;
constexpr uint32_t kDirMode = 0750;

Error ValidationError(std::string msg) {
  return Error::New(msg).WithPublicSummary(msg);
}

bool Matches(const std::string& s, const char* pattern) {
  return std::regex_match(s, std::regex(pattern));
}

Error ErrnoPath(const char* op, const std::string& path, int e) {
  return fsutil::NewPathError(op, path, fsutil::Errno(e));
}

// Makes dir and its missing parents, recording each one made.
Error MkdirRecorded(const std::string& dir, Created& created) {
  std::vector<std::string> missing;
  std::string cur = dir;
  for (;;) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ErrnoPath("mkdir", cur, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return ErrnoPath("lstat", cur, errno);
    missing.push_back(cur);
    const std::string parent = pathx::Dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirMode) != 0) return ErrnoPath("mkdir", *it, errno);
    created.dir(*it);
    (void)::chmod(it->c_str(), kDirMode);
  }
  return Error();
}

// One new file below the project, never replacing anything already there.
Error WriteNew(const std::string& root, const std::string& rel, std::string_view data,
               Created& created, std::vector<projects::TrackRequest>& reqs) {
  const std::string path = pathx::Join({root, rel});
  if (Error err = MkdirRecorded(pathx::Dir(path), created))
    return Errorf("new: mkdir for {}: {}", rel, err);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return Errorf("new: write {}: {}", rel, ErrnoPath("open", path, errno));
  fsutil::File f(fd, path);
  struct stat st {};
  auto record = [&] {
    if (::fstat(fd, &st) == 0) created.file(path, Created::StampOf(st));
  };
  (void)f.Chmod(kFileMode);  // exactly these bits, whatever the umask
  Error err = f.Write(data);
  record();  // before the close, so that even a failed write is taken back
  if (err) return Errorf("new: write {}: {}", rel, err);
  if (Error cerr = f.Close()) return Errorf("new: close {}: {}", rel, cerr);
  reqs.push_back({rel, kFileMode, ""});
  return Error();
}

Result<KitInstallPlan> ResolveKitInstallSource(const ctx::Context& ctx, const std::string& kit,
                                               const newParams& p) {
  if (Error err = kitloader::ValidateInstallableKitID(kit)) return Errorf("new: {}", err);
  if (!p.Remote) return KitInstallPlan{kit, p.KitsDir};
  remote_registry::MaterializeParams mp;
  mp.KitName = kit;
  mp.RegistryURL = p.RegistryURL;
  mp.Channel = p.Channel;
  mp.Version = p.Version;
  mp.CurrentVersion = p.CLIVersion;
  auto m = remote_registry::Materialize(ctx, mp);
  if (!m.ok())
    return Errorf("new: fetch kit {} from the remote registry: {}", strutil::Quote(kit), m.error());
  return KitInstallPlan{kit, m->Root};
}

// Refuses a target that cannot become the new project, before anything is
// fetched or written.
Error Preflight(const std::string& target, bool force) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Errorf("new: stat target: {}", ErrnoPath("stat", target, errno));
  }
  if (!S_ISDIR(st.st_mode))
    return Error::New(fmt::format("new: target {} exists and is not a directory", target));
  ZV_ASSIGN_OR_RETURN(bool occupied, fsutil::DirIsOccupied(target));
  ZV_ASSIGN_OR_RETURN(bool managed, projects::DirHasManifest(target));
  if (!occupied) return Error();
  if (!force)
    return Error::New(
               fmt::format("new: target {} already exists; re-run with --force to overwrite", target))
        .WithExitCode(6);
  // A managed folder is never a fresh project: refused before any write.
  if (managed) return Errorf("new: init manifest: {}", projects::ErrManifestAlreadyExists());
  return Error();
}

Result<int64_t> InstallKit(const ctx::Context& ctx, const std::string& root,
                           const std::string& source_root, const std::string& kit, Created& created,
                           std::vector<projects::TrackRequest>& reqs) {
  auto src = kitsource::NewLocalFS(source_root);
  if (!src.ok()) return Errorf("new: open kitsource: {}", src.error());
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(**src);
  if (walker == nullptr) return Error::New("new: kitsource does not support recursive walk");
  kitsource::KitID id(kit);
  if (Error err = id.Validate()) return Errorf("new: invalid kit id {}: {}", strutil::Quote(kit), err);
  int64_t n = 0;
  Error err = walker->WalkDir(ctx, id, "", [&](const std::string& rel) -> Error {
    if (Error e = ctx.Err()) return e;
    auto bytes = (*src)->Read(ctx, id, rel);
    if (!bytes.ok()) return bytes.error();
    ZV_TRY_STATUS(WriteNew(root, "kits/" + kit + "/" + rel, *bytes, created, reqs));
    ++n;
    return Error();
  });
  if (err) return Errorf("new: install kit {}: {}", kit, err);
  return n;
}

}  // namespace

Created::Stamp Created::StampOf(const struct stat& st) {
  Stamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

void Created::Undo() {
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->path.c_str(), &st) != 0) continue;
    // Only the file this run made: one put there since is left alone.
    const Stamp now = StampOf(st);
    if (!S_ISREG(st.st_mode) || now.dev != it->stamp.dev || now.ino != it->stamp.ino ||
        now.size != it->stamp.size || now.ctime_ns != it->stamp.ctime_ns)
      continue;
    (void)::unlink(it->path.c_str());
  }
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) (void)::rmdir(it->c_str());
}

json::Value runResult::ToJSON() const {
  json::Object o;
  o.Set("project", Project);
  o.Set("dir", Dir);
  o.Set("files_written", FilesWritten);
  o.Set("manifest_version", ManifestVersion);
  if (!Snapshot.empty()) o.Set("snapshot", Snapshot);
  return json::Value(std::move(o));
}

std::vector<std::string> SplitKits(const std::string& raw) {
  std::vector<std::string> out;
  for (const std::string& piece : strutil::Split(raw, ",")) {
    std::string t(strutil::TrimSpace(piece));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::map<std::string, std::string> DefaultSeedFiles(const std::string& name) {
  return {
      {"README.md",
       fmt::format("# {}\n\nCreated by zv. Run `zv --help` to manage this project.\n", name)},
      {".zolvane/project.yaml", fmt::format("name: {}\nversion: 0.1.0\n", name)},
  };
}

Error ValidateParams(const newParams& p) {
  if (p.CWD.empty()) return Error::New("new: empty cwd");
  if (p.ProjectName.empty()) return ValidationError("new: project name is required");
  if (p.ProjectName == "." || p.ProjectName == "..")
    return ValidationError(
        fmt::format("new: {} is not a valid project name", strutil::Quote(p.ProjectName)));
  if (!Matches(p.ProjectName, kProjectNamePattern))
    return ValidationError(fmt::format("new: invalid project name {} (allowed: {})",
                                       strutil::Quote(p.ProjectName), kProjectNamePattern));
  if (!p.Template.empty() && !Matches(p.Template, "^[a-z0-9-]+$"))
    return ValidationError(fmt::format("new: invalid --template {}", strutil::Quote(p.Template)));
  for (const std::string& k : p.Kits)
    if (!Matches(k, "^[a-z0-9-]+$"))
      return ValidationError(fmt::format("new: invalid --kits entry {}", strutil::Quote(k)));
  return Error();
}

Result<runResult> RunNew(const ctx::Context& ctx, const newParams& p) {
  ZV_TRY_STATUS(ValidateParams(p));
  const std::string target = pathx::Join({p.CWD, p.ProjectName});
  std::vector<std::string> kits;
  if (!p.Template.empty()) kits.push_back(p.Template);
  kits.insert(kits.end(), p.Kits.begin(), p.Kits.end());
  for (const std::string& k : kits)
    if (Error err = kitloader::ValidateInstallableKitID(k)) return Errorf("new: {}", err);
  ZV_TRY_STATUS(Preflight(target, p.Force));
  std::vector<KitInstallPlan> plans;
  for (const std::string& k : kits) {
    ZV_ASSIGN_OR_RETURN(KitInstallPlan plan, ResolveKitInstallSource(ctx, k, p));
    plans.push_back(std::move(plan));
  }

  Created created;
  auto fail = [&](Error err) -> Error {
    created.Undo();
    return err;
  };
  if (Error err = MkdirRecorded(target, created)) return fail(Errorf("new: mkdir target: {}", err));
  std::vector<projects::TrackRequest> reqs;
  int64_t count = 0;
  for (const auto& [rel, text] : DefaultSeedFiles(p.ProjectName)) {
    if (Error err = WriteNew(target, rel, text, created, reqs)) return fail(err);
    ++count;
  }
  for (const KitInstallPlan& plan : plans) {
    auto n = InstallKit(ctx, target, plan.sourceDir, plan.kitName, created, reqs);
    if (!n.ok()) return fail(n.error());
    count += *n;
  }
  // The lock file is the run's own when it was not there before.
  const std::string lock_path = pathx::Join({target, ".zolvane", ".lock"});
  struct stat lst {};
  const bool lock_existed = ::lstat(lock_path.c_str(), &lst) == 0;
  {
    auto lp = projects::LockProject(ctx, target);
    if (!lp.ok()) return fail(Errorf("new: init manifest: {}", lp.error()));
    if (!lock_existed && ::lstat(lock_path.c_str(), &lst) == 0)
      created.file(lock_path, Created::StampOf(lst));
    // One manifest write records every file this run made.
    auto tracker = (*lp)->NewTracked(ctx, p.ProjectName, p.CreatedBy, reqs);
    if (!tracker.ok()) {
      (void)(*lp)->Close();
      return fail(Errorf("new: init manifest: {}", tracker.error()));
    }
  }
  (void)scriptaudit::AuditProjectAndWriteSnapshot(ctx, target);
  if (auto home = userenv::Home(); home.ok()) (void)projectregistry::AddFrom(ctx, *home, target);
  runResult r;
  r.Project = p.ProjectName;
  r.Dir = target;
  r.FilesWritten = count;
  r.ManifestVersion = 1;
  return r;
}

// ---- The command ---------------------------------------------------------------

namespace {

class NewVM : public render::ViewModel {
 public:
  explicit NewVM(runResult r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override { return render::WrapJSON("new", r_.ToJSON()).ToValue(); }
  Error ToPlain(io::Writer& out) const override {
    std::string s = fmt::format("[OK] project {} created at {} ({} files tracked)\n", r_.Project,
                                r_.Dir, r_.FilesWritten);
    if (!r_.Snapshot.empty()) s += fmt::format("[i] pre-new snapshot: {}\n", r_.Snapshot);
    return out.Write(s);
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    std::string s = fmt::format("{} project {} created at {} {}\n", t.Marker("ok"),
                                t.Bold.Render(r_.Project), t.Path.Render(r_.Dir),
                                t.Faint.Render(fmt::format("({} files tracked)", r_.FilesWritten)));
    if (!r_.Snapshot.empty())
      s += fmt::format("{} pre-new snapshot: {}\n", t.Marker("info"), t.Faint.Render(r_.Snapshot));
    return out.Write(s);
  }

 private:
  runResult r_;
};

std::string VersionOf(const Command& c) {
  for (const Command* p = &c; p != nullptr; p = p->Parent())
    if (!p->Version.empty()) return p->Version;
  return "";
}

help::HelpSpec NewHelp() {
  help::HelpSpec s;
  s.Details =
      "Create a new Zolvane project at ./<project-name>/. Records an ownership manifest so "
      "update and uninstall act precisely on ZV-managed files.";
  s.Examples = {"zv new myproj", "zv new myproj --template torvik", "zv new myproj --force"};
  s.Effects =
      "Creates ./<project-name>/ directory and writes project ownership manifest and seed content.";
  s.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                            {1, "command failure"},
                                            {2, "invalid flags or project name"},
                                            {6, "target directory already exists without --force"}};
  return s;
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("new <project-name>", "Bootstrap a new Zolvane project");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    auto& fs = self.Flags();
    fs.String("template", "", "", "Bootstrap from a single kit (mutually exclusive with --kits)");
    fs.String("kits", "", "", "Comma-separated list of kits to preinstall");
    fs.String("kits-dir", "", "", "Kits source directory (default: ./kits or $ZOLVANE_KITS_DIR)");
    fs.Bool("force", "", false, "Overwrite an existing target directory");
    fs.Bool("remote", "", true,
            "Preinstall --template/--kits from the authenticated remote registry (default; use "
            "--local for an explicit dev/CI source)");
    fs.Bool("local", "", false,
            "Preinstall --template/--kits from an explicit local kit source instead of the remote "
            "registry (dev/CI)");
    fs.String("registry-url", "", "",
              "Remote registry base URL (default: $ZOLVANE_REGISTRY_URL, else the built-in "
              "service address)");
    fs.String("channel", "", "stable", "Remote registry channel (beta requires explicit opt-in)");
    fs.String("version", "", "", "Remote kit version (defaults to channel latest)");
    help::ConfigureHelp(&self, NewHelp());
  });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto fail = [&](Error err) {
      if (!errors::ExitCode(err)) err = err.WithExitCode(1);
      return render::EmitError(r.get(), uf.JSON, err);
    };
    auto& fs = c.Flags();
    newParams p;
    p.ProjectName = args[0];
    p.Template = fs.GetString("template").value_or("");
    p.Kits = SplitKits(fs.GetString("kits").value_or(""));
    std::string kits_dir = fs.GetString("kits-dir").value_or("");
    const std::string env_dir = env::Get("ZOLVANE_KITS_DIR");
    const bool explicit_dir = !kits_dir.empty() || !env_dir.empty();
    if (kits_dir.empty() && !env_dir.empty()) kits_dir = env_dir;
    if (kits_dir.empty()) kits_dir = "kits";
    auto remote = remote_registry::ResolveEffectiveRemote(
        "new", fs.Changed("remote"), fs.GetBool("remote").value_or(true), fs.Changed("local"),
        fs.GetBool("local").value_or(false), explicit_dir);
    if (!remote.ok()) {
      Error e = remote.error();
      return fail(errors::ExitCode(e) ? e : e.WithExitCode(2));
    }
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return fail(Errorf("new: getwd: {}", ErrnoPath("getwd", "", errno)));
    p.CWD = buf;
    p.KitsDir = pathx::IsAbs(kits_dir) ? kits_dir : pathx::Join({p.CWD, kits_dir});
    p.Force = fs.GetBool("force").value_or(false);
    p.Remote = *remote;
    p.RegistryURL = fs.GetString("registry-url").value_or("");
    p.Channel = fs.GetString("channel").value_or("stable");
    p.Version = fs.GetString("version").value_or("");
    const std::string v = VersionOf(c);
    p.CLIVersion = v.empty() ? "dev" : v;
    p.CreatedBy = "zv " + p.CLIVersion;
    auto res = RunNew(c.Context(), p);
    if (!res.ok()) return fail(res.error());
    return r->Render(NewVM(*res));
  };
  return cmd;
}

}  // namespace zv::newcmd
