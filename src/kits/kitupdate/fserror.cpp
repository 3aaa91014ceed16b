/*
 * Turns a failed file operation's error chain into a short class name such as disk_full, and that
 * class into guidance about an aborted snapshot. Chains are searched parent first: a path or link
 * error is preferred because it also supplies the operation, and a bare platform code elsewhere in
 * the chain is the fallback. Windows codes, errno values and message text each have a table, and
 * all three map onto one vocabulary of class strings. The guidance step compares those strings
 * literally, so a class renamed or added in a table also needs its branch there.
 */
#include <cerrno>
#include <map>
#include <typeinfo>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/guidance.h"
#include "platform/fsutil/errors.h"

namespace zv::kitupdate {

namespace {

struct CodeClass {
  const char* Name;
  const char* Cls;
};

// Built on the first call and kept for the life of the process, so references into it stay valid.
// The names and classes are string literals, which is why plain pointers are enough.
const std::map<uint32_t, CodeClass>& WinTable() {
  static const std::map<uint32_t, CodeClass> t = {
      {2, {"ERROR_FILE_NOT_FOUND", "not_found"}},
      {3, {"ERROR_PATH_NOT_FOUND", "not_found"}},
      {5, {"ERROR_ACCESS_DENIED", "access_denied"}},
      {19, {"ERROR_WRITE_PROTECT", "read_only_filesystem"}},
      {32, {"ERROR_SHARING_VIOLATION", "sharing_violation"}},
      {33, {"ERROR_LOCK_VIOLATION", "sharing_violation"}},
      {39, {"ERROR_HANDLE_DISK_FULL", "disk_full"}},
      {112, {"ERROR_DISK_FULL", "disk_full"}},
      {123, {"ERROR_INVALID_NAME", "invalid_name"}},
      {206, {"ERROR_FILENAME_EXCED_RANGE", "path_too_long"}},
      {362, {"ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING", "reparse_point"}},
      {1920, {"ERROR_CANT_ACCESS_FILE", "reparse_point"}},
      {4393, {"ERROR_REPARSE_TAG_INVALID", "reparse_point"}},
  };
  return t;
}

// Keys come from the platform's own macros because errno numbers differ between systems. ENOTDIR
// counts as not_found: a path component that is a file means the wanted path cannot exist.
const std::map<int, CodeClass>& ErrnoTable() {
  static const std::map<int, CodeClass> t = {
      {ENOSPC, {"ENOSPC", "disk_full"}},
      {EDQUOT, {"EDQUOT", "disk_full"}},
      {EACCES, {"EACCES", "access_denied"}},
      {EPERM, {"EPERM", "access_denied"}},
      {EROFS, {"EROFS", "read_only_filesystem"}},
      {ENAMETOOLONG, {"ENAMETOOLONG", "path_too_long"}},
      {ENOENT, {"ENOENT", "not_found"}},
      {ENOTDIR, {"ENOTDIR", "not_found"}},
      {EBUSY, {"EBUSY", "sharing_violation"}},
      {ETXTBSY, {"ETXTBSY", "sharing_violation"}},
  };
  return t;
}

struct TextMarker {
  const char* Marker;
  const char* Cls;
};

// Searched top to bottom and the first hit wins, so a marker contained in a longer one would have
// to follow it. The comparison is case-sensitive, so each marker must be written in lower case.
constexpr TextMarker kTextTable[] = {
    {"no space left on device", "disk_full"},
    {"disk quota exceeded", "disk_full"},
    {"not enough space on the disk", "disk_full"},
    {"being used by another process", "sharing_violation"},
    {"another process has locked a portion of the file", "sharing_violation"},
    {"device or resource busy", "sharing_violation"},
    {"text file busy", "sharing_violation"},
    {"access is denied", "access_denied"},
    {"permission denied", "access_denied"},
    {"operation not permitted", "access_denied"},
    {"file name too long", "path_too_long"},
    {"filename, directory name, or volume label syntax is incorrect", "invalid_name"},
    {"filename or extension is too long", "path_too_long"},
    {"read-only file system", "read_only_filesystem"},
    {"media is write protected", "read_only_filesystem"},
    {"cloud file provider is not running", "reparse_point"},
    {"the file cannot be accessed by the system", "reparse_point"},
};

// The payload of this one node, not of its causes.
template <typename T>
const T* OwnPayload(const Error& e) {
  // The type test is exact and does not match derived types; that is what makes the untyped cast
  // below valid. The node owns the payload, so the pointer must not outlive the error.
  const errors::detail::Node* n = e.node();
  if (!n || !n->payload_type || *n->payload_type != typeid(T)) return nullptr;
  return static_cast<const T*>(n->payload.get());
}

// The platform code carried by this one node.
std::pair<std::string, std::string> OwnCode(const Error& e) {
  // A code of zero means success and is treated as no code. An unlisted Windows code still yields
  // a class here, while an unlisted errno yields an empty pair, so a walk goes on to the next
  // node.
  if (const auto* w = OwnPayload<fsutil::WinError>(e); w && w->code != 0)
    return ClassifyWin32Code(w->code);
  if (const auto* s = OwnPayload<fsutil::SysError>(e); s && s->code != 0)
    return ClassifyErrno(s->code);
  return {};
}

// Starts in mid-sentence because it is always joined to a cause with a comma.
constexpr std::string_view kSnapshotAbort =
    "so a pre-update snapshot could not be created and the refresh aborted to protect your files.";

}  // namespace

// Gives "disk_full (op: write, code: ENOSPC)" when all parts are known, plain "disk_full" when
// neither operation nor code is, and nothing without a class.
std::string FsErrorClass::String() const {
  if (Class.empty()) return "";
  std::vector<std::string> parts;
  if (!Op.empty()) parts.push_back("op: " + Op);
  if (!Code.empty()) parts.push_back("code: " + Code);
  if (parts.empty()) return Class;
  return fmt::format("{} ({})", Class, strutil::Join(parts, ", "));
}

// Visits a node before its causes, depth first, and stops at the first visitor that returns true.
// The result tells whether that happened; an empty error is never passed to the visitor.
bool WalkErrors(const Error& err, const std::function<bool(const Error&)>& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& c : err.Causes())
    if (WalkErrors(c, visit)) return true;
  return false;
}

