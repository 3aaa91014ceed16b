// The Windows operations behind the AppContainer backend (Windows builds
// only). Procedures that older systems may lack are looked up at run time:
// the profile functions and the per-user expansion in userenv.dll,
// AccessCheck in advapi32.dll, window stations and desktops in user32.dll.
#ifdef _WIN32

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <userenv.h>

#include <algorithm>
#include <mutex>

#include "install/sandbox/appcontainer.h"
#include "install/skilltree/walk_windows.h"
#include "platform/fsutil/errors.h"

namespace zv::sandbox::appc {

// GetProcAddress returns a generic FARPROC; the detour through void (*)()
// is the one cast GCC accepts to any function type without a warning.
template <typename Fn>
Fn ProcAs(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

namespace {

using skilltree::win::FromUTF16;
using skilltree::win::ToUTF16;

// H and Of undo each other by going through uintptr_t. Neither duplicates nor owns anything, so a
// handle opened here and returned through Of still has to be closed by the caller.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
Handle Of(HANDLE h) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(h)); }
// Reads the calling thread's last-error value, which the next Windows call may overwrite. Use it
// straight after the failed call; where clean-up comes first, the methods below save
// GetLastError() beforehand and pass it to CodeError.
zv::Error LastError() { return fsutil::WinErr(::GetLastError()); }
zv::Error CodeError(DWORD code) { return fsutil::WinErr(code); }

// Text that ToUTF16 rejects comes back as an empty string, not as an error. The cast relies on
// wchar_t being 16 bits wide on Windows.
std::wstring W(const std::string& s) {
  auto u = ToUTF16(s);
  if (!u.ok()) return std::wstring();
  return std::wstring(reinterpret_cast<const wchar_t*>(u->data()), u->size());
}
// Takes an explicit length, so the text needs no terminator; the overload below measures with
// wcslen and does need one.
std::string U(const wchar_t* s, size_t n) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}
std::string U(const wchar_t* s) { return U(s, wcslen(s)); }

using CreateProfileFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID*);
using DeleteProfileFn = HRESULT(WINAPI*)(PCWSTR);
using FolderPathFn = HRESULT(WINAPI*)(PCWSTR, PWSTR*);
using ExpandForUserFn = BOOL(WINAPI*)(HANDLE, LPCWSTR, LPWSTR, DWORD);
using AccessCheckFn = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, HANDLE, DWORD, PGENERIC_MAPPING,
                                    PPRIVILEGE_SET, LPDWORD, LPDWORD, LPBOOL);

// Copies the SID into both binary and text form, so the caller may release the source as soon as
// this returns. If the text conversion fails, text stays empty while bytes is still filled.
Sid sidOf(PSID sid) {
  Sid out;
  const DWORD n = ::GetLengthSid(sid);
  out.bytes.assign(reinterpret_cast<const char*>(sid), n);
  LPWSTR text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    out.text = U(text);
    ::LocalFree(text);
  }
  return out;
}
// Borrows the bytes held by s: the pointer is good only while s lives unchanged. The const_cast is
// there because the Windows calls take a non-const PSID.
PSID P(const Sid& s) { return reinterpret_cast<PSID>(const_cast<char*>(s.bytes.data())); }

