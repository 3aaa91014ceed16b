/*
 * Turns a program name into a link-resolved path with a content hash, so that a grant can name one
 * exact program, and later confirms that the same bytes are about to run. ResolveExecTarget looks
 * the name up, refuses shells and launchers, hashes the file, follows any #! line and returns a
 * ResolvedExec, which the later steps take as their shared record. Before a start,
 * OpenVerifiedExec hashes the file again through a descriptor it keeps open. That descriptor
 * either goes straight to StartVerified or, for a script, first to SealedScriptCopy, whose sealed
 * descriptor is started instead. ExecChildEnv and RuntimeEnv supply the environment for that
 * start.
 */
#include "secrets/secrets/exectarget.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <regex>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/trust.h"

namespace zv::secrets {

// The text is built from ErrInvalidGrant once, at the first call. A function-local static avoids
// depending on the order in which globals of different source files are initialised.
const Error& ErrProgramCannotReceive() {
  static const Error s =
      Error::Sentinel(Errorf("{}: program cannot receive a secret", ErrInvalidGrant()).Message());
  return s;
}
const Error& ErrEnvCannotCarry() {
  static const Error s =
      Error::Sentinel(Errorf("{}: environment variable cannot carry a secret", ErrInvalidGrant()).Message());
  return s;
}
const Error& ErrProgramNotFound() {
  static const Error e = Error::Sentinel("secrets: program not found");
  return e;
}
const Error& ErrNestedShebang() {
  static const Error e = Error::Sentinel("unreadable, refused or nested #! program");
  return e;
}

namespace {

// Both refusals of a program or a name also count as invalid grants.
Error CannotReceive(std::string text) {
  // The text is appended with no separator, so callers pass it with a leading ": ". Wrapping both
  // sentinels lets a caller test for the narrow reason or for the general one.
  return Error::Wrapping(ErrProgramCannotReceive().Message() + text, {ErrProgramCannotReceive(), ErrInvalidGrant()});
}
Error CannotCarry(std::string text) {
  return Error::Wrapping(ErrEnvCannotCarry().Message() + text, {ErrEnvCannotCarry(), ErrInvalidGrant()});
}

// ExecChildEnv copies just these names from the parent, and ValidateExecEnvName refuses them as
// grant variables, so a granted value cannot replace an inherited one. Lookups use an upper-cased
// name, so an entry in lower case would not match.
constexpr std::string_view kInherited[] = {
    "HOME",        "USER",      "LOGNAME",     "LANG",         "LC_ALL",       "LC_CTYPE", "TERM",    "TZ",
    "TMPDIR",      "COLUMNS",   "LINES",       "NO_COLOR",     "SYSTEMDRIVE",  "TEMP",     "TMP",     "USERPROFILE",
    "USERNAME",    "APPDATA",   "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "PATHEXT",  "HOMEDRIVE", "HOMEPATH"};

// Compared with the whole upper-cased name, so http_proxy is refused through HTTP_PROXY. Entries
// must be upper case.
constexpr std::string_view kRefusedNames[] = {
    "PATH", "PATHEXT", "COMSPEC", "WINDIR", "SYSTEMROOT", "HOME", "USER", "LOGNAME", "LANG", "TERM", "TMPDIR",
    "TEMP", "TMP", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "SHELL", "IFS", "ENV", "BASH_ENV", "ZDOTDIR",
    "PROMPT_COMMAND", "PS4", "CDPATH", "NODE_OPTIONS", "NODE_PATH", "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED", "NODE_REPL_EXTERNAL_MODULE", "PERLLIB", "PERL5DB", "RUBYOPT", "RUBYLIB",
    "RUBYSHELL", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH", "PHPRC",
    "PHP_INI_SCAN_DIR", "TCLLIBPATH", "ERL_FLAGS", "ERL_AFLAGS", "ERL_ZFLAGS", "ELIXIR_ERL_OPTIONS", "GOFLAGS",
    "GOTOOLCHAIN", "GOENV", "RUSTC", "RUSTC_WRAPPER", "CARGO_BUILD_RUSTC_WRAPPER", "SSH_ASKPASS", "SSH_AUTH_SOCK",
    "SUDO_ASKPASS", "EDITOR", "VISUAL", "PAGER", "BROWSER", "LESSOPEN", "LESSCLOSE", "VIMINIT", "EXINIT",
    "MYVIMRC", "GCONV_PATH", "LOCPATH", "NLSPATH", "HOSTALIASES", "RESOLV_HOST_CONF", "RES_OPTIONS",
    "LOCALDOMAIN", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "FTP_PROXY", "SSLKEYLOGFILE",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "KUBECONFIG", "DOCKER_CONFIG",
    "DOCKER_HOST", "GEM_HOME", "GEM_PATH", "BUNDLE_GEMFILE", "MAVEN_OPTS", "GRADLE_OPTS", "SBT_OPTS", "CC", "CXX",
    "MAKEFLAGS", "NODE_REDIRECT_WARNINGS"};

// Matched against the start of the upper-cased name. PYTHON has no underscore, so it covers
// PYTHONPATH and also a name such as PYTHON_TOKEN.
constexpr std::string_view kRefusedPrefixes[] = {"LD_",      "DYLD_",     "LC_",     "GIT_",     "MALLOC_", "ZOLVANE_",
                                                 "PYTHON",   "PERL5",     "LUA_",    "JULIA_",   "R_PROFILE",
                                                 "R_ENVIRON", "DOTNET_",  "CORECLR_", "COR_",    "COMPLUS_",
                                                 "OPENSSL_", "XDG_"};

// Searched for anywhere in a path, not just at its start: /opt/host:1/tool is refused because it
// contains "host:".
constexpr std::string_view kReservedFragments[] = {"alias:", "host:", "exec:", "mismatch:", "grant:repo"};

// Compared with the result of ExecBaseName, which drops trailing digits, dots and dashes. An entry
// that ended in a digit could therefore match nothing but a name made up wholly of such
// characters.
constexpr std::string_view kRefusedPrograms[] = {
    "sh",     "bash",   "zsh",     "fish",  "dash",   "ksh",    "mksh",     "ash",    "csh",     "tcsh",   "busybox",
    "toybox", "pwsh",   "powershell", "cmd", "osascript", "env", "xargs",   "sudo",   "doas",    "su",     "runuser",
    "pkexec", "nohup",  "timeout", "nice",  "ionice", "setsid", "chroot",   "unshare", "nsenter", "stdbuf", "time",
    "watch",  "script", "flock",   "taskset", "chrt", "caffeinate", "arch", "strace", "ltrace",  "gdb",    "lldb",
    "dtruss", "start",  "open",    "rundll32", "wscript", "cscript", "mshta"};

// Programs that may receive a secret although they run other code. Membership sets the interpreter
// flag and also exempts a name from the wrapper table in RefusedExecName.
constexpr std::string_view kInterpreters[] = {
    "node",  "deno",    "bun",   "python", "pypy",  "ruby",   "perl",  "php",   "lua",  "luajit", "java",
    "rscript", "tclsh", "wish",  "awk",    "gawk",  "jshell", "dotnet", "irb",  "ipython", "julia", "elixir",
    "erl",   "racket",  "guile", "sbcl",   "swift", "kotlin", "scala", "groovy", "nodejs", "py",   "pyw"};

constexpr size_t kMaxEnvName = 128;
// How much of a file's start is kept for reading its #! line. ShebangInterpreter also uses this
// size to tell a short file from a line that was cut off.
constexpr size_t kHeadBytes = 256;
// 26 bytes that keep this digest apart from every other digest of the
// system.
constexpr std::string_view kEnvScriptLabel = "zolvane exec env script v1";
// Editing the label changes each digest EnvScriptHash makes, so a hash recorded earlier would stop
// matching an unchanged script and interpreter.
static_assert(kEnvScriptLabel.size() == 26);

template <size_t N>
bool In(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

// An allow-list for words of a #! line. "python3.12" passes, while "FOO=1" fails on the equals
// sign, which keeps an assignment given to env from being taken for a program. The empty string
// fails.
bool ProgramToken(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '+' || c == '/' || c == '-'))
      return false;
  return true;
}

// Cuts after the last slash or backslash, and returns the input whole when it has neither.
// Messages use it to show a program without its folder.
std::string FileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string ExecBaseName(std::string_view path) {
  std::string name = NormalizeExecName(path);
  size_t n = name.size();
  // Drops a version suffix from the end: "python3.12" loses 2, 1, the dot and 3, leaving "python".
  // A name made up wholly of digits, dots and dashes would end up empty, so it is returned
  // unstripped.
  while (n > 0 && (std::isdigit(static_cast<unsigned char>(name[n - 1])) || name[n - 1] == '.' || name[n - 1] == '-'))
    --n;
  return n == 0 ? name : name.substr(0, n);
}

bool IsInterpreter(std::string_view path) { return In(kInterpreters, ExecBaseName(path)); }

// Three tables decide. A hit in kRefusedPrograms is final; a hit in the wrapper table is forgiven
// for a known interpreter. The wrapper table is asked with the full and with the stripped name,
// since a listed name may itself end in a digit.
bool RefusedExecName(std::string_view path) {
  std::string base = ExecBaseName(path);
  if (In(kRefusedPrograms, base)) return true;
  bool wrapper = InWrapperTable(NormalizeExecName(path)) || InWrapperTable(base);
  return wrapper && !In(kInterpreters, base);
}

// An empty Error means the path is acceptable. Just the name is judged here, so callers that
// follow links must ask again with the resolved path.
Error RefuseExecPath(std::string_view path) {
  if (RefusedExecName(path)) return CannotReceive(fmt::format(": {} runs other programs or command text", FileName(path)));
  return {};
}

// Carries the device, inode, size and nanosecond mtime that SameInfo later compares. Rounding the
// time to seconds would hide a rewrite within the same second.
fsutil::FileInfo InfoOf(const struct stat& st, std::string_view path) {
  fsutil::FileInfo fi;
  fi.name = FileName(path);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.ctime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

// stat follows links, so a link to a program passes. The regular-file test matters because folders
// normally carry execute bits too. One execute bit of owner, group or others is enough; whether
// the current user may run the file is not asked.
bool ExecutableRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A relative path is joined to the current directory, so its result depends on where the process
// stands. Links are left unresolved; ResolveLinks does that.
Result<std::string> Absolute(std::string_view p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fsutil::NewPathError("getwd", ".", fsutil::Errno(errno));
  return pathx::Join({buf, p});
}

Result<std::string> LookupExec(std::string_view program, std::string_view search_path) {
  // A name with a slash or backslash is taken as a path and skips the search. A bare name is
  // looked up in the folders of search_path, and the first match wins.
  if (program.find('/') == std::string_view::npos && program.find('\\') == std::string_view::npos) {
    for (const std::string& dir : strutil::Split(search_path, ":")) {
      // In a PATH, an empty entry conventionally means the current directory. Skipping it and
      // relative entries keeps the result independent of where the command is run.
      if (dir.empty() || !pathx::IsAbs(dir)) continue;
      std::string candidate = pathx::Join({dir, program});
      if (ExecutableRegular(candidate)) return candidate;
    }
    return Errorf("{}: {} is not on the search path", ErrProgramNotFound(), program);
  }
  auto abs = Absolute(program);
  if (!abs.ok()) return Errorf("{}: {}", ErrProgramNotFound(), abs.error());
  if (ExecutableRegular(*abs)) return *abs;
  return Errorf("{}: {} is not an executable file", ErrProgramNotFound(), FileName(*abs));
}

// One pass over a file: its digest, the stat data taken before reading, and up to kHeadBytes from
// its start. Since the head comes from the same read as the digest, a #! line parsed from it
// belongs to the hashed bytes.
struct Hashed {
  std::string hash;
  fsutil::FileInfo info;
  std::string head;
};

// Hashes an open descriptor of path, with the same-file tests around it.
Result<Hashed> HashFD(int fd, const std::string& path) {
  std::string name = FileName(path);
  struct stat before {};
  if (::fstat(fd, &before) != 0) return Errorf("{}: stat {}: {}", ErrProgramNotFound(), name, fsutil::Errno(errno));
  if (!S_ISREG(before.st_mode)) return CannotReceive(fmt::format(": {} is not a regular file", name));
  digest::Sha256 h;
  Hashed out;
  // 64 KiB stays in the cache beside the digest state; 1 MiB reads measured
  // half as fast again.
  std::string buf(64 << 10, '\0');
  // Reads from the descriptor's current offset, so fd must stand at the start of the file, and it
  // is left at the end. Later readers of the same descriptor need an explicit offset or a rewind.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure of the file,
      // so the read is repeated.
      if (errno == EINTR) continue;
      return Errorf("{}: hash {}: {}", ErrProgramNotFound(), name, fsutil::Errno(errno));
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked, so the head is filled across reads: after a first
    // read of 100 bytes, the next adds at most 156.
    if (out.head.size() < kHeadBytes)
      out.head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), kHeadBytes - out.head.size()));
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  struct stat after {}, own {};
  if (::fstat(fd, &after) != 0) return Errorf("{}: stat {}: {}", ErrProgramNotFound(), name, fsutil::Errno(errno));
  if (::lstat(path.c_str(), &own) != 0)
    return Errorf("{}: stat {}: {}", ErrProgramNotFound(), name, fsutil::Errno(errno));
  auto real = ResolveLinks(path);
  // Equal size and mtime before and after show no write during the read. The lstat match shows
  // that path still names the opened file, and not a link put in its place. The realpath match
  // catches a parent folder turned into a link. It also means that path must already be
  // link-resolved, or the test fails for an unchanged file.
  bool same = before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
              before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && own.st_dev == before.st_dev &&
              own.st_ino == before.st_ino && real.ok() && *real == path;
  if (!same) return CannotReceive(fmt::format(": {} changed while it was being hashed", name));
  out.hash = "sha256:" + h.HexDigest();
  out.info = InfoOf(before, path);
  return out;
}

