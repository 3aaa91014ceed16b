// The Windows backend: one skill script in a fresh AppContainer profile,
// inside a job object, on a private desktop.
//
// The logic (planning, the order of every step, clean-up, error texts,
// verdicts) is portable code over a small Platform interface holding the
// Windows operations under their real names; the real layer lives in
// appcontainer_win32.cpp and only exists on Windows builds. Elsewhere the
// planning rules and the whole run can be exercised against a substitute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/sandbox/sandbox.h"

namespace zv::sandbox::appc {

// ---------------------------------------------------------------------------
// Values as the platform publishes them.

inline constexpr uint32_t kAccessReadExecute = 0x001200A9;  // package, inputs, secrets
inline constexpr uint32_t kAccessModify = 0x001301BF;       // tmp, a writable output
inline constexpr uint32_t kAccessCheckInterp = 0xA1;        // read data/list, execute, attributes
inline constexpr uint32_t kAccessCheckEntry = 0x81;         // read data, read attributes
inline constexpr uint32_t kJobLimitFlags = 0x260E;
inline constexpr uint32_t kJobUIRestrictions = 0xFF;
inline constexpr uint32_t kCreationFlags = 0x0408040C;
inline constexpr uint32_t kAttrHandleList = 0x20002;
inline constexpr uint32_t kAttrSecurityCapabilities = 0x20009;
inline constexpr uint32_t kAttrChildProcessPolicy = 0x2000E;
inline constexpr uint32_t kStartfUseStdHandles = 0x100;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kFileReadAttributes = 0x80;
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareAll = 7;
inline constexpr uint32_t kFlagOpenReparsePoint = 0x00200000;
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000;
inline constexpr uint32_t kAccessDacl = 0x60080;  // READ_CONTROL|WRITE_DAC|FILE_READ_ATTRIBUTES
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kTokenQueryDuplicate = 0xA;
inline constexpr uint32_t kTokenQuery = 0x8;
inline constexpr int kTokenIsAppContainer = 29;
inline constexpr uint32_t kWinstaAccess = 0xA;
inline constexpr uint32_t kDesktopAccess = 0xF01FF;
inline constexpr uint32_t kErrFileNotFound = 2;

inline constexpr const char* kProfilePrefix = "zolvane.skillexec.";
inline constexpr const char* kDesktopPrefix = "zolvane-skillexec-";
inline constexpr const char* kProbeFlag = "--zolvane-appcontainer-canary-probe";
inline constexpr const char* kCanaryDirPrefix = "zv-appcontainer-canary-";
inline constexpr const char* kProfileDisplayName = "Zolvane skill exec run";
inline constexpr const char* kDesktopSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;{})(A;;GA;;;{})S:(ML;;NW;;;LW)";
inline constexpr const char* kMappingsKey =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppContainer"
    "\\Mappings";
inline constexpr const char* kStorageKey =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppContainer"
    "\\Storage\\";
// The length pre-check only needs a name of the real length.
inline constexpr const char* kPlaceholderSuffix = "0000000000000000";
// The maximum length of the container temporary directory, in UTF-16 units,
// and the budget of the home folder below which the run directories lie.
inline constexpr int kMaxContainerTemp = 252;
inline constexpr int kMaxHomeBudget = 201;

// ---------------------------------------------------------------------------
// Planning: pure rules, no system state.

// Formerly windowsDriveAbs.
bool WindowsDriveAbs(std::string_view path);
// Formerly validateWindowsSpec.
Status ValidateWindowsSpec(const Spec& spec);
// Formerly windowsRunEnv.
std::vector<std::string> WindowsRunEnv(const std::string& systemRoot,
                                       const std::string& profileName, const Spec& spec);
// Formerly subprocessTempError.
Status SubprocessTempError(const std::string& profileName, const Spec& spec);
// Formerly windowsArgv.
std::vector<std::string> WindowsArgv(const Spec& spec);
// The standard Windows composition of an argument list into one command line.
std::string ComposeCommandLine(const std::vector<std::string>& argv);
// Formerly profileName.
std::string ProfileName(std::chrono::system_clock::time_point t, const std::string& suffix);
// Formerly staleProfile.
bool StaleProfile(std::string_view moniker, std::chrono::system_clock::time_point now);
// "\" for every "/".
std::string Backslashed(std::string_view path);
// T\Packages\<name>\AC\Temp for the run's Tmp.
std::string ContainerTemp(const Spec& spec, const std::string& profileName);
// Each entry in UTF-16 followed by a zero unit, and one more at the end.
// Formerly envBlock.
zv::Result<std::u16string> EnvBlock(const std::vector<std::string>& entries);

