/*
 * Turns the ownership record into JSON and back, checks its entries, places it on disk, and reads
 * the path states that its fingerprints and before-images describe. A stat mode first becomes a
 * mode word, whose text form goes into the fingerprint together with kind, bytes and link.
 * Decoding restores defaults for members that encoding left out and checks types and version; the
 * consistency of an entry's fields is a separate check that the decoder does not run. Before-image
 * bytes travel as base64 inside the JSON.
 */
#include "adapters/claude_code/projectruntime_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/framework/homes.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/backups/util.h"

namespace zv::claude_code {

namespace {

constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 input bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One or two bytes remain and are padded with '='. For the single byte "A" (65), n is 65 << 16,
  // the two six-bit groups are 16 and 16, and the output is "QQ==".
  if (i < in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint8_t(in[i + 1]) << 8;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // Empty input passes and decodes to an empty string, which is what an entry without beforeData
  // needs.
  if (in.size() % 4 != 0) return Error::New("illegal base64 data: bad length");
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      int v;
      // Padding may stand only in the last two places of the last group. The pad > 0 branch then
      // refuses a character that follows a '=', as in "QQ=Q".
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v = 0;
        ++pad;
      } else if (pad > 0) {
        return Error::New(fmt::format("illegal base64 data at input byte {}", i + j));
      } else {
        // strchr also finds the terminating NUL of the alphabet, so a zero byte is ruled out
        // first; it would otherwise decode as 64.
        const char* p = c ? std::strchr(kB64, c) : nullptr;
        if (!p) return Error::New(fmt::format("illegal base64 data at input byte {}", i + j));
        v = int(p - kB64);
      }
      n = (n << 6) | uint32_t(v);
    }
    // Each '=' drops one output byte: "QQ==" has pad 2 and yields just the byte 65.
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

Error ParseError(const std::string& path, const Error& cause) {
  return Errorf("project runtime ownership: parse {}: {}", path, cause);
}

Error FieldError(std::string_view field, std::string_view want, const json::Value& got) {
  return Error::New(
      fmt::format("json: cannot read {} of type {} as {}", field, json::TypeName(got), want));
}

// A missing or null member leaves *out untouched, so the default in the struct stands. This is
// what lets the encoder omit empty values.
Status ReadString(const json::Object& o, std::string_view key, std::string* out) {
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return FieldError(key, "string", *v);
  *out = v->as_string();
  return {};
}

Status ReadBool(const json::Object& o, std::string_view key, bool* out) {
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return FieldError(key, "bool", *v);
  *out = v->as_bool();
  return {};
}

Result<ProjectRuntimeOwnershipEntry> ReadEntry(const json::Value& v) {
  if (!v.is_object()) return FieldError("entries", "object", v);
  const json::Object& o = v.as_object();
  ProjectRuntimeOwnershipEntry e;
  ZV_TRY_STATUS(ReadString(o, "path", &e.path));
  ZV_TRY_STATUS(ReadBool(o, "installedExists", &e.installedExists));
  ZV_TRY_STATUS(ReadString(o, "installedFingerprint", &e.installedFingerprint));
  ZV_TRY_STATUS(ReadBool(o, "beforeExists", &e.beforeExists));
  ZV_TRY_STATUS(ReadString(o, "beforeKind", &e.beforeKind));
  if (const json::Value* m = o.Find("beforeMode"); m && !m->is_null()) {
    uint64_t n = 0;
    // The range is checked before the cast, because 4294967296 would otherwise be stored as mode
    // 0.
    if (!m->is_number() || !m->GetUint64(&n) || n > UINT32_MAX) {
      return FieldError("beforeMode", "uint32", *m);
    }
    e.beforeMode = uint32_t(n);
  }
  std::string b64;
  ZV_TRY_STATUS(ReadString(o, "beforeData", &b64));
  ZV_ASSIGN_OR_RETURN(e.beforeData, Base64Decode(b64));
  ZV_TRY_STATUS(ReadString(o, "beforeLink", &e.beforeLink));
  ZV_TRY_STATUS(ReadBool(o, "beforeLinkDir", &e.beforeLinkDir));
  return e;
}

}  // namespace