// Turns Win32 calls into Result and Status values and Windows handles into Handle. Many methods
// share the name of the function they wrap, so the leading :: is required: without it the name
// would resolve to the method itself. Apart from the looked-up procedures below, the object holds
// no state, and handles it returns are not tracked here.
class Win32Platform : public Platform {
 public:
  Win32Platform() {
    // The System32 flag keeps a DLL of the same name beside the program or in the current
    // directory from being loaded instead. The modules are not released again, so the procedure
    // pointers taken from them stay valid.
    userenv_ = ::LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    advapi_ = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    user32_ = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // An export that is absent leaves its pointer null. The Has... methods report that for
    // creation and expansion; deletion, folder lookup and AccessCheck test their own pointer.
    if (userenv_) {
      create_ = ProcAs<CreateProfileFn>(::GetProcAddress(userenv_, "CreateAppContainerProfile"));
      delete_ = ProcAs<DeleteProfileFn>(::GetProcAddress(userenv_, "DeleteAppContainerProfile"));
      folder_ = ProcAs<FolderPathFn>(::GetProcAddress(userenv_, "GetAppContainerFolderPath"));
      expand_ = ProcAs<ExpandForUserFn>(::GetProcAddress(userenv_, "ExpandEnvironmentStringsForUserW"));
    }
    if (advapi_) access_ = ProcAs<AccessCheckFn>(::GetProcAddress(advapi_, "AccessCheck"));
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(std::chrono::milliseconds d) override { ::Sleep(static_cast<DWORD>(d.count())); }
  zv::Result<std::string> RandomBytes(size_t n) override {
    std::string out(n, '\0');
    // With the system-preferred flag the algorithm handle must be null, so there is no provider to
    // open or close. The call returns an NTSTATUS, where 0 means success.
    if (::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      return zv::Error::New("BCryptGenRandom failed");
    return out;
  }

  bool HasCreateAppContainerProfile() override { return create_ != nullptr; }
  // Calls create_ without a null test, so HasCreateAppContainerProfile() must have returned true
  // first.
  uint32_t CreateAppContainerProfile(const std::string& name, const std::string& display,
                                     const std::string& description, Sid* sid) override {
    PSID raw = nullptr;
    HRESULT hr = create_(W(name).c_str(), W(display).c_str(), W(description).c_str(), nullptr, 0, &raw);
    // The raw HRESULT goes back to the caller, who can tell one failure from another; *sid is
    // written only on success. The SID that Windows allocated is copied by sidOf before FreeSid
    // releases it.
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
    *sid = sidOf(raw);
    ::FreeSid(raw);
    return 0;
  }
  uint32_t DeleteAppContainerProfile(const std::string& name) override {
    // A missing export is reported as E_NOTIMPL, so callers see it as one more failed HRESULT.
    if (delete_ == nullptr) return static_cast<uint32_t>(E_NOTIMPL);
    return static_cast<uint32_t>(delete_(W(name).c_str()));
  }
  // Takes the SID in its text form, not the profile name. *path is left alone on failure; on
  // success Windows allocates the string and it is released with CoTaskMemFree after the copy.
  uint32_t GetAppContainerFolderPath(const std::string& sidText, std::string* path) override {
    if (folder_ == nullptr) return static_cast<uint32_t>(E_NOTIMPL);
    PWSTR out = nullptr;
    HRESULT hr = folder_(W(sidText).c_str(), &out);
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
    *path = U(out);
    ::CoTaskMemFree(out);
    return 0;
  }
  // Lists the names of the direct subkeys of a key under HKEY_CURRENT_USER by counting the index
  // up until Windows reports no more items.
  zv::Result<std::vector<std::string>> RegEnumKeys(const std::string& key) override {
    HKEY h = nullptr;
    LSTATUS st = ::RegOpenKeyExW(HKEY_CURRENT_USER, W(key).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &h);
    if (st != ERROR_SUCCESS) return CodeError(static_cast<DWORD>(st));
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      wchar_t buf[256];
      // n has to be set again on each round, because the call replaces it with the length of the
      // name it returned. A key name has at most 255 characters, so 256 leaves room for the
      // terminator.
      DWORD n = 256;
      st = ::RegEnumKeyExW(h, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      // A failure partway gives up the names gathered so far, so a caller never takes a partial
      // list for the full one.
      if (st != ERROR_SUCCESS) {
        ::RegCloseKey(h);
        return CodeError(static_cast<DWORD>(st));
      }
      names.push_back(U(buf, n));
    }
    ::RegCloseKey(h);
    return names;
  }
  zv::Result<std::string> RegQueryString(const std::string& key, const std::string& value) override {
    HKEY h = nullptr;
    LSTATUS st = ::RegOpenKeyExW(HKEY_CURRENT_USER, W(key).c_str(), 0, KEY_QUERY_VALUE, &h);
    if (st != ERROR_SUCCESS) return CodeError(static_cast<DWORD>(st));
    // Room for 1024 characters, passed to Windows as 2048 bytes. A longer value makes the query
    // fail with ERROR_MORE_DATA, which is returned as an error and not as cut-off text.
    std::wstring buf(1024, L'\0');
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    DWORD type = 0;
    st = ::RegQueryValueExW(h, W(value).c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()),
                            &bytes);
    ::RegCloseKey(h);
    if (st != ERROR_SUCCESS) return CodeError(static_cast<DWORD>(st));
    // Only the two single-string types are accepted. REG_EXPAND_SZ text is returned with its
    // %NAME% parts unexpanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return CodeError(ERROR_INVALID_DATA);
    // The registry counts bytes and may or may not have stored a terminator. "abc" stored with one
    // is 8 bytes, so 4 characters, and the loop drops the last to leave 3; stored without one it
    // is 6 bytes and already 3 characters.
    buf.resize(bytes / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return U(buf.data(), buf.size());
  }
  Status RegDeleteKey(const std::string& key) override {
    // RegDeleteKeyW refuses a key that still has subkeys, so a tree must be deleted from the
    // bottom up.
    LSTATUS st = ::RegDeleteKeyW(HKEY_CURRENT_USER, W(key).c_str());
    if (st != ERROR_SUCCESS) return CodeError(static_cast<DWORD>(st));
    return {};
  }
  // True only for ERROR_FILE_NOT_FOUND carried by a WinError. ERROR_PATH_NOT_FOUND does not count
  // here, although Lstat treats both codes as a missing entry.
  bool IsFileNotFound(const zv::Error& err) override {
    const auto* w = errors::As<fsutil::WinError>(err);
    return w != nullptr && w->code == ERROR_FILE_NOT_FOUND;
  }
  bool HasExpandEnvironmentStringsForUserW() override { return expand_ != nullptr; }
  // Expands variables from the environment of the user who owns the process token, not from the
  // process's own block, which may have been altered. expand_ is not tested, so
  // HasExpandEnvironmentStringsForUserW() must have returned true.
  zv::Result<std::string> ExpandEnvironmentStringsForUserW(const std::string& text) override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                            &token))
      return LastError();
    std::wstring out(32768, L'\0');
    const BOOL ok = expand_(token, W(text).c_str(), out.data(), static_cast<DWORD>(out.size()));
    // Saved before CloseHandle, which could overwrite the error of the expansion.
    const DWORD e = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return CodeError(e);
    return U(out.c_str());
  }

  // Describes the entry itself: GetFileAttributesExW does not follow a link, so a junction or
  // symbolic link shows up through its reparse-point attribute. A missing file or parent is a
  // successful answer, the default Look; other failures are errors.
  zv::Result<Look> Lstat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!::GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &d)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Look{};
      return CodeError(e);
    }
    return Look{true, (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
  }
  zv::Result<std::vector<std::string>> ListDir(const std::string& path) override {
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW(W(path + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    std::vector<std::string> names;
    do {
      // The search also returns the directory itself and its parent, which a caller walking the
      // tree would otherwise visit without end.
      std::string n = U(fd.cFileName);
      if (n != "." && n != "..") names.push_back(std::move(n));
    } while (::FindNextFileW(h, &fd));
    // The loop ends whenever FindNextFileW fails, and ERROR_NO_MORE_FILES is the one code that
    // means the listing is complete. It must be read before FindClose.
    const DWORD e = ::GetLastError();
    ::FindClose(h);
    if (e != ERROR_NO_MORE_FILES) return CodeError(e);
    // Sorting makes the order independent of the file system, which promises none.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Removes one entry and does not recurse: RemoveDirectoryW fails on a directory that still has
  // contents, so children have to go first.
  Status RemoveEntry(const std::string& path) override {
    const std::wstring w = W(path);
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return LastError();
    // A directory link is removed as a directory, never followed.
    const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str())
                                                       : ::DeleteFileW(w.c_str());
    if (!ok) return LastError();
    return {};
  }
  Status MkdirAll(const std::string& path) override {
    // The search starts at index 3 to step over a drive root such as C:\. For C:\a\b it finds the
    // backslash at 4 and creates C:\a, then finds none and creates the full path before returning.
    // ERROR_ALREADY_EXISTS is accepted so that existing parents do not stop the walk.
    for (size_t at = path.find('\\', 3);; at = path.find('\\', at + 1)) {
      const std::string part = at == std::string::npos ? path : path.substr(0, at);
      if (!::CreateDirectoryW(W(part).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return LastError();
      if (at == std::string::npos) return {};
    }
  }

  zv::Result<Handle> CreateFileW(const std::string& path, uint32_t access, uint32_t share,
                                 uint32_t flags) override {
    // OPEN_EXISTING means a missing file is an error and nothing is created. With null security
    // attributes the handle is not inheritable, so child processes do not receive it.
    HANDLE h = ::CreateFileW(W(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    return Of(h);
  }
  zv::Result<FileInformation> GetFileInformationByHandle(Handle h) override {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(H(h), &bh)) return LastError();
    // The volume serial number and the two halves of the file index together identify the file,
    // whatever path it was opened by.
    return FileInformation{bh.dwFileAttributes, bh.dwVolumeSerialNumber, bh.nFileIndexHigh,
                           bh.nFileIndexLow, bh.nNumberOfLinks};
  }
  zv::Result<size_t> ReadFile(Handle h, char* buf, size_t n) override {
    DWORD got = 0;
    // The request is capped at 1 GiB so that a large size_t cannot be cut down when cast to DWORD.
    // Fewer bytes than asked for may come back, so callers have to loop until they get 0.
    if (!::ReadFile(H(h), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
      const DWORD e = ::GetLastError();
      // A pipe whose write ends are all closed reports ERROR_BROKEN_PIPE. Mapping it to 0 bytes
      // gives pipes and files the same end-of-data signal.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
      return CodeError(e);
    }
    return static_cast<size_t>(got);
  }
  void CloseHandle(Handle h) override { ::CloseHandle(H(h)); }

  // Adds an allow entry for sid to the object behind the handle: reads the present DACL, merges
  // the entry in and writes the result back. Working through the handle keeps all steps on the
  // same object even if its path is renamed meanwhile.
  Status AddAllowEntry(Handle h, const Sid& sid, uint32_t access, uint32_t inheritance) override {
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // old points into the memory of sd, so sd may be released only after SetEntriesInAclW has
    // built its own merged copy.
    DWORD st = ::GetSecurityInfo(H(h), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &old, nullptr, &sd);
    if (st != ERROR_SUCCESS) return CodeError(st);
    EXPLICIT_ACCESSW ea{};
    ea.grfAccessPermissions = access;
    // GRANT_ACCESS combines the new rights with those the SID is already allowed; SET_ACCESS would
    // replace them.
    ea.grfAccessMode = GRANT_ACCESS;
    ea.grfInheritance = inheritance;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(P(sid));
    PACL merged = nullptr;
    st = ::SetEntriesInAclW(1, &ea, old, &merged);
    ::LocalFree(sd);
    if (st != ERROR_SUCCESS) return CodeError(st);
    // This descriptor only points at merged, which therefore has to outlive the write.
    // SetKernelObjectSecurity changes this one object: unlike SetSecurityInfo, it does not pass
    // inheritable entries on to children that already exist.
    SECURITY_DESCRIPTOR abs;
    Status result;
    if (!::InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&abs, TRUE, merged, FALSE) ||
        !::SetKernelObjectSecurity(H(h), DACL_SECURITY_INFORMATION, &abs))
      result = LastError();
    ::LocalFree(merged);
    return result;
  }
  // Answers whether the token would get all of the desired rights on the path, without opening the
  // file for them. AccessCheck needs an impersonation token, such as DuplicateTokenEx below
  // returns, and desired must contain no generic rights, which it rejects.
  zv::Result<bool> AccessCheck(Handle token, const std::string& path, uint32_t desired) override {
    if (access_ == nullptr) return zv::Error::New("AccessCheck is missing from advapi32.dll");
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD st = ::GetNamedSecurityInfoW(W(path).c_str(), SE_FILE_OBJECT, 0x17, nullptr, nullptr,
                                       nullptr, nullptr, &sd);
    if (st != ERROR_SUCCESS) return CodeError(st);
    GENERIC_MAPPING mapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
    alignas(8) unsigned char privileges[256];
    DWORD privLen = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    const BOOL ok = access_(sd, H(token), desired, &mapping,
                            reinterpret_cast<PPRIVILEGE_SET>(privileges), &privLen, &granted, &status);
    const DWORD e = ::GetLastError();
    ::LocalFree(sd);
    if (!ok) return CodeError(e);
    // ok says that the check ran and status says what it decided, so a refusal is the value false
    // and not an error. Every desired bit must be granted: with desired 3 and granted 1 the answer
    // is false.
    return status && (granted & desired) == desired;
  }
  zv::Result<Sid> CreateWellKnownSid(int type) override {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof buf;
    if (!::CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(type), nullptr, buf, &n))
      return LastError();
    return sidOf(buf);
  }
  zv::Result<Sid> CurrentUserSid() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError();
    // TOKEN_USER holds a pointer into this same buffer, so sidOf has to copy the SID before the
    // method returns. On 64-bit Windows the structure takes 16 bytes and a SID at most 68, well
    // within 512.
    alignas(8) BYTE buf[512];
    DWORD n = 0;
    const BOOL ok = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
    const DWORD e = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return CodeError(e);
    return sidOf(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  }

  zv::Result<Handle> OpenProcessToken(Handle process, uint32_t access) override {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(H(process), access, &t)) return LastError();
    return Of(t);
  }
  // Suits only information classes whose value fits in a DWORD; for a larger one Windows reports
  // that the buffer is too small and the caller gets an error.
  zv::Result<uint32_t> GetTokenInformationUint32(Handle token, int infoClass) override {
    DWORD v = 0, n = 0;
    if (!::GetTokenInformation(H(token), static_cast<TOKEN_INFORMATION_CLASS>(infoClass), &v,
                               sizeof v, &n))
      return LastError();
    return static_cast<uint32_t>(v);
  }
  // Has three outcomes: an error if the query fails, an empty optional if the token belongs to no
  // AppContainer, and otherwise the container's SID.
  zv::Result<std::optional<Sid>> GetTokenAppContainerSid(Handle token) override {
    alignas(8) BYTE buf[512];
    DWORD n = 0;
    if (!::GetTokenInformation(H(token), TokenAppContainerSid, buf, sizeof buf, &n))
      return LastError();
    PSID sid = reinterpret_cast<TOKEN_APPCONTAINER_INFORMATION*>(buf)->TokenAppContainer;
    if (sid == nullptr) return std::optional<Sid>();
    return std::optional<Sid>(sidOf(sid));
  }
  zv::Result<uint32_t> GetTokenCapabilityCount(Handle token) override {
    // The whole capability list has to fit in these 512 bytes, although only its count is used; a
    // longer list ends in an error and not in a count.
    alignas(8) BYTE buf[512];
    DWORD n = 0;
    if (!::GetTokenInformation(H(token), TokenCapabilities, buf, sizeof buf, &n)) return LastError();
    return static_cast<uint32_t>(reinterpret_cast<TOKEN_GROUPS*>(buf)->GroupCount);
  }
  zv::Result<Handle> DuplicateTokenEx(Handle token, uint32_t access) override {
    HANDLE dup = nullptr;
    // Makes an impersonation token from a primary one, which is the kind AccessCheck accepts. The
    // identification level is enough for access checks but does not let a thread open objects as
    // that user.
    if (!::DuplicateTokenEx(H(token), access, nullptr, SecurityIdentification, TokenImpersonation,
                            &dup))
      return LastError();
    return Of(dup);
  }

  zv::Result<Handle> CreateJobObjectW() override {
    // The job has no name, so another process cannot open it by name and has to be given a handle.
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return LastError();
    return Of(j);
  }
  // Windows applies a limit only if its bit is set in LimitFlags; a number without its bit has no
  // effect. The two time limits count in units of 100 nanoseconds.
  Status SetExtendedLimitInformation(Handle job, const JobLimits& l) override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = l.LimitFlags;
    info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = l.PerProcessUserTimeLimit;
    info.BasicLimitInformation.PerJobUserTimeLimit.QuadPart = l.PerJobUserTimeLimit;
    info.BasicLimitInformation.ActiveProcessLimit = l.ActiveProcessLimit;
    info.JobMemoryLimit = static_cast<SIZE_T>(l.JobMemoryLimit);
    if (!::SetInformationJobObject(H(job), JobObjectExtendedLimitInformation, &info, sizeof info))
      return LastError();
    return {};
  }
  Status SetBasicUIRestrictions(Handle job, uint32_t ui) override {
    JOBOBJECT_BASIC_UI_RESTRICTIONS r{ui};
    if (!::SetInformationJobObject(H(job), JobObjectBasicUIRestrictions, &r, sizeof r))
      return LastError();
    return {};
  }
  Status AssignProcessToJobObject(Handle job, Handle process) override {
    if (!::AssignProcessToJobObject(H(job), H(process))) return LastError();
    return {};
  }
  Status TerminateJobObject(Handle job, uint32_t code) override {
    if (!::TerminateJobObject(H(job), code)) return LastError();
    return {};
  }
  // Counts the processes now in the job. Zero means that all of them have ended, including
  // descendants that stayed in the job.
  zv::Result<uint32_t> QueryActiveProcesses(Handle job) override {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(H(job), JobObjectBasicAccountingInformation, &info, sizeof info,
                                     nullptr))
      return LastError();
    return static_cast<uint32_t>(info.ActiveProcesses);
  }

  zv::Result<std::string> GetSystemWindowsDirectoryW() override {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
    // Zero is a failure, and a result larger than the buffer is the size that would have been
    // needed. Only from 1 to MAX_PATH does buf hold the path, with n not counting the terminator.
    if (n == 0 || n > MAX_PATH) return LastError();
    return U(buf, n);
  }
  zv::Result<Handle> OpenNul() override {
    // TRUE makes the handle inheritable, without which a child could not use it as a standard
    // handle. Reading from NUL gives end of file at once.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    return Of(h);
  }
  zv::Result<Pipe> CreatePipe() override {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return LastError();
    // Both ends start out inheritable and the read end is then withdrawn, so a child can receive
    // only the write end. The caller must close its own write end after starting the child, or
    // ReadFile will never see the broken pipe that marks the end.
    if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) {
      // Taken before the two CloseHandle calls, which could replace the error code.
      zv::Error e = LastError();
      ::CloseHandle(r);
      ::CloseHandle(w);
      return e;
    }
    return Pipe{Of(r), Of(w)};
  }
  // Starts a process inside the AppContainer named by the request. The attribute list stores
  // pointers to handles, caps and policy, not copies, so these locals must stay alive and unmoved
  // until CreateProcessW returns.
  zv::Result<ProcessInformation> CreateProcessW(const CreateProcessRequest& req) override {
    // The first call, with a null list, is expected to fail: it only writes the number of bytes
    // that three attributes need. The second call sets up the list in storage of that size.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 3, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 3, 0, &size))
      return zv::Errorf("attribute list: {}", LastError().Message());
    // Releases the list on every return below. It is declared after storage and so destroyed
    // before it, while the memory of the list still exists.
    struct deleter {
      LPPROC_THREAD_ATTRIBUTE_LIST l;
      ~deleter() { ::DeleteProcThreadAttributeList(l); }
    } del{list};
    std::vector<HANDLE> handles;
    for (Handle h : req.handleList) handles.push_back(H(h));
    // Limits inheritance to exactly these handles, so other inheritable handles of this process do
    // not leak into the child. The standard handles must be among them, and inheritHandles must be
    // true.
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return zv::Errorf("handle list: {}", LastError().Message());
    // With an empty capability list, whatever needs a declared capability, such as internetClient
    // for outbound connections, stays closed to the process.
    SECURITY_CAPABILITIES caps{};
    caps.AppContainerSid = P(req.appContainerSid);
    caps.Capabilities = nullptr;
    caps.CapabilityCount = 0;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &caps,
                                     sizeof caps, nullptr, nullptr))
      return zv::Errorf("security capabilities: {}", LastError().Message());
    DWORD policy = req.childProcessPolicy.value_or(0);
    // The policy is attached only when the request has one; otherwise the third slot stays unused
    // and the 0 from value_or is never passed on.
    if (req.childProcessPolicy &&
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY, &policy,
                                     sizeof policy, nullptr, nullptr))
      return zv::Errorf("child process policy: {}", LastError().Message());
    std::wstring desktop(reinterpret_cast<const wchar_t*>(req.desktop.c_str()), req.desktop.size());
    // A writable copy is needed because CreateProcessW may modify the command line in place.
    std::wstring cmd(reinterpret_cast<const wchar_t*>(req.commandLine.c_str()), req.commandLine.size());
    STARTUPINFOEXW si{};
    // The size must be that of the extended structure. Windows reads the attribute list only if
    // creationFlags contains EXTENDED_STARTUPINFO_PRESENT, and the UTF-16 environment block needs
    // CREATE_UNICODE_ENVIRONMENT there too. The three standard handles count only with
    // STARTF_USESTDHANDLES in startupFlags.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.lpDesktop = desktop.data();
    si.StartupInfo.dwFlags = req.startupFlags;
    si.StartupInfo.hStdInput = H(req.stdinHandle);
    si.StartupInfo.hStdOutput = H(req.stdoutHandle);
    si.StartupInfo.hStdError = H(req.stderrHandle);
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(reinterpret_cast<const wchar_t*>(req.application.c_str()), cmd.data(),
                          nullptr, nullptr, req.inheritHandles ? TRUE : FALSE, req.creationFlags,
                          const_cast<char16_t*>(req.environment.c_str()),
                          reinterpret_cast<const wchar_t*>(req.currentDirectory.c_str()),
                          &si.StartupInfo, &pi))
      return zv::Errorf("create the AppContainer process: {}", LastError().Message());
    // The caller now owns both the process and the thread handle and has to close each.
    return ProcessInformation{Of(pi.hProcess), Of(pi.hThread), pi.dwProcessId, pi.dwThreadId};
  }
  zv::Result<std::string> QueryFullProcessImageNameW(Handle process) override {
    std::wstring buf(32768, L'\0');
    // On input n is the capacity in characters; on success it becomes the length of the path
    // without the terminator.
    DWORD n = static_cast<DWORD>(buf.size());
    if (!::QueryFullProcessImageNameW(H(process), 0, buf.data(), &n)) return LastError();
    return U(buf.data(), n);
  }
  Status ResumeThread(Handle thread) override {
    // The normal result is the previous suspend count, so any value other than -1 is a success.
    if (::ResumeThread(H(thread)) == static_cast<DWORD>(-1)) return LastError();
    return {};
  }
  // True means the object was signalled and false that the time ran out; without a limit the wait
  // is unbounded. Only a failed wait is an error.
  zv::Result<bool> WaitForSingleObject(Handle h, std::optional<std::chrono::milliseconds> limit) override {
    const DWORD r = ::WaitForSingleObject(H(h), limit ? static_cast<DWORD>(limit->count()) : INFINITE);
    if (r == WAIT_FAILED) return LastError();
    return r == WAIT_OBJECT_0;
  }
  Status TerminateProcess(Handle process, uint32_t code) override {
    if (!::TerminateProcess(H(process), code)) return LastError();
    return {};
  }
  // A process that is still running yields STILL_ACTIVE, 259, so wait for it to end before
  // trusting the code.
  zv::Result<uint32_t> GetExitCodeProcess(Handle process) override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(H(process), &code)) return LastError();
    return static_cast<uint32_t>(code);
  }

  // Tests that user32.dll exports each name and stops at the first that is missing, naming it in
  // the error. The addresses are only tested, not kept.
  Status ResolveDesktopProcedures() override {
    for (const char* name : {"CreateWindowStationW", "CreateDesktopW", "GetProcessWindowStation",
                             "SetProcessWindowStation", "CloseWindowStation", "CloseDesktop"}) {
      if (user32_ == nullptr || ::GetProcAddress(user32_, name) == nullptr)
        return zv::Errorf("{}: {}", name, LastError().Message());
    }
    return {};
  }
  zv::Result<Handle> CreateWindowStationW(uint32_t access) override {
    // Given no name, Windows derives one from the logon session; UserObjectName can then read it
    // back.
    HWINSTA w = ::CreateWindowStationW(nullptr, 0, access, nullptr);
    if (w == nullptr) return LastError();
    return Of(w);
  }
  std::string UserObjectName(Handle h) override {
    wchar_t buf[256];
    DWORD need = 0;
    // The size is passed in bytes, not characters. Any failure, such as a name too long for the
    // buffer, gives an empty string.
    if (!::GetUserObjectInformationW(H(h), UOI_NAME, buf, sizeof buf, &need)) return {};
    buf[255] = L'\0';
    return U(buf);
  }
  // The returned handle belongs to the process and must not be closed, unlike one from
  // CreateWindowStationW.
  zv::Result<Handle> GetProcessWindowStation() override {
    HWINSTA w = ::GetProcessWindowStation();
    if (w == nullptr) return LastError();
    return Of(w);
  }
  // Switches the window station for the whole process, not just the calling thread. CreateDesktopW
  // creates desktops in the current station, so to place one in a new station, switch first,
  // create the desktop and then restore the station saved from GetProcessWindowStation.
  Status SetProcessWindowStation(Handle h) override {
    if (!::SetProcessWindowStation(reinterpret_cast<HWINSTA>(H(h)))) return LastError();
    return {};
  }
  // Builds the desktop's security descriptor from SDDL text, so its access list is set from the
  // moment the desktop exists. Text that cannot be parsed is an error, and no desktop is created.
  zv::Result<Handle> CreateDesktopW(const std::string& name, uint32_t access,
                                    const std::string& sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(W(sddl).c_str(), SDDL_REVISION_1,
                                                                &sd, nullptr))
      return LastError();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HDESK d = ::CreateDesktopW(W(name).c_str(), nullptr, nullptr, 0, access, &sa);
    // The error is captured before LocalFree can disturb it; an empty Error stands for success.
    zv::Error e = d == nullptr ? LastError() : zv::Error();
    ::LocalFree(sd);
    if (e) return e;
    return Of(d);
  }
  Status CloseDesktop(Handle h) override {
    // Windows refuses to close a desktop that a thread of this process is still using.
    if (!::CloseDesktop(reinterpret_cast<HDESK>(H(h)))) return LastError();
    return {};
  }
  void CloseWindowStation(Handle h) override { ::CloseWindowStation(reinterpret_cast<HWINSTA>(H(h))); }

 private:
  HMODULE userenv_ = nullptr, advapi_ = nullptr, user32_ = nullptr;
  CreateProfileFn create_ = nullptr;
  DeleteProfileFn delete_ = nullptr;
  FolderPathFn folder_ = nullptr;
  ExpandForUserFn expand_ = nullptr;
  AccessCheckFn access_ = nullptr;
};