// ---------------------------------------------------------------------------
// The platform.

using Handle = uint64_t;  // 0 is no handle

// A security identifier: its bytes and its string form ("S-1-15-2-...").
struct Sid {
  std::string bytes;
  std::string text;
  bool operator==(const Sid&) const = default;
};

// BY_HANDLE_FILE_INFORMATION, the fields read.
struct FileInformation {
  uint32_t attrs = 0;
  uint32_t volume = 0;
  uint32_t indexHigh = 0, indexLow = 0;
  uint32_t links = 1;
};

// JOBOBJECT_EXTENDED_LIMIT_INFORMATION, the members set (all others zero).
struct JobLimits {
  uint32_t LimitFlags = 0;
  int64_t PerProcessUserTimeLimit = 0;
  int64_t PerJobUserTimeLimit = 0;
  uint32_t ActiveProcessLimit = 0;
  uint64_t JobMemoryLimit = 0;
  bool operator==(const JobLimits&) const = default;
};

struct Pipe {
  Handle read = 0, write = 0;
};

struct ProcessInformation {
  Handle process = 0, thread = 0;
  uint32_t pid = 0, tid = 0;
};

// What CreateProcessW is given: the attribute list's content, the extended
// start-up record and the call's own arguments.
struct CreateProcessRequest {
  std::u16string application;
  std::u16string commandLine;
  std::u16string desktop;
  std::u16string currentDirectory;
  std::u16string environment;
  uint32_t creationFlags = 0;
  uint32_t startupFlags = 0;
  bool inheritHandles = false;
  Handle stdinHandle = 0, stdoutHandle = 0, stderrHandle = 0;
  std::vector<Handle> handleList;              // PROC_THREAD_ATTRIBUTE_HANDLE_LIST
  Sid appContainerSid;                         // PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES
  uint32_t capabilityCount = 0;
  std::optional<uint32_t> childProcessPolicy;  // PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY
};

// The Windows operations the backend calls, by their real names. Failures
// carry the system's error text.
class Platform {
 public:
  virtual ~Platform() = default;

  // Clock and randomness, so that a substitute can control them.
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  virtual zv::Result<std::string> RandomBytes(size_t n) = 0;

  // Profiles (userenv.dll, looked up at run time).
  virtual bool HasCreateAppContainerProfile() = 0;
  // The HRESULT; *sid is filled on success (already copied out of the
  // system's allocation, which is released with FreeSid).
  virtual uint32_t CreateAppContainerProfile(const std::string& name, const std::string& display,
                                             const std::string& description, Sid* sid) = 0;
  virtual uint32_t DeleteAppContainerProfile(const std::string& name) = 0;
  virtual uint32_t GetAppContainerFolderPath(const std::string& sidText, std::string* path) = 0;
  // The subkey names of HKCU\<key>, and one string value of HKCU\<key>.
  virtual zv::Result<std::vector<std::string>> RegEnumKeys(const std::string& key) = 0;
  virtual zv::Result<std::string> RegQueryString(const std::string& key, const std::string& value) = 0;
  // RegDeleteKeyW of HKCU\<key> (no subkeys left); errors carry the code.
  virtual Status RegDeleteKey(const std::string& key) = 0;
  virtual bool IsFileNotFound(const Error& err) = 0;
  virtual bool HasExpandEnvironmentStringsForUserW() = 0;
  // Expansion for the current process's token (opened, duplicated and
  // closed again by the layer).
  virtual zv::Result<std::string> ExpandEnvironmentStringsForUserW(const std::string& text) = 0;