// For callers that need the digest but not the descriptor, which is closed on success and on
// failure alike. The path must be link-resolved, as HashFD requires.
Result<Hashed> HashExecTarget(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("{}: open {}: {}", ErrProgramNotFound(), FileName(path), fsutil::Errno(errno));
  auto r = HashFD(fd, path);
  ::close(fd);
  return r;
}

// Script true with an empty program means a #! line that cannot be used. CheckShebangProgram turns
// that into a refusal, so such a file is not mistaken for a native program.
struct Shebang {
  bool script = false;
  std::string program;  // empty: no usable program
};

Shebang ShebangInterpreter(std::string_view head) {
  if (!strutil::HasPrefix(head, "#!")) return {};
  Shebang s{true, ""};
  std::string_view rest = head.substr(2);
  size_t lf = rest.find('\n');
  // A full head without a newline may hold a cut-off line, and half a path could name a different
  // program. A shorter head without a newline is the whole file, so its line is complete.
  if (lf == std::string_view::npos && head.size() >= kHeadBytes) return s;
  std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      // The string may just have been moved from, which leaves its content unspecified; clearing
      // gives the next field a known empty start.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) fields.push_back(cur);
  if (fields.empty()) return s;
  if (!ProgramToken(fields[0]) || !pathx::IsAbs(fields[0])) return s;
  // With a direct interpreter the arguments are ignored: "#!/usr/bin/python3 -I" gives
  // /usr/bin/python3. This branch returns an absolute path and the env branch below a bare name,
  // which is how callers tell the two forms apart.
  if (FileName(fields[0]) != "env") {
    s.program = fields[0];
    return s;
  }
  // Takes the first word after env, stepping over -S: "#!/usr/bin/env -S node --flag" gives
  // "node". Another option, an assignment or a path ends the loop with no program, so
  // "#!/usr/bin/env -i node" is refused later.
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i] == "-S") continue;
    if (!strutil::HasPrefix(fields[i], "-") && ProgramToken(fields[i]) && fields[i].find('/') == std::string::npos)
      s.program = fields[i];
    break;
  }
  return s;
}