// Works for window stations and desktops alike. A null handle, as a failed lookup gives, yields an
// empty name just as a failed query does.
std::string currentDesktopName(HANDLE h) {
  wchar_t buf[256];
  DWORD need = 0;
  if (h == nullptr || !::GetUserObjectInformationW(h, UOI_NAME, buf, sizeof buf, &need)) return {};
  buf[255] = L'\0';
  return U(buf);
}

// The whole virtual screen shrunk into 128 x 128 pixels; clean-up in
// reverse order of creation on every path.
std::string captureScreenNow() {
  // The origin may be negative, when a monitor stands to the left of or above the primary one, so
  // x and y must be passed on to StretchBlt and not taken as 0.
  const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN), y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = ::GetSystemMetrics(SM_CXVIRTUALSCREEN), h = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (w <= 0 || h <= 0) return "screen-denied";
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return "screen-denied";
  // Stays at denied until the pixels have been both copied and read back, so a failure at any step
  // in between gives that answer.
  std::string verdict = "screen-denied";
  if (HDC mem = ::CreateCompatibleDC(screen)) {
    if (HBITMAP bmp = ::CreateCompatibleBitmap(screen, 128, 128)) {
      // The bitmap has to be selected into mem for drawing, but GetDIBits requires that it is not
      // selected into a device context. That is why the old object goes back before the read.
      HGDIOBJ old = ::SelectObject(mem, bmp);
      const BOOL blt = ::StretchBlt(mem, 0, 0, 128, 128, screen, x, y, w, h, SRCCOPY);
      ::SelectObject(mem, old);
      if (blt) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = 40;
        bi.bmiHeader.biWidth = 128;
        // A negative height asks for rows from top to bottom; a positive one would deliver the
        // picture upside down.
        bi.bmiHeader.biHeight = -128;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        // 128 x 128 pixels at 4 bytes each make 65536 bytes. Changing the size or the bit depth
        // means changing this number too.
        std::string pixels(65536, '\0');
        if (::GetDIBits(mem, bmp, 0, 128, pixels.data(), &bi, DIB_RGB_COLORS) != 0)
          verdict = ScreenVerdict(pixels);
      }
      ::DeleteObject(bmp);
    }
    ::DeleteDC(mem);
  }
  ::ReleaseDC(nullptr, screen);
  return verdict;
}

}  // namespace

