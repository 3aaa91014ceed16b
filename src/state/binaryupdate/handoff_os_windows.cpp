// The Windows implementation of the hand-off slot (Windows builds only):
// CreateFile(CREATE_NEW), MoveFileEx with MOVEFILE_WRITE_THROUGH alone (a
// running .exe can be moved, never overwritten), LockFileEx on byte 0, a
// helper started DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP without
// inherited handles, OpenProcess(SYNCHRONIZE) and WaitForSingleObject, and
// for the re-execution a job object with KILL_ON_JOB_CLOSE and a child
// created suspended, assigned, then resumed through a thread snapshot.
#ifdef _WIN32

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/winnames.h"
#include "platform/procx/liveness.h"
#include "state/binaryupdate/handoff_internal.h"
#include "state/binaryupdate/handoff_os.h"
#include "state/binaryupdate/target.h"

namespace zv::binaryupdate {

namespace {

Error LastError() { return fsutil::WinErr(::GetLastError()); }

std::wstring W(const std::string& s) {
  std::string bytes;
  fsutil::detail::AppendUTF16LE(&bytes, s);
  std::wstring out(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                  (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string U(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The command line of argv with the quoting CommandLineToArgvW undoes.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += L' ';
    const std::wstring w = W(a);
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      if (c == L'"') line.append(slashes * 2 + 1, L'\\');
      else line.append(slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

class WinNewFile : public NewFile {
 public:
  explicit WinNewFile(HANDLE h) : h_(h) {}
  ~WinNewFile() override { (void)Close(); }
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h_, data.data(), chunk, &n, nullptr)) return LastError();
      data.remove_prefix(n);
    }
    return {};
  }
  Error Sync() override { return ::FlushFileBuffers(h_) ? Error() : LastError(); }
  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) ? Error() : LastError();
  }

 private:
  HANDLE h_;
};

Result<CreatedFile> CreateExclusive(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix, uint32_t) {
  std::random_device rd;
  for (int i = 0; i < 10000; ++i) {
    const std::string path =
        pathx::Join({dir, fmt::format("{}{}{}", prefix, static_cast<uint32_t>(rd()), suffix)});
    HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return fsutil::NewPathError("CreateFile", path, fsutil::WinErr(code));
    }
    return CreatedFile{path, std::make_unique<WinNewFile>(h)};
  }
  return Error::New(fmt::format("no free name {}*{} in {}", prefix, suffix, dir));
}

Error MoveNoReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return fsutil::NewLinkError("MoveFileEx", from, to, LastError());
  return {};
}

Result<UpdateLock> LockByte(const ctx::Context& ctx, const std::string& path, bool blocking) {
  HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Error::Wrapping("open " + path, {ErrLockFileOpen(), LastError()});
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (blocking ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  OVERLAPPED ov{};
  (void)ctx;
  if (!::LockFileEx(h, flags, 0, 1, 0, &ov)) {
    Error e = LastError();
    ::CloseHandle(h);
    return e;
  }
  return UpdateLock([h] {
    OVERLAPPED o{};
    (void)::UnlockFileEx(h, 0, 1, 0, &o);
    ::CloseHandle(h);
  });
}

Result<PROCESS_INFORMATION> createProcess(const std::string& exe,
                                          const std::vector<std::string>& argv, DWORD flags,
                                          bool hidden) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  std::wstring line = CommandLine(argv);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(W(exe).c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &si, &pi))
    return fsutil::NewPathError("CreateProcess", exe, LastError());
  return pi;
}

Result<DetachedProcess> StartDetached(const std::string& exe,
                                      const std::vector<std::string>& argv) {
  ZV_ASSIGN_OR_RETURN(PROCESS_INFORMATION pi,
                      createProcess(exe, argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, true));
  ::CloseHandle(pi.hThread);
  DetachedProcess p;
  p.pid = pi.dwProcessId;
  HANDLE h = pi.hProcess;
  p.terminate = [h] {
    ::TerminateProcess(h, 1);
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
  };
  p.release = [h] { ::CloseHandle(h); };
  return p;
}

Error WaitForExit(int64_t pid, const std::function<Error()>& opened) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return opened();
    return Errorf("binaryupdate: open parent process: {}", fsutil::WinErr(code));
  }
  if (Error e = opened()) {
    ::CloseHandle(h);
    return e;
  }
  const DWORD r = ::WaitForSingleObject(h, INFINITE);
  Error out;
  if (r == WAIT_FAILED) out = Errorf("binaryupdate: wait for parent process: {}", LastError());
  else if (r != WAIT_OBJECT_0)
    out = Error::New(fmt::format("binaryupdate: unexpected parent wait status {}", r));
  ::CloseHandle(h);
  return out;
}

