#include "platform/noderunner/pathhydrate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/winnames.h"

namespace zv::noderunner {

namespace {

std::mutex& HydrationLock() {
  static std::mutex mu;
  return mu;
}

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// Lexical clean of a Windows path: separators become "\", "." elements go,
// ".." consumes the element before it. A drive or UNC prefix is kept.
std::string WindowsClean(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string prefix;
  size_t i = 0;
  if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    i = 2;
  } else if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    prefix = "\\\\";
    i = 2;
  }
  bool rooted = i < s.size() && s[i] == '\\';
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(cur);
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; i < s.size(); ++i) {
    if (s[i] == '\\')
      flush();
    else
      cur.push_back(s[i]);
  }
  flush();
  std::string out = prefix;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string HostJoin(std::string_view os, const std::vector<std::string>& parts) {
  if (os == "windows") return WinPathJoin(parts);
  return pathx::JoinAll(parts);
}

bool IsDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string WinPathJoin(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const std::string& raw : parts) {
    if (Blank(raw)) continue;
    std::string part = raw;
    size_t colon = part.rfind(':');
    bool drive = false;
    if (colon != std::string::npos) {
      std::string_view rest = std::string_view(part).substr(colon + 1);
      drive = rest.empty() || rest == "/" || rest == "\\";
    }
    if (drive) {
      while (!part.empty() && (part.back() == '/' || part.back() == '\\')) part.pop_back();
      out.push_back(part + "\\");
      continue;
    }
    for (char& c : part)
      if (c == '/') c = '\\';
    size_t b = part.find_first_not_of('\\');
    if (b == std::string::npos) {
      part.clear();
    } else {
      size_t e = part.find_last_not_of('\\');
      part = part.substr(b, e - b + 1);
    }
    out.push_back(part);
  }
  if (out.empty()) return "";
  std::string result;
  if (!out[0].empty() && out[0].back() == '\\') {
    result = out[0];
    for (size_t i = 1; i < out.size(); ++i) {
      if (i > 1) result += '\\';
      result += out[i];
    }
    return result;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\\';
    result += out[i];
  }
  return result;
}

std::vector<std::string> WindowsMiseShimDirs(const std::string& home, const EnvLookup& env) {
  EnvLookup get = env ? env : EnvLookup(zv::env::Get);
  std::vector<std::string> dirs;
  std::string mise(strutil::TrimSpace(get("MISE_DATA_DIR")));
  if (!mise.empty()) dirs.push_back(WinPathJoin({mise, "shims"}));
  std::string local(strutil::TrimSpace(get("LOCALAPPDATA")));
  if (!local.empty()) dirs.push_back(WinPathJoin({local, "mise", "shims"}));
  if (!Blank(home)) dirs.push_back(WinPathJoin({home, ".local", "share", "mise", "shims"}));
  return dirs;
}

std::vector<std::string> StandardToolDirectories(std::string_view os, const std::string& home,
                                                 const EnvLookup& env) {
  EnvLookup get = env ? env : EnvLookup(zv::env::Get);
  std::vector<std::string> dirs;
  auto add = [&](std::vector<std::string> parts) { dirs.push_back(HostJoin(os, parts)); };
  auto homeDirs = [&] {
    if (Blank(home)) return;
    add({home, ".volta", "bin"});
    add({home, ".fnm", "aliases", "default", "bin"});
    add({home, ".local", "share", "fnm", "aliases", "default", "bin"});
    add({home, ".asdf", "shims"});
    add({home, ".mise", "shims"});
    add({home, ".proto", "bin"});
    add({home, ".local", "bin"});
  };
  if (os == "darwin") {
    add({"/opt/homebrew/bin"});
    add({"/opt/homebrew/sbin"});
    add({"/usr/local/bin"});
    add({"/usr/local/sbin"});
    homeDirs();
  } else if (os == "linux") {
    add({"/usr/local/bin"});
    add({"/usr/local/sbin"});
    add({"/snap/bin"});
    homeDirs();
  } else if (os == "windows") {
    std::string pf = get("ProgramFiles");
    if (pf.empty())
      dirs.push_back("C:\\Program Files\\nodejs");
    else
      add({pf, "nodejs"});
    std::string pf86 = get("ProgramFiles(x86)");
    if (!pf86.empty()) add({pf86, "nodejs"});
    std::string local = get("LOCALAPPDATA");
    if (!local.empty()) {
      add({local, "Programs", "nodejs"});
      add({local, "Volta", "bin"});
    }
    for (auto& d : WindowsMiseShimDirs(home, get)) dirs.push_back(d);
    if (!Blank(home)) {
      add({home, ".fnm", "current"});
      add({home, "scoop", "shims"});
    }
    dirs.push_back("C:\\ProgramData\\chocolatey\\bin");
  }
  return dirs;
}

bool SamePath(std::string_view a, std::string_view b, std::string_view os) {
  if (os == "windows") return fsutil::EqualFoldWindowsName(WindowsClean(a), WindowsClean(b));
  return pathx::Clean(a) == pathx::Clean(b);
}

std::vector<std::string> SplitPathList(std::string_view value, std::string_view os) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  if (os != "windows") return strutil::Split(value, ":");
  std::string cur;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

void HydrateProcessPathDir(std::string_view dir) {
  if (Blank(dir)) return;
  std::string_view os = HostOS();
  std::string clean = os == "windows" ? WindowsClean(dir) : pathx::Clean(dir);
  if (!IsDirectory(clean)) return;
  std::lock_guard<std::mutex> lock(HydrationLock());
  std::string path = env::Get("PATH");
  for (const std::string& entry : SplitPathList(path, os))
    if (SamePath(entry, clean, os)) return;
  std::string sep = os == "windows" ? ";" : ":";
  std::string next = path.empty() ? clean : path + sep + clean;
#ifdef _WIN32
  ::_putenv_s("PATH", next.c_str());
#else
  ::setenv("PATH", next.c_str(), 1);
#endif
}

void HydrateProcessPath() {
  std::string home = env::UserHome();
  for (const std::string& d : StandardToolDirectories(HostOS(), home)) HydrateProcessPathDir(d);
}

}  // namespace zv::noderunner
