/*
 * Gives skills that declare the same runtime one shared folder, named by the hash of the
 * declaration, and binds each skill to it through a manifest on disk. Install checks the
 * entrypoints, has the folder built in staging and renamed into place when it is not ready, and
 * writes the manifest last. Activate and Verify start from that manifest, so both depend on an
 * earlier Install. Upgrade installs again when the manifest is absent or no longer matches the
 * declaration, and Repair runs Verify, Remove and Install under a per-skill lock. No state is held
 * in memory between calls.
 */
#include "core/skillenv/skillenv.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/tempdir.h"
#include "platform/lockhome/lockhome.h"
#include "platform/procx/procx.h"
#include "state/featureflags/featureflags.h"

namespace zv::skillenv {

// Callers tell these apart by identity with errors::Is, as Repair does for a busy lock. Where one
// is wrapped, it goes in as the error value and the inner cause only as message text.
ZV_DEFINE_SENTINEL(ErrInstallFailed, "skillenv: install failed")
ZV_DEFINE_SENTINEL(ErrLockBusy, "skillenv: lock busy (another zv skill mutation in progress)")
ZV_DEFINE_SENTINEL(ErrRepairInProgress, "skillenv: repair already in progress for this skill")
ZV_DEFINE_SENTINEL(ErrToolMissing, "skillenv: required tool missing")
ZV_DEFINE_SENTINEL(ErrSkillMissingKit, "skillenv: skill missing kit or name")

namespace {

constexpr uint32_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0600;
constexpr const char* kManifestName = ".manifest.json";
// The project file that pnpm add records the packages in. Nothing of the skill goes into it, so it
// is the same in every environment.
constexpr const char* kPackageJSON = "{\"name\":\"zolvane-skill-env\",\"version\":\"0.0.0\",\"private\":true}\n";
constexpr const char* kUvInstallHint =
    " (install uv with: curl -LsSf https://astral.sh/uv/install.sh | sh)";

// What every operation starts from: the skill's identifiers, or why there
// is nothing to do.
struct Target {
  // Points into the caller's Skill, so a Target must not outlive the Skill it was made from.
  const skillloader::Skill* loaded = nullptr;  // null: nothing to do
  // The first two are sanitized and serve as path segments; empty means the skill has no usable
  // identity.
  std::string kit, skill, kind;
};

// Leaves loaded null when the switch is off or the skill has no parsed declaration. The operations
// below test that pointer first, which is what turns them into no-ops.
Target TargetOf(const Skill& s) {
  Target t;
  if (!IsEnabled() || !s.Loaded) return t;
  t.loaded = &*s.Loaded;
  t.kind = EnvKind(*s.Loaded);
  t.kit = SanitizeIdent(s.Kit);
  if (!s.Loaded->Name.empty()) {
    t.skill = SanitizeIdent(s.Loaded->Name);
  } else if (!s.Loaded->Path.empty()) {
    // An unnamed skill is called after the folder its file lies in: "/a/My Skill/skill.yaml" gives
    // "My Skill", which becomes "my_skill".
    t.skill = SanitizeIdent(pathx::Base(pathx::Dir(s.Loaded->Path)));
  }
  return t;
}

// Both parts are needed: with an empty skill the record path would name the whole kit folder, and
// Remove would delete the records of its other skills.
bool HasIdents(const Target& t) { return !t.kit.empty() && !t.skill.empty(); }

Result<std::string> HomeDir() { return featureflags::Home(); }

std::string RecordDir(const std::string& env_root, const Target& t) {
  return pathx::Join({env_root, t.kit, t.skill});
}

// Works on a copy, so the declared order stays as it was. Sorting makes two declarations that
// differ only in package order hash alike.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A declared block is an array even when empty, so that a Python block
// and a Node block without packages or version (or a Python skill with and
// without an empty Node block) do not hash alike and share one folder that
// is ready for only one of them.
json::Value PackageList(const std::optional<skillloader::LanguageRuntime>& rt) {
  if (!rt) return nullptr;
  json::Array a;
  for (auto& p : Sorted(rt->Packages)) a.push_back(p);
  return a;
}

// A Stat that fails for whatever reason counts as absent, not only a missing file.
bool Exists(const std::string& p) { return fsutil::Stat(p).ok(); }

// Looks for one marker per language, not at the packages themselves. That is enough for a folder
// BuildShared made, because it gets its final name only after every install step has succeeded.
// The markers must stay in step with what InstallPython and InstallNode leave behind.
bool CacheReady(const std::string& dir, const std::string& kind) {
  auto st = fsutil::Stat(dir);
  if (!st.ok() || !st->IsDir()) return false;
  if ((kind == "python" || kind == "both") && !Exists(dir + "/venv/pyvenv.cfg")) return false;
  if ((kind == "node" || kind == "both") && !Exists(dir + "/node_modules")) return false;
  return true;
}

// Expects a cleaned relative path, where any ".." stands at the front. "../x" escapes, while "..x"
// is an ordinary name and does not.
bool Escapes(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Removes a folder tree zv made itself (a staging folder, a record folder).
Error RemoveTree(const std::string& dir) {
  // The error_code form reports a failure instead of throwing, which matters because a destructor
  // calls this too. A folder that does not exist is no error, and links inside are removed without
  // being followed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return fsutil::NewPathError("remove", dir, fsutil::Errno(ec.value()));
  return {};
}

// Runs a tool found on PATH in dir, its output discarded, with every
// variable that could add a package source or other configuration taken
// out, so the command line alone names the index.
Error RunTool(const ctx::Context& ctx, const std::string& tool, std::vector<std::string> args,
              const std::string& dir) {
  // Sets no time limit of its own, so how long a download may take is left to ctx.
  procx::RunSpec spec;
  spec.program = tool;
  spec.args = std::move(args);
  spec.env = ScrubIndexEnv(env::Environ());
  spec.cwd = dir;
  spec.timeout = procx::kNoTimeout;
  spec.output_cap = 0;
  spec.discard_stderr = true;
  auto out = procx::Run(ctx, spec);
  if (!out.ok()) return out.error();
  // The tool ran but ended badly. Its output was discarded, so the description of the exit is all
  // the caller learns.
  if (!out->ok()) return Error::New(procx::DescribeExit(*out, spec.timeout));
  return {};
}

// Checks every pin before uv is even looked up, so one loose spec fails the install before a
// process starts. Then it makes the virtual environment and installs into it, all inside the
// staging folder.
Error InstallPython(const ctx::Context& ctx, const std::string& stage,
                    const skillloader::LanguageRuntime& py) {
  for (const auto& p : py.Packages)
    if (Error e = RequireExactPythonPin(p))
      return Errorf("{}: python packages: {}", ErrInstallFailed(), e.Message());
  auto uv = procx::LookPath("uv");
  if (!uv.ok()) return Errorf("{}: uv{}", ErrToolMissing(), kUvInstallHint);
  std::string venv = stage + "/venv";
  std::vector<std::string> args = {"venv"};
  // Without a declared version uv picks the interpreter itself; UV_PYTHON cannot steer that
  // choice, since RunTool takes it out of the environment.
  if (!py.Version.empty()) args.insert(args.end(), {"--python", py.Version});
  args.push_back(venv);
  if (Error e = RunTool(ctx, *uv, args, stage))
    return Errorf("{}: uv venv: {}", ErrInstallFailed(), e.Message());
  // A bare environment is complete here: it already has the pyvenv.cfg that CacheReady looks for.
  if (py.Packages.empty()) return {};
  // Wheels only: installing an environment never runs a package's build
  // code on this machine.
  args = {"pip", "install", "--no-build", "--index-url", kPythonIndexURL, "--python",
          venv + "/bin/python"};
  // The --python above aims the install at the staged environment rather than one uv would
  // discover. The specs follow the options, and the pin check has already refused any that would
  // read as a flag.
  args.insert(args.end(), py.Packages.begin(), py.Packages.end());
  if (Error e = RunTool(ctx, *uv, args, stage))
    return Errorf("{}: uv pip install: {}", ErrInstallFailed(), e.Message());
  return {};
}

// Follows the order of InstallPython: every pin is checked, then the tool is looked up, and only
// then is anything written to the staging folder.
Error InstallNode(const ctx::Context& ctx, const std::string& stage,
                  const skillloader::LanguageRuntime& node) {
  for (const auto& p : node.Packages)
    if (Error e = RequireExactNodePin(p))
      return Errorf("{}: node packages: {}", ErrInstallFailed(), e.Message());
  auto pnpm = procx::LookPath("pnpm");
  if (!pnpm.ok()) return Errorf("{}: pnpm", ErrToolMissing());
  if (Error e = fsutil::MkdirAll(stage, kDirMode))
    return Errorf("{}: mkdir stage: {}", ErrInstallFailed(), e.Message());
  // Has to be in place before pnpm add runs, so that pnpm treats the staging folder as the
  // project.
  if (Error e = fsutil::WriteFileAtomic(stage + "/package.json", kPackageJSON, kFileMode))
    return Errorf("{}: write package.json: {}", ErrInstallFailed(), e.Message());
  // With nothing to add pnpm is not run, so node_modules is made by hand; without it CacheReady
  // would never accept the folder.
  if (node.Packages.empty()) {
    if (Error e = fsutil::MkdirAll(stage + "/node_modules", kDirMode))
      return Errorf("{}: mkdir node_modules: {}", ErrInstallFailed(), e.Message());
    return {};
  }
  // --ignore-scripts keeps the packages' install scripts from running, the counterpart of
  // --no-build for Python. The hoisted linker lays the packages out flat in node_modules, the
  // folder Activate points NODE_PATH at.
  std::vector<std::string> args = {"add", "--save-prod", "--ignore-scripts",
                                   "--config.node-linker=hoisted", "--registry",
                                   kNodeRegistryURL};
  args.insert(args.end(), node.Packages.begin(), node.Packages.end());
  if (Error e = RunTool(ctx, *pnpm, args, stage))
    return Errorf("{}: pnpm add: {}", ErrInstallFailed(), e.Message());
  return {};
}

// Builds the environments in a fresh staging folder and moves it into
// place as the shared folder of the hash. A lost race to another install
// of the same runtime is a success when the winner's folder is ready.
Error BuildShared(const ctx::Context& ctx, const Target& t, const std::string& cache_root,
                  const std::string& hash) {
  if (Error e = fsutil::MkdirAll(cache_root, kDirMode))
    return Errorf("skillenv: mkdir cache root: {}", e);
  // The staging folder lies inside the cache root so that the final step is a rename within one
  // folder, not a copy between file systems. Until then no reader finds a half-built environment
  // under the hash.
  auto stage = fsutil::MakeTempDirIn(cache_root, ".staging-");
  if (!stage.ok()) return Errorf("skillenv: stage dir: {}", stage.error());
  // Deletes the staging folder on every way out, early errors included, unless dir has been
  // cleared. A failed deletion is ignored, so it does not hide the result of the build.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) RemoveTree(dir);
    }
  } cleanup{*stage};
  // Both languages build side by side in the same staging folder, venv next to node_modules, so a
  // failure in either discards both.
  if (t.loaded->Runtime.Python)
    if (Error e = InstallPython(ctx, *stage, *t.loaded->Runtime.Python)) return e;
  if (t.loaded->Runtime.Node)
    if (Error e = InstallNode(ctx, *stage, *t.loaded->Runtime.Node)) return e;
  auto root = fsutil::Root::Open(cache_root);
  if (!root.ok()) return Errorf("{}: rename cache: {}", ErrInstallFailed(), root.error().Message());
  // Must not replace an existing folder: another install may have published the same hash
  // meanwhile, and running skills may already be using it.
  Error e = fsutil::RenameNoReplaceBetween(*root, pathx::Base(*stage), *root, hash);
  if (!e) {
    // The folder now lives under its hash and belongs to the cache, so the destructor has nothing
    // left to delete.
    cleanup.dir.clear();
    return {};
  }
  int code = fsutil::ErrnoOf(e);
  // A name already in use can show up as the sentinel or as one of two error numbers, so all three
  // are accepted as a lost race.
  bool taken = errors::Is(e, fsutil::ErrExist()) || code == EEXIST || code == ENOTEMPTY;
  // An equal hash means an equal declaration, so the folder found there serves just as well and
  // Cleanup drops the staged one.
  if (taken && CacheReady(pathx::Join({cache_root, hash}), t.kind)) return {};
  return Errorf("{}: rename cache: {}", ErrInstallFailed(), e.Message());
}

// Creates the record folder when needed, since Remove deletes the folder along with the manifest.
Error WriteManifest(const std::string& record_dir, const Manifest& m) {
  if (Error e = fsutil::MkdirAll(record_dir, kDirMode)) return Errorf("skillenv: mkdir record: {}", e);
  // The atomic write replaces the record in one rename and deletes its
  // temporary file when any step fails, so a reader sees one whole record.
  if (Error e = fsutil::WriteFileAtomic(pathx::Join({record_dir, kManifestName}),
                                        EncodeManifest(m), kFileMode))
    return Errorf("skillenv: rename manifest: {}", e);
  return {};
}

// Takes the hash and folder from the caller, so the manifest names exactly what Install built or
// found. Kit and skill are the sanitized forms, and the packages are sorted as they were for the
// hash.
Manifest ManifestFor(const Target& t, const std::string& hash, const std::string& cache_dir) {
  Manifest m;
  m.Kit = t.kit;
  m.Skill = t.skill;
  m.EnvKind = t.kind;
  m.RuntimeHash = hash;
  m.CacheDir = cache_dir;
  if (const auto& py = t.loaded->Runtime.Python) {
    m.PythonVersion = py->Version;
    m.PythonPkgs = Sorted(py->Packages);
  }
  if (const auto& node = t.loaded->Runtime.Node) {
    m.NodeVersion = node->Version;
    m.NodePkgs = Sorted(node->Packages);
  }
  return m;
}

// Runs in Install before any folder is made, and only on the text of the paths. An empty
// entrypoint, or one for a language the skill does not declare, is passed over. Links are resolved
// later, by CheckResolvedEntrypoints.
Error CheckStaticEntrypoints(const Target& t) {
  const auto& rt = t.loaded->Runtime;
  const auto& ep = t.loaded->Entrypoint;
  if (rt.Python && !ep.Python.empty())
    if (Error e = ValidateEntrypointPath(ep.Python)) return e;
  if (rt.Node && !ep.Node.empty())
    if (Error e = ValidateEntrypointPath(ep.Node)) return e;
  return {};
}

// The manifest is a file that can change after Install, so its folder is checked again before use.
// With the root "/h/cache", the folder "/h/cache/../x" cleans to "/h/x", which is "../x" from the
// root and is refused.
Error CheckCacheDirInside(const std::string& cache_dir, const std::string& cache_root) {
  std::string dir = pathx::Clean(cache_dir), root = pathx::Clean(cache_root);
  auto rel = pathx::Rel(root, dir);
  if (!rel.ok() || Escapes(*rel) || pathx::IsAbs(*rel))
    return Errorf("{}: manifest cache_dir {} escapes cache root {}", ErrUnsafeEntrypointPath(),
                  strutil::Quote(cache_dir), strutil::Quote(cache_root));
  return {};
}

// Goes by the kind in the manifest, because that decides which environment Activate sets up. A
// skill without a path has no folder to resolve against and passes.
Error CheckResolvedEntrypoints(const Target& t, const std::string& kind) {
  if (t.loaded->Path.empty()) return {};
  std::string dir = pathx::Dir(t.loaded->Path);
  const auto& ep = t.loaded->Entrypoint;
  if ((kind == "python" || kind == "both") && !ep.Python.empty()) {
    auto r = ResolveEntrypointSafe(dir, ep.Python);
    if (!r.ok()) return r.error();
  }
  if ((kind == "node" || kind == "both") && !ep.Node.empty()) {
    auto r = ResolveEntrypointSafe(dir, ep.Node);
    if (!r.ok()) return r.error();
  }
  return {};
}

// False means only a wrong type. A missing or null key leaves the default in place and succeeds,
// which lets EncodeManifest leave out empty fields.
bool ReadString(const json::Value& v, std::string_view key, std::string* out) {
  const json::Value* f = v.Get(key);
  if (!f || f->is_null()) return true;
  if (!f->is_string()) return false;
  *out = f->as_string();
  return true;
}

// Appends while it checks, so a wrong item can leave part of the list behind; ReadManifest then
// drops the whole manifest.
bool ReadStrings(const json::Value& v, std::string_view key, std::vector<std::string>* out) {
  const json::Value* f = v.Get(key);
  if (!f || f->is_null()) return true;
  if (!f->is_array()) return false;
  for (const auto& item : f->as_array()) {
    if (!item.is_string()) return false;
    out->push_back(item.as_string());
  }
  return true;
}

// The lock file sits beside the record folder, as <kit>/<skill>.lock, not in it: Repair deletes
// that folder while it holds the lock. The wait is zero, and a lock held elsewhere is reported as
// ErrLockBusy.
Result<lockhome::Lock> AcquireSkillLock(const ctx::Context& ctx, const std::string& env_root,
                                        const Target& t) {
  if (!HasIdents(t)) return ErrSkillMissingKit();
  std::string dir = pathx::Join({env_root, t.kit});
  if (Error e = fsutil::MkdirAll(dir, kDirMode)) return Errorf("skillenv: lock mkdir: {}", e);
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({dir, t.skill + ".lock"}),
                                    std::chrono::nanoseconds(0));
  if (lock.ok()) return lock;
  if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrLockBusy();
  return Errorf("skillenv: lock acquire: {}", lock.error());
}

}  // namespace