void StartDesktop(const std::string& exe) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &sa, OPEN_EXISTING, 0, nullptr);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  std::wstring line = CommandLine({exe});
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(W(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

// ---- the re-execution ----------------------------------------------------------

class WinJob : public KillGroup {
 public:
  explicit WinJob(HANDLE job) : job_(job) {}
  ~WinJob() override { Close(); }
  Error Assign(int64_t pid) override {
    HANDLE p = ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(pid));
    if (p == nullptr) return Errorf("open process {}: {}", pid, LastError());
    const BOOL ok = ::AssignProcessToJobObject(job_, p);
    Error e = ok ? Error() : LastError();
    ::CloseHandle(p);
    return e;
  }
  // The console delivers Ctrl-C to every process attached to it.
  void Interrupt() override {}
  void Terminate(int exit_code) override {
    if (job_ != nullptr) ::TerminateJobObject(job_, static_cast<UINT>(exit_code));
  }
  void Close() override {
    if (job_ == nullptr) return;
    ::CloseHandle(job_);
    job_ = nullptr;
  }

 private:
  HANDLE job_;
};

Result<std::unique_ptr<KillGroup>> createKillOnCloseJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Errorf("create Job Object: {}", LastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    Error e = LastError();
    ::CloseHandle(job);
    return Errorf("set KILL_ON_JOB_CLOSE: {}", e);
  }
  return std::unique_ptr<KillGroup>(std::make_unique<WinJob>(job));
}

// Children created suspended, by process id, until waited for.
std::mutex g_children_mu;
std::map<int64_t, HANDLE> g_children;

HANDLE childHandle(int64_t pid) {
  std::lock_guard<std::mutex> l(g_children_mu);
  auto it = g_children.find(pid);
  return it == g_children.end() ? nullptr : it->second;
}

Result<int64_t> StartSuspended(const std::string& exe, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) block += W(e) + L'\0';
  block += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring line = CommandLine(argv);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(W(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si,
                        &pi))
    return fsutil::NewPathError("CreateProcess", exe, LastError());
  ::CloseHandle(pi.hThread);
  std::lock_guard<std::mutex> l(g_children_mu);
  g_children[pi.dwProcessId] = pi.hProcess;
  return static_cast<int64_t>(pi.dwProcessId);
}

// Resumes the first thread of the process found in a thread snapshot.
Error resumeSuspendedProcess(int64_t pid) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return Errorf("snapshot threads: {}", LastError());
  struct Close {
    HANDLE h;
    ~Close() { ::CloseHandle(h); }
  } closer{snap};
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  if (!::Thread32First(snap, &te)) return Errorf("enumerate first thread: {}", LastError());
  for (;;) {
    if (te.th32OwnerProcessID == static_cast<DWORD>(pid)) {
      HANDLE t = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
      if (t == nullptr) return Errorf("open thread {}: {}", te.th32ThreadID, LastError());
      const DWORD r = ::ResumeThread(t);
      Error e = r == static_cast<DWORD>(-1) ? Errorf("resume thread {}: {}", te.th32ThreadID, LastError())
                                            : Error();
      ::CloseHandle(t);
      return e;
    }
    if (!::Thread32Next(snap, &te)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES)
        return Error::New(fmt::format("no threads found for process {}", pid));
      return LastError();
    }
  }
}

Result<std::optional<ChildExit>> WaitChild(int64_t pid, std::chrono::milliseconds limit) {
  HANDLE h = childHandle(pid);
  if (h == nullptr) return Error::New(fmt::format("process {} is not a started child", pid));
  const DWORD waited = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  if (waited == WAIT_FAILED) return LastError();
  if (waited == WAIT_TIMEOUT) return std::optional<ChildExit>();
  DWORD code = 0;
  ChildExit out;
  if (::GetExitCodeProcess(h, &code)) {
    out.exited = true;
    out.code = static_cast<int>(code);
  }
  std::lock_guard<std::mutex> l(g_children_mu);
  g_children.erase(pid);
  ::CloseHandle(h);
  return std::optional<ChildExit>(out);
}

}  // namespace

Result<std::string> RunningExecutable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return LastError();
  buf.resize(n);
  return U(buf);
}

HandoffOS PlatformHandoffOS() {
  HandoffOS os;
  os.os = "windows";
  os.createExclusive = CreateExclusive;
  os.moveNoReplace = MoveNoReplace;
  os.lockByte = LockByte;
  os.startDetached = StartDetached;
  os.waitForExit = WaitForExit;
  os.pidAlive = procx::ProcessAlive;
  os.currentPID = [] { return static_cast<int64_t>(::GetCurrentProcessId()); };
  os.executable = RunningExecutable;
  os.startDesktop = StartDesktop;
  os.pause = [](const ctx::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  os.now = TimePoint::Now;
  return os;
}

ReexecOS PlatformReexecOS() {
  ReexecOS os;
  os.createKillOnCloseGroup = createKillOnCloseJob;
  os.startSuspended = StartSuspended;
  os.resume = resumeSuspendedProcess;
  os.kill = [](int64_t pid) {
    if (HANDLE h = childHandle(pid)) ::TerminateProcess(h, 1);
  };
  os.wait = WaitChild;
  // No deferred clean-up: the system closes the job as the process ends.
  os.exit = [](int code) { ::ExitProcess(static_cast<UINT>(code)); };
  return os;
}

}  // namespace zv::binaryupdate

#endif  // _WIN32
