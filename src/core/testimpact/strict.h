// The low-level rules every test-impact document shares: the strict bounded
// JSON reader, the bounded file read, the identifier, relative-path and
// path-pattern rules, and the digest.
//
// Test-impact documents (the manifest, evidence, corpora) come from the
// repository or from tools, and what they select decides which checks run,
// so they are read strictly: one document of bounded size, nesting, string
// length and element counts, no member twice in an object (nor twice by
// letter case, since members map to fields without regard to case, and a
// later "Groups" must not silently win over "groups"), no undeclared
// member and nothing after the document. The first pass is a structural
// scan of the bytes; the second decodes into the record through FieldReader,
// which refuses what the record does not declare.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::testimpact {

inline constexpr size_t kStrictDocumentMax = 2097152;
inline constexpr int kStrictDepthMax = 16;
inline constexpr size_t kStrictStringMax = 8192;
inline constexpr size_t kStrictNameMax = 128;
inline constexpr size_t kStrictElementsMax = 4096;

// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Digest(std::string_view data);

// Refuses content longer than limit with "document exceeds <limit> bytes";
// open and read errors pass through unchanged.
Result<std::string> ReadBounded(const std::string& path, size_t limit);
Result<std::string> BoundedRead(int fd, const std::string& name, size_t limit);

// 1 to 128 bytes of ASCII letters, digits and "-", "_", ".", ":", "/".
bool ValidID(std::string_view text);
// A clean relative slash path inside the root: not empty, at most 4096
// bytes, no NUL, backslash or ":", not absolute, no "." or ".." segment,
// no doubled or trailing slash; "." itself only when dot_allowed.
bool RelativePath(std::string_view path, bool dot_allowed);
// At most 1024 patterns, each a relative path ("." refused) of at most 64
// segments without "[", "]", "{" or "}"; the error names the pattern.
Error ValidatePatterns(const std::vector<std::string>& patterns);

// The structural first pass alone: the limits above and nothing after the
// document.
Error StrictScan(std::string_view data);

// Reads one object of a record in the second pass: each member must map to
// a declared field (by name, without regard to letter case) once. Field
// readers report a wrong type with the record and field named.
class FieldReader {
 public:
  FieldReader(std::string record, const json::Value& v);
  // The member for field, or nullptr when absent or null (a null leaves
  // the field as it was).
  const json::Value* Take(std::string_view field);
  Error String(std::string_view field, std::string* out);
  Error Bool(std::string_view field, bool* out);
  Error Int(std::string_view field, int64_t* out);
  Error Number(std::string_view field, double* out);
  // nullopt for an absent or null list.
  Error Strings(std::string_view field, std::optional<std::vector<std::string>>* out);
  Error Strings(std::string_view field, std::vector<std::string>* out);
  Error StringListMap(std::string_view field,
                      std::map<std::string, std::optional<std::vector<std::string>>>* out);
  // Each element of an array (null: nothing), decoded by read.
  Error Objects(std::string_view field, bool* present,
                const std::function<Error(const json::Value& element)>& read);
  // The first member that maps to no declared field, or that maps to a
  // field another member already took.
  Error Finish();
  // Whether the value was an object at all.
  Error Shape() const { return shape_; }

 private:
  Error TypeError(std::string_view field, const json::Value& v, std::string_view want) const;
  std::string record_;
  const json::Object* object_ = nullptr;
  std::vector<bool> used_;
  std::vector<std::string> taken_;  // the lower-cased fields read
  Error shape_;
};

// The first pass, then Decode, then read (which runs a FieldReader over
// the document).
Error StrictJSON(std::string_view data, const std::function<Error(const json::Value& doc)>& read);

}  // namespace zv::testimpact
