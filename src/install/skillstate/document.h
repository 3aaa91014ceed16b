// The document layer under the skill lock, the projection receipts and the
// roots register.
//
// Several versions of zv read and rewrite these small JSON documents, so an
// open Object keeps every member this version does not know, and Encode
// writes every document in one exact byte form (members sorted by name, two
// spaces of indentation, one final line feed): the content hashes recorded
// for state files stay stable, and a rewrite that changes nothing gives the
// same bytes. The safe reader walks below a root without following links and
// caps what it reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::skillstate {

inline constexpr std::string_view kCodeSchemaInvalid = "schema.invalid";
inline constexpr std::string_view kCodeSchemaUnsupported = "schema.unsupported_version";
inline constexpr std::string_view kCodeUnownedPath = "ownership.unowned_path";
inline constexpr std::string_view kCodeLinkRefused = "target.link_refused";

// The largest state document read: 16 MiB.
inline constexpr int64_t kMaxDocumentBytes = 16 * 1024 * 1024;

// The coded error record of this package, found with errors::As<Error>.
struct Error {
  std::string Code;
  std::string Path;  // platform form; may be empty
  std::string Detail;
  // "code: detail", or `code: "path": detail` with a path.
  std::string Message() const;
};

// A new coded error (it also offers the code as its contract code).
zv::Error NewError(std::string code, std::string path, std::string detail);
// The code of the first skillstate::Error in the chain; "" when none.
std::string CodeOf(const zv::Error& err);

// An open JSON object: member name to value, unordered in memory (Encode
// orders them). Values that were only read keep their own inner member
// order and their number texts.
class Object {
 public:
  Object() = default;

  // The member as a string; "" when missing or not a string.
  std::string Str(std::string_view name) const;
  // The member as a list of strings; empty when missing or not such a list.
  std::vector<std::string> Strings(std::string_view name) const;
  // The member's value, or nullptr when missing.
  const json::Value* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Replaces (or adds) the member; all others stay as they are.
  void Set(std::string_view name, json::Value value);
  void Erase(std::string_view name);
  // The member as a list of objects: missing or null gives an empty list;
  // another value fails with "<name> is not a list of objects: <cause>".
  Result<std::vector<Object>> Objects(std::string_view name) const;
  // Set with a list of objects; an empty list is written as [].
  void SetObjects(std::string_view name, const std::vector<Object>& list);
  // Copies are deep already; Clone names the intent.
  Object Clone() const { return *this; }

  // The object as a JSON value with members in byte order of their names.
  json::Value ToValue() const;
  // An Object of a decoded JSON object (the last of repeated names wins).
  static Object FromValue(const json::Value& v);
  const std::map<std::string, json::Value>& Members() const { return members_; }

  bool operator==(const Object&) const = default;

 private:
  std::map<std::string, json::Value> members_;
};

// The exact written form of a document.
std::string Encode(const Object& obj);
// The exact written form of any value (sorted objects stay as given).
std::string EncodeValue(const json::Value& v);
// 64 lowercase hexadecimal digits of the SHA-256 of data.
std::string SHA256Hex(std::string_view data);

enum class Kind { Absent, File, Directory };

// What is at rel ("/"-separated) below root, looked at without following
// links. A missing component anywhere gives Absent. Refusals:
// "target.link_refused" (a link or special file on the way) and
// "ownership.unowned_path" (a file where a directory is needed), each with
// the path walked so far. Other status errors come back unchanged.
Result<Kind> KindAt(const std::string& root, std::string_view rel);

// The bytes of the file at rel below root (at most limit), or nullopt when
// nothing is there. A directory there is "ownership.unowned_path"; a larger
// file fails with "skillstate: <path> is larger than <limit> bytes".
Result<std::optional<std::string>> ReadFile(const std::string& root, std::string_view rel,
                                            int64_t limit);

// The names ending in ".json" in the folder at rel below root, sorted, or
// nullopt when nothing is there. The way down is checked as KindAt does; a
// file where the folder should be is "ownership.unowned_path".
Result<std::optional<std::vector<std::string>>> ListDocuments(const std::string& root,
                                                              std::string_view rel);

// Parses data as a document of the wanted schema id; path names it in
// errors.
Result<Object> decode(std::string_view data, std::string_view schema, const std::string& path);

// A loaded document: absent (no object, no bytes) or the object and the
// exact bytes read, which callers use as the expected pre-image of a rewrite.
struct Loaded {
  std::optional<Object> obj;
  std::string raw;
};
// Reads and decodes the document at rel below root (formerly `load`).
Result<Loaded> Load(const std::string& root, std::string_view rel, std::string_view schema);

// The elements joined with "/" and cleaned.
std::string JoinRel(std::initializer_list<std::string_view> parts);

// root joined with rel in platform form.
std::string FullPath(const std::string& root, std::string_view rel);

}  // namespace zv::skillstate