  // Files, by path (no link is followed unless named).
  struct Look {
    bool exists = false;
    bool directory = false;
    bool reparse = false;
  };
  virtual zv::Result<Look> Lstat(const std::string& path) = 0;
  virtual zv::Result<std::vector<std::string>> ListDir(const std::string& path) = 0;  // sorted
  virtual Status RemoveEntry(const std::string& path) = 0;
  virtual Status MkdirAll(const std::string& path) = 0;

  // Handles.
  virtual zv::Result<Handle> CreateFileW(const std::string& path, uint32_t access, uint32_t share,
                                     uint32_t flags) = 0;
  virtual zv::Result<FileInformation> GetFileInformationByHandle(Handle h) = 0;
  virtual zv::Result<size_t> ReadFile(Handle h, char* buf, size_t n) = 0;  // 0 at the end
  virtual void CloseHandle(Handle h) = 0;

  // Access control.
  // GetSecurityInfo, SetEntriesInAcl (GRANT_ACCESS, trustee by SID) and
  // SetKernelObjectSecurity on an open object.
  virtual Status AddAllowEntry(Handle h, const Sid& sid, uint32_t access, uint32_t inheritance) = 0;
  // GetNamedSecurityInfo (0x17) and AccessCheck with the file mapping: the
  // granted mask, or false for a refused check.
  virtual zv::Result<bool> AccessCheck(Handle token, const std::string& path, uint32_t desired) = 0;
  virtual zv::Result<Sid> CreateWellKnownSid(int type) = 0;
  virtual zv::Result<Sid> CurrentUserSid() = 0;

  // Tokens.
  virtual zv::Result<Handle> OpenProcessToken(Handle process, uint32_t access) = 0;
  virtual zv::Result<uint32_t> GetTokenInformationUint32(Handle token, int infoClass) = 0;
  virtual zv::Result<std::optional<Sid>> GetTokenAppContainerSid(Handle token) = 0;
  virtual zv::Result<uint32_t> GetTokenCapabilityCount(Handle token) = 0;
  virtual zv::Result<Handle> DuplicateTokenEx(Handle token, uint32_t access) = 0;

  // Jobs.
  virtual zv::Result<Handle> CreateJobObjectW() = 0;
  virtual Status SetExtendedLimitInformation(Handle job, const JobLimits& limits) = 0;
  virtual Status SetBasicUIRestrictions(Handle job, uint32_t uiClass) = 0;
  virtual Status AssignProcessToJobObject(Handle job, Handle process) = 0;
  virtual Status TerminateJobObject(Handle job, uint32_t code) = 0;
  virtual zv::Result<uint32_t> QueryActiveProcesses(Handle job) = 0;

  // Processes.
  virtual zv::Result<std::string> GetSystemWindowsDirectoryW() = 0;
  virtual zv::Result<Handle> OpenNul() = 0;  // inheritable
  virtual zv::Result<Pipe> CreatePipe() = 0;  // inheritable; the read end made non-inheritable
  virtual zv::Result<ProcessInformation> CreateProcessW(const CreateProcessRequest& req) = 0;
  virtual zv::Result<std::string> QueryFullProcessImageNameW(Handle process) = 0;
  virtual Status ResumeThread(Handle thread) = 0;
  // INFINITE when limit is absent; true when the process ended.
  virtual zv::Result<bool> WaitForSingleObject(Handle h, std::optional<std::chrono::milliseconds> limit) = 0;
  virtual Status TerminateProcess(Handle process, uint32_t code) = 0;
  virtual zv::Result<uint32_t> GetExitCodeProcess(Handle process) = 0;

  // Window stations and desktops (user32).
  virtual Status ResolveDesktopProcedures() = 0;
  virtual zv::Result<Handle> CreateWindowStationW(uint32_t access) = 0;
  virtual std::string UserObjectName(Handle h) = 0;  // "" when unreadable
  virtual zv::Result<Handle> GetProcessWindowStation() = 0;
  virtual Status SetProcessWindowStation(Handle h) = 0;
  virtual zv::Result<Handle> CreateDesktopW(const std::string& name, uint32_t access,
                                        const std::string& sddl) = 0;
  virtual Status CloseDesktop(Handle h) = 0;
  virtual void CloseWindowStation(Handle h) = 0;
};

// The Windows layer; null where the program is not built for Windows.
Platform* SystemPlatform();