// Failure gives an empty head, which ShebangInterpreter reads as "not a script".
// CheckShebangProgram therefore tests the open on its own first, so an interpreter that cannot be
// opened is refused.
std::string ReadHead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string head(kHeadBytes, '\0');
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// Returns whether the program, or the one its own #! line names, is a language runtime; an error
// means refusal. Depth 0 is the interpreter of the script, depth 1 the interpreter of that
// interpreter. A script whose #! names /opt/wrap, itself run by /usr/bin/python3, passes as true
// if python3 is a binary. If python3 were a script too, the chain would be refused.
Result<bool> CheckShebangProgram(const std::string& program, int depth) {
  if (program.empty() || RefusedExecName(program)) return ErrNestedShebang();
  if (!pathx::IsAbs(program)) {
    // A bare name comes from an env line. It is just classified here; ResolveExecTarget then has
    // ResolveEnvInterpreter find and pin it. One level deeper nothing would pin it, so it is
    // refused.
    if (depth == 0) return IsInterpreter(program);
    return ErrNestedShebang();
  }
  auto resolved = ResolveLinks(program);
  // The name is judged again after links are followed, since a link with a harmless name can lead
  // to a shell.
  if (!resolved.ok() || RefusedExecName(*resolved)) return ErrNestedShebang();
  bool interp = IsInterpreter(program) || IsInterpreter(*resolved);
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrNestedShebang();
  ::close(fd);
  Shebang next = ShebangInterpreter(ReadHead(*resolved));
  if (!next.script) return interp;
  if (depth == 0) {
    auto inner = CheckShebangProgram(next.program, 1);
    if (!inner.ok()) return inner.error();
    return interp || *inner;
  }
  return ErrNestedShebang();
}

