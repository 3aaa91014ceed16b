// A recording substitute for the Windows operations of the AppContainer
// backend: files, registry, tokens, jobs and processes live in memory;
// every call is recorded with its flags and masks, and every handle is
// tracked so that a test can prove nothing was left open.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "install/sandbox/appcontainer.h"
#include "platform/digest/sha256.h"

namespace zv::sandbox::appc::testing {

// Must stay equal to what ExpandEnvironmentStringsForUserW makes of the "Local AppData" value set
// in the constructor, because profile folders are placed below this path.
inline constexpr const char* kLocalAppData = "C:\\Users\\u\\AppData\\Local";

// A test fills the public fields, runs the backend against this object and then reads the recorded
// fields. The simulated process is one flag, ended_: CreateProcessW only hands out handles,
// ResumeThread ends the process unless processHangs is set, and the two Terminate calls end it as
// killed. The mutex mu_ guards calls, open and the private handle state. The other records, such
// as grants and created, are written without it, so read them once the backend is done.
class FakeWindows : public Platform {
 public:
  struct File {
    std::string content;
    uint32_t attrs = 0;
    // These three numbers are handed back as the file's identity. Files left at the defaults all
    // share 7/0/0, so give them different numbers when a test must tell them apart.
    uint32_t volume = 7, high = 0, low = 0;
    uint32_t links = 1;
  };
  struct Grant {
    std::string path;
    std::string sid;
    uint32_t access, inheritance;
  };
  struct Check {
    std::string path;
    uint32_t desired;
  };

  // ---- the world ----
  std::map<std::string, File> files;   // backslash paths
  std::set<std::string> dirs;          // backslash paths
  std::map<std::string, std::map<std::string, std::string>> registry;  // key -> values
  // Wall clock, which no method here moves. Sleep advances only the separate monotonic clock.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::string randomBytes = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  bool hasCreateProfile = true;
  std::string stationName = "Service-0x0-1234$";

  // ---- the sandboxed process ----
  bool processHangs = false;      // runs until the job is terminated
  bool jobNeverEmpties = false;   // a descendant survives every termination
  uint32_t exitCode = 0;
  std::string stdoutData, stderrData;
  uint32_t tokenIsAppContainer = 1;
  std::optional<Sid> tokenSid;    // unset: the profile's own SID
  uint32_t tokenCapabilities = 0;
  std::map<std::string, bool> access;  // path -> allowed (default true)
  std::optional<std::string> imagePath;  // unset: the interpreter path
  // Keys are looked up by exact name through fail() or directly. Most are method names, but
  // "RestoreWindowStation" is a key of its own for the switch back to the previous station. An
  // operation that never looks itself up ignores an entry here.
  std::map<std::string, std::string> failAt;  // operation name -> error text
  // Runs inside ResumeThread on the caller's thread, after resumed is set and before the process
  // ends. mu_ is not held, so the hook may call back into this object.
  std::function<void()> onResume;

  // ---- what happened ----
  std::vector<std::string> calls;
  std::vector<Grant> grants;
  std::vector<Check> checks;
  std::vector<JobLimits> jobLimits;
  std::vector<uint32_t> uiRestrictions;
  std::vector<CreateProcessRequest> created;
  std::vector<std::string> profilesCreated, profilesDeleted;
  std::vector<std::string> removed;
  // newHandle adds to this set and CloseHandle removes from it, so an empty set after a run means
  // each handle given out was closed.
  std::set<Handle> open;
  bool resumed = false;

  std::string interpreterPath = "C:\\tools\\runner.exe";

  FakeWindows() {
    registry["Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"]
            ["Local AppData"] = "%USERPROFILE%\\AppData\\Local";
    // In field order: content, attributes 0, volume 7, index high 0 and low 42, one link. The 42
    // sets its identity apart from files with default numbers.
    files[interpreterPath] = File{"interpreter bytes", 0, 7, 0, 42, 1};
    dirs.insert("C:\\tools");
  }

