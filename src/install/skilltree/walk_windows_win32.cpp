// The Windows platform services behind the tree listing (Windows builds only).
#ifdef _WIN32

#include <windows.h>
#include <winternl.h>

#include <algorithm>

#include "install/skilltree/walk_windows.h"
#include "platform/fsutil/errors.h"

namespace zv::skilltree::win {

// GetProcAddress returns a generic FARPROC; the detour through void (*)()
// is the one cast GCC accepts to any function type without a warning.
template <typename Fn>
Fn ProcAs(FARPROC proc) {
  // Callers must name a type that matches the real export exactly: the cast checks nothing, and a
  // wrong signature or calling convention would only show up when the pointer is called.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

namespace {

using NtCreateFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                    PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorNoTebFn = ULONG(NTAPI*)(LONG);

// H and Of are inverses. Going through uintptr_t sets the width: on a 32-bit build Of pads the
// value with zeros and H drops them again.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }
Handle Of(HANDLE h) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(h)); }
// Call this straight after the failed call, since another Windows call in between may overwrite
// the thread's error code.
zv::Error LastError() { return fsutil::WinErr(::GetLastError()); }

// Adapts the listing's interface to Windows, keeping only two function pointers between calls. The
// leading :: matters: without it, a call such as CloseHandle would name the method itself.
class Win32Platform : public Platform {
 public:
  // Every Win32 process has ntdll.dll loaded, so GetModuleHandleW finds it without taking a
  // reference that would have to be released.
  Win32Platform() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    ntCreateFile_ = ProcAs<NtCreateFileFn>(::GetProcAddress(ntdll, "NtCreateFile"));
    toDos_ = ProcAs<RtlNtStatusToDosErrorNoTebFn>(::GetProcAddress(ntdll, "RtlNtStatusToDosErrorNoTeb"));
  }

  Result<std::string> Getwd() override {
    // With no buffer the call returns the size including the terminator; the second call returns
    // the length without it. For C:\work that is 8, then 7, and the resize drops the terminator.
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return LastError();
    std::u16string buf(n, u'\0');
    DWORD got = ::GetCurrentDirectoryW(n, reinterpret_cast<wchar_t*>(buf.data()));
    if (got == 0 || got >= n) return LastError();
    buf.resize(got);
    return FromUTF16(buf);
  }

  Result<Handle> CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                             uint32_t flags) override {
    HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), access, share, nullptr,
                             OPEN_EXISTING, flags, nullptr);
    // Failure here is INVALID_HANDLE_VALUE, not null, so a test against zero would miss it.
    if (h == INVALID_HANDLE_VALUE) return LastError();
    return Of(h);
  }

  uint32_t NtCreateFile(Handle* out, uint32_t access, Handle root, const std::u16string& name,
                        uint32_t share, uint32_t disposition, uint32_t options) override {
    UNICODE_STRING us;
    us.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.c_str()));
    // Both lengths count bytes, and only MaximumLength includes the terminator: a.txt gives 10 and
    // 12.
    us.Length = static_cast<USHORT>(name.size() * 2);
    us.MaximumLength = static_cast<USHORT>(name.size() * 2 + 2);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, 0, H(root), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    LONG status =
        ntCreateFile_(&h, access, &oa, &io, nullptr, 0, share, disposition, options, nullptr, 0);
    // The handle is handed over on status 0 only; otherwise *out keeps its old value and the
    // caller has the status to translate.
    if (status == 0) *out = Of(h);
    return static_cast<uint32_t>(status);
  }

  uint32_t RtlNtStatusToDosErrorNoTeb(uint32_t status) override {
    return toDos_(static_cast<LONG>(status));
  }

  Status GetFileInformationByHandle(Handle h, ByHandleFileInformation* out) override {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(H(h), &bh)) return LastError();
    out->attrs = bh.dwFileAttributes;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    out->lastWrite = (static_cast<uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) |
                     bh.ftLastWriteTime.dwLowDateTime;
    out->volume = bh.dwVolumeSerialNumber;
    out->sizeHigh = bh.nFileSizeHigh;
    out->sizeLow = bh.nFileSizeLow;
    out->indexHigh = bh.nFileIndexHigh;
    out->indexLow = bh.nFileIndexLow;
    return {};
  }

  Status GetFileInformationByHandleEx(Handle h, int infoClass, void* buf, uint32_t size) override {
    if (!::GetFileInformationByHandleEx(H(h), static_cast<FILE_INFO_BY_HANDLE_CLASS>(infoClass),
                                        buf, size))
      return LastError();
    return {};
  }

  Status GetVolumeInformationByHandleW(Handle h, uint32_t* flags) override {
    DWORD f = 0;
    if (!::GetVolumeInformationByHandleW(H(h), nullptr, 0, nullptr, nullptr, &f, nullptr, 0))
      return LastError();
    *flags = f;
    return {};
  }

  Status CloseHandle(Handle h) override {
    if (!::CloseHandle(H(h))) return LastError();
    return {};
  }

  Result<size_t> ReadFile(Handle h, char* buf, size_t n) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Without the cap, a request of exactly 4 GiB would narrow to 0
    // and look like the end of the file.
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(H(h), buf, want, &got, nullptr)) {
      DWORD e = ::GetLastError();
      // Both codes mean that no more data will come, so they become the 0 that marks the end.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
      return fsutil::WinErr(e);
    }
    return static_cast<size_t>(got);
  }

 private:
  NtCreateFileFn ntCreateFile_ = nullptr;
  RtlNtStatusToDosErrorNoTebFn toDos_ = nullptr;
};

}  // namespace

}  // namespace zv::skilltree::win

namespace zv::skilltree {

Result<OpenedTree> OpenTree(const std::string& root, ModeFunc mode) {
  // Static, because the returned tree keeps using the platform after this function returns.
  static win::Win32Platform platform;
  return win::OpenWindowsTree(platform, root, std::move(mode));
}

}  // namespace zv::skilltree

#endif  // _WIN32