// The one shared instance is built on first use, which C++ guarantees happens once even with
// several threads. It lives until the process ends, and callers must not delete it.
Platform* SystemPlatform() {
  static Win32Platform platform;
  return &platform;
}

uint32_t hostWindowsBuild() {
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  // RtlGetVersion reports the real version, while GetVersionEx answers according to the program's
  // manifest. A result of 0 from this function means the build could not be found out.
  auto fn = ProcAs<RtlGetVersionFn>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
  if (fn == nullptr) return 0;
  RTL_OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;  // 284
  if (fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) return 0;
  return info.dwBuildNumber;
}

ProbeProcess currentProbeProcess() {
  ProbeProcess self;
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means the path was cut off, so executable is then left at
  // its default and no partial path is stored.
  if (n > 0 && n < buf.size()) self.executable = U(buf.data(), n);
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD v = 0, got = 0;
    if (::GetTokenInformation(token, TokenIsAppContainer, &v, sizeof v, &got)) self.appContainerToken = v == 1;
    ::CloseHandle(token);
  }
  return self;
}

// Builds the set of operations with which a process examines its own surroundings: desktop,
// screen, environment, profile folder, registry, job, child processes and network. The lambdas
// capture nothing, so the returned object can be copied and kept freely.
ProbeOps systemProbeOps() {
  ProbeOps ops;
  // A thread's desktop and device contexts belong to it: each call runs
  // on the calling thread from start to end.
  ops.currentDesktop = [] {
    // The window station comes first and the desktop second. Both handles are only borrowed, so
    // neither is closed.
    return std::pair<std::string, std::string>{
        currentDesktopName(::GetProcessWindowStation()),
        currentDesktopName(::GetThreadDesktop(::GetCurrentThreadId()))};
  };
  ops.captureScreen = captureScreenNow;
  ops.getenv = [](const std::string& name) {
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(W(name).c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // An unset variable, an empty one and one too long for the buffer all give an empty string.
    return n == 0 || n >= buf.size() ? std::string() : U(buf.data(), n);
  };
  // Finds the folder through the AppContainer SID in the process's own token, not through a
  // profile name passed in. Outside an AppContainer there is no such SID and the result is empty.
  ops.tokenProfileFolder = []() -> std::optional<std::string> {
    Platform* p = SystemPlatform();
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    auto sid = p->GetTokenAppContainerSid(Of(token));
    ::CloseHandle(token);
    if (!sid.ok() || !sid->has_value()) return std::nullopt;
    std::string folder;
    if (p->GetAppContainerFolderPath((*sid)->text, &folder) != 0) return std::nullopt;
    return folder;
  };
  // Answers true as soon as one way of writing to the registry opens: first the container's own
  // location, then the storage key of the given profile under HKEY_CURRENT_USER.
  ops.registryReachable = [](const std::string& profile) {
    using LocationFn = HRESULT(WINAPI*)(REGSAM, PHKEY);
    HMODULE userenv = ::LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto location = userenv ? ProcAs<LocationFn>(::GetProcAddress(userenv, "GetAppContainerRegistryLocation"))
                            : nullptr;
    // The two rights are tried one at a time because either is enough; a single request for both
    // would fail if only one were granted.
    for (REGSAM access : {REGSAM(KEY_SET_VALUE), REGSAM(KEY_CREATE_SUB_KEY)}) {
      HKEY key = nullptr;
      if (location && SUCCEEDED(location(access, &key))) {
        ::RegCloseKey(key);
        return true;
      }
    }
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key or creates it if absent, so a true answer may leave a new key
    // behind.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, W(kStorageKey + profile).c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      ::RegCloseKey(key);
      return true;
    }
    return false;
  };
  ops.jobLimits = []() -> std::optional<JobLimits> {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // A null job handle stands for the job of the calling process. If the process is in no job the
    // query fails and the result is empty.
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info,
                                     nullptr))
      return std::nullopt;
    const auto& b = info.BasicLimitInformation;
    return JobLimits{b.LimitFlags, b.PerProcessUserTimeLimit.QuadPart, b.PerJobUserTimeLimit.QuadPart,
                     b.ActiveProcessLimit, static_cast<uint64_t>(info.JobMemoryLimit)};
  };
  ops.jobUI = []() -> std::optional<uint32_t> {
    JOBOBJECT_BASIC_UI_RESTRICTIONS r{};
    if (!::QueryInformationJobObject(nullptr, JobObjectBasicUIRestrictions, &r, sizeof r, nullptr))
      return std::nullopt;
    return static_cast<uint32_t>(r.UIRestrictionsClass);
  };
  // Runs a program to its end with this process's standard handles and sorts the outcome three
  // ways, so that a refusal to create the process is told apart from a program that started and
  // then failed.
  ops.spawn = [](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmd = W(ComposeCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Inheritance must be on for the standard handles in si to reach the child. The null
    // environment and directory mean that it takes over those of this process.
    if (!::CreateProcessW(W(program).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &si, &pi))
      return ProbeOps::Spawn::CreationFailed;
    DWORD code = 1;
    // Waits without a time limit. If the wait or the exit-code query fails, waited is false and
    // the outcome is OtherFailure, the same as for a nonzero exit code.
    const bool waited = ::WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return waited && code == 0 ? ProbeOps::Spawn::Ran : ProbeOps::Spawn::OtherFailure;
  };
  ops.dial = [](const std::string& net, const std::string& address) {
    return DialTarget(net, address);
  };
  return ops;
}

}  // namespace zv::sandbox::appc

#endif  // _WIN32
