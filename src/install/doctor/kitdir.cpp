/*
 * Reads kit and plugin folders and reports what it finds without changing them. The integrity
 * check goes through the listed files one by one, refusing paths that leave the folder before
 * hashing the rest through a single open descriptor. The identity and hook readers share helpers
 * that treat null like an absent member but a wrong type as an error. The path test, which
 * compares paths after cleaning, is what links a folder to the snapshots that cover it.
 */
#include "install/doctor/kitdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::doctor {

ZV_DEFINE_SENTINEL(ErrNotRegularFile, "not a regular file")

Result<std::string> HashFilePath(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer that never comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP is how open refuses a final symbolic link under O_NOFOLLOW, so a link is reported like
    // a folder or a device.
    if (errno == ELOOP) return ErrNotRegularFile();
    return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  }
  struct stat st {};
  // Asking the descriptor, not the path, ties the type check to the very file that gets hashed,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fsutil::NewPathError("stat", path, fsutil::Errno(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ErrNotRegularFile();
  }
  auto sum = digest::Sha256Fd(fd, path);
  ::close(fd);
  return sum;
}

namespace {

// A listed path that stays inside the kit folder: relative, without a ".."
// element. Both separators count, so a list written on Windows is judged
// the same.
bool SafeListedPath(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\') return false;
  // A second character of ":" marks a Windows drive, as in "C:x", which has no leading separator
  // to catch.
  if (rel.size() >= 2 && rel[1] == ':') return false;
  size_t start = 0;
  // Compares whole elements, so "a/.." is refused while "a/..b" passes. The bound includes size(),
  // where a path with a trailing separator has one last empty element.
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Works from the list, so a file in the folder that the list does not name yields no finding.
Result<std::vector<std::string>> CheckKitDir(const ctx::Context& ctx, const std::string& dir) {
  const std::string base = pathx::Base(dir);
  auto text = fsutil::ReadFile(pathx::Join({dir, kKitIntegrityFile}));
  if (!text.ok()) {
    // A missing list is a finding about the kit, while any other read failure means the kit could
    // not be judged.
    if (fsutil::IsNotExist(text.error())) return std::vector<std::string>{base + ": no integrity manifest"};
    return text.error();
  }
  std::vector<std::string> findings;
  for (const std::string& raw : strutil::Split(strutil::TrimSpace(*text), "\n")) {
    if (ctx.Done()) break;
    const std::string line(strutil::TrimSpace(raw));
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first double space, so the path may hold further ones: "ab  x  y.md" gives the
    // hash "ab" and the path "x  y.md".
    const size_t sep = line.find("  ");
    if (sep == std::string::npos) continue;
    const std::string want = line.substr(0, sep);
    const std::string rel = line.substr(sep + 2);
    // Must come before hashing, so that a path leading out of the folder is never opened. The
    // remaining lines are still checked.
    if (!SafeListedPath(rel)) {
      findings.push_back(fmt::format("{}/{}: unsafe path", base, rel));
      continue;
    }
    auto got = HashFilePath(pathx::Join({dir, rel}));
    if (!got.ok()) {
      if (errors::Is(got.error(), ErrNotRegularFile()))
        findings.push_back(fmt::format("{}/{}: not a regular file", base, rel));
      else if (fsutil::IsNotExist(got.error()))
        findings.push_back(fmt::format("{}/{}: missing", base, rel));
      else
        findings.push_back(fmt::format("{}/{}: read error: {}", base, rel, got.error().Message()));
      continue;
    }
    // Plain text comparison: the computed digits are lower case, so a list with upper-case digits
    // would not match.
    if (*got != want) findings.push_back(fmt::format("{}/{}: hash mismatch", base, rel));
  }
  return findings;
}

// Relies on the wording CheckKitDir produces: "zv-git/hooks/a.sh: missing" is cut at the slash and
// "zv-git: no integrity manifest" at the colon, and both give "git".
std::string FirstKitNameFromDrift(const std::vector<std::string>& findings) {
  for (const std::string& f : findings) {
    const size_t cut = f.find_first_of("/:");
    if (cut == std::string::npos) continue;
    std::string name(strutil::TrimSpace(std::string_view(f).substr(0, cut)));
    // The 3 is the length of kKitDirPrefix and has to change along with it.
    if (strutil::HasPrefix(name, kKitDirPrefix)) name.erase(0, 3);
    if (!name.empty()) return name;
  }
  return "<kit>";
}

bool PathWithin(const std::string& root, const std::string& path) {
  auto rel = pathx::Rel(pathx::Clean(root), pathx::Clean(path));
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  // The slash in "../" matters. From /a/b, the path /a/bc is "../bc" and lies outside, while
  // /a/b/..c is "..c" and lies inside.
  return !(*rel == ".." || strutil::HasPrefix(*rel, "../"));
}

namespace {

// A member that must be text when present; null counts as absent.
Error TextMember(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Get(key);
  // Success leaves out untouched here, so the caller's default stands.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Errorf("json: member {} is not a string", key);
  *out = v->as_string();
  return {};
}

// An object member that must be an object when present.
Result<const json::Value*> ObjectMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Get(key);
  // Null is a valid answer meaning absent, so callers must test the pointer even after a
  // successful result.
  if (v == nullptr || v->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!v->is_object()) return Errorf("json: member {} is not an object", key);
  return v;
}

}  // namespace

// Absent members leave their fields empty, but one member of the wrong type fails the whole read.
Result<PluginIdentity> ReadPluginIdentity(const std::string& dir, const std::string& rel) {
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(pathx::Join({dir, rel})));
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  if (!doc.is_object()) return Error::New("json: plugin identity is not an object");
  PluginIdentity id;
  if (Error e = TextMember(doc, "name", &id.Name)) return e;
  ZV_ASSIGN_OR_RETURN(const json::Value* author, ObjectMember(doc, "author"));
  if (author != nullptr) {
    if (Error e = TextMember(*author, "name", &id.AuthorName)) return e;
  }
  ZV_ASSIGN_OR_RETURN(const json::Value* iface, ObjectMember(doc, "interface"));
  if (iface != nullptr) {
    if (Error e = TextMember(*iface, "author", &id.InterfaceAuthor)) return e;
  }
  return id;
}