// Permission bits keep their place while type and special bits move to the high flags. For example
// 0100644 becomes plain 0644, and 040755 becomes kModeDir | 0755. A regular file is the case with
// no type flag at all.
uint32_t RuntimeModeWord(uint32_t st) {
  uint32_t m = st & 0777;
  switch (st & S_IFMT) {
    case S_IFDIR:
      m |= kModeDir;
      break;
    case S_IFLNK:
      m |= kModeSymlink;
      break;
    case S_IFBLK:
      m |= kModeDevice;
      break;
    case S_IFCHR:
      // A character device carries both flags, a block device just kModeDevice.
      m |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      m |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      m |= kModeSocket;
      break;
    case S_IFREG:
      break;
    // An unknown type must get a flag, since a word without type bits is read as a regular file.
    default:
      m |= kModeIrregular;
      break;
  }
  if (st & S_ISUID) m |= kModeSetuid;
  if (st & S_ISGID) m |= kModeSetgid;
  if (st & S_ISVTX) m |= kModeSticky;
  return m;
}

std::string RuntimeModeText(uint32_t mode) {
  // Letter i belongs to bit 31 - i, so the string must follow the order of the mode constants: 'd'
  // is bit 31 (kModeDir) and '?' is bit 19 (kModeIrregular).
  static constexpr const char kLetters[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i) {
    if (mode & (1u << (31 - i))) out += kLetters[i];
  }
  // The dash stands in when no flag is set. A setgid folder with 0755 gives "dgrwxr-xr-x", a plain
  // file with 0640 gives "-rw-r-----".
  if (out.empty()) out = "-";
  static constexpr const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

std::string RuntimeFingerprint(std::string_view kind, uint32_t mode, std::string_view data,
                               std::string_view link, bool /*link_dir: not hashed*/) {
  backups::Sha256 h;
  h.Update(kind);
  // The explicit length is needed, because a string_view built from "\0" alone would be empty and
  // the separator would vanish from the hash.
  h.Update(std::string_view("\0", 1));
  h.Update(RuntimeModeText(mode));
  h.Update(std::string_view("\0", 1));
  h.Update(data);
  // Data and link follow each other without a separator. States read by ReadRuntimePathStateRoot
  // fill at most one of them, and the hashed kind tells which.
  h.Update(link);
  return h.HexDigest();
}

std::string RuntimeFingerprint(const ProjectRuntimePathState& s) {
  return RuntimeFingerprint(s.kind, s.mode, s.data, s.link, s.linkDir);
}

// Members at their default value are left out, apart from path and the two exists flags, which
// each entry carries. Decoding gives the same defaults back, so leaving them out loses nothing.
std::string EncodeProjectRuntimeOwnership(const ProjectRuntimeOwnership& r) {
  json::Object doc;
  doc.Set("version", json::Value(static_cast<long long>(r.version)));
  doc.Set("projectDir", r.projectDir);
  doc.Set("kitName", r.kitName);
  if (!r.entries.empty()) {
    json::Array arr;
    for (const auto& e : r.entries) {
      json::Object o;
      o.Set("path", e.path);
      o.Set("installedExists", e.installedExists);
      if (!e.installedFingerprint.empty()) o.Set("installedFingerprint", e.installedFingerprint);
      o.Set("beforeExists", e.beforeExists);
      if (!e.beforeKind.empty()) o.Set("beforeKind", e.beforeKind);
      if (e.beforeMode != 0) o.Set("beforeMode", json::Value(static_cast<unsigned>(e.beforeMode)));
      if (!e.beforeData.empty()) o.Set("beforeData", Base64Encode(e.beforeData));
      if (!e.beforeLink.empty()) o.Set("beforeLink", e.beforeLink);
      if (e.beforeLinkDir) o.Set("beforeLinkDir", true);
      arr.push_back(json::Value(std::move(o)));
    }
    doc.Set("entries", json::Value(std::move(arr)));
  }
  if (!r.createdDirs.empty()) {
    json::Array arr;
    for (const auto& d : r.createdDirs) arr.push_back(json::Value(d));
    doc.Set("createdDirs", json::Value(std::move(arr)));
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(doc)), opts);
}