// Never returns an empty class: an unlisted code such as 1117 becomes os_error with the name
// WIN32_1117, so the number still reaches the user.
std::pair<std::string, std::string> ClassifyWin32Code(uint32_t code) {
  auto it = WinTable().find(code);
  if (it == WinTable().end()) return {"os_error", fmt::format("WIN32_{}", code)};
  return {it->second.Cls, it->second.Name};
}

// Unlike the Windows lookup, an unknown value gives an empty pair, which callers read as
// unclassified.
std::pair<std::string, std::string> ClassifyErrno(int code) {
  auto it = ErrnoTable().find(code);
  if (it == ErrnoTable().end()) return {};
  return {it->second.Cls, it->second.Name};
}

// The outermost classifiable code wins. Each visit overwrites the result, so after a walk without
// a match it holds the last empty pair.
std::pair<std::string, std::string> PlatformErrnoClass(const Error& err) {
  std::pair<std::string, std::string> found;
  WalkErrors(err, [&](const Error& e) {
    found = OwnCode(e);
    return !found.first.empty();
  });
  return found;
}

FsErrorClass ClassifyFSError(const Error& err) {
  FsErrorClass out;
  if (!err) return out;
  // A path or link error counts only if its cause can be classified; otherwise the walk continues
  // to deeper nodes. For example, operation "Open" over ENOSPC gives disk_full, open, ENOSPC.
  WalkErrors(err, [&](const Error& e) {
    std::string op;
    Error cause;
    if (const auto* p = OwnPayload<fsutil::PathError>(e)) {
      op = p->op;
      cause = p->err;
    } else if (const auto* l = OwnPayload<fsutil::LinkError>(e)) {
      op = l->op;
      cause = l->err;
    } else {
      return false;
    }
    // Searches the whole chain below the cause, so a code wrapped in further messages is still
    // found.
    auto [cls, code] = PlatformErrnoClass(cause);
    if (cls.empty()) return false;
    out = {cls, strutil::ToLower(op), code};
    return true;
  });
  if (!out.Class.empty()) return out;
  // No path or link error gave a class, so any code in the chain is accepted and the operation
  // stays empty.
  auto [cls, code] = PlatformErrnoClass(err);
  if (!cls.empty()) out = {cls, "", code};
  return out;
}