struct PinResult {
  std::shared_ptr<EnvInterpreterPin> pin;
  bool interp = false;
};

// Finds the interpreter that env would pick, checks it and hashes it. The unresolved candidate is
// kept beside the resolved path so that VerifyHashed can notice a link pointed elsewhere. The
// pin's script_hash is still empty on return; the caller fills it in.
Result<PinResult> ResolveEnvInterpreter(const std::string& name, std::string_view search_path) {
  auto found = LookupExec(name, search_path);
  if (!found.ok()) return ErrNestedShebang();
  auto resolved = ResolveLinks(*found);
  if (!resolved.ok()) return ErrNestedShebang();
  ZV_ASSIGN_OR_RETURN(bool interp, CheckShebangProgram(*resolved, 0));
  ZV_ASSIGN_OR_RETURN(Hashed h, HashExecTarget(*resolved));
  auto pin = std::make_shared<EnvInterpreterPin>();
  pin->candidate = *found;
  pin->resolved = *resolved;
  pin->info = h.info;
  pin->hash = h.hash;
  return PinResult{pin, interp};
}

// Mode and ctime are left out, so a chmod or an added hard link alone does not count as a change.
// Content is compared separately, by hash.
bool SameInfo(const fsutil::FileInfo& a, const fsutil::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime;
}

}  // namespace

bool IsInterpreterProgram(std::string_view path) { return IsInterpreter(path); }

// realpath fails when a part of the path is missing, so a result named an existing file at the
// time of the call. Its buffer must hold PATH_MAX bytes.
Result<std::string> ResolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fsutil::NewPathError("realpath", path, fsutil::Errno(errno));
  return std::string(buf);
}

bool HasUnsafeTextRune(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(text.substr(i), &cp);
    if (n == 0) {  // not UTF-8: reads as U+FFFD, which passes
      i += 1;
      continue;
    }
    // The ranges are the C0 controls, DEL with the C1 controls, the line and paragraph separators
    // with the bidi embeddings and overrides, and the bidi isolates. U+202E, for example, reverses
    // how the following text is shown, so a path could be displayed as a different one.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return true;
    i += n;
  }
  return false;
}

Error ValidateExecEnvName(std::string_view name) {
  if (!ValidEnvName(name))
    return CannotCarry(fmt::format(
        ": {} is not a variable name (letters, digits and _, not starting with a digit, at most {} characters)",
        json::Quote(name, false), kMaxEnvName));
  // Folding to upper case catches names that programs read in either case, such as https_proxy.
  // The error texts for a well-formed name still show it as it was given.
  std::string upper = strutil::ToUpper(name);
  // Both tables are needed: COLUMNS, for instance, stands in kInherited alone.
  if (In(kRefusedNames, upper) || In(kInherited, upper))
    return CannotCarry(fmt::format(": {} changes how the program or its runtime behaves, or is set by zv itself", name));
  for (std::string_view p : kRefusedPrefixes)
    if (strutil::HasPrefix(upper, p))
      return CannotCarry(
          fmt::format(": {}* variables change how the program or its runtime behaves, or are set by zv itself", p));
  return {};
}

std::vector<std::string> ExecScopeWarnings(const ExecTarget& target) {
  if (target.IsZero()) return {};
  std::vector<std::string> out{
      "arguments are not part of this scope: whatever the program is told to run on its command line gets the value "
      "too"};
  // Judged from the path's own name, so a script that python runs through its #! line does not add
  // this second warning.
  if (IsInterpreter(target.Path))
    out.push_back(fmt::format("{} runs code named on its command line: this scope covers every script it is asked to run",
                              FileName(target.Path)));
  return out;
}

