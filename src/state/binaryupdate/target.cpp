#include "state/binaryupdate/target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/procx/procx.h"

namespace zv::binaryupdate {

namespace {

constexpr std::string_view kPackage = "zv";

// A receipt that exists but cannot be confirmed.
struct Uncertain {
  std::string file;
  Error cause;
  bool Found() const { return !file.empty(); }
};

struct Finding {
  InstallManager manager;
  Uncertain uncertain;
};

Error UncertainManagerError(std::string_view name, const Uncertain& u, std::string_view command) {
  Error cause = u.cause ? u.cause : Error::New("manager metadata was not verified");
  return Errorf(
      "{} ownership path detected but receipt {} could not be verified; refusing in-place "
      "update; run `{}` instead: {}",
      name, u.file, command, cause);
}

// The absolute, link-resolved, cleaned path; a missing part leaves the
// cleaned absolute path.
// Formerly resolveManagerPath.
Result<std::string> ResolveManagerPath(const std::string& p) {
  std::string abs = p;
  if (!pathx::IsAbs(abs)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Error::New(fmt::format("getwd: {}", std::strerror(errno)));
    abs = pathx::Join({buf, p});
  }
  abs = pathx::Clean(abs);
  auto real = fsutil::Realpath(abs);
  if (real.ok()) return pathx::Clean(*real);
  if (fsutil::Lstat(abs).ok()) return real.error();
  return abs;
}

InstallManager Homebrew(std::string evidence) {
  return {"homebrew", "Homebrew", "brew upgrade zv", std::move(evidence)};
}
InstallManager Scoop(std::string evidence) {
  return {"scoop", "Scoop", "scoop update zv", std::move(evidence)};
}

// Formerly probeHomebrewReceipt.
Finding ProbeHomebrewReceipt(const std::string& exe, std::string_view os) {
  Finding f;
  const std::string root = VersionedManagerRoot(exe, "Cellar", kPackage, os);
  if (root.empty()) return f;
  const std::string receipt = root + "/INSTALL_RECEIPT.json";
  auto data = fsutil::ReadFile(receipt);
  if (!data.ok()) {
    f.uncertain = {receipt, data.error()};
    return f;
  }
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_object()) {
    f.uncertain = {receipt, v.ok() ? Error::New("receipt is not a JSON object") : v.error()};
    return f;
  }
  if (v->as_object().empty()) {
    f.uncertain = {receipt, Error::New("empty receipt")};
    return f;
  }
  f.manager = Homebrew(receipt);
  return f;
}

// Scoop's manifest.json with a non-blank "version".
// Formerly readScoopReceipt.
Finding ReadScoopReceipt(const std::string& manifest) {
  Finding f;
  auto data = fsutil::ReadFile(manifest);
  if (!data.ok()) {
    f.uncertain = {manifest, data.error()};
    return f;
  }
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_object()) {
    f.uncertain = {manifest, v.ok() ? Error::New("receipt is not a JSON object") : v.error()};
    return f;
  }
  if (strutil::TrimSpace(v->GetString("version")).empty()) {
    f.uncertain = {manifest, Error::New("receipt has no version")};
    return f;
  }
  f.manager = Scoop(manifest);
  return f;
}