// The default covers Unknown and also any number outside the enum.
std::string StatusName(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::Missing: return "missing";
    case Status::Corrupt: return "corrupt";
    default: return "unknown";
  }
}

// On unless someone has explicitly turned the flag off. An unknown flag or one without an explicit
// setting counts as on, whatever default the flag carries.
bool IsEnabled() {
  const featureflags::Flag* flag = featureflags::Find("skill_runtime");
  if (!flag) return true;
  featureflags::ExplicitState st = flag->Explicit();
  return st.is_explicit ? st.on : true;
}

Result<std::string> EnvRoot() {
  ZV_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return pathx::Join({home, "skills"});
}

Result<std::string> CacheRoot() {
  ZV_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return pathx::Join({home, "cache"});
}

// Goes by whether a block is declared, not by what it holds: an empty Python block still makes the
// kind "python".
std::string EnvKind(const skillloader::Skill& loaded) {
  bool py = loaded.Runtime.Python.has_value(), node = loaded.Runtime.Node.has_value();
  if (py && node) return "both";
  if (py) return "python";
  if (node) return "node";
  return "none";
}

// An empty path without an error means there is no record to speak of, which Remove takes as
// success. A skill of kind "none" still gets a path, so a record left from an earlier declaration
// can be removed.
Result<std::string> RecordPath(const Skill& skill) {
  Target t = TargetOf(skill);
  if (!t.loaded || !HasIdents(t)) return std::string();
  ZV_ASSIGN_OR_RETURN(std::string root, EnvRoot());
  return RecordDir(root, t);
}