Result<ProjectRuntimeOwnership> DecodeProjectRuntimeOwnership(const std::string& record_path,
                                                              std::string_view bytes) {
  auto parsed = json::Decode(bytes);
  if (!parsed.ok()) return ParseError(record_path, parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return ParseError(record_path, FieldError("record", "object", v));
  const json::Object& o = v.as_object();
  ProjectRuntimeOwnership r;
  // The lambda gathers the field errors in one place, so that the record path is added to them
  // once below.
  auto body = [&]() -> Status {
    if (const json::Value* ver = o.Find("version"); ver && !ver->is_null()) {
      if (!ver->is_number() || !ver->GetInt64(&r.version)) {
        return FieldError("version", "integer", *ver);
      }
    }
    ZV_TRY_STATUS(ReadString(o, "projectDir", &r.projectDir));
    ZV_TRY_STATUS(ReadString(o, "kitName", &r.kitName));
    if (const json::Value* es = o.Find("entries"); es && !es->is_null()) {
      if (!es->is_array()) return FieldError("entries", "array", *es);
      for (const auto& ev : es->as_array()) {
        ZV_ASSIGN_OR_RETURN(auto e, ReadEntry(ev));
        r.entries.push_back(std::move(e));
      }
    }
    if (const json::Value* ds = o.Find("createdDirs"); ds && !ds->is_null()) {
      if (!ds->is_array()) return FieldError("createdDirs", "array", *ds);
      for (const auto& dv : ds->as_array()) {
        if (!dv.is_string()) return FieldError("createdDirs", "string", dv);
        r.createdDirs.push_back(dv.as_string());
      }
    }
    return {};
  };
  if (Status err = body()) return ParseError(record_path, err);
  // A record without a version keeps the default 0 and is refused here too.
  if (r.version != 1) {
    return Error::New(fmt::format("project runtime ownership: unsupported version {}", r.version));
  }
  return r;
}

// Checks that the fields of an entry agree with its two exists flags, so that a restore does not
// act on a contradictory before-image. The path itself is not judged here, just quoted in the
// messages.
Status ValidateProjectRuntimeOwnershipEntry(const ProjectRuntimeOwnershipEntry& e) {
  const std::string q = json::Quote(e.path, false);
  if (e.installedExists && e.installedFingerprint.empty()) {
    return Error::New(
        fmt::format("project runtime ownership: entry {} is missing installed fingerprint", q));
  }
  if (!e.installedExists && !e.installedFingerprint.empty()) {
    return Error::New(
        fmt::format("project runtime ownership: entry {} has unexpected installed fingerprint", q));
  }
  if (e.beforeExists) {
    // Folders are refused as before-images, although a path state can have the kind "dir".
    if (e.beforeKind != "file" && e.beforeKind != "symlink") {
      return Error::New(
          fmt::format("project runtime ownership: entry {} has unsupported preimage kind {}", q,
                      json::Quote(e.beforeKind, false)));
    }
    if (e.beforeKind == "file" && (!e.beforeLink.empty() || e.beforeLinkDir)) {
      return Error::New(
          fmt::format("project runtime ownership: entry {} has unexpected file link", q));
    }
    // A symlink needs a target and may not carry file bytes. The file case above is the mirror
    // image, except that empty data is allowed because a file can be empty.
    if (e.beforeKind == "symlink" && (e.beforeLink.empty() || !e.beforeData.empty())) {
      return Error::New(
          fmt::format("project runtime ownership: entry {} has malformed symlink preimage", q));
    }
  } else if (!e.beforeKind.empty() || !e.beforeData.empty() || !e.beforeLink.empty() ||
             e.beforeLinkDir || e.beforeMode != 0) {
    return Error::New(
        fmt::format("project runtime ownership: entry {} has unexpected preimage data", q));
  }
  return {};
}

Result<std::string> ProjectRuntimeOwnershipDir(const std::string& project_dir,
                                               const std::string& plugin_name) {
  // The name becomes a folder of its own in the joined path, so it is checked before it is used.
  if (!SafeRuntimeComponent(plugin_name)) {
    return Error::New(fmt::format("project runtime ownership: unsafe kit name {}",
                                  json::Quote(plugin_name, false)));
  }
  auto canon = CanonicalProjectRuntimeDir(project_dir);
  if (!canon.ok()) return Errorf("project runtime ownership: resolve project: {}", canon.error());
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveZolvaneHome(""));
  backups::Sha256 h;
  // Hashing the resolved folder lets different spellings that resolve to one project share a
  // record.
  h.Update(pathx::Clean(*canon));
  std::string hash = h.HexDigest().substr(0, 32);
  return pathx::Join({home, "runtime-ownership", hash, plugin_name});
}

