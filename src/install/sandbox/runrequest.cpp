// The run request every backend shares: validation, the script's
// environment and resource limits, the interpreter hash and output capture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"
#include "install/skilltree/path.h"
#include "platform/digest/sha256.h"
#include "state/featureflags/featureflags.h"

namespace zv::sandbox {

// Errors built with Errorf("{}: {}", ...) put one of these first and the detail after it, so the
// message opens with the kind of failure.
ZV_DEFINE_SENTINEL(ErrBrokerDisabled, "sandbox: the skill exec broker is disabled")
ZV_DEFINE_SENTINEL(ErrInvalidSpec, "sandbox: invalid run spec")
ZV_DEFINE_SENTINEL(ErrIsolationUnavailable, "sandbox: isolation is not enforceable on this host")
ZV_DEFINE_SENTINEL(ErrInterpreterMismatch,
                   "sandbox: the interpreter binary does not match its bound sha256")
ZV_DEFINE_SENTINEL(ErrInterpreterUnreadable,
                   "sandbox: the interpreter is not readable inside the sandbox")
ZV_DEFINE_SENTINEL(ErrImageUnusable,
                   "sandbox: the bound container image is not usable on this engine")
ZV_DEFINE_SENTINEL(ErrTeardownIncomplete, "sandbox: a sandboxed process survived teardown")

bool FlagEnabled() {
  const featureflags::Flag* f = featureflags::Find("skill_exec_broker");
  // A flag that cannot be found counts as off, so the broker stays disabled unless it is switched
  // on.
  return f != nullptr && f->Explicit().on;
}

Error SpecError(std::string text) { return Errorf("{}: {}", ErrInvalidSpec(), text); }

// Accepts a path only if cleaning leaves it unchanged, so "/a/../b" is refused, not silently
// turned into "/b". The caller's text is then exactly the path that was checked.
bool CleanAbs(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos)
    return false;
  return pathx::Clean(path) == path;
}

// Judges the text only, since the path lies inside an image and cannot be looked up on the host.
// Comma, quote and carriage return are refused on top of what CleanAbs rejects.
bool ValidImageInterpreterPath(std::string_view path) {
  if (!CleanAbs(path) || path == "/") return false;
  if (path.find_first_of(",\"\r") != std::string_view::npos) return false;
  return strutil::ValidUTF8(path);
}

// Refuses the request outright, so a script never starts without the network channel or
// dependencies it asked for. A DepsKind without a Deps folder is refused as well.
Status RefuseEgress(const Spec& spec) {
  if (!spec.Egress.empty())
    return Errorf("{}: no egress channel to the broker proxy is proven on this backend",
                  ErrIsolationUnavailable());
  if (!spec.Deps.empty() || !spec.DepsKind.empty())
    return Errorf("{}: no dependency mount is proven on this backend", ErrIsolationUnavailable());
  return {};
}

// The backend supplies its own path rules as two predicates, while the rest of the check is
// common. Optional folders are tested only when set; the other four are required, so an empty one
// is passed to dir_ok like any other value.
Status ValidateSpecWith(const std::function<bool(std::string_view)>& dir_ok,
                        const std::function<bool(std::string_view)>& interp_ok, const Spec& spec) {
  std::vector<std::pair<const char*, const std::string*>> dirs = {
      {"package", &spec.Package}, {"inputs", &spec.Inputs}, {"output", &spec.Output},
      {"tmp", &spec.Tmp}};
  if (!spec.Secrets.empty()) dirs.push_back({"secrets", &spec.Secrets});
  if (!spec.Deps.empty()) dirs.push_back({"dependencies", &spec.Deps});
  for (const auto& [label, path] : dirs) {
    if (!dir_ok(*path))
      return SpecError(fmt::format("the {} directory {} is not an absolute clean path below a root",
                                   label, strutil::Quote(*path)));
  }
  static const RE2 kHex("^[0-9a-f]{64}$");
  if (!interp_ok(spec.Interpreter.Path) || !RE2::FullMatch(spec.Interpreter.SHA256, kHex) ||
      !spec.Interpreter.Image.empty())
    return SpecError(
        "the interpreter needs an absolute clean path and a lowercase hex sha256, and no image");
  return ValidateCommand(spec);
}