// Turns a name into a single lower-case path segment. Each character outside the allowed set,
// slashes included, becomes one underscore: "Foo Bar/é" gives "foo_bar__", with one underscore for
// the two bytes of "é".
std::string SanitizeIdent(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('_');
    }
    char32_t cp = 0;
    // Steps over the whole character, so its later bytes add no further underscores. The minimum
    // of one keeps the loop moving whatever width the decoder reports.
    i += std::max<size_t>(1, strutil::DecodeRune(in.substr(i), &cp));
  }
  // "." and ".." would name the current or parent folder, so a name made only of dots is refused.
  // An empty name meets the same test, and HasIdents reads the empty result as no identity.
  if (std::all_of(out.begin(), out.end(), [](char ch) { return ch == '.'; })) return "";
  return out;
}

// The exact text that is hashed. Package order does not matter, but a repeated package does, since
// nothing here drops duplicates. Any change to the keys or the encoding gives existing
// declarations a new hash.
std::string CanonicalRuntime(const skillloader::Runtime& rt) {
  json::Object o;
  o.Set("node_packages", PackageList(rt.Node));
  // An undeclared block and one without a version both give an empty string; the package list,
  // null against an array, keeps the two apart.
  o.Set("node_version", rt.Node ? rt.Node->Version : std::string());
  o.Set("python_packages", PackageList(rt.Python));
  o.Set("python_version", rt.Python ? rt.Python->Version : std::string());
  // Raising this number changes every hash: Verify then calls existing records corrupt, and
  // Upgrade installs them anew.
  o.Set("schema_version", 1);
  return json::Encode(json::Value(std::move(o)));
}