Result<std::string> ProjectRuntimeOwnershipPath(const std::string& project_dir,
                                                const std::string& plugin_name) {
  ZV_ASSIGN_OR_RETURN(std::string dir, ProjectRuntimeOwnershipDir(project_dir, plugin_name));
  return pathx::Join({dir, "record.json"});
}

bool IsRuntimeLinkRoot(const fsutil::Root& root, std::string_view rel, uint32_t mode) {
  if (mode & kModeSymlink) return true;
  // An irregular entry counts as a link if its target can be read.
  if (mode & kModeIrregular) return root.Readlink(rel).ok();
  return false;
}

// Works on the entry itself through lstat and does not follow a link to find the kind. Links,
// folders and regular files are described; other types give an error, and a missing path returns
// exists false.
Result<RuntimePathRead> ReadRuntimePathStateRoot(const fsutil::Root& root, std::string_view rel) {
  auto info = root.Lstat(rel);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return RuntimePathRead{};
    return info.error();
  }
  RuntimePathRead out;
  uint32_t mode = RuntimeModeWord(info->mode);
  out.state.mode = mode;
  // The link test must come before the type checks: an irregular entry that is a link would
  // otherwise fall through to the unsupported error.
  if (IsRuntimeLinkRoot(root, rel, mode)) {
    out.state.kind = "symlink";
    out.exists = true;
    auto target = root.Readlink(rel);
    if (!target.ok()) return target.error();
    out.state.link = *target;
    return out;
  }
  // Just the kind and mode of a folder are recorded; its entries are not listed.
  if (mode & kModeDir) {
    out.state.kind = "dir";
    out.exists = true;
    return out;
  }
  // Setuid, setgid and sticky are not part of kModeType, so a setuid file is still read as a file.
  if ((mode & kModeType) == 0) {
    out.state.kind = "file";
    out.exists = true;
    auto file = root.OpenFile(rel, O_RDONLY, 0);
    if (!file.ok()) return file.error();
    auto data = file->ReadAll();
    if (!data.ok()) return data.error();
    out.state.data = std::move(*data);
    return out;
  }
  return Error::New(fmt::format("project runtime ownership: unsupported path {}", rel));
}

bool RestoredLinkIsDir(const std::string& path, const ProjectRuntimeOwnershipEntry& entry) {
  // The recorded flag decides first, so the answer holds even if the target no longer exists.
  if (entry.beforeLinkDir) return true;
  std::string target = entry.beforeLink;
  if (target.empty()) return false;
  // A relative target is resolved from the folder of the link, not from the working directory: for
  // /p/.claude/a with target ../b, the path examined is /p/b.
  if (!pathx::IsAbs(target)) target = pathx::Join({pathx::Dir(path), target});
  auto info = fsutil::Stat(target);
  return info.ok() && info->IsDir();
}

void RemoveEmptyRuntimeOwnershipParents(const std::string& folder) {
  std::string dir = pathx::Clean(folder);
  // Three rounds match the layout built by ProjectRuntimeOwnershipDir: the plugin folder, the
  // project hash, then runtime-ownership. The product home is therefore not reached.
  for (int i = 0; i < 3; ++i) {
    // rmdir refuses a folder that still has entries, which ends the climb when another plugin or
    // project has a record there.
    if (::rmdir(dir.c_str()) != 0) return;
    std::string parent = pathx::Dir(dir);
    if (parent == dir) return;
    dir = parent;
  }
}

}  // namespace zv::claude_code
