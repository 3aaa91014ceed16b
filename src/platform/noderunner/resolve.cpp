#include "platform/noderunner/resolve.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/listing.h"
#include "platform/procx/procx.h"

namespace zv::noderunner {

namespace {

using Join = std::function<std::string(const std::vector<std::string>&)>;

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string PosixJoin(const std::vector<std::string>& parts) { return pathx::JoinAll(parts); }

std::string ExecutableName(std::string_view os) { return os == "windows" ? "node.exe" : "node"; }

Collaborators Defaults() {
  Collaborators c;
  c.look_path = [](const std::string& name) { return procx::LookPath(name); };
  c.fallbacks = DefaultNodeFallbackCandidates;
  c.validate = DefaultValidateNodeExecutable;
  c.env = env::Get;
  return c;
}

std::shared_mutex& SlotLock() {
  static std::shared_mutex mu;
  return mu;
}

Collaborators& Slots() {
  static Collaborators slots = Defaults();
  return slots;
}

// Semantic version parsing for folder names.
struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool ParseNumber(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool IdentChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseSemver(const std::string& key, Semver* v) {
  if (key.size() < 2 || key[0] != 'v') return false;
  std::string_view rest = std::string_view(key).substr(1);
  std::string_view build, pre;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return false;
    for (const auto& id : strutil::Split(build, "."))
      if (!IdentChars(id)) return false;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return false;
  }
  auto nums = strutil::Split(rest, ".");
  if (nums.empty() || nums.size() > 3) return false;
  uint64_t* dst[3] = {&v->major, &v->minor, &v->patch};
  for (size_t i = 0; i < nums.size(); ++i)
    if (!ParseNumber(nums[i], dst[i])) return false;
  bool has_suffix = !pre.empty() || !build.empty();
  if (nums.size() < 3 && has_suffix) return false;  // short forms carry no suffix
  if (!pre.empty()) {
    for (const auto& id : strutil::Split(pre, ".")) {
      if (!IdentChars(id)) return false;
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
      v->pre.push_back(id);
    }
  }
  return true;
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// First position where the lower-cased components equal `run`, or npos.
size_t IndexSeq(const std::vector<std::string>& lower, const std::vector<std::string>& run) {
  if (run.size() > lower.size()) return std::string::npos;
  for (size_t i = 0; i + run.size() <= lower.size(); ++i)
    if (std::equal(run.begin(), run.end(), lower.begin() + static_cast<long>(i))) return i;
  return std::string::npos;
}

std::string StatError(const std::string& path, int err) {
  return fmt::format("stat {}: {}", path, std::strerror(err));
}

}  // namespace

bool ValidSemverKey(const std::string& key) {
  Semver v;
  return ParseSemver(key, &v);
}

int CompareSemverKeys(const std::string& a, const std::string& b) {
  Semver x, y;
  ParseSemver(a, &x);
  ParseSemver(b, &y);
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
  if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
  return ComparePre(x.pre, y.pre);
}

Collaborators SetCollaborators(Collaborators c) {
  std::unique_lock<std::shared_mutex> l(SlotLock());
  Collaborators prev = Slots();
  Collaborators d = Defaults();
  Slots().look_path = c.look_path ? c.look_path : d.look_path;
  Slots().fallbacks = c.fallbacks ? c.fallbacks : d.fallbacks;
  Slots().validate = c.validate ? c.validate : d.validate;
  Slots().env = c.env ? c.env : d.env;
  return prev;
}

std::vector<std::string> SplitRunnerPath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  auto raw = strutil::Split(p, "/");
  std::vector<std::string> out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 0) {
      out.push_back(raw[i]);
    } else if (!raw[i].empty()) {
      out.push_back(raw[i]);
    }
  }
  if (out.size() > 1 && out[0].empty()) {
    out[1] = "/" + out[1];
    out.erase(out.begin());
  }
  return out;
}

bool IsEphemeralRunnerPath(const std::string& path) {
  std::string p = Lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const auto& c : strutil::Split(p, "/"))
    if (c == "fnm_multishells") return true;
  return false;
}

std::vector<std::string> FnmDefaultAliasCandidates(std::string_view os, const std::string& home,
                                                   const EnvLookup& env, const Join& join,
                                                   const std::string& executable) {
  EnvLookup get = env ? env : EnvLookup(zv::env::Get);
  std::vector<std::string> roots;
  std::string fnm(strutil::TrimSpace(get("FNM_DIR")));
  if (!fnm.empty()) roots.push_back(fnm);
  if (os == "windows") {
    std::string appdata(strutil::TrimSpace(get("APPDATA")));
    if (!appdata.empty()) roots.push_back(join({appdata, "fnm"}));
    std::string local(strutil::TrimSpace(get("LOCALAPPDATA")));
    if (!local.empty()) roots.push_back(join({local, "fnm"}));
  }
  if (!Blank(home)) {
    roots.push_back(join({home, ".fnm"}));
    roots.push_back(join({home, ".local", "share", "fnm"}));
    if (os == "darwin") roots.push_back(join({home, "Library", "Application Support", "fnm"}));
  }
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (os == "windows")
      out.push_back(join({r, "aliases", "default", executable}));
    else
      out.push_back(join({r, "aliases", "default", "bin", executable}));
  }
  return out;
}