// The name is compared with the name argument, not with one derived from path, so the caller must
// pass the folder's own name.
PluginDirProof ZolvanePluginDir(const std::string& name, const std::string& path) {
  auto id = ReadPluginIdentity(path, kClaudePluginManifest);
  if (!id.ok()) {
    // Only a missing file has its own reason; other read failures are reported as invalid, like a
    // file that does not decode.
    if (fsutil::IsNotExist(id.error())) return {false, "missing .claude-plugin/plugin.json"};
    return {false, "invalid plugin.json"};
  }
  if (id->AuthorName != kProductAuthor) return {false, "plugin author is not Zolvane"};
  if (id->Name == name) return {true, ""};
  return {false, fmt::format("plugin name {} does not match directory", json::Quote(id->Name, false))};
}

Result<std::optional<std::string>> NewestBackupCoveringPath(const ctx::Context& ctx,
                                                            const std::string& dir,
                                                            const BackupListFn& list) {
  auto records = list ? list(ctx) : backups::List(ctx);
  if (!records.ok()) return records.error();
  const std::string root = pathx::Clean(dir);
  // Returning at the first match gives the newest snapshot only because the list arrives newest
  // first.
  for (const backups::BackupRecord& rec : *records)
    for (const backups::FileEntry& f : rec.Files)
      if (PathWithin(root, f.SrcAbs)) return std::optional<std::string>(rec.ID);
  return std::optional<std::string>();
}

Result<std::vector<std::string>> LoadDeclaredHooks(const std::string& root) {
  return LoadDeclaredHooksFile(pathx::Join({root, "hooks", "hooks.json"}));
}

// Expects {"hooks": {"<event>": [{"hooks": [{"command": "..."}]}]}}. Null is passed over at each
// level below the top, while a wrong type anywhere fails the whole file. A command declared twice
// is listed twice.
Result<std::vector<std::string>> LoadDeclaredHooksFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(path));
  // Puts the path in front of decode and shape errors alike; read errors have already been
  // returned above without it.
  auto fail = [&](const Error& e) { return Errorf("parse {}: {}", path, e); };
  auto doc = json::Decode(text);
  if (!doc.ok()) return fail(doc.error());
  if (!doc->is_object()) return fail(Error::New("json: hook manifest is not an object"));
  std::vector<std::string> out;
  auto events = ObjectMember(*doc, "hooks");
  if (!events.ok()) return fail(events.error());
  // A manifest without hooks is valid and declares no commands.
  if (*events == nullptr) return out;
  for (const auto& [event, groups] : (*events)->as_object()) {
    if (groups.is_null()) continue;
    if (!groups.is_array()) return fail(Errorf("json: hooks.{} is not a list", event));
    for (const json::Value& group : groups.as_array()) {
      if (group.is_null()) continue;
      if (!group.is_object()) return fail(Errorf("json: a group of {} is not an object", event));
      const json::Value* handlers = group.Get("hooks");
      if (handlers == nullptr || handlers->is_null()) continue;
      if (!handlers->is_array()) return fail(Errorf("json: hooks of a {} group is not a list", event));
      for (const json::Value& h : handlers->as_array()) {
        if (h.is_null()) continue;
        if (!h.is_object()) return fail(Errorf("json: a handler of {} is not an object", event));
        std::string command;
        if (Error e = TextMember(h, "command", &command)) return fail(e);
        if (!command.empty()) out.push_back(command);
      }
    }
  }
  return out;
}

}  // namespace zv::doctor