// Formerly scoopShimTarget.
std::string ScoopShimTarget(std::string_view metadata) {
  for (const std::string& line : strutil::Split(metadata, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (strutil::ToLower(strutil::TrimSpace(line.substr(0, eq))) != "path") continue;
    std::string_view v = strutil::TrimSpace(std::string_view(line).substr(eq + 1));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Formerly probeScoopShimReceipt.
Finding ProbeScoopShimReceipt(const std::string& exe) {
  Finding f;
  const std::string norm = NormalizeWindowsPath(exe);
  constexpr std::string_view kShim = "/shims/zv.exe";
  if (!strutil::HasSuffix(norm, kShim) || norm.size() == kShim.size()) return f;
  // The root as written: the normalised text only lowers case and slashes.
  std::string root = exe.substr(0, exe.size() - kShim.size());
  const std::string metadata = root + "/shims/zv.shim";
  auto data = fsutil::ReadFile(metadata);
  if (!data.ok()) {
    auto present = fsutil::LstatIfPresent(metadata);
    if (present.ok() && !present->has_value()) return f;
    f.uncertain = {metadata, data.error()};
    return f;
  }
  const std::string target = ScoopShimTarget(*data);
  if (target.empty()) {
    f.uncertain = {metadata, Error::New("shim metadata has no executable path")};
    return f;
  }
  const std::string t = NormalizeWindowsPath(target);
  if (PathWithin(t, NormalizeWindowsPath(root + "/apps/zv"), "windows") &&
      strutil::HasSuffix(t, "/zv.exe")) {
    return ReadScoopReceipt(root + "/apps/zv/current/manifest.json");
  }
  f.uncertain = {metadata, Error::New(fmt::format(
                               "shim target {} is outside the same-root Scoop zv package", target))};
  return f;
}

Result<std::string> DefaultProbe(const ctx::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(std::string path, procx::LookPath(program));
  procx::RunSpec spec;
  spec.program = path;
  spec.args = args;
  spec.timeout = std::chrono::seconds(2);
  spec.combine_output = true;
  ZV_ASSIGN_OR_RETURN(procx::RunOutput out, procx::RunChecked(ctx, spec));
  return out.out;
}

bool IsWindows(std::string_view os) { return os == "windows"; }

}  // namespace

std::string PlatformOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string PlatformArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

std::string NormalizeWindowsPath(std::string_view p) {
  std::string s = strutil::ReplaceAll(strutil::TrimSpace(p), "\\", "/");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return strutil::ToLower(s);
}

bool PathWithin(std::string_view path, std::string_view root, std::string_view os) {
  if (IsWindows(os)) {
    const std::string p = NormalizeWindowsPath(path), r = NormalizeWindowsPath(root);
    if (p.empty() || r.empty()) return false;
    return p == r || strutil::HasPrefix(p, r + "/");
  }
  const std::string p = pathx::Clean(strutil::TrimSpace(path));
  const std::string r = pathx::Clean(strutil::TrimSpace(root));
  if (p.empty() || p == "." || r.empty() || r == ".") return false;
  auto rel = pathx::Rel(r, p);
  if (!rel.ok()) return false;
  return *rel != ".." && !strutil::HasPrefix(*rel, "../");
}

bool HasPackageToken(std::string_view output, std::string_view package) {
  const std::string want = strutil::ToLower(package);
  for (const std::string& line : strutil::Split(strutil::ToLower(output), "\n")) {
    size_t start = line.find_first_not_of(" \t|");
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t|", start);
    if (line.substr(start, end == std::string::npos ? std::string::npos : end - start) == want)
      return true;
  }
  return false;
}

std::string VersionedManagerRoot(std::string_view executable, std::string_view manager_folder,
                                 std::string_view package, std::string_view os) {
  auto norm = [&](std::string_view p) {
    return IsWindows(os) ? strutil::ReplaceAll(p, "\\", "/") : std::string(p);
  };
  std::string candidate = pathx::Dir(norm(executable));
  for (int i = 0; i < 12; ++i) {
    const std::string parent = pathx::Dir(candidate);
    if (parent == candidate) break;
    const std::string grand = pathx::Dir(parent);
    if (strutil::ToLower(pathx::Base(parent)) == strutil::ToLower(package) &&
        strutil::ToLower(pathx::Base(grand)) == strutil::ToLower(manager_folder) && grand != parent)
      return candidate;
    candidate = parent;
  }
  return {};
}

bool IsScoopPackageShim(std::string_view executable, std::string_view prefix) {
  const std::string exe = NormalizeWindowsPath(executable), pre = NormalizeWindowsPath(prefix);
  const size_t at = (pre + "/").find("/apps/zv/");
  if (at == std::string::npos || at == 0 || exe.empty()) return false;
  std::string root = pre.substr(0, at);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return exe == root + "/shims/zv.exe";
}

Result<std::string> ResolveCLIUpdateTargetForOS(std::string_view configured,
                                                const ExecutableResolver& resolver,
                                                std::string_view os) {
  std::string path(strutil::TrimSpace(configured));
  const bool is_configured = !path.empty();
  if (!is_configured) {
    auto r = resolver ? resolver() : RunningExecutable();
    if (!r.ok()) return Errorf("resolve running executable: {}", r.error());
    path = *r;
  }
  auto real = fsutil::Realpath(path);
  if (!real.ok()) return Errorf("resolve zv CLI path {}: {}", path, real.error());
  std::string resolved = *real;
  if (is_configured) {
    const std::string base = pathx::Base(resolved);
    if (base != "zv" && base != "zv.exe")
      return Error::New(fmt::format("configured CLI path {} is not an zv executable", resolved));
  }
  if (!pathx::IsAbs(resolved)) return Errorf("resolve zv CLI path: {}", Error::New("not absolute"));
  auto info = fsutil::Lstat(resolved);
  if (!info.ok()) return Errorf("inspect zv CLI path {}: {}", resolved, info.error());
  if (!info->IsRegular())
    return Error::New(fmt::format("zv CLI path {} is not a regular executable file", resolved));
  if (!IsWindows(os) && (info->mode & 0111) == 0)
    return Error::New(fmt::format("zv CLI path {} is not executable", resolved));
  return resolved;
}

Result<std::string> ResolveCLIUpdateTarget(std::string_view configured,
                                           const ExecutableResolver& resolver) {
  return ResolveCLIUpdateTargetForOS(configured, resolver, PlatformOS());
}

Result<InstallManager> DetectInstallManager(const ctx::Context& ctx, const std::string& executable,
                                            const DetectionEnv& env) {
  std::string exe = executable;
  if (strutil::TrimSpace(exe).empty()) {
    ZV_ASSIGN_OR_RETURN(exe, env.resolver ? env.resolver() : RunningExecutable());
  }
  ZV_ASSIGN_OR_RETURN(std::string managed, ResolveManagerPath(exe));
  const ManagerProbe probe = env.probe ? env.probe : ManagerProbe(DefaultProbe);
  if (env.os == "darwin" || env.os == "linux") {
    Finding receipt = ProbeHomebrewReceipt(managed, env.os);
    if (!receipt.manager.ID.empty()) return receipt.manager;
    auto listed = probe(ctx, "brew", {"list", "--formula", "--versions", "zv"});
    if (listed.ok() && HasPackageToken(*listed, kPackage)) {
      auto prefix = probe(ctx, "brew", {"--prefix", "zv"});
      if (prefix.ok()) {
        auto root = ResolveManagerPath(std::string(strutil::TrimSpace(*prefix)));
        if (root.ok() && PathWithin(managed, *root, env.os)) return Homebrew(*root);
      }
    }
    if (receipt.uncertain.Found())
      return UncertainManagerError("Homebrew", receipt.uncertain, "brew upgrade zv");
    return InstallManager{};
  }
  if (IsWindows(env.os)) {
    Finding receipt;
    const std::string root = VersionedManagerRoot(managed, "apps", kPackage, env.os);
    if (!root.empty()) receipt = ReadScoopReceipt(root + "/manifest.json");
    if (!receipt.manager.ID.empty()) return receipt.manager;
    Finding shim = ProbeScoopShimReceipt(managed);
    if (!shim.manager.ID.empty()) return shim.manager;
    auto prefix = probe(ctx, "scoop", {"prefix", "zv"});
    if (prefix.ok()) {
      const std::string p(strutil::TrimSpace(*prefix));
      auto proot = ResolveManagerPath(p);
      if (proot.ok() &&
          (PathWithin(managed, *proot, env.os) || IsScoopPackageShim(managed, *proot)))
        return Scoop(*proot);
    }
    if (receipt.uncertain.Found())
      return UncertainManagerError("Scoop", receipt.uncertain, "scoop update zv");
    if (shim.uncertain.Found())
      return UncertainManagerError("Scoop", shim.uncertain, "scoop update zv");
    return InstallManager{};
  }
  return InstallManager{};
}

Result<InstallManager> DetectInstallManager(const ctx::Context& ctx,
                                            const std::string& executable) {
  DetectionEnv env;
  env.os = PlatformOS();
  return DetectInstallManager(ctx, executable, env);
}

}  // namespace zv::binaryupdate