Error ValidateExecTarget(const ExecTarget& t) {
  if (t.IsZero()) return {};
  // A target is either wholly empty or wholly filled. A partly filled one is refused, since it
  // would leave the program or its content unspecified.
  if (t.Env.empty() || t.Path.empty() || t.Hash.empty())
    return Errorf("{}: an exec scope needs a variable name, a program path and its hash", ErrInvalidGrant());
  ZV_TRY_STATUS(ValidateExecEnvName(t.Env));
  if (!FingerprintValid(t.Hash)) return Errorf("{}: exec hash is not sha256:<64 hex>", ErrInvalidGrant());
  if (HasUnsafeTextRune(t.Path))
    return Errorf("{}: exec path contains a control, bidi or line-separator character", ErrInvalidGrant());
  // Requiring the clean form leaves one spelling for a path: /usr/bin/../bin/node is refused
  // because it cleans to /usr/bin/node.
  if (!pathx::IsAbs(t.Path) || pathx::Clean(t.Path) != t.Path)
    return Errorf("{}: exec path must be absolute and clean", ErrInvalidGrant());
  for (std::string_view f : kReservedFragments)
    if (t.Path.find(f) != std::string::npos)
      return Errorf("{}: exec path must not contain {}; it is reserved for what the audit row records",
                    ErrInvalidGrant(), json::Quote(f, false));
  return RefuseExecPath(t.Path);
}

Result<ResolvedExec> ResolveExecTarget(std::string_view program, std::string_view search_path, std::string_view env) {
  ZV_TRY_STATUS(ValidateExecEnvName(env));
  std::string prog(strutil::TrimSpace(program));
  if (prog.empty() || HasUnsafeTextRune(prog))
    return CannotReceive(": program name is empty or contains a control character");
  // Refuses by the typed name before the disk is searched. The same test runs again below on the
  // resolved path: a name such as "ls" passes here, but fails there if it is a link to busybox.
  ZV_TRY_STATUS(RefuseExecPath(prog));
  ZV_ASSIGN_OR_RETURN(std::string found, LookupExec(prog, search_path));
  auto real = ResolveLinks(found);
  if (!real.ok()) return Errorf("{}: resolve {}: {}", ErrProgramNotFound(), FileName(found), real.error());
  std::string resolved = *real;
  ZV_TRY_STATUS(RefuseExecPath(resolved));
  // The resolved path must be the one hashed, because HashFD rejects a path that still goes
  // through a link.
  ZV_ASSIGN_OR_RETURN(Hashed h, HashExecTarget(resolved));
  ResolvedExec out;
  out.Interpreter = IsInterpreter(resolved);
  if (out.Interpreter) out.Runtime = ExecBaseName(resolved);
  std::string hash = h.hash;
  // For a script the #! chain decides too. The outcome may replace the hash, set the runtime and
  // mark the target as an interpreter, or it may refuse the program.
  if (Shebang sb = ShebangInterpreter(h.head); sb.script) {
    out.Script = true;
    Error fail;
    bool flag = false;
    auto checked = CheckShebangProgram(sb.program, 0);
    if (!checked.ok()) {
      fail = checked.error();
    } else {
      flag = *checked;
      // The env form depends on the search path, so the interpreter found there is pinned and the
      // target's hash becomes the combined digest of script and interpreter.
      if (!sb.program.empty() && !pathx::IsAbs(sb.program)) {
        auto pin = ResolveEnvInterpreter(sb.program, search_path);
        if (!pin.ok()) {
          fail = pin.error();
        } else {
          // The digest of the script alone is kept in the pin, because Target.Hash no longer holds
          // it once the two are combined. VerifyHashed and SealedScriptCopy both need it.
          pin->pin->script_hash = h.hash;
          // The folder of the unresolved candidate is used because env in the child looks for the
          // name in the #! line. If python3 links to a python3.12 in another folder, that folder
          // may hold no python3.
          out.SearchDir = pathx::Dir(pin->pin->candidate);
          hash = EnvScriptHash(h.hash, pin->pin->resolved, pin->pin->hash);
          flag = flag || pin->interp;
          out.env_interpreter = pin->pin;
          if (IsInterpreter(pin->pin->resolved)) out.Runtime = ExecBaseName(pin->pin->resolved);
          out.InterpreterPath = pin->pin->resolved;
        }
      } else if (!sb.program.empty()) {
        auto real_interp = ResolveLinks(sb.program);
        // The resolved name is preferred when it is a known runtime; otherwise the path as written
        // is kept. With /usr/bin/python3 linked to /usr/bin/python3.12, the path becomes the
        // latter and Runtime becomes "python".
        std::string named = real_interp.ok() && IsInterpreter(*real_interp) ? *real_interp : sb.program;
        if (IsInterpreter(named)) out.Runtime = ExecBaseName(named);
        out.InterpreterPath = named;
      }
    }
    if (fail)
      return Error::Wrapping(
          fmt::format("{}: {} is a script run by a shell or launcher, or by a program this cannot check: {}",
                      ErrProgramCannotReceive().Message(), FileName(resolved), fail.Message()),
          {ErrProgramCannotReceive(), ErrInvalidGrant(), fail});
    // A script that leads to a language runtime counts as an interpreter itself, even though its
    // file name says nothing of it.
    if (flag) out.Interpreter = true;
  }
  out.Target = ExecTarget{std::string(env), resolved, hash};
  // The result goes through the same checks as a recorded target. Following links can bring in
  // characters or reserved fragments that the typed name did not have.
  ZV_TRY_STATUS(ValidateExecTarget(out.Target));
  out.Info = h.info;
  return out;
}

