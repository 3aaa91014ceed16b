// The AppContainer backend's planning rules: which specs it accepts, the
// exact environment and command line of the script, the container
// temporary directory's length limit and the profile names. None of this
// touches the system, so it holds on every platform.
#include <utf8proc.h>

#include <algorithm>
#include <cctype>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "install/skilltree/walk_windows.h"

namespace zv::sandbox::appc {

namespace {

// Set by the broker itself (shared with CheckEnvName), then by this backend.
constexpr std::string_view kBrokerNames[] = {
    "PATH",      "HOME",          "TMPDIR",      "TMP",       "TEMP",       "PWD",
    "BASH_ENV",  "ENV",           "IFS",         "SHELLOPTS", "BASHOPTS",   "PS4",
    "GCONV_PATH", "LOCPATH",      "GLIBC_TUNABLES", "NODE_OPTIONS", "NODE_PATH",
    "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "COMSPEC", "PATHEXT", "PERLLIB", "PHPRC",
    "PHP_INI_SCAN_DIR", "SYSTEMROOT", "USERPROFILE", "TMP", "TEMP", "LOCALAPPDATA", "APPDATA"};

// The size test refuses a bare drive root: "C:/" has three characters, while "C:/a" passes.
bool DirectoryOk(std::string_view path) { return path.size() > 3 && WindowsDriveAbs(path); }

// The length Windows counts: UTF-16 code units.
int Utf16Units(std::string_view s) {
  // Counts lead bytes only: "a", "é" and an emoji outside the basic plane give 1 + 1 + 2 = 4 units
  // from 1 + 2 + 4 bytes.
  int n = 0;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    n += b >= 0xF0 ? 2 : 1;            // four-byte forms need a surrogate pair
  }
  return n;
}

// Unicode upper case, code point by code point; invalid bytes stay.
std::string UnicodeUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // An invalid sequence copies one byte and moves on by one, so the loop always advances.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(c), buf);
    // Uses the encoded length m rather than n, because an upper-case letter can take a different
    // number of bytes than its source.
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name. The
// dot is sought in the last component only: "C:/a.exe/run" is refused and "C:/PY.EXE" accepted.
bool IsExeImage(std::string_view path) {
  const std::string_view base = path.substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  return strutil::ToLower(base.substr(dot)) == ".exe";
}

}  // namespace

std::string Backslashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Accepts only the forward-slash form with a drive letter, such as "C:/a/b"; "C:a", "C:\a" and
// "C:/a/../b" fail.
bool WindowsDriveAbs(std::string_view path) {
  if (path.size() <= 2 || path[1] != ':' || path[2] != '/') return false;
  const auto c = static_cast<unsigned char>(path[0]);
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  const std::string_view rest = path.substr(2);
  // The explicit length 5 is needed because the set contains a NUL, at which a plain literal would
  // end. A second colon is refused too, as in "C:/a:b".
  if (rest.find_first_of(std::string_view("\\:\0\n\r", 5)) != std::string_view::npos) return false;
  return pathx::Clean(rest) == rest;
}

Status ValidateWindowsSpec(const Spec& spec) {
  if (Status st = RefuseEgress(spec)) return st;
  if (Status st = ValidateSpecWith(DirectoryOk, DirectoryOk, spec)) return st;
  if (!IsExeImage(spec.Interpreter.Path))
    return SpecError(fmt::format("the interpreter {} is not an .exe image",
                                 strutil::Quote(spec.Interpreter.Path)));
  // Windows ignores case in variable names, so "Path" is refused just like "PATH". Otherwise
  // WindowsRunEnv could emit two entries for one variable.
  for (const auto& [name, value] : spec.Env) {
    const std::string upper = strutil::ToUpper(name);
    for (std::string_view reserved : kBrokerNames) {
      if (upper == reserved)
        return SpecError(
            fmt::format("{} is set by the broker and cannot be passed", strutil::Quote(name)));
    }
  }
  return {};
}

// With Tmp "C:/r/tmp" and profile "p" this gives "C:\r\tmp\Packages\p\AC\Temp".
// SubprocessTempError builds the same path to measure it, so the two must change together.
std::string ContainerTemp(const Spec& spec, const std::string& profileName) {
  return Backslashed(spec.Tmp) + "\\Packages\\" + profileName + "\\AC\\Temp";
}