// The hex text is both the folder name under the cache root and the value Verify and Upgrade
// compare with the manifest.
std::string HashRuntime(const skillloader::Runtime& rt) {
  return digest::Sha256Hex(CanonicalRuntime(rt));
}

namespace {

// uv reads its variables by their exact names; each of these adds a
// package or interpreter source, changes what an exact pin resolves to, or
// points uv at other configuration. UV_INDEX_ also covers the per-index
// credentials, which only serve indexes the command line never names.
bool UvSourceVariable(std::string_view key) {
  static const std::vector<std::string_view> kNames = {
      "UV_INDEX",           "UV_DEFAULT_INDEX",          "UV_EXTRA_INDEX_URL",   "UV_FIND_LINKS",
      "UV_NO_INDEX",        "UV_CONFIG_FILE",            "UV_INSECURE_HOST",     "UV_OVERRIDE",
      "UV_CONSTRAINT",      "UV_BUILD_CONSTRAINT",       "UV_TORCH_BACKEND",     "UV_PYTHON_INSTALL_MIRROR",
      "UV_PYPY_INSTALL_MIRROR", "UV_PYTHON_DOWNLOADS_JSON_URL",
      // The interpreter uv builds with, and where it looks for one.
      "UV_PYTHON", "UV_PYTHON_PREFERENCE", "UV_SYSTEM_PYTHON", "UV_PYTHON_INSTALL_DIR", "UV_MANAGED_PYTHON",
      "UV_NO_MANAGED_PYTHON", "UV_PROJECT_ENVIRONMENT"};
  // The prefix catches UV_INDEX_URL and the per-index names, while UV_INDEX itself lacks the last
  // underscore and so stands in the list.
  return key.starts_with("UV_INDEX_") || std::find(kNames.begin(), kNames.end(), key) != kNames.end();
}

// pip takes any PIP_ variable and folds the rest of the name to a lower
// case option, so PIP_Find_Links is --find-links too.
bool PipSourceVariable(std::string_view key) {
  if (!key.starts_with("PIP_")) return false;
  static const std::vector<std::string_view> kOptions = {"index-url",    "extra-index-url", "find-links",
                                                         "no-index",     "config-file",     "trusted-host",
                                                         "constraint",   "cert",            "client-cert"};
  std::string option = strutil::ToLower(key.substr(4));
  // The list holds option names, so the rest of the variable is brought to that form first:
  // PIP_EXTRA_INDEX_URL becomes "extra_index_url" and then "extra-index-url".
  std::replace(option.begin(), option.end(), '_', '-');
  return std::find(kOptions.begin(), kOptions.end(), option) != kOptions.end();
}

// npm and pnpm take npm_config_ (and pnpm pnpm_config_) in any case, the
// rest folded to lower case with every underscore but a leading one read
// as a hyphen. The registry, any scope's registry, the configuration files
// read, the prefix the global one is found under, the hook file that may
// rewrite packages and the certificate check all change where packages
// come from.
bool NodeSourceVariable(std::string_view key) {
  std::string lower = strutil::ToLower(key);
  std::string option;
  for (std::string_view prefix : {"npm_config_", "pnpm_config_"})
    if (std::string_view(lower).starts_with(prefix)) option = lower.substr(prefix.size());
  if (option.empty()) return false;
  // Starts at the second character, so a leading underscore survives: "_auth_token" becomes
  // "_auth-token".
  for (size_t i = 1; i < option.size(); ++i)
    if (option[i] == '_') option[i] = '-';
  static const std::vector<std::string_view> kOptions = {
      "registry", "userconfig", "globalconfig", "prefix",       "pnpmfile",         "global-pnpmfile",
      "strict-ssl", "cafile",   "ca",           "node-options", "use-node-version", "script-shell"};
  // The suffix covers the registry of any scope, as in "npm_config_@scope:registry", which no
  // fixed list could name.
  return std::string_view(option).ends_with(":registry") ||
         std::find(kOptions.begin(), kOptions.end(), option) != kOptions.end();
}

// The variables every tool's runtime reads: an interpreter's own module
// path and start-up code (NODE_OPTIONS can --require anything, and
// PYTHONPATH runs a planted module as a build backend's), and the
// certificate bundles and switches that decide which servers are believed.
bool RuntimeSourceVariable(std::string_view key) {
  static const std::vector<std::string_view> kNames = {
      "NODE_OPTIONS",       "NODE_PATH",      "NODE_TLS_REJECT_UNAUTHORIZED", "NODE_EXTRA_CA_CERTS",
      "PYTHONPATH",         "PYTHONHOME",     "PYTHONSTARTUP",                "PYTHONHTTPSVERIFY",
      "SSL_CERT_FILE",      "SSL_CERT_DIR",   "REQUESTS_CA_BUNDLE",           "CURL_CA_BUNDLE",
      "UV_NATIVE_TLS"};
  return std::find(kNames.begin(), kNames.end(), key) != kNames.end();
}

}  // namespace