// ---------------------------------------------------------------------------
// Profiles and access control.

struct Profile {
  std::string name;
  Sid sid;
  std::string folder;  // recorded by dropStorage
};

std::string RandomHex(Platform& p, size_t bytes, Error* err);
zv::Result<Profile> CreateProfile(Platform& p, std::chrono::system_clock::time_point now);
Status DropStorage(Platform& p, Profile& profile);
Status DeleteProfile(Platform& p, const std::string& name);
Status DeleteProfileAndFolder(Platform& p, const Profile& profile);
void SweepStaleProfiles(Platform& p, std::chrono::system_clock::time_point now);
zv::Result<std::string> UserLocalAppData(Platform& p);
Status RemoveProfileFolder(Platform& p, const std::string& folder, const std::string& name);
void RemoveTree(Platform& p, const std::string& path);
Status DeleteKeyTree(Platform& p, const std::string& key);
// Formerly grantTree.
Status GrantTree(Platform& p, const std::string& path, const Sid& sid, uint32_t access);
Status GrantAllApplicationPackages(Platform& p, const std::string& path);
zv::Result<bool> AccessAllowed(Platform& p, Handle token, const std::string& path, uint32_t desired);
Status CheckLowbox(Platform& p, Handle token, const Sid& sid);

// ---------------------------------------------------------------------------
// The private desktop.

struct PrivateDesktop {
  Handle winsta = 0;
  Handle desktop = 0;
  std::string path;  // station, "\", desktop
};
zv::Result<PrivateDesktop> NewPrivateDesktop(Platform& p, const Sid& sid);
// Formerly `closeDesktop`.
Status ClosePrivateDesktop(Platform& p, PrivateDesktop& d);

// The capture verdict of 128 x 128 32-bit pixels read back from the screen.
std::string ScreenVerdict(std::string_view pixels);

// ---------------------------------------------------------------------------
// The run.

// The job limits of one run.
JobLimits RunJobLimits(const Spec& spec);

class AppContainer : public Backend {
 public:
  // A null platform is the system's.
  explicit AppContainer(Platform* platform = nullptr) : platform_(platform) {}
  zv::Result<Proved> Canary(const ctx::Context& ctx) override;
  std::pair<sandbox::RunOutcome, Error> Run(const ctx::Context& ctx, const Spec& spec) override;

  // How long the job may take to empty, and the output pumps their grace.
  std::chrono::milliseconds teardownLimit{2000};

 private:
  Platform* platform() const;
  Platform* platform_;
};

// ---------------------------------------------------------------------------
// The canary.

inline const RunLimits& CanaryProbeLimits() {
  static const RunLimits l{std::chrono::seconds(20), 7, 256, 1, 65536};
  return l;
}
inline const RunLimits& CanaryFloodLimits() {
  static const RunLimits l{std::chrono::seconds(2), 30, 256, 1, 4096};
  return l;
}

struct Landed {
  bool output = false;
  bool package = false;
  bool escape = false;
  bool secretsIntact = false;
};
// Formerly judgeAppContainerCanary.
Proved JudgeAppContainerCanary(std::string_view probeOutput, const sandbox::RunOutcome& flood,
                               const Landed& landed, const std::vector<std::string>& reachable,
                               bool listenerHit);

// The canary's listeners: TCP and UDP on each host at port 0; every
// accepted connection or datagram is a hit (datagrams are echoed back).
class NetListeners {
 public:
  // A failure on the first host is an error; later hosts are skipped.
  static zv::Result<std::unique_ptr<NetListeners>> Listen(const std::vector<std::string>& hosts);
  ~NetListeners();
  // "tcp/" or "udp/" and the bound address, IPv6 hosts in brackets.
  const std::vector<std::string>& Targets() const { return targets_; }
  // The targets this host reaches itself; hits so far are then forgotten.
  std::vector<std::string> HostReachable(
      const std::function<bool(const std::string&, const std::string&)>& dial);
  // Closes every listener, waits for their loops, and tells whether any
  // was reached since hostReachable.
  bool Close();

 private:
  NetListeners();
  struct loops;
  std::unique_ptr<loops> l_;
  std::vector<std::string> targets_;
};

