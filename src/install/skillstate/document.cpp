/*
 * Reads, checks and rebuilds JSON state documents kept below a root folder. Load goes through
 * ReadFile, which has KindAt check the way down before the file is opened, and then decode, which
 * gives an Object once the schema id matches. Callers change that Object through Set, Erase and
 * SetObjects, and Encode turns it back into bytes. For the readers an absent file is a normal
 * result, while refused paths and schemas carry a code that CodeOf finds again.
 */
#include "install/skillstate/document.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "install/skilltree/tree.h"

namespace zv::skillstate {

std::string Error::Message() const {
  if (Path.empty()) return Code + ": " + Detail;
  return fmt::format("{}: {}: {}", Code, strutil::Quote(Path), Detail);
}

zv::Error NewError(std::string code, std::string path, std::string detail) {
  // The message and the code are copied out first, because moving rec into the typed error leaves
  // its strings unspecified.
  Error rec{std::move(code), std::move(path), std::move(detail)};
  std::string msg = rec.Message();
  std::string contract = rec.Code;
  return zv::Error::Typed<Error>(std::move(msg), std::move(rec)).WithContractCode(contract);
}

std::string CodeOf(const zv::Error& err) {
  const Error* rec = errors::As<Error>(err);
  return rec ? rec->Code : "";
}

std::string Object::Str(std::string_view name) const {
  const json::Value* v = Get(name);
  return v && v->is_string() ? v->as_string() : "";
}

std::vector<std::string> Object::Strings(std::string_view name) const {
  std::vector<std::string> out;
  const json::Value* v = Get(name);
  if (!v || !v->is_array()) return out;
  for (const json::Value& item : v->as_array()) {
    // One item of another type discards the whole list, so ["a", 1] gives an empty list and not
    // just "a".
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

// The pointer leads into members_: adding other members leaves it valid, Set on the same name
// changes the value it shows, and Erase of that name leaves it dangling.
const json::Value* Object::Get(std::string_view name) const {
  auto it = members_.find(std::string(name));
  return it == members_.end() ? nullptr : &it->second;
}

void Object::Set(std::string_view name, json::Value value) {
  members_[std::string(name)] = std::move(value);
}

void Object::Erase(std::string_view name) { members_.erase(std::string(name)); }

Result<std::vector<Object>> Object::Objects(std::string_view name) const {
  std::vector<Object> out;
  const json::Value* v = Get(name);
  if (!v || v->is_null()) return out;
  auto refuse = [&](std::string_view why) {
    return zv::Error::New(fmt::format("{} is not a list of objects: {}", name, why));
  };
  if (!v->is_array())
    return refuse(fmt::format("cannot unmarshal {} into a list of objects", json::TypeName(*v)));
  for (const json::Value& item : v->as_array()) {
    if (!item.is_object())
      return refuse(fmt::format("cannot unmarshal {} into an object", json::TypeName(item)));
    out.push_back(FromValue(item));
  }
  return out;
}

void Object::SetObjects(std::string_view name, const std::vector<Object>& list) {
  json::Array arr;
  arr.reserve(list.size());
  for (const Object& o : list) arr.push_back(o.ToValue());
  Set(name, json::Value(std::move(arr)));
}

json::Value Object::ToValue() const {
  json::Object obj;
  // std::map iterates in byte order of the names, the order of the written
  // form.
  for (const auto& [k, v] : members_) obj.Append(k, v);
  return json::Value(std::move(obj));
}

// v must already be known to be an object, as decode and Objects check before they call this.
Object Object::FromValue(const json::Value& v) {
  Object out;
  for (const json::Member& m : v.as_object()) out.members_[m.first] = m.second;
  return out;
}

// Each option is part of the written form: changing one can give other bytes, and so another
// SHA256Hex, for the same value.
std::string EncodeValue(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.escape_line_separators = true;
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

std::string Encode(const Object& obj) { return EncodeValue(obj.ToValue()); }

std::string SHA256Hex(std::string_view data) {
  return skilltree::DigestOf(data).substr(std::string_view("sha256:").size());
}

std::string FullPath(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  return pathx::Join({root, rel});
}

// Takes one Lstat for each component: for "a/b" below "/r" it looks at "/r/a" and then "/r/a/b",
// and "/r" itself is not examined. An Lstat of the full path alone would pass through a link at
// "/r/a" unnoticed.
Result<Kind> KindAt(const std::string& root, std::string_view rel) {
  std::vector<std::string> parts = strutil::Split(rel, "/");
  std::string walked = root;
  for (size_t i = 0; i < parts.size(); i++) {
    if (!parts[i].empty()) walked = pathx::Join({walked, parts[i]});
    auto st = fsutil::Lstat(walked);
    if (!st.ok()) {
      if (fsutil::IsNotExist(st.error())) return Kind::Absent;
      return st.error();
    }
    const fsutil::FileInfo& fi = *st;
    bool last = i + 1 == parts.size();
    if (fi.IsSymlink() || (!fi.IsDir() && !fi.IsRegular()))
      return NewError(std::string(kCodeLinkRefused), walked,
                      "a link or special file is in the path");
    if (fi.IsRegular()) {
      if (!last)
        return NewError(std::string(kCodeUnownedPath), walked,
                        "a file is where a directory is needed");
      return Kind::File;
    }
    if (last) return Kind::Directory;
  }
  return Kind::Directory;
}

Result<std::optional<std::string>> ReadFile(const std::string& root, std::string_view rel,
                                            int64_t limit) {
  ZV_ASSIGN_OR_RETURN(Kind kind, KindAt(root, rel));
  if (kind == Kind::Absent) return std::optional<std::string>();
  std::string full = FullPath(root, rel);
  if (kind == Kind::Directory)
    return NewError(std::string(kCodeUnownedPath), full, "a directory is where a file is expected");
  // O_NOFOLLOW refuses a last component that was replaced by a link after KindAt looked; a file
  // removed in that gap is an open error here, not nullopt.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fsutil::NewPathError("open", full, fsutil::Errno(errno));
  fsutil::File f(fd, full);
  // One byte over the limit tells a full file from an oversized one: with limit 10, a file of 10
  // bytes passes, while a longer one yields 11 and is refused below.
  ZV_ASSIGN_OR_RETURN(std::string data, f.ReadAll(static_cast<size_t>(limit) + 1));
  (void)f.Close();
  if (static_cast<int64_t>(data.size()) > limit)
    return zv::Error::New(fmt::format("skillstate: {} is larger than {} bytes", full, limit));
  return std::optional<std::string>(std::move(data));
}

Result<std::optional<std::vector<std::string>>> ListDocuments(const std::string& root,
                                                              std::string_view rel) {
  using Names = std::optional<std::vector<std::string>>;
  ZV_ASSIGN_OR_RETURN(Kind kind, KindAt(root, rel));
  if (kind == Kind::Absent) return Names();
  std::string full = FullPath(root, rel);
  if (kind == Kind::File)
    return NewError(std::string(kCodeUnownedPath), full, "a file is where a folder is expected");
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(full));
  // The folder is closed before the listing's error is looked at, so both outcomes release it.
  auto entries = dir.ReadDir(".");
  (void)dir.Close();
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const fsutil::DirEntry& e : *entries)
    if (e.name.ends_with(".json")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return Names(std::move(names));
}

Result<Object> decode(std::string_view data, std::string_view schema, const std::string& path) {
  auto v = json::Decode(data);
  if (!v.ok() || !v->is_object())
    return NewError(std::string(kCodeSchemaInvalid), path, "not a JSON object");
  Object obj = Object::FromValue(*v);
  std::string found = obj.Str("schema");
  if (found == schema) return obj;
  // For "a/v1" the family is "a/": a found "a/v2" is reported as an unsupported version, whereas
  // "b/v1", or a missing schema that Str gives as "", is invalid. A schema not ending in "v1" is
  // its own family.
  std::string_view family = schema;
  if (family.ends_with("v1")) family.remove_suffix(2);
  if (found.starts_with(family))
    return NewError(
        std::string(kCodeSchemaUnsupported), path,
        fmt::format("schema {}; this zv reads {}", strutil::Quote(found), strutil::Quote(schema)));
  return NewError(std::string(kCodeSchemaInvalid), path,
                  fmt::format("schema {}, want {}", strutil::Quote(found), strutil::Quote(schema)));
}

Result<Loaded> Load(const std::string& root, std::string_view rel, std::string_view schema) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadFile(root, rel, kMaxDocumentBytes));
  Loaded out;
  // Only a missing file ends here; one of zero bytes is present and fails in decode.
  if (!data) return out;
  ZV_ASSIGN_OR_RETURN(Object obj, decode(*data, schema, FullPath(root, rel)));
  out.obj = std::move(obj);
  // The bytes may be moved only now, since decode reads them through a view.
  out.raw = std::move(*data);
  return out;
}

std::string JoinRel(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // Leading empty parts add no "/", so "" and "a" stay relative as "a"; an empty part further on
    // doubles the slash, and Clean reduces "a//b" to "a/b".
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return pathx::Clean(joined);
}

}  // namespace zv::skillstate