// The part of validation that both ValidateSpecWith and ValidateContainerSpec end with.
Status ValidateCommand(const Spec& spec) {
  if (Status st = skilltree::ValidatePath(spec.Entrypoint))
    return SpecError(
        fmt::format("entrypoint {}: {}", strutil::Quote(spec.Entrypoint), st.Message()));
  for (const std::string& a : spec.Args) {
    // Arguments reach a program as NUL-terminated strings, so "a\0b" would arrive as "a" and
    // differ from what was checked.
    if (a.find('\0') != std::string::npos) return SpecError("an argument holds a NUL byte");
  }
  for (const auto& [name, value] : spec.Env) {
    if (Status st = CheckEnvName(name)) return SpecError(st.Message());
    if (value.find('\0') != std::string::npos)
      return SpecError(fmt::format("env {} holds a NUL byte", name));
  }
  const RunLimits& l = spec.Limits;
  // Zero does not mean "unlimited". The casts to unsigned in RunRlimits also rely on this, because
  // a negative limit would turn into a huge one there.
  if (l.Wall.count() <= 0 || l.CPUSeconds <= 0 || l.MemoryMiB <= 0 || l.Processes <= 0 ||
      l.OutputBytes <= 0)
    return SpecError("every limit must be positive");
  // Together with the check above, this makes 1 the only process count accepted without
  // Subprocess.
  if (l.Processes > 1 && !spec.Subprocess)
    return SpecError("more than one process requires subprocess");
  return {};
}

// Three tests in turn: the shape of the name, exact reserved names, then reserved prefixes.
// PYTHONPATH has a valid shape and is not in the exact list, but fails on the prefix PYTHON.
// Lowercase names and those over 64 characters already fail the pattern.
Status CheckEnvName(std::string_view name) {
  static const RE2 kName("^[A-Z][A-Z0-9_]{0,63}$");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kName))
    return Error::New(fmt::format("{} is not an environment variable name", strutil::Quote(name)));
  // Exact matches only, so HOME is refused while HOMEPAGE passes.
  static constexpr std::string_view kReserved[] = {
      "PATH",      "HOME",          "TMPDIR",      "TMP",       "TEMP",       "PWD",
      "BASH_ENV",  "ENV",           "IFS",         "SHELLOPTS", "BASHOPTS",   "PS4",
      "GCONV_PATH", "LOCPATH",      "GLIBC_TUNABLES", "NODE_OPTIONS", "NODE_PATH",
      "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "COMSPEC", "PATHEXT", "PERLLIB", "PHPRC",
      "PHP_INI_SCAN_DIR"};
  for (std::string_view r : kReserved) {
    if (name == r)
      return Error::New(
          fmt::format("{} is set by the broker and cannot be passed", strutil::Quote(name)));
  }
  // Prefixes cover whole families, such as LD_PRELOAD and LD_LIBRARY_PATH, without listing each
  // member.
  static constexpr std::string_view kPrefixes[] = {
      "LD_",  "DYLD_", "PYTHON", "PERL5",   "RUBY",     "NODE_",    "NPM_",
      "ZOLVANE_", "COR_", "CORECLR_", "DOTNET_", "LUA_INIT", "LUA_PATH", "LUA_CPATH"};
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p))
      return Error::New(fmt::format("{} controls a loader or interpreter and cannot be passed",
                                    strutil::Quote(name)));
  }
  return {};
}

// Layers the environment: defaults, then the caller's values, then the broker's own, with later
// ones winning. With names checked by CheckEnvName, the caller can replace LANG but not HOME,
// TMPDIR or PATH. EnvFileContent and ExpectedEnv both build on this, so a change here alters what
// is passed and what is expected together.
std::vector<std::pair<std::string, std::string>> RunEnv(const Spec& spec) {
  std::map<std::string, std::string> m = {{"HOME", "/tmp"},
                                          {"TMPDIR", "/tmp"},
                                          {"LANG", "C.UTF-8"},
                                          {"PATH", pathx::Dir(spec.Interpreter.Path)}};
  for (const auto& [k, v] : spec.Env) m[k] = v;
  if (!spec.Egress.empty()) m["ZOLVANE_EGRESS_SOCKET"] = "/run/zolvane/egress.sock";
  if (!spec.Deps.empty() && spec.DepsKind == "python") m["PYTHONPATH"] = "/work/deps";
  // The order depends only on the names, so equal specs give an identical environment file.
  return {m.begin(), m.end()};  // std::map orders by bytes
}

// Each row holds the resource number, its name as Linux prints it in /proc/self/limits, and the
// soft and hard values. ContainerUlimits selects rows by number, so a new row has no effect there
// until it is mapped to an ulimit name.
std::vector<RlimitRow> RunRlimits(const RunLimits& l, bool subprocess) {
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  const uint64_t data = u(l.MemoryMiB) * 1048576u;
  const uint64_t procs = subprocess ? u(l.Processes) + 64 : 64;
  return {
      {0, "Max cpu time", u(l.CPUSeconds), u(l.CPUSeconds) + 1},
      {1, "Max file size", u(l.OutputBytes), u(l.OutputBytes)},
      {2, "Max data size", data, data},
      {4, "Max core file size", 0, 0},
      {6, "Max processes", procs, procs},
      {7, "Max open files", 256, 256},
  };
}