// The caller must pass lower-case text, or no marker matches. Text yields only a class, so
// operation and code are left empty.
FsErrorClass ClassifyFSErrorText(std::string_view lower) {
  for (const TextMarker& m : kTextTable)
    if (strutil::Contains(lower, m.Marker)) return {m.Cls, "", ""};
  return {};
}

// Returns nothing for an empty or unknown class, leaving the caller to word the failure itself.
std::optional<ErrorGuidance> SnapshotFailureGuidance(const FsErrorClass& c) {
  auto why = [](std::string_view head) { return fmt::format("{}, {}", head, kSnapshotAbort); };
  const std::string& k = c.Class;
  // This class has no specific cause to describe, so the message carries the full text with
  // operation and code, for example "os_error (op: open, code: WIN32_1117)".
  if (k == "os_error")
    return ErrorGuidance{
        fmt::format("the operating system reported {}, {}", c.String(), kSnapshotAbort),
        "run `zv update -V` to see the failing path and OS error, then `zv doctor`; re-run `zv "
        "update` once it is fixed, or report it with the support bundle"};
  if (k == "disk_full")
    return ErrorGuidance{
        why("the drive holding the Zolvane backup store or the install target is full"),
        "free disk space on that drive (`zv doctor` shows the free space; `zv backups prune` "
        "removes old snapshots), then re-run `zv update`"};
  if (k == "not_found")
    return ErrorGuidance{
        why("a file or folder the snapshot needed was missing (removed while the snapshot ran, "
            "or the backup store's drive or folder is not available)"),
        "run `zv update -V` to see the path; close apps that are changing this runtime home "
        "(Claude Code, Codex, sync tools), check the backup store location with `zv doctor`, "
        "then re-run `zv update`"};
  if (k == "invalid_name")
    return ErrorGuidance{
        why("a file or folder name in the install target or the backup store is too long or "
            "uses characters the operating system does not allow (invalid name)"),
        "run `zv update -V` to see the name, rename or move that file or folder, then re-run `zv "
        "update`"};
  if (k == "access_denied")
    return ErrorGuidance{
        why("the operating system denied access to a file or folder the snapshot needed (access "
            "denied)"),
        "run `zv update -V` to see the path, make sure your user account owns it and it is not "
        "read-only or open in another program, then re-run `zv update`"};
  if (k == "path_too_long")
    return ErrorGuidance{
        why("a path in the install target or the backup store is longer than the operating "
            "system allows (path too long)"),
        "run `zv update -V` to see the path, move or shorten the deeply nested file or folder it "
        "names, then re-run `zv update`"};
  if (k == "reparse_point")
    return ErrorGuidance{
        why("a file in the install target is a cloud placeholder or reparse point the operating "
            "system could not open"),
        "run `zv update -V` to see the path, make its sync app (for example OneDrive) keep it on "
        "this device or move it out of the runtime home, then re-run `zv update`"};
  if (k == "sharing_violation")
    return ErrorGuidance{
        why("another program has a file the snapshot needed open or locked (sharing violation)"),
        "close Claude Code, Codex, editors and other agent sessions using this runtime home, let "
        "any running antivirus scan finish, then re-run `zv update`; `zv update -V` names the "
        "locked file"};
  if (k == "read_only_filesystem")
    return ErrorGuidance{
        why("the backup store or the install target is on a read-only or write-protected drive"),
        "run `zv update -V` to see the path, make that drive writable, then re-run `zv update`"};
  return std::nullopt;
}

}  // namespace zv::kitupdate
