// AppContainer profiles, directory grants, the token and access checks,
// and the private desktop: what the backend does with Windows security
// objects, over the platform's operations.
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/fsutil/winnames.h"

namespace zv::sandbox::appc {

namespace {

constexpr const char* kUserShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr int kAllApplicationPackages = 84;  // WinBuiltinAnyPackageSid

// The code is padded to eight hex digits: 2147942405 reads as 0x80070005, and 5 as 0x00000005.
Error Hresult(const char* what, uint32_t hr) {
  return Error::New(fmt::format("{}: HRESULT 0x{:08x}", what, hr));
}

// An unset error yields the other one unchanged. With both set, the result carries both texts on
// separate lines and wraps both.
Error Joined(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// Windows path cleaning for comparison: one "\" between elements, no
// trailing one.
std::string CleanWindows(std::string_view path) {
  std::string p = Backslashed(path);
  std::string out;
  // Only separators are touched: "C:\a\\b\" becomes "C:\a\b", while "C:\" keeps its last one
  // because trimming stops at three characters. Elements such as ".." stay as they are.
  for (char c : p) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

// Accepts drive-rooted paths only: "C:\x" and "C:/x" pass, while the drive-relative "C:x", the
// rooted "\x" and the UNC form "\\server\share" fail.
bool WindowsAbs(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// A failed look counts as present, so a caller never reports a removal it could not confirm.
bool StillThere(Platform& p, const std::string& folder) {
  auto look = p.Lstat(folder);
  return !look.ok() || look->exists;
}

}  // namespace

// Yields two lowercase digits per random byte, so the 8 bytes asked for below give 16 characters.
// *err is written only on failure; callers pass a fresh Error and test it afterwards.
std::string RandomHex(Platform& p, size_t bytes, Error* err) {
  auto raw = p.RandomBytes(bytes);
  if (!raw.ok()) {
    *err = raw.error();
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : *raw) {
    // The cast comes first because char may be signed: byte 0xa7 must index digits 10 and 7
    // ("a7"), not a negative position.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Creates a profile under a random name and strips its storage before handing it out. On success
// the caller owns the profile and must end it with DeleteProfileAndFolder; on failure this
// function has already attempted that itself.
zv::Result<Profile> CreateProfile(Platform& p, std::chrono::system_clock::time_point now) {
  SweepStaleProfiles(p, now);
  if (!p.HasCreateAppContainerProfile())
    return Errorf("{}: AppContainer profiles are not available: {}", ErrNotEnforceable(),
                  "CreateAppContainerProfile is missing from userenv.dll");
  Error rerr;
  const std::string suffix = RandomHex(p, 8, &rerr);
  if (rerr) return rerr;
  Profile profile;
  profile.name = ProfileName(now, suffix);
  if (uint32_t hr = p.CreateAppContainerProfile(profile.name, kProfileDisplayName,
                                                kProfileDisplayName, &profile.sid))
    return Errorf("{}: {}", ErrNotEnforceable(), Hresult("CreateAppContainerProfile", hr).Message());
  // A profile whose storage cannot be removed is not used. DropStorage records the folder as soon
  // as it learns it, so this cleanup can also go after what is left on disk.
  if (Status st = DropStorage(p, profile)) {
    (void)DeleteProfileAndFolder(p, profile);
    return Errorf("{}: remove the AppContainer profile storage: {}", ErrNotEnforceable(),
                  st.Message());
  }
  return profile;
}

// Removes the profile's folder and registry storage but leaves the profile itself registered,
// since the run still needs its SID.
Status DropStorage(Platform& p, Profile& profile) {
  std::string folder;
  if (uint32_t hr = p.GetAppContainerFolderPath(profile.sid.text, &folder))
    return Hresult("GetAppContainerFolderPath", hr);
  profile.folder = folder;
  if (Status st = RemoveProfileFolder(p, folder, profile.name)) return st;
  // RemoveProfileFolder can succeed with entries left behind, because RemoveTree drops individual
  // errors. This second look is what turns such a remainder into a failure.
  auto look = p.Lstat(folder);
  if (!look.ok() || look->exists)
    return Error::New(fmt::format("the profile folder {} is still there", folder));
  Status st = DeleteKeyTree(p, kStorageKey + profile.name);
  // A key that was never there is the wanted end state, so file-not-found passes.
  if (st && !p.IsFileNotFound(st)) return Errorf("remove the registry storage: {}", st);
  return {};
}

Status DeleteProfile(Platform& p, const std::string& name) {
  if (uint32_t hr = p.DeleteAppContainerProfile(name)) return Hresult("DeleteAppContainerProfile", hr);
  return {};
}

// The folder is tried even when deleting the profile failed, and both errors are reported. An
// empty folder means DropStorage never learned the path, so there is nothing to look for.
Status DeleteProfileAndFolder(Platform& p, const Profile& profile) {
  Status first = DeleteProfile(p, profile.name);
  if (profile.folder.empty()) return first;
  auto look = p.Lstat(profile.folder);
  if (look.ok() && look->exists) {
    if (Status st = RemoveProfileFolder(p, profile.folder, profile.name)) return Joined(first, st);
    if (StillThere(p, profile.folder))
      return Joined(first, Error::New(fmt::format("the profile folder {} is still there",
                                                  profile.folder)));
  }
  return first;
}

// Best effort, run before each new profile: an unreadable list ends the sweep, an unreadable
// moniker skips that entry, and failed deletions are ignored, so old leftovers cannot block a new
// run.
void SweepStaleProfiles(Platform& p, std::chrono::system_clock::time_point now) {
  auto keys = p.RegEnumKeys(kMappingsKey);
  if (!keys.ok()) return;
  for (const std::string& sid : *keys) {
    auto moniker = p.RegQueryString(std::string(kMappingsKey) + "\\" + sid, "Moniker");
    if (moniker.ok() && StaleProfile(*moniker, now)) (void)DeleteProfile(p, *moniker);
  }
}

zv::Result<std::string> UserLocalAppData(Platform& p) {
  if (!p.HasExpandEnvironmentStringsForUserW())
    return Error::New("ExpandEnvironmentStringsForUserW is missing from userenv.dll");
  std::string tmpl = "%USERPROFILE%\\AppData\\Local";
  auto value = p.RegQueryString(kUserShellFolders, "Local AppData");
  // The registry value wins over the default template, but only when it is readable and not empty.
  if (value.ok() && !value->empty()) tmpl = *value;
  auto expanded = p.ExpandEnvironmentStringsForUserW(tmpl);
  if (!expanded.ok()) return Errorf("expand {}: {}", tmpl, expanded.error());
  // Expansion leaves an unknown variable in place, so a remaining "%" means the path was not fully
  // resolved. RemoveProfileFolder builds a deletion path on this result and must not get a
  // half-expanded one.
  if (expanded->find('%') != std::string::npos || !WindowsAbs(*expanded))
    return Error::New(fmt::format("the local application data folder {} is not an absolute path",
                                  strutil::Quote(*expanded)));
  return CleanWindows(*expanded);
}

// Deletes only a folder that equals the path computed here from the user's local data folder and
// the profile name, ignoring case. For the name "n" that is "<local>\Packages\n\AC"; a different
// path is an error, and an absent folder is success.
Status RemoveProfileFolder(Platform& p, const std::string& folder, const std::string& name) {
  auto local = UserLocalAppData(p);
  if (!local.ok()) return local.error();
  const std::string expected = *local + "\\Packages\\" + name + "\\AC";
  if (!fsutil::EqualFoldWindowsName(CleanWindows(folder), expected))
    return Error::New(fmt::format("the profile folder {} is not {}", folder, expected));
  auto look = p.Lstat(folder);
  if (!look.ok()) return look.error();
  if (!look->exists) return {};
  // A link in place of the folder would send the recursive delete into its target.
  if (look->reparse || !look->directory)
    return Error::New(fmt::format("the profile folder {} is not a plain directory", folder));
  RemoveTree(p, folder);
  return {};
}

// Works bottom-up, because a directory can go only once it is empty. Reparse points are removed as
// entries and not entered. Errors are dropped, so callers must look again to learn whether the
// tree is gone.
void RemoveTree(Platform& p, const std::string& path) {
  auto names = p.ListDir(path);
  if (names.ok()) {
    for (const std::string& n : *names) {
      const std::string child = path + "\\" + n;
      auto look = p.Lstat(child);
      if (look.ok() && look->directory && !look->reparse) {
        RemoveTree(p, child);
      } else {
        (void)p.RemoveEntry(child);
      }
    }
  }
  (void)p.RemoveEntry(path);
}

// Subkeys go first, since a registry key that still has subkeys cannot be deleted this way. The
// first failure stops the walk and leaves the rest; a missing root key surfaces as the
// enumeration's error, which DropStorage checks for.
Status DeleteKeyTree(Platform& p, const std::string& key) {
  auto subkeys = p.RegEnumKeys(key);
  if (!subkeys.ok()) return subkeys.error();
  for (const std::string& s : *subkeys) {
    if (Status st = DeleteKeyTree(p, key + "\\" + s)) return st;
  }
  return p.RegDeleteKey(key);
}

namespace {

struct Granted {
  bool directory = false;
  bool reparse = false;
};

// Inspects and changes the object through one handle, so the entry lands on the very object whose
// attributes were read, even if the name is redirected meanwhile. A link is opened itself,
// reported through reparse and left unchanged.
zv::Result<Granted> GrantObject(Platform& p, const std::string& path, const Sid& sid, uint32_t access) {
  auto h = p.CreateFileW(path, kAccessDacl, kShareAll, kFlagBackupSemantics | kFlagOpenReparsePoint);
  if (!h.ok()) return Errorf("open {}: {}", path, h.error());
  const Handle handle = *h;
  auto info = p.GetFileInformationByHandle(handle);
  if (!info.ok()) {
    p.CloseHandle(handle);
    return info.error();
  }
  Granted g{(info->attrs & kAttrDirectory) != 0, (info->attrs & kAttrReparsePoint) != 0};
  Status st;
  if (!g.reparse) {
    // Hard links share one security descriptor, so granting a file with a second link would also
    // open it under a name outside the tree. Such a file is refused.
    if (g.directory || info->links == 1) {
      st = p.AddAllowEntry(handle, sid, access, g.directory ? 3 : 0);
    } else {
      st = Error::New(fmt::format("{} has {} hard links", path, info->links));
    }
  }
  p.CloseHandle(handle);
  if (st) return st;
  return g;
}

// The entries below a granted directory, in name order; a reparse point is
// neither changed nor entered.
Status GrantChildren(Platform& p, const std::string& path, const Sid& sid, uint32_t access) {
  auto names = p.ListDir(path);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    const std::string child = path + "\\" + n;
    auto g = GrantObject(p, child, sid, access);
    if (!g.ok()) return g.error();
    if (g->directory && !g->reparse) {
      if (Status st = GrantChildren(p, child, sid, access)) return st;
    }
  }
  return {};
}

}  // namespace

// A reparse point is an error at the root, whereas GrantChildren skips one further down. There is
// no rollback: after a failure, entries already added stay.
Status GrantTree(Platform& p, const std::string& path, const Sid& sid, uint32_t access) {
  auto g = GrantObject(p, path, sid, access);
  if (!g.ok()) return g.error();
  if (g->reparse) return Error::New(fmt::format("{} is a reparse point", path));
  if (!g->directory) return {};
  return GrantChildren(p, path, sid, access);
}

Status GrantAllApplicationPackages(Platform& p, const std::string& path) {
  auto sid = p.CreateWellKnownSid(kAllApplicationPackages);
  if (!sid.ok()) return sid.error();
  return GrantTree(p, path, *sid, kAccessReadExecute);
}

// A refusal is a false result; an error means the check itself could not be made.
zv::Result<bool> AccessAllowed(Platform& p, Handle token, const std::string& path, uint32_t desired) {
  auto ok = p.AccessCheck(token, path, desired);
  if (!ok.ok()) return Errorf("AccessCheck {}: {}", path, ok.error());
  return *ok;
}

// Proves that the token is an AppContainer token, belongs to this run's profile and holds no
// capabilities. An absent SID is treated like a foreign one.
Status CheckLowbox(Platform& p, Handle token, const Sid& sid) {
  auto is = p.GetTokenInformationUint32(token, kTokenIsAppContainer);
  if (!is.ok()) return is.error();
  if (*is != 1) return Error::New("the process token is not an AppContainer token");
  auto own = p.GetTokenAppContainerSid(token);
  if (!own.ok()) return own.error();
  if (!own->has_value() || !(**own == sid))
    return Error::New("the process token carries another AppContainer SID");
  auto caps = p.GetTokenCapabilityCount(token);
  if (!caps.ok()) return caps.error();
  if (*caps != 0) return Error::New(fmt::format("the process token holds {} capabilities", *caps));
  return {};
}

// ---- the private desktop ------------------------------------------------------

namespace {
std::mutex& DesktopMutex() {
  static std::mutex mu;  // the process's window station is shared by every thread
  return mu;
}
}  // namespace

// CreateDesktop puts the desktop on the process's current window station, so the process is
// switched to a new station for that one call and then switched back. The lock covers the switch,
// as a second caller would otherwise save or use the wrong station. The caller must end the result
// with ClosePrivateDesktop.
zv::Result<PrivateDesktop> NewPrivateDesktop(Platform& p, const Sid& sid) {
  if (Status st = p.ResolveDesktopProcedures()) return st;
  auto user = p.CurrentUserSid();
  if (!user.ok()) return user.error();
  const std::string sddl = fmt::format(kDesktopSDDL, user->text, sid.text);
  Error rerr;
  const std::string suffix = RandomHex(p, 8, &rerr);
  if (rerr) return rerr;
  const std::string name = kDesktopPrefix + suffix;

  std::lock_guard<std::mutex> lock(DesktopMutex());
  PrivateDesktop d;
  auto station = p.CreateWindowStationW(kWinstaAccess);
  if (!station.ok()) return Errorf("CreateWindowStation: {}", station.error());
  d.winsta = *station;
  auto fail = [&](Error e) -> zv::Result<PrivateDesktop> {
    (void)ClosePrivateDesktop(p, d);
    return e;
  };
  // WinSta0 is the interactive user's station, and an empty name proves nothing, so both are
  // refused before anything is switched.
  const std::string stationName = p.UserObjectName(d.winsta);
  if (stationName.empty() || stationName == "WinSta0")
    return fail(Error::New(
        fmt::format("the window station {} is not a private one", strutil::Quote(stationName))));
  auto previous = p.GetProcessWindowStation();
  if (!previous.ok()) return fail(Errorf("GetProcessWindowStation: {}", previous.error()));
  if (Status st = p.SetProcessWindowStation(d.winsta))
    return fail(Errorf("SetProcessWindowStation: {}", st));
  auto desk = p.CreateDesktopW(name, kDesktopAccess, sddl);
  // The handle is recorded and the old station restored before a CreateDesktop failure is
  // reported. Returning earlier would leave the whole process on the private station.
  if (desk.ok()) d.desktop = *desk;
  if (Status st = p.SetProcessWindowStation(*previous))
    return fail(Errorf("restore the process window station: {}", st));
  if (!desk.ok()) return fail(Errorf("CreateDesktop: {}", desk.error()));
  d.path = stationName + "\\" + name;
  return d;
}

// The desktop is closed before the station that holds it. Handles are zeroed, so it works on a
// half-built value and a second call does nothing.
Status ClosePrivateDesktop(Platform& p, PrivateDesktop& d) {
  Status st;
  if (d.desktop != 0) {
    if (Status e = p.CloseDesktop(d.desktop)) st = Errorf("CloseDesktop: {}", e);
    d.desktop = 0;
  }
  if (d.winsta != 0) {
    p.CloseWindowStation(d.winsta);
    d.winsta = 0;
  }
  return st;
}

}  // namespace zv::sandbox::appc