// Hashes the very file that was inspected: lstat sees the path itself, O_NOFOLLOW refuses a link
// at its last component, and fstat confirms that the opened file has the same device and inode.
// Later reads go through the descriptor, so renaming the path has no effect on them.
zv::Result<std::string> HashRegularFile(const std::string& path) {
  constexpr int64_t kMax = 1073741824;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0)
    return Error::New(fmt::format("lstat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(before.st_mode)) return Error::New(fmt::format("{} is not a regular file", path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat after {};
  if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    ::close(fd);
    return Error::New(fmt::format("{} changed while opening", path));
  }
  digest::Sha256 h;
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  // Reads at most one byte past the limit, which is enough to tell "exactly the limit" from "too
  // large". With total at kMax, a further read of 500 bytes keeps 1, total becomes kMax + 1, and
  // the loop ends.
  while (total <= kMax) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      return Error::New(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    const int64_t keep = std::min<int64_t>(n, kMax + 1 - total);
    h.Update(buf.data(), static_cast<size_t>(keep));
    total += keep;
  }
  ::close(fd);
  if (total > kMax) return Error::New(fmt::format("{} is larger than {} bytes", path, kMax));
  return h.HexDigest();
}

// The whole text must be a number: "12" passes, while "12x", " 12" and "+12" fail, as does a value
// too large for 64 bits. A minus sign is accepted. Use out only on true, since "12x" has already
// stored 12 in it.
bool ParseDec(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseU64(std::string_view s, uint64_t& out) {
  // Requires a digit in front, so a sign or a space is refused before parsing.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string FirstLine(std::string_view text) {
  // Trimming first skips leading blank lines, so "\n\nfoo\nbar" gives "foo". Blank text gives an
  // empty string.
  std::string t(strutil::TrimSpace(text));
  const size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

// Both streams draw on one budget, so much output on stderr leaves less for stdout. With 10 bytes
// left, a chunk of 16 keeps its first 10 and sets the truncated flag; a chunk of exactly 10 fits
// without it. Later chunks are dropped, but the call still returns normally, so the child's output
// keeps being drained.
void OutputSink::Write(bool stderr_stream, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string& buf = stderr_stream ? stderr_ : stdout_;
  size_t keep = bytes.size();
  if (remaining_ < static_cast<int64_t>(bytes.size())) {
    truncated_ = true;
    keep = remaining_ > 0 ? static_cast<size_t>(remaining_) : 0;
  }
  buf.append(bytes.substr(0, keep));
  remaining_ -= static_cast<int64_t>(keep);
}

// Tab, line feed and carriage return are allowed. Escape (0x1B), NUL and DEL (0x7F) are reported,
// while bytes from 0x80 up pass, so UTF-8 text is not flagged.
bool HasControlBytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
  });
}

// Copies under the same lock as Write. The control byte scan covers only the kept output, so a
// byte cut off by the limit does not set the flag.
void OutputSink::Fill(RunOutcome& r) const {
  std::lock_guard<std::mutex> lock(mu_);
  r.Stdout = stdout_;
  r.Stderr = stderr_;
  r.OutputTruncated = truncated_;
  r.ControlBytes = HasControlBytes(stdout_) || HasControlBytes(stderr_);
}

json::Value ResultJSON(const RunOutcome& r) {
  json::Object o;
  o.Set("exitCode", static_cast<long long>(r.ExitCode));
  o.Set("timedOut", r.TimedOut);
  o.Set("canceled", r.Canceled);
  o.Set("outputTruncated", r.OutputTruncated);
  o.Set("controlBytes", r.ControlBytes);
  o.Set("duration", static_cast<long long>(r.Duration.count()));
  // A run refused before an engine was connected has no container details, so the key is left out
  // entirely. Within it, an empty endpoint or name and a zero sweep count are omitted too. The
  // captured stdout and stderr are not part of this object.
  if (r.Container) {
    json::Object c;
    c.Set("engine", r.Container->Engine);
    if (!r.Container->Endpoint.empty()) c.Set("endpoint", r.Container->Endpoint);
    c.Set("rootless", r.Container->Rootless);
    if (!r.Container->Name.empty()) c.Set("name", r.Container->Name);
    if (r.Container->Reaped != 0) c.Set("reaped", r.Container->Reaped);
    o.Set("container", std::move(c));
  }
  return json::Value(std::move(o));
}

}  // namespace zv::sandbox