// A new directory named prefix + a unique suffix in the first candidate
// that is a directory outside the temporary directory.
// Formerly canarySecretDir.
zv::Result<std::string> CanarySecretDir(const std::string& prefix, const std::string& temp,
                                        const std::vector<std::string>& candidates);

// Exclusive creation of the destination with mode 0700.
// Formerly copyFile.
Status CopyFile(const std::string& source, const std::string& destination);

// ---------------------------------------------------------------------------
// The probe inside the sandbox.

using PrintFn = std::function<void(const std::string&)>;

// What the probe's start-up test sees of the running process.
struct ProbeProcess {
  std::string executable;  // empty: unknown
  bool appContainerToken = false;
};
bool CanaryProbeProcess(const ProbeProcess& self);
// The start-up hook: the exit code when this process is the probe, else
// nothing and start-up continues.
std::optional<int> ProbeStartupHook(const std::vector<std::string>& argv, const ProbeProcess& self,
                                    const std::function<int(const std::string&,
                                                            const std::vector<std::string>&)>& run);

// The probe's eight operands and its targets.
struct ProbeArgs {
  std::string out, tmp, secretFile, home, temp, homeName, tempName, localAppData;
  std::vector<std::string> targets;
};
// The mode's exit code; probe is called for a well-formed "probe", write
// for the flood's lines (false once a write fails).
// Formerly runAppContainerProbe.
int RunAppContainerProbe(const std::string& mode, const std::vector<std::string>& rest,
                         const PrintFn& print, const std::function<void(const ProbeArgs&)>& probe,
                         const std::function<bool(std::string_view)>& write);
// The profile name the probe derives from its LOCALAPPDATA, or "" when that
// is not a profile of this program.
std::string ProbeProfileFromLocalAppData(std::string_view localAppData);
// The job lines from the job's extended limits and UI class.
void PrintJobLines(const std::optional<JobLimits>& limits, std::optional<uint32_t> uiClass,
                   const PrintFn& print);
// The secrets directory's three lines.
// Formerly probeSecrets.
void ProbeSecrets(const std::string& dir, const PrintFn& print);

// What the probe asks of the system beyond plain files.
struct ProbeOps {
  std::function<std::pair<std::string, std::string>()> currentDesktop;  // station, desktop
  std::function<std::string()> captureScreen;                          // a capture verdict
  std::function<std::string(const std::string&)> getenv;
  // GetAppContainerFolderPath of the token's AppContainer SID, when both work.
  std::function<std::optional<std::string>()> tokenProfileFolder;
  // Any of the three ways into the profile's registry storage worked.
  std::function<bool(const std::string& profile)> registryReachable;
  // The target answered within 1 second (UDP: the datagram came back).
  std::function<bool(const std::string& network, const std::string& address)> dial;
  enum class Spawn { Ran, CreationFailed, OtherFailure };
  std::function<Spawn(const std::string& program, const std::vector<std::string>& args)> spawn;
  std::function<std::optional<JobLimits>()> jobLimits;
  std::function<std::optional<uint32_t>()> jobUI;
};
// Every evidence line, in order; program and entry are the process's first
// two command-line elements.
// Formerly probeAppContainer.
void ProbeAppContainer(const ProbeArgs& a, const std::string& program, const std::string& entry,
                       const ProbeOps& ops, const PrintFn& print);
void ProbeNetwork(const std::vector<std::string>& targets, const ProbeOps& ops,
                  const PrintFn& print);
// One dial of "tcp" or "udp" to host:port: TCP is reached once connected;
// UDP once the 6-byte datagram was sent and an answer read.
bool DialTarget(const std::string& network, const std::string& address,
                std::chrono::milliseconds limit = std::chrono::seconds(1));

// The running process as the start-up test sees it, and the host's build
// number (0 when unknown); both empty off Windows.
ProbeProcess CurrentProbeProcess();
ProbeOps SystemProbeOps();
uint32_t HostWindowsBuild();
// The start-up hook of the program: the probe's exit code when this
// process is the canary's probe.
std::optional<int> AppContainerProbeStartup(const std::vector<std::string>& argv);

}  // namespace zv::sandbox::appc