  // Hashes the current content on each call, so a test that edits the interpreter must decide
  // whether it wants the digest from before or after. The entry must exist, since at() throws
  // otherwise.
  std::string interpreterDigest() const {
    digest::Sha256 h;
    const std::string& c = files.at(interpreterPath).content;
    h.Update(c.data(), c.size());
    return h.HexDigest();
  }
  // Matches a whole entry or its first word: "CreateFileW" finds "CreateFileW C:\\x 0x1 ...",
  // while "CreateFile" does not, because a space has to follow the name.
  bool called(const std::string& name) const {
    for (const std::string& c : calls) {
      if (c == name || c.rfind(name + " ", 0) == 0) return true;
    }
    return false;
  }
  // Position of the first match, or calls.size() when there is none. An absent call therefore
  // sorts after the recorded ones, so a test of "a before b" should also assert called(b).
  size_t indexOf(const std::string& name) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == name || calls[i].rfind(name + " ", 0) == 0) return i;
    }
    return calls.size();
  }

  // ---- Platform ----
  std::chrono::system_clock::time_point Now() override { return now; }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard<std::mutex> l(mu_);
    return std::chrono::steady_clock::time_point(mono_);
  }
  // Moves the monotonic clock without waiting, so polling loops and grace periods reach their
  // deadline in no real time.
  void Sleep(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> l(mu_);
    mono_ += d;
  }
  // Draws from the front of randomBytes, so a request yields at most the eight bytes stored by
  // default. Raising the first byte afterwards makes successive draws differ yet stay predictable:
  // 01 23..., then 02 23....
  zv::Result<std::string> RandomBytes(size_t n) override {
    if (Status st = fail("RandomBytes")) return st;
    std::string out = randomBytes.substr(0, n);
    randomBytes[0] = static_cast<char>(randomBytes[0] + 1);  // the next draw differs
    return out;
  }

  bool HasCreateAppContainerProfile() override { return hasCreateProfile; }
  uint32_t CreateAppContainerProfile(const std::string& name, const std::string& display,
                                     const std::string& description, Sid* sid) override {
    record("CreateAppContainerProfile " + name + " | " + display + " | " + description);
    // Only the presence of the key counts here: the caller gets a non-zero code and the text is
    // dropped. Returning before the push leaves no profile, folder or registry key behind.
    if (failAt.count("CreateAppContainerProfile")) return 0x80070005;
    profilesCreated.push_back(name);
    *sid = Sid{"sid:" + name, "S-1-15-2-" + std::to_string(profilesCreated.size())};
    const std::string folder = std::string(kLocalAppData) + "\\Packages\\" + name + "\\AC";
    dirs.insert(folder);
    dirs.insert(folder + "\\Temp");
    // Keyed by the SID text, which is what GetAppContainerFolderPath is given later.
    folders_[sid->text] = folder;
    // One dummy value is enough to make the key exist, so that RegEnumKeys lists the new profile
    // below the storage key.
    registry[kStorageKey + name]["x"] = "y";
    return 0;
  }
  // Only notes the name. The profile's folders and registry key stay in this world, where a later
  // listing still finds them.
  uint32_t DeleteAppContainerProfile(const std::string& name) override {
    record("DeleteAppContainerProfile " + name);
    if (failAt.count("DeleteAppContainerProfile")) return 0x80070002;
    profilesDeleted.push_back(name);
    return 0;
  }
  uint32_t GetAppContainerFolderPath(const std::string& sidText, std::string* path) override {
    record("GetAppContainerFolderPath " + sidText);
    auto it = folders_.find(sidText);
    if (it == folders_.end()) return 0x80070002;
    *path = it->second;
    return 0;
  }
  zv::Result<std::vector<std::string>> RegEnumKeys(const std::string& key) override {
    // Registry keys are flat strings, so the children are cut out of longer names: for key A, the
    // entries A\B\C and A\B\D give B once, thanks to the set. A key that has only descendants also
    // counts as found.
    std::set<std::string> subs;
    bool found = registry.count(key) > 0;
    for (const auto& [k, v] : registry) {
      if (k.size() > key.size() + 1 && k.rfind(key + "\\", 0) == 0) {
        found = true;
        std::string rest = k.substr(key.size() + 1);
        subs.insert(rest.substr(0, rest.find('\\')));
      }
    }
    if (!found) return notFound();
    return std::vector<std::string>(subs.begin(), subs.end());
  }
  zv::Result<std::string> RegQueryString(const std::string& key, const std::string& value) override {
    auto it = registry.find(key);
    if (it == registry.end() || !it->second.count(value)) return notFound();
    return it->second.at(value);
  }
  // Erases this exact key and leaves subkeys alone. A missing key returns the error that
  // IsFileNotFound recognizes.
  Status RegDeleteKey(const std::string& key) override {
    record("RegDeleteKey " + key);
    if (!registry.erase(key)) return notFound();
    return {};
  }
  // Compares the message text, so it must match the one in notFound() word for word.
  bool IsFileNotFound(const Error& err) override { return err.Message() == "not found"; }
  bool HasExpandEnvironmentStringsForUserW() override { return true; }
  zv::Result<std::string> ExpandEnvironmentStringsForUserW(const std::string& text) override {
    std::string out = text;
    const std::string var = "%USERPROFILE%";
    if (size_t at = out.find(var); at != std::string::npos) out.replace(at, var.size(), "C:\\Users\\u");
    return out;
  }

  // An entry in dirs wins over one in files and is never a reparse point. To stage a junction, add
  // a File with both attributes set instead. A missing path is a successful, empty Look and not an
  // error.
  zv::Result<Look> Lstat(const std::string& path) override {
    if (dirs.count(path)) return Look{true, true, false};
    if (auto it = files.find(path); it != files.end())
      return Look{true, (it->second.attrs & kAttrDirectory) != 0,
                  (it->second.attrs & kAttrReparsePoint) != 0};
    return Look{};
  }
  // Derives the direct children from the flat path lists, in sorted order and without duplicates.
  // An unknown or empty directory gives an empty list rather than an error.
  zv::Result<std::vector<std::string>> ListDir(const std::string& path) override {
    std::set<std::string> names;
    auto collect = [&](const std::string& p) {
      if (p.size() > path.size() + 1 && p.rfind(path + "\\", 0) == 0) {
        std::string rest = p.substr(path.size() + 1);
        names.insert(rest.substr(0, rest.find('\\')));
      }
    };
    for (const std::string& d : dirs) collect(d);
    for (const auto& [p, f] : files) collect(p);
    return std::vector<std::string>(names.begin(), names.end());
  }
  // Removes just this entry and succeeds even when nothing was there. Entries below a directory
  // stay, so the order kept in removed shows whether children went first.
  Status RemoveEntry(const std::string& path) override {
    removed.push_back(path);
    dirs.erase(path);
    files.erase(path);
    return {};
  }
  Status MkdirAll(const std::string& path) override {
    record("MkdirAll " + path);
    if (Status st = fail("MkdirAll")) return st;
    std::string p = path;
    // Cuts one component per turn: C:\a\b adds C:\a\b and C:\a, then stops at "C:". The path must
    // begin with a drive and a backslash, because without a separator it would never get shorter.
    while (p.size() > 3) {
      dirs.insert(p);
      p = p.substr(0, p.rfind('\\'));
    }
    return {};
  }

  zv::Result<Handle> CreateFileW(const std::string& path, uint32_t acc, uint32_t share,
                             uint32_t flags) override {
    record(fmt::format("CreateFileW {} 0x{:x} {} 0x{:x}", path, acc, share, flags));
    if (!files.count(path) && !dirs.count(path)) return Error::New("The system cannot find the file");
    Handle h = newHandle();
    // Taken only after newHandle() has returned, since that function locks the same non-recursive
    // mutex and would deadlock otherwise.
    std::lock_guard<std::mutex> l(mu_);
    paths_[h] = path;
    return h;
  }
  zv::Result<FileInformation> GetFileInformationByHandle(Handle h) override {
    std::string path;
    {
      std::lock_guard<std::mutex> l(mu_);
      // at() throws for a handle that did not come from CreateFileW, which exposes a mixed-up
      // handle in a test.
      path = paths_.at(h);
    }
    if (dirs.count(path)) return FileInformation{kAttrDirectory, 7, 0, 0, 1};
    const File& f = files.at(path);
    return FileInformation{f.attrs, f.volume, f.high, f.low, f.links};
  }
  // Serves two kinds of handle. Pipe data is consumed from the front, while file content stays
  // intact and each handle keeps its own offset. Ten bytes read four at a time return 4, 4, 2 and
  // then 0 for the end. A pipe never blocks: once drained it reads as closed.
  zv::Result<size_t> ReadFile(Handle h, char* buf, size_t n) override {
    std::unique_lock<std::mutex> l(mu_);
    if (!open.count(h)) return Error::New("The handle is invalid");
    std::string* data = nullptr;
    if (auto it = pipeData_.find(h); it != pipeData_.end()) {
      data = &it->second;
    } else if (auto p = paths_.find(h); p != paths_.end()) {
      auto& off = offsets_[h];
      const std::string& c = files.at(p->second).content;
      const size_t k = std::min(n, c.size() - off);
      std::copy_n(c.data() + off, k, buf);
      off += k;
      return k;
    }
    // An open handle with neither a pipe nor a path, such as the one from OpenNul, reads as empty.
    if (data == nullptr) return size_t{0};
    const size_t k = std::min(n, data->size());
    std::copy_n(data->data(), k, buf);
    data->erase(0, k);
    return k;
  }
  void CloseHandle(Handle h) override {
    std::lock_guard<std::mutex> l(mu_);
    // Pushed directly because record() would lock mu_ a second time. The path of the handle is
    // kept, which does no harm as numbers are never reused.
    calls.push_back("CloseHandle");
    open.erase(h);
  }

  Status AddAllowEntry(Handle h, const Sid& sid, uint32_t acc, uint32_t inheritance) override {
    std::string path;
    {
      std::lock_guard<std::mutex> l(mu_);
      path = paths_.at(h);
    }
    record(fmt::format("AddAllowEntry {} 0x{:x}", path, acc));
    grants.push_back({path, sid.text, acc, inheritance});
    return {};
  }
  zv::Result<bool> AccessCheck(Handle token, const std::string& path, uint32_t desired) override {
    (void)token;
    record(fmt::format("AccessCheck {} 0x{:x}", path, desired));
    checks.push_back({path, desired});
    if (Status st = fail("AccessCheck")) return st;
    // A path without an entry is allowed, so a test lists only the paths it wants refused.
    auto it = access.find(path);
    return it == access.end() || it->second;
  }
  zv::Result<Sid> CreateWellKnownSid(int type) override {
    return Sid{"wk", type == 84 ? "S-1-15-2-1" : "S-1-?"};
  }
  zv::Result<Sid> CurrentUserSid() override { return Sid{"user", "S-1-5-21-1-2-3-1001"}; }

  zv::Result<Handle> OpenProcessToken(Handle process, uint32_t acc) override {
    (void)process;
    record(fmt::format("OpenProcessToken 0x{:x}", acc));
    if (Status st = fail("OpenProcessToken")) return st;
    return newHandle();
  }
  zv::Result<uint32_t> GetTokenInformationUint32(Handle, int infoClass) override {
    record(fmt::format("GetTokenInformation {}", infoClass));
    return tokenIsAppContainer;
  }
  zv::Result<std::optional<Sid>> GetTokenAppContainerSid(Handle) override {
    // Without an override the SID is rebuilt from the newest profile by the same formula as in
    // CreateAppContainerProfile, so the two agree. At least one profile must exist by then,
    // because back() needs a non-empty list.
    if (tokenSid) return std::optional<Sid>(*tokenSid);
    return std::optional<Sid>(Sid{"sid:" + profilesCreated.back(),
                                  "S-1-15-2-" + std::to_string(profilesCreated.size())});
  }
  zv::Result<uint32_t> GetTokenCapabilityCount(Handle) override { return tokenCapabilities; }
  zv::Result<Handle> DuplicateTokenEx(Handle, uint32_t acc) override {
    record(fmt::format("DuplicateTokenEx 0x{:x}", acc));
    return newHandle();
  }

  zv::Result<Handle> CreateJobObjectW() override {
    record("CreateJobObjectW");
    if (Status st = fail("CreateJobObjectW")) return st;
    return newHandle();
  }
  Status SetExtendedLimitInformation(Handle, const JobLimits& limits) override {
    record("SetInformationJobObject 9");
    // Stored before the possible failure, so the limits asked for can be checked in failing runs
    // too.
    jobLimits.push_back(limits);
    return fail("SetExtendedLimitInformation");
  }
  Status SetBasicUIRestrictions(Handle, uint32_t ui) override {
    record(fmt::format("SetInformationJobObject 4 0x{:x}", ui));
    uiRestrictions.push_back(ui);
    return {};
  }
  Status AssignProcessToJobObject(Handle, Handle) override {
    record("AssignProcessToJobObject");
    return fail("AssignProcessToJobObject");
  }
  Status TerminateJobObject(Handle, uint32_t code) override {
    record(fmt::format("TerminateJobObject {}", code));
    end(true);
    return {};
  }
  zv::Result<uint32_t> QueryActiveProcesses(Handle) override {
    record("QueryInformationJobObject 1");
    // Depends on the flag alone and not on ended_, so a hanging process is not counted here.
    return jobNeverEmpties ? 1u : 0u;
  }

  zv::Result<std::string> GetSystemWindowsDirectoryW() override { return std::string("C:\\Windows"); }
  zv::Result<Handle> OpenNul() override {
    record("CreateFileW NUL");
    return newHandle();
  }
  zv::Result<Pipe> CreatePipe() override {
    record("CreatePipe");
    Pipe p{newHandle(), newHandle()};
    std::lock_guard<std::mutex> l(mu_);
    // Told apart by order alone: the first pipe carries stdoutData and later ones stderrData. The
    // text is copied at this point, so set it before the run.
    pipeData_[p.read] = pipes_++ == 0 ? stdoutData : stderrData;
    return p;
  }
  zv::Result<ProcessInformation> CreateProcessW(const CreateProcessRequest& req) override {
    record(fmt::format("CreateProcessW 0x{:08x}", req.creationFlags));
    created.push_back(req);
    if (Status st = fail("CreateProcessW")) return st;
    return ProcessInformation{newHandle(), newHandle(), 100, 101};
  }
  zv::Result<std::string> QueryFullProcessImageNameW(Handle) override {
    record("QueryFullProcessImageNameW");
    return imagePath.value_or(interpreterPath);
  }
  Status ResumeThread(Handle) override {
    record("ResumeThread");
    // On failure the process has not ended, and an unlimited wait blocks until something
    // terminates it.
    if (Status st = fail("ResumeThread")) return st;
    resumed = true;
    if (onResume) onResume();
    if (!processHangs) end(false);
    return {};
  }
  // With a limit it reports the present state at once, so a hanging process times out without
  // delay. Without one it really blocks until end() is called, from another thread if need be, and
  // only that form can be made to fail.
  zv::Result<bool> WaitForSingleObject(Handle, std::optional<std::chrono::milliseconds> limit) override {
    std::unique_lock<std::mutex> l(mu_);
    if (limit) return ended_;
    cv_.wait(l, [&] { return ended_; });
    if (failAt.count("WaitForSingleObject")) return Error::New(failAt.at("WaitForSingleObject"));
    return true;
  }
  Status TerminateProcess(Handle, uint32_t code) override {
    record(fmt::format("TerminateProcess {}", code));
    end(true);
    return {};
  }
  zv::Result<uint32_t> GetExitCodeProcess(Handle) override {
    std::lock_guard<std::mutex> l(mu_);
    return killed_ ? 1u : exitCode;
  }

  Status ResolveDesktopProcedures() override { return fail("ResolveDesktopProcedures"); }
  // Remembers the handle in station_, by which UserObjectName and SetProcessWindowStation tell the
  // private station from the previous one.
  zv::Result<Handle> CreateWindowStationW(uint32_t acc) override {
    record(fmt::format("CreateWindowStationW 0x{:x}", acc));
    if (Status st = fail("CreateWindowStationW")) return st;
    station_ = newHandle();
    return station_;
  }
  std::string UserObjectName(Handle h) override { return h == station_ ? stationName : "WinSta0"; }
  // A fixed number that is never put in open, since the caller does not own this handle and leaves
  // it unclosed.
  zv::Result<Handle> GetProcessWindowStation() override { return Handle{9999}; }
  Status SetProcessWindowStation(Handle h) override {
    record(fmt::format("SetProcessWindowStation {}", h == station_ ? "private" : "previous"));
    // A separate key lets a test fail the switch back while the switch to the private station
    // succeeds.
    if (h != station_ && failAt.count("RestoreWindowStation"))
      return Error::New(failAt.at("RestoreWindowStation"));
    return {};
  }
  zv::Result<Handle> CreateDesktopW(const std::string& name, uint32_t acc,
                                const std::string& sddl) override {
    record(fmt::format("CreateDesktopW {} 0x{:x} {}", name, acc, sddl));
    if (Status st = fail("CreateDesktopW")) return st;
    return newHandle();
  }
  Status CloseDesktop(Handle h) override {
    record("CloseDesktop");
    // Leaves two entries in calls, "CloseDesktop" and then "CloseHandle", which matters when
    // closes are counted. CloseWindowStation does the same.
    CloseHandle(h);
    return {};
  }
  void CloseWindowStation(Handle h) override {
    record("CloseWindowStation");
    CloseHandle(h);
  }

 private:
  void record(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    calls.push_back(std::move(c));
  }
  Status fail(const std::string& op) {
    auto it = failAt.find(op);
    if (it == failAt.end()) return {};
    return Error::New(it->second);
  }
  static Error notFound() { return Error::New("not found"); }
  Handle newHandle() {
    std::lock_guard<std::mutex> l(mu_);
    Handle h = next_++;
    open.insert(h);
    return h;
  }
  // The first ending wins. A process that exited by itself keeps exitCode even if the job is
  // terminated during cleanup, while one killed first reports 1 whatever code was passed.
  void end(bool killed) {
    std::lock_guard<std::mutex> l(mu_);
    if (!ended_ && killed) killed_ = true;
    ended_ = true;
    cv_.notify_all();
  }

  // Not recursive: a method that holds it must not call record(), newHandle(), end() or
  // CloseHandle().
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false, killed_ = false;
  // Handles count up from 1, so the initial station_ of 0 matches no handle given out.
  Handle next_ = 1, station_ = 0;
  int pipes_ = 0;
  std::chrono::nanoseconds mono_{0};
  std::map<Handle, std::string> paths_;
  std::map<Handle, size_t> offsets_;
  std::map<Handle, std::string> pipeData_;
  std::map<std::string, std::string> folders_;
};

}  // namespace zv::sandbox::appc::testing