// Builds the full list of "name=value" entries from the fixed set and spec.Env. TMP and TEMP point
// to the container's directory, while TMPDIR, HOME and the profile variables point to the run tmp
// directory itself.
std::vector<std::string> WindowsRunEnv(const std::string& systemRoot,
                                       const std::string& profileName, const Spec& spec) {
  const std::string t = Backslashed(spec.Tmp);
  const std::string temp = ContainerTemp(spec, profileName);
  std::vector<std::pair<std::string, std::string>> set = {
      {"LANG", "C.UTF-8"},
      {"PATH", Backslashed(pathx::Dir(spec.Interpreter.Path))},
      {"HOME", t},
      {"USERPROFILE", t},
      {"TMP", temp},
      {"TEMP", temp},
      {"TMPDIR", t},
      {"LOCALAPPDATA", t},
      {"APPDATA", t},
      {"SystemRoot", systemRoot},
  };
  for (const auto& kv : spec.Env) set.push_back(kv);
  std::vector<std::pair<std::string, std::string>> keyed;  // upper form, entry
  keyed.reserve(set.size());
  for (const auto& [k, v] : set) {
    std::string entry = k + "=" + v;
    // std::move is only a cast here, so UnicodeUpper still reads the whole entry before the pair
    // takes it over.
    keyed.emplace_back(UnicodeUpper(entry), std::move(entry));
  }
  // Windows expects an environment block sorted without regard to case. The upper-case form is
  // only the key; the entries keep their own spelling, and equal keys keep their insertion order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [upper, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

// Applies only to runs that may start subprocesses. The added part is 18 units plus the profile
// name, so a 40-character name uses 58 of the limit, and the message subtracts that to show what
// is left for the directory.
Status SubprocessTempError(const std::string& profileName, const Spec& spec) {
  if (!spec.Subprocess) return {};
  const std::string t = Backslashed(spec.Tmp);
  const std::string s = "\\Packages\\" + profileName + "\\AC\\Temp";
  const std::string f = t + s;
  if (Utf16Units(f) <= kMaxContainerTemp) return {};
  const int sl = Utf16Units(s);
  return Errorf(
      "{}: the run tmp directory {} is too long for a run with subprocess: Windows spins in "
      "process creation inside an AppContainer whose TMP ({}) is too long, so the run tmp "
      "directory must stay within {} characters; keep ZOLVANE_HOME within {} characters",
      ErrNotEnforceable(), t, f, kMaxContainerTemp - sl, kMaxHomeBudget - sl);
}

// Only the two paths are turned to backslashes; the caller's arguments pass through unchanged.
std::vector<std::string> WindowsArgv(const Spec& spec) {
  std::vector<std::string> argv = {Backslashed(spec.Interpreter.Path),
                                   Backslashed(spec.Package + "/" + spec.Entrypoint)};
  argv.insert(argv.end(), spec.Args.begin(), spec.Args.end());
  return argv;
}

namespace {

// Windows reads the program name by simpler rules than the arguments: a quote cannot be escaped
// there, so quotes are dropped, and backslashes need no doubling. An empty name becomes a pair of
// quotes.
std::string QuoteProgram(const std::string& prog) {
  const bool plain =
      !prog.empty() && prog[0] != '"' &&
      std::none_of(prog.begin(), prog.end(),
                   [](char c) { return static_cast<unsigned char>(c) <= 32; });
  if (plain) return prog;
  std::string out = "\"";
  for (char c : prog) {
    if (c != '"') out.push_back(c);
  }
  return out + "\"";
}

// Follows the usual Windows argument rules, where backslashes are literal unless a run of them
// ends at a quote. An empty argument needs a pair of quotes or it would vanish from the line.
std::string QuoteArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string::npos) return arg;
  const bool wrap = arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (wrap) out.push_back('"');
  // Length of the current run of backslashes, which are already in out. For a\"b the run is 1, so
  // two more are added before the quote, giving a\\\"b.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the run, then escape the quote
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (wrap) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace

std::string ComposeCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  std::string line = QuoteProgram(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) line += " " + QuoteArg(argv[i]);
  return line;
}

// The creation time in whole seconds is part of the name, and StaleProfile reads the age back from
// it, so the two must agree on the layout.
std::string ProfileName(std::chrono::system_clock::time_point t, const std::string& suffix) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return std::string(kProfilePrefix) + std::to_string(secs) + "." + suffix;
}

// A name with another prefix, no dot or a non-numeric time is not stale. The moniker is lowered
// first, so kProfilePrefix has to be lower case to match.
bool StaleProfile(std::string_view moniker, std::chrono::system_clock::time_point now) {
  const std::string lower = strutil::ToLower(moniker);
  if (!lower.starts_with(kProfilePrefix)) return false;
  const std::string rest = lower.substr(std::string_view(kProfilePrefix).size());
  const size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  int64_t n = 0;
  if (!ParseDec(rest.substr(0, dot), n)) return false;
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(n));
  // Strictly more than an hour: 3600 seconds is not yet stale, 3601 is. A time in the future gives
  // a negative age and is kept.
  return now - created > std::chrono::hours(1);
}

// Joins the entries in the given order, so they must arrive sorted as WindowsRunEnv returns them.
// A NUL inside an entry is refused because it would cut that entry in two.
zv::Result<std::u16string> EnvBlock(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const std::string& e : entries) {
    if (e.find('\0') != std::string::npos)
      return Error::New(fmt::format("{} holds a NUL character", strutil::Quote(e)));
    auto w = skilltree::win::ToUTF16(e);
    if (!w.ok()) return w.error();
    block += *w;
    block.push_back(u'\0');
  }
  // The extra NUL marks the end of the block: "A=1" and "B=2" take 4 + 4 + 1 = 9 units.
  block.push_back(u'\0');
  return block;
}

}  // namespace zv::sandbox::appc