// Finds a path without hashing it or refusing shells, so its result is a name to compare and no
// approval to run.
Result<std::string> LocateExecPath(std::string_view program, std::string_view search_path) {
  std::string prog(strutil::TrimSpace(program));
  if (prog.empty() || HasUnsafeTextRune(prog))
    return CannotReceive(": program name is empty or contains a control character");
  auto found = LookupExec(prog, search_path);
  if (!found.ok()) {
    // An absolute path that is gone or no longer executable still yields its clean form, so it can
    // be matched against something recorded earlier. A bare or relative name has no such fallback
    // and returns the lookup error.
    if (pathx::IsAbs(prog)) return pathx::Clean(prog);
    return found.error();
  }
  auto real = ResolveLinks(*found);
  if (!real.ok()) return Errorf("{}: resolve {}: {}", ErrProgramNotFound(), FileName(*found), real.error());
  return *real;
}

namespace {

bool IsFolder(const std::string& path) {
  // Followed: a linked node_modules is loaded from as well.
  auto st = fsutil::Stat(path);
  return st.ok() && st->IsDir();
}

// The first folder node's lookup from dir reads packages from: dir's own
// node_modules, then each parent's, and a script inside a node_modules tree
// is a package whose dependencies sit there.
std::string NodeModulesOnLookup(const std::string& dir) {
  for (std::string d = dir;;) {
    if (pathx::Base(d) == "node_modules") return d;
    if (std::string m = pathx::Join({d, "node_modules"}); IsFolder(m)) return m;
    // From /srv/app/bin the walk tries bin, then app, then srv, then the root, and ends where a
    // folder is its own parent.
    std::string up = pathx::Dir(d);
    if (up == d) return "";
    d = up;
  }
}

// A module file or package folder beside a python script, which an import
// of the script would look for there.
std::string PythonModuleBeside(const std::string& script) {
  const std::string dir = pathx::Dir(script);
  fsutil::ListOptions opts;
  opts.by_name = true;
  auto names = fsutil::ListDirNames(dir, opts);
  if (!names.ok()) return "";
  for (const std::string& n : *names) {
    const std::string p = pathx::Join({dir, n});
    // The script itself is no finding, and names starting with a dot are passed over.
    if (p == script || strutil::HasPrefix(n, ".")) continue;
    bool folder = IsFolder(p);
    if (!folder && strutil::HasSuffix(n, ".py")) return p;
    // A folder counts as a package if it holds __init__.py, so a plain data folder beside the
    // script does not block it.
    if (folder && fsutil::Stat(pathx::Join({p, "__init__.py"})).ok()) return p;
  }
  return "";
}

// Node's global folders, which every require() of a bare name falls back
// to: NODE_PATH's entries, ~/.node_modules, ~/.node_libraries and
// <prefix>/lib/node beside the node binary. The first that holds anything.
std::string NodeGlobalModules(const std::string& interpreter) {
  std::vector<std::string> dirs;
  for (const std::string& p : strutil::Split(env::Lookup("NODE_PATH").value_or(""), ":"))
    if (!p.empty()) dirs.push_back(pathx::IsAbs(p) ? p : pathx::Join({pathx::Dir(interpreter), p}));
  if (auto home = env::Lookup("HOME"); home && !home->empty()) {
    dirs.push_back(pathx::Join({*home, ".node_modules"}));
    dirs.push_back(pathx::Join({*home, ".node_libraries"}));
  }
  // Two steps up from the binary give the prefix: /usr/local/bin/node leads to
  // /usr/local/lib/node.
  if (!interpreter.empty()) dirs.push_back(pathx::Join({pathx::Dir(pathx::Dir(interpreter)), "lib", "node"}));
  for (const std::string& d : dirs) {
    if (!IsFolder(d)) continue;
    auto names = fsutil::ListDirNames(d, fsutil::ListOptions{});
    if (!names.ok() || !names->empty()) return d;  // one that cannot be listed may hold anything
  }
  return "";
}

// A module the script loads by a path relative to itself, which node looks
// for beside the sealed copy (/dev/fd) and never finds: require("./x"),
// import "./x", import("../x") and from "./x". Comments are not told apart;
// a tool that only mentions one is refused too, which costs a bundle step.
std::string RelativeModuleOf(const std::string& script) {
  auto text = fsutil::ReadFile(script);
  if (!text.ok()) return "";
  // The first group holds the opening quote and \1 demands the same one at the end; the second
  // group is the path. In import x from "../lib/y" it yields ../lib/y, while "fs" does not match
  // because the path must start with ./ or ../. Being static, the pattern is compiled once.
  static const std::regex kRelative(
      R"re((?:\brequire\s*\(|\bimport\s*\(|\bimport\s+|\bfrom\s*)\s*(['"`])(\.\.?/[^'"`]*)\1)re");
  std::smatch m;
  if (std::regex_search(*text, m, kRelative)) return m[2].str();
  return "";
}

}  // namespace