std::string LatestNvmNodePath(const std::string& dir) {
  auto names = fsutil::ListDirNames(dir, {.keep_partial = true});
  if (!names.ok()) return "";
  std::vector<std::pair<std::string, std::string>> entries;  // key, name
  for (const std::string& name : *names) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string key = name.rfind('v', 0) == 0 ? name : "v" + name;
    if (ValidSemverKey(key)) entries.emplace_back(key, name);
  }
  if (entries.empty()) return "";
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    int c = CompareSemverKeys(a.first, b.first);
    return c != 0 ? c > 0 : a.second < b.second;
  });
  const std::string& name = entries.front().second;
  for (const auto& cand : {PosixJoin({dir, name, "bin", "node"}), PosixJoin({dir, name, "node.exe"}),
                           PosixJoin({dir, name, "node"})})
    if (FileExists(cand)) return cand;
  return PosixJoin({dir, name, "bin", "node"});
}

std::vector<std::string> NodeExecutableFallbacks(std::string_view os, const std::string& home,
                                                 const EnvLookup& env) {
  EnvLookup get = env ? env : EnvLookup(zv::env::Get);
  std::vector<std::string> out;
  if (os == "darwin" || os == "linux") {
    out.push_back("/usr/local/bin/node");
    out.push_back(os == "darwin" ? "/opt/homebrew/bin/node" : "/snap/bin/node");
    if (Blank(home)) return out;
    out.push_back(PosixJoin({home, ".volta", "bin", "node"}));
    out.push_back(PosixJoin({home, ".fnm", "aliases", "default", "bin", "node"}));
    out.push_back(PosixJoin({home, ".local", "share", "fnm", "aliases", "default", "bin", "node"}));
    out.push_back(PosixJoin({home, ".asdf", "shims", "node"}));
    out.push_back(PosixJoin({home, ".mise", "shims", "node"}));
    out.push_back(PosixJoin({home, ".proto", "bin", "node"}));
    std::string nvm = LatestNvmNodePath(PosixJoin({home, ".nvm", "versions", "node"}));
    if (!nvm.empty()) out.push_back(nvm);
    return out;
  }
  if (os != "windows") return out;
  std::string pf = get("ProgramFiles");
  out.push_back(pf.empty() ? "C:\\Program Files\\nodejs\\node.exe"
                           : WinPathJoin({pf, "nodejs", "node.exe"}));
  std::string pf86 = get("ProgramFiles(x86)");
  if (!pf86.empty()) out.push_back(WinPathJoin({pf86, "nodejs", "node.exe"}));
  std::string local = get("LOCALAPPDATA");
  if (!local.empty()) {
    out.push_back(WinPathJoin({local, "Programs", "nodejs", "node.exe"}));
    out.push_back(WinPathJoin({local, "Volta", "bin", "node.exe"}));
  }
  auto mise = WindowsMiseShimDirs(home, get);
  for (const auto& m : mise) out.push_back(WinPathJoin({m, "node.exe"}));
  for (const auto& f : FnmDefaultAliasCandidates("windows", home, get, WinPathJoin, "node.exe"))
    out.push_back(f);
  std::string nvm_home = get("NVM_HOME");
  if (!nvm_home.empty()) {
    std::string p = LatestNvmNodePath(nvm_home);
    if (!p.empty()) out.push_back(p);
  }
  std::string appdata = get("APPDATA");
  if (!appdata.empty()) {
    std::string p = LatestNvmNodePath(WinPathJoin({appdata, "nvm"}));
    if (!p.empty()) out.push_back(p);
  }
  if (!Blank(home)) {
    out.push_back(WinPathJoin({home, ".fnm", "current", "node.exe"}));
    out.push_back(WinPathJoin({home, "scoop", "shims", "node.exe"}));
  }
  out.push_back("C:\\ProgramData\\chocolatey\\bin\\node.exe");
  for (const auto& m : mise) {
    std::string base = m;
    if (strutil::HasSuffix(base, "\\shims")) base.resize(base.size() - 6);
    std::string p = LatestNvmNodePath(WinPathJoin({base, "installs", "node"}));
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> DefaultNodeFallbackCandidates() {
  return NodeExecutableFallbacks(HostOS(), env::UserHome());
}

std::string ProbeNodeCandidates(const std::vector<std::string>& candidates,
                                const Validator& validate, bool* found) {
  *found = false;
  for (const auto& c : candidates) {
    if (Blank(c)) continue;
    if (!validate(c)) {
      *found = true;
      return c;
    }
  }
  return "";
}

Error DefaultValidateNodeExecutable(const std::string& path) {
  if (Blank(path)) return Error::New("empty candidate path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::New(StatError(path, errno));
  if (!S_ISREG(st.st_mode))
    return Error::New(fmt::format("candidate {} is not a regular file", strutil::Quote(path)));
  std::string norm = Lower(path);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  bool shim = norm.find("/.asdf/") != std::string::npos || norm.find("/.mise/") != std::string::npos ||
              norm.find("/mise/shims/") != std::string::npos ||
              norm.find("/.proto/") != std::string::npos;
  if (!shim) return {};
  procx::RunSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  spec.timeout = std::chrono::seconds(5);
  spec.combine_output = true;
  auto r = procx::Run(ctx::Context::Background(), spec);
  Error run_err;
  std::string output;
  if (!r.ok()) {
    run_err = r.error();
  } else if (!r->ok()) {
    run_err = Error::New(procx::DescribeExit(*r, spec.timeout));
    output = r->out;
  }
  if (!run_err) return {};
  return Errorf("candidate {} failed probe run: {} ({})", strutil::Quote(path), run_err,
                strutil::TrimSpace(output));
}

std::string NodeVersion(const std::string& path) {
  if (Blank(path)) return "";
  procx::RunSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  spec.timeout = std::chrono::seconds(2);
  spec.discard_stderr = true;
  auto r = procx::Run(ctx::Context::Background(), spec);
  if (!r.ok() || !r->ok()) return "";
  return std::string(strutil::TrimSpace(r->out));
}

std::string StableRunnerPath(const std::string& path, std::string_view os, const std::string& home,
                             const EnvLookup& env, const ExistsTest& exists, bool* ok) {
  *ok = false;
  if (Blank(path)) return "";
  EnvLookup get = env ? env : EnvLookup(zv::env::Get);
  ExistsTest has = exists ? exists : ExistsTest(FileExists);
  auto comps = SplitRunnerPath(path);
  std::vector<std::string> lower;
  for (const auto& c : comps) lower.push_back(Lower(c));
  Join join = os == "windows" ? Join(WinPathJoin) : Join(PosixJoin);
  std::string exe = ExecutableName(os);
  auto prefix = [&](size_t n, std::vector<std::string> tail) {
    std::vector<std::string> parts(comps.begin(), comps.begin() + static_cast<long>(n));
    for (auto& t : tail) parts.push_back(std::move(t));
    return join(parts);
  };

  if (IsEphemeralRunnerPath(path)) {
    for (const auto& c : FnmDefaultAliasCandidates(os, home, get, join, exe)) {
      if (has(c)) {
        *ok = true;
        return c;
      }
    }
    return "";
  }

  size_t volta = IndexSeq(lower, {"tools", "image", "node"});
  if (volta != std::string::npos && volta > 0) {
    std::string cand = prefix(volta, {"bin", exe});
    if (has(cand)) {
      *ok = true;
      return cand;
    }
  }
  size_t mise = IndexSeq(lower, {"installs", "node"});
  if (mise != std::string::npos && mise > 0 && lower[mise - 1].find("mise") != std::string::npos) {
    std::string cand = prefix(mise, {"shims", exe});
    if (has(cand)) {
      *ok = true;
      return cand;
    }
  }
  if (os == "windows") {
    std::string nvm_home(strutil::TrimSpace(get("NVM_HOME")));
    std::string nvm_link(strutil::TrimSpace(get("NVM_SYMLINK")));
    if (!nvm_home.empty() && !nvm_link.empty() && comps.size() > 1) {
      std::vector<std::string> head(comps.begin(), comps.end() - 2);
      if (SamePath(WinPathJoin(head), WinPathJoin({nvm_home}), "windows")) {
        std::string cand = WinPathJoin({nvm_link, "node.exe"});
        if (has(cand)) {
          *ok = true;
          return cand;
        }
      }
    }
  }
  *ok = true;
  return path;
}

Result<std::string> Resolve() {
  Collaborators c;
  {
    std::shared_lock<std::shared_mutex> l(SlotLock());
    c = Slots();
  }
  std::string_view os = HostOS();
  std::string exe = ExecutableName(os);
  auto hit = c.look_path(exe);
  if (hit.ok()) {
    std::string abs = hit.value();
    if (!pathx::IsAbs(abs)) {
      char cwd[4096];
      abs = ::getcwd(cwd, sizeof cwd) ? pathx::Join({cwd, abs}) : "";
    }
    if (!abs.empty()) {
      bool ok = false;
      std::string stable = StableRunnerPath(abs, os, env::UserHome(), c.env, FileExists, &ok);
      if (ok && !c.validate(stable)) return stable;
    }
  }
  std::vector<std::string> candidates;
  for (auto& cand : c.fallbacks())
    if (!IsEphemeralRunnerPath(cand)) candidates.push_back(cand);
  bool found = false;
  std::string chosen = ProbeNodeCandidates(candidates, c.validate, &found);
  if (found) {
    HydrateProcessPathDir(pathx::Dir(chosen));
    return chosen;
  }
  return Error::New(fmt::format(
      "resolve {} for native hook registration: executable not found in PATH or standard install "
      "locations (install Node.js and ensure it is on PATH, then re-run zv update)",
      exe));
}

}  // namespace zv::noderunner