// Drops an entry when one of the four tests above knows its name and keeps the rest in order,
// among them PATH and HOME.
std::vector<std::string> ScrubIndexEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    // An entry without "=", or with nothing before it, has no name to test and is kept as it is.
    if (eq != std::string::npos && eq > 0) {
      std::string_view key(entry.data(), eq);
      if (UvSourceVariable(key) || PipSourceVariable(key) || NodeSourceVariable(key) || RuntimeSourceVariable(key))
        continue;
    }
    out.push_back(entry);
  }
  return out;
}

// The version and package keys of a language are written only when they hold something;
// ReadManifest takes their absence as empty, so a manifest survives the round trip.
std::string EncodeManifest(const Manifest& m) {
  json::Object o;
  o.Set("version", m.Version);
  o.Set("kit", m.Kit);
  o.Set("skill", m.Skill);
  o.Set("env_kind", m.EnvKind);
  o.Set("runtime_hash", m.RuntimeHash);
  o.Set("cache_dir", m.CacheDir);
  auto list = [](const std::vector<std::string>& v) {
    json::Array a(v.begin(), v.end());
    return json::Value(std::move(a));
  };
  if (!m.PythonVersion.empty()) o.Set("python_version", m.PythonVersion);
  if (!m.PythonPkgs.empty()) o.Set("python_packages", list(m.PythonPkgs));
  if (!m.NodeVersion.empty()) o.Set("node_version", m.NodeVersion);
  if (!m.NodePkgs.empty()) o.Set("node_packages", list(m.NodePkgs));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

Result<Manifest> ReadManifest(const std::string& record_dir) {
  auto text = fsutil::ReadFile(pathx::Join({record_dir, kManifestName}));
  // Handed on unwrapped, so that Verify and Upgrade can recognize a missing file and treat it
  // differently from an unreadable one.
  if (!text.ok()) return text.error();
  auto doc = json::Decode(*text);
  if (!doc.ok()) return Errorf("skillenv: decode manifest: {}", doc.error());
  Manifest m;
  const json::Value& v = *doc;
  bool ok = v.is_object();
  if (ok) {
    const json::Value* ver = v.Get("version");
    int64_t n = 0;
    // A manifest without a version keeps the default of 1 from the struct.
    if (ver && !ver->is_null()) {
      ok = ver->GetInt64(&n);
      m.Version = static_cast<int>(n);
    }
  }
  // Stops at the first field of the wrong type. Testing ok first also keeps the readers away from
  // a document that is not an object.
  ok = ok && ReadString(v, "kit", &m.Kit) && ReadString(v, "skill", &m.Skill) &&
       ReadString(v, "env_kind", &m.EnvKind) && ReadString(v, "runtime_hash", &m.RuntimeHash) &&
       ReadString(v, "cache_dir", &m.CacheDir) &&
       ReadString(v, "python_version", &m.PythonVersion) &&
       ReadStrings(v, "python_packages", &m.PythonPkgs) &&
       ReadString(v, "node_version", &m.NodeVersion) &&
       ReadStrings(v, "node_packages", &m.NodePkgs);
  if (!ok)
    return Errorf("skillenv: decode manifest: {}",
                  Error::New("json: a field has the wrong type"));
  return m;
}

// Takes no lock itself, so Repair can call it while holding one; two installs of the same runtime
// are settled by the rename in BuildShared.
Error Install(const ctx::Context& ctx, const Skill& skill) {
  Target t = TargetOf(skill);
  if (!t.loaded || t.kind == "none") return {};
  if (!HasIdents(t)) return ErrSkillMissingKit();
  if (Error e = CheckStaticEntrypoints(t)) return e;
  ZV_ASSIGN_OR_RETURN(std::string env_root, EnvRoot());
  ZV_ASSIGN_OR_RETURN(std::string cache_root, CacheRoot());
  std::string hash = HashRuntime(t.loaded->Runtime);
  std::string cache_dir = pathx::Join({cache_root, hash});
  // A ready folder is reused without running any tool, which is how a second skill with the same
  // runtime installs at once.
  if (!CacheReady(cache_dir, t.kind))
    if (Error e = BuildShared(ctx, t, cache_root, hash)) return e;
  // Comes last, so a failed build leaves the earlier record as it was and no manifest points at a
  // folder that was never finished.
  return WriteManifest(RecordDir(env_root, t), ManifestFor(t, hash, cache_dir));
}

// Sets up what the manifest records, not what the skill declares now: after an edit to the
// declaration, runs keep the old environment until Upgrade or Install writes a new record. With
// nothing to do it returns an empty list and no error.
Result<Activation> Activate(const ctx::Context&, const Skill& skill) {
  Target t = TargetOf(skill);
  if (!t.loaded || t.kind == "none") return Activation{};
  if (!HasIdents(t)) return ErrSkillMissingKit();
  ZV_ASSIGN_OR_RETURN(std::string env_root, EnvRoot());
  ZV_ASSIGN_OR_RETURN(std::string cache_root, CacheRoot());
  auto m = ReadManifest(RecordDir(env_root, t));
  if (!m.ok()) return Errorf("skillenv: read manifest: {}", m.error());
  // Both checks come before any path from the manifest reaches the child's variables.
  if (Error e = CheckCacheDirInside(m->CacheDir, cache_root)) return e;
  if (Error e = CheckResolvedEntrypoints(t, m->EnvKind)) return e;
  std::string dir = pathx::Clean(m->CacheDir);
  Activation a;
  std::vector<std::string> path_parts;
  // The order of the two blocks sets the search order. For "both" the PATH reads
  // <dir>/node_modules/.bin, then <dir>/venv/bin, then the inherited PATH, so the skill's own
  // tools are found first.
  if (m->EnvKind == "node" || m->EnvKind == "both") {
    a.Env.push_back("NODE_PATH=" + dir + "/node_modules");
    path_parts.push_back(dir + "/node_modules/.bin");
  }
  if (m->EnvKind == "python" || m->EnvKind == "both") {
    a.Env.push_back("VIRTUAL_ENV=" + dir + "/venv");
    path_parts.push_back(dir + "/venv/bin");
  }
  std::string old_path = env::Get("PATH");
  // An empty PATH is left out, since an empty element in a search path stands for the current
  // directory.
  if (!old_path.empty()) path_parts.push_back(old_path);
  std::string joined;
  for (const auto& p : path_parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += ':';
    joined += p;
  }
  a.Env.push_back("PATH=" + joined);
  return a;
}

// Missing means there is no manifest at all, while one that cannot be read or no longer fits is
// Corrupt. The difference matters to Repair, which acts only on Corrupt.
Result<Status> Verify(const ctx::Context&, const Skill& skill) {
  Target t = TargetOf(skill);
  if (!t.loaded || t.kind == "none") return Status::Unknown;
  if (!HasIdents(t)) return Status::Corrupt;
  ZV_ASSIGN_OR_RETURN(std::string env_root, EnvRoot());
  auto m = ReadManifest(RecordDir(env_root, t));
  if (!m.ok()) return fsutil::IsNotExist(m.error()) ? Status::Missing : Status::Corrupt;
  // A package added to the declaration changes the hash, so a record can be Corrupt while its
  // folder is perfectly intact.
  bool ok = m->RuntimeHash == HashRuntime(t.loaded->Runtime) && m->EnvKind == t.kind &&
            CacheReady(m->CacheDir, t.kind);
  return ok ? Status::Ok : Status::Corrupt;
}

Error Repair(const ctx::Context& ctx, const Skill& skill) {
  Target t = TargetOf(skill);
  if (!t.loaded) return {};
  if (!HasIdents(t)) return ErrSkillMissingKit();
  ZV_ASSIGN_OR_RETURN(std::string env_root, EnvRoot());
  // The lock stays in this variable to the end of the function, so the check, the removal and the
  // new install all happen under it.
  auto lock = AcquireSkillLock(ctx, env_root, t);
  if (!lock.ok()) {
    if (errors::Is(lock.error(), ErrLockBusy())) return ErrRepairInProgress();
    return Errorf("skillenv: repair lock: {}", lock.error());
  }
  auto status = Verify(ctx, skill);
  if (!status.ok()) return Errorf("skillenv: repair verify: {}", status.error());
  // A skill that was never installed is Missing and stays so; Repair does not stand in for
  // Install.
  if (*status != Status::Corrupt) return {};
  // Deletes the record only. The shared folder may serve other skills, and Install takes it over
  // again when it is ready.
  if (Error e = Remove(ctx, skill)) return Errorf("skillenv: repair remove: {}", e);
  if (Error e = Install(ctx, skill)) return Errorf("skillenv: repair install: {}", e);
  return {};
}

Error Upgrade(const ctx::Context& ctx, const Skill& skill) {
  Target t = TargetOf(skill);
  if (!t.loaded || t.kind == "none") return {};
  if (!HasIdents(t)) return ErrSkillMissingKit();
  ZV_ASSIGN_OR_RETURN(std::string env_root, EnvRoot());
  auto m = ReadManifest(RecordDir(env_root, t));
  // A missing manifest is no obstacle and leads on to Install, while one that exists but cannot be
  // read is reported and left for Repair.
  if (!m.ok() && !fsutil::IsNotExist(m.error()))
    return Errorf("skillenv: upgrade read manifest: {}", m.error());
  // Compares the record only, without looking at the shared folder; finding a damaged folder is
  // the job of Verify.
  if (m.ok() && m->RuntimeHash == HashRuntime(t.loaded->Runtime) && m->EnvKind == t.kind)
    return {};
  if (Error e = Install(ctx, skill)) return Errorf("skillenv: upgrade install: {}", e);
  return {};
}

// Leaves the shared folder in the cache, since other skills may be bound to it. Removing a record
// that does not exist succeeds.
Error Remove(const ctx::Context&, const Skill& skill) {
  ZV_ASSIGN_OR_RETURN(std::string dir, RecordPath(skill));
  if (dir.empty()) return {};
  if (Error e = RemoveTree(dir)) return Errorf("skillenv: remove {}: {}", dir, e);
  return {};
}

}  // namespace zv::skillenv