Error RefuseUnreachableModules(const ResolvedExec& r) {
  if (!r.Script) return {};
  const std::string name = FileName(r.Target.Path);
  if (r.Runtime == "node" || r.Runtime == "nodejs") {
    std::string modules;
    // The first kind of module found is the one named in the refusal. The global folders come
    // last, as node falls back to them after the folders on the script's own path.
    if (std::string found = NodeModulesOnLookup(pathx::Dir(r.Target.Path)); !found.empty())
      modules = "modules in " + found;
    else if (std::string rel = RelativeModuleOf(r.Target.Path); !rel.empty())
      modules = "a module of its own (" + json::Quote(rel, false) + ")";
    else if (std::string global = NodeGlobalModules(r.InterpreterPath); !global.empty())
      modules = "modules in node's global folder " + global;
    if (modules.empty()) return {};
    return CannotReceive(fmt::format(
        ": {} is a node script with {}; it would run from a sealed copy that node reads as /dev/fd/N, "
        "where require() does not find them or finds modules the grant does not pin. Bundle the tool into one "
        "file (for example `esbuild --bundle --platform=node`) and grant that, or grant node itself and pass the "
        "script as an argument (`zv secrets grant REF --exec node --env VAR`, then `zv secrets run --env "
        "VAR=REF -- node {}`), which pins node but neither the script nor its modules",
        name, modules, r.Target.Path));
  }
  if (r.Runtime == "python" || r.Runtime == "pypy") {
    std::string beside = PythonModuleBeside(r.Target.Path);
    if (beside.empty()) return {};
    return CannotReceive(fmt::format(
        ": {} is a python script with a module or package beside it ({}); it would run from a sealed copy in "
        "safe-path mode, where import does not find it, and the grant does not pin it. Install the package "
        "into a virtual environment and grant a script whose #! line names that environment's python, or "
        "pack the script and its modules into one file and grant that",
        name, beside));
  }
  return {};
}

namespace {

Error Changed(const ResolvedExec& r) {
  return CannotReceive(fmt::format(": {} changed after it was checked", FileName(r.Target.Path)));
}

// The checks after the program itself was hashed again.
Error VerifyHashed(const ResolvedExec& r, const Hashed& h) {
  std::string expected_hash = h.hash;
  // With a pin, h.hash covers the script alone while Target.Hash covers script and interpreter, so
  // they cannot be compared directly. The script is compared with the pin first, then the combined
  // digest is rebuilt from fresh hashes.
  if (const auto& pin = r.env_interpreter) {
    std::string interp_changed = fmt::format(": the interpreter of {} changed after it was checked", FileName(r.Target.Path));
    if (NormalizeFingerprint(h.hash) != NormalizeFingerprint(pin->script_hash)) return Changed(r);
    // Resolving the candidate again reveals a link that now leads to another version, even if the
    // old interpreter file is still in place and unchanged.
    auto real = ResolveLinks(pin->candidate);
    if (!real.ok() || *real != pin->resolved) return CannotReceive(interp_changed);
    ZV_ASSIGN_OR_RETURN(Hashed ih, HashExecTarget(pin->resolved));
    if (!SameInfo(ih.info, pin->info) || ih.hash != pin->hash) return CannotReceive(interp_changed);
    expected_hash = EnvScriptHash(h.hash, pin->resolved, ih.hash);
  }
  // Identity and content must both match, so a file replaced by an identical copy is refused for
  // its new inode. Info is dereferenced here; both callers check beforehand that it is set.
  if (!SameInfo(h.info, *r.Info) || NormalizeFingerprint(expected_hash) != NormalizeFingerprint(r.Target.Hash))
    return Changed(r);
  return {};
}

}  // namespace

Error VerifyExecTarget(const ResolvedExec& r) {
  if (r.Target.IsZero() || !r.Info) return CannotReceive(": no resolved program to verify");
  ZV_ASSIGN_OR_RETURN(Hashed h, HashExecTarget(r.Target.Path));
  return VerifyHashed(r, h);
}

Result<int> OpenVerifiedExec(const ResolvedExec& r) {
  if (r.Target.IsZero() || !r.Info) return CannotReceive(": no resolved program to verify");
  // The file is opened once, and the same descriptor is hashed and handed on. Opening the path
  // again after the check could reach a different file.
  int fd = ::open(r.Target.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("{}: open {}: {}", ErrProgramNotFound(), FileName(r.Target.Path), fsutil::Errno(errno));
  auto h = HashFD(fd, r.Target.Path);
  Error e = h.ok() ? VerifyHashed(r, *h) : h.error();
  if (e) {
    ::close(fd);
    return e;
  }
  // The caller now owns the descriptor and must close it. Its offset stands at the end of the file
  // after hashing.
  return fd;
}

// The literal is split because a hex escape takes in as many hex digits as follow; written
// together, the E would become part of the number.
bool IsELFHead(std::string_view head) { return strutil::HasPrefix(head, "\x7f" "ELF"); }

namespace {

// Older headers lack it; older kernels refuse it (EINVAL) and make every
// memory file executable anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

int NewSealableMemoryFile(const char* name) {
  // Sealing must be allowed at creation, or adding seals later fails. Close-on-exec is left off
  // because the interpreter opens the script through this descriptor after the exec.
  int fd = ::memfd_create(name, MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_ALLOW_SEALING);
  return fd;
}

// A write may take fewer bytes than offered, so the pointer and the count advance by what was
// accepted until nothing is left.
Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fsutil::Errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

Result<int> SealedScriptCopy(int fd, const ResolvedExec& r) {
  // The copy holds the script alone, so for a pinned script the digest in the pin applies and not
  // the combined one in Target.Hash.
  const std::string want =
      NormalizeFingerprint(r.env_interpreter ? r.env_interpreter->script_hash : r.Target.Hash);
  const std::string name = FileName(r.Target.Path);
  // Closes the copy, if there is one, before reporting. The cause is built from errno before this
  // body runs, so close cannot overwrite it.
  auto fail = [&](int copy, const std::string& what, const Error& cause) -> Error {
    if (copy >= 0) ::close(copy);
    return Errorf("{}: {} a private copy of {}: {}", ErrProgramNotFound(), what, name, cause);
  };
  int copy = NewSealableMemoryFile("zv-verified-script");
  if (copy < 0) return fail(-1, "make", fsutil::Errno(errno));
  digest::Sha256 h;
  std::string buf(64 << 10, '\0');
  for (off_t at = 0;;) {
    // pread takes its own offset, because hashing left the descriptor at the end of the file,
    // where a plain read would return nothing.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(copy, "read the script for", fsutil::Errno(errno));
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    if (Error e = WriteAll(copy, buf.data(), static_cast<size_t>(n))) return fail(copy, "write", e);
    at += n;
  }
  // What was copied is what runs: it must be exactly what was checked.
  if ("sha256:" + h.HexDigest() != want) {
    ::close(copy);
    return Changed(r);
  }
  // Seals come after the last write, since the write seal would make WriteAll fail. The last flag
  // locks the set of seals itself.
  if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(copy, "seal", fsutil::Errno(errno));
  // Starting the copy needs the execute bit and the interpreter needs to read it. The seals cover
  // size and content, so the mode can still be set.
  if (::fchmod(copy, 0500) != 0) return fail(copy, "protect", fsutil::Errno(errno));
  // Writing left the offset at the end; a reader that uses this descriptor as it stands would see
  // an empty script.
  if (::lseek(copy, 0, SEEK_SET) != 0) return fail(copy, "rewind", fsutil::Errno(errno));
  return copy;
}

// Returns NAME=value entries that the caller must add, since ExecChildEnv does not inherit these
// names. ValidateExecEnvName refuses them for grants, so a validated grant cannot collide with
// them. The node option matters because /dev/fd/N is a link, and for a memory file it resolves to
// a name that does not exist on disk.
std::vector<std::string> RuntimeEnv(const ResolvedExec& r) {
  if (r.Runtime == "python" || r.Runtime == "pypy") return {"PYTHONSAFEPATH=1", "PYTHONNOUSERSITE=1"};
  if (r.Runtime == "node" || r.Runtime == "nodejs") return {"NODE_OPTIONS=--preserve-symlinks-main"};
  return {};
}

Error StartVerified(int fd, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The arrays borrow the character data of argv and env, which must stay unchanged until the
  // call. The casts just fit the C signature. A null pointer ends each array, and the empty path
  // with AT_EMPTY_PATH makes the kernel run the descriptor itself.
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  ::syscall(SYS_execveat, fd, "", a.data(), e.data(), AT_EMPTY_PATH);
  // A successful execveat replaces the process, so reaching this line means that it failed.
  return fsutil::NewPathError("execveat", argv.empty() ? "" : argv[0], fsutil::Errno(errno));
}

std::vector<std::string> ExecChildEnv(const std::vector<std::string>& parent, std::string_view search_dir,
                                      const std::map<std::string, std::string>& granted) {
  std::map<std::string, std::string> env;
  for (const std::string& entry : parent) {
    size_t eq = entry.find('=');
    // An entry with no equals sign, or with nothing before it, has no usable name and is dropped.
    if (eq == std::string::npos || eq == 0) continue;
    // Names are passed on in upper case, and the first of several spellings wins: with HOME and
    // then home in the parent, the value of HOME is kept.
    std::string name = strutil::ToUpper(std::string_view(entry).substr(0, eq));
    if (In(kInherited, name) && !env.count(name)) env[name] = entry.substr(eq + 1);
  }
  std::vector<std::string> dirs;
  // The search folder goes first and repeats are dropped: with /usr/bin as search_dir, PATH
  // becomes /usr/bin:/usr/local/bin:/bin. The parent's own PATH is not used.
  for (std::string_view d : {search_dir, std::string_view("/usr/local/bin"), std::string_view("/usr/bin"),
                             std::string_view("/bin")})
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.emplace_back(d);
  env["PATH"] = strutil::Join(dirs, ":");
  // Granted values are written last and win over anything set above. Names that passed
  // ValidateExecEnvName do not clash with PATH or the inherited set.
  for (const auto& [k, v] : granted) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  // The map sorts by name, but whole entries sort differently: A comes before A1 as a name, while
  // "A1=x" comes before "A=x", since a digit is smaller than the equals sign.
  std::sort(out.begin(), out.end());
  return out;
}

std::string EnvScriptHash(std::string_view script_hash, std::string_view interpreter_path,
                          std::string_view interpreter_hash) {
  digest::Sha256 h;
  const char zero = '\0';
  const std::string script = NormalizeFingerprint(script_hash), interp = NormalizeFingerprint(interpreter_hash);
  // The order of the parts is fixed, and a zero byte after each marks where it ends. Without it,
  // text could shift from one part to the next and give the same digest. The fingerprints are
  // normalised first, so spellings that normalise alike give one result.
  for (std::string_view part : {kEnvScriptLabel, std::string_view(script), interpreter_path, std::string_view(interp)}) {
    h.Update(part);
    h.Update(&zero, 1);
  }
  return "sha256:" + h.HexDigest();
}

}  // namespace zv::secrets
