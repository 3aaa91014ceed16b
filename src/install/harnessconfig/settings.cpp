// Single-field setting edits of Claude Code's settings.json: any member,
// addressed by a dotted path into nested objects. Members the edit does not
// reach are written back as they were read, apart from the canonical
// indentation and escaping of the whole file.

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/internal.h"

namespace zv::harnessconfig {
namespace {

// The word "nested" marks a member below the top level, so the message tells a bad first path part
// from a bad later one.
Error ParseMemberError(const std::string& part, bool nested, const json::Value& got) {
  return NewValidationError(fmt::format("parse {}{}: {}", nested ? "nested " : "",
                                        strutil::Quote(part),
                                        JsonUnmarshalError(got, "an object").Message()));
}

// The object held by member `part`: empty for a missing member or null.
Result<json::Object> NestedObject(const json::Value* member, const std::string& part, bool nested) {
  if (member == nullptr || member->is_null()) return json::Object();
  if (!member->is_object()) return ParseMemberError(part, nested, *member);
  // Hands back a copy, so edits to the child reach the document only when the caller sets it
  // again.
  return member->as_object();
}

// Recurses down the path, edits a copy of each object and writes the copies back on the way up. An
// error deeper down therefore leaves obj untouched. Setting "a.b" to 1 in an empty document starts
// with an empty child for "a", puts "b" in it, then stores {"b":1} under "a".
Result<bool> SetNested(json::Object& obj, const std::vector<std::string>& parts, size_t i,
                       const json::Value& value) {
  const std::string& key = parts[i];
  if (i + 1 == parts.size()) {
    const json::Value* old = obj.Find(key);
    // Values are compared by their compact encoding, so the same value set again reports no
    // change.
    bool changed = old == nullptr || json::Compact(*old) != json::Compact(value);
    obj.Set(key, value);
    return changed;
  }
  ZV_ASSIGN_OR_RETURN(json::Object child, NestedObject(obj.Find(key), key, i > 0));
  ZV_ASSIGN_OR_RETURN(bool changed, SetNested(child, parts, i + 1, value));
  // An unchanged parent keeps its text exactly, inner order included.
  if (!changed) return false;
  // Each object on the path below the top is sorted once it has changed; siblings off the path are
  // not touched.
  child.SortKeys();
  obj.Set(key, json::Value(std::move(child)));
  return true;
}

// The counterpart of SetNested: the same copy and write-back, but no parents are created. A
// missing member anywhere on the path means there is nothing to clear, which is reported as no
// change and not as an error.
Result<bool> ClearNested(json::Object& obj, const std::vector<std::string>& parts, size_t i) {
  const std::string& key = parts[i];
  if (i + 1 == parts.size()) return obj.Erase(key);
  const json::Value* member = obj.Find(key);
  if (member == nullptr) return false;
  ZV_ASSIGN_OR_RETURN(json::Object child, NestedObject(member, key, i > 0));
  ZV_ASSIGN_OR_RETURN(bool changed, ClearNested(child, parts, i + 1));
  // Stopping here also keeps an object that was already empty, since only a removal may take its
  // parent with it. Clearing "a.b.c" from {"a":{"b":{"c":1}}} empties "b", then "a", and leaves
  // {}.
  if (!changed) return false;
  // Clearing the last field of an object removes the object too.
  if (child.empty()) {
    obj.Erase(key);
  } else {
    child.SortKeys();
    obj.Set(key, json::Value(std::move(child)));
  }
  return true;
}

}  // namespace

// Empty input and a JSON null both count as a document without settings, so an edit can start from
// either. Any other value that is not an object is a validation error.
Result<json::Object> LoadSettingsDoc(std::string_view bytes) {
  if (bytes.empty()) return json::Object();
  json::DecodeOptions opts;
  opts.reject_invalid_utf8 = true;
  auto v = json::Decode(bytes, opts);
  if (!v.ok()) return NewValidationError(fmt::format("parse JSON: {}", v.error().Message()));
  if (v->is_null()) return json::Object();
  if (!v->is_object())
    return NewValidationError(
        fmt::format("parse JSON: {}", JsonUnmarshalError(*v, "an object").Message()));
  return std::move(v->as_object());
}

Result<std::string> EncodeSettingsDoc(const json::Object& top) { return EncodeCanonicalJSON(top); }

Result<bool> ApplySettingsEdit(json::Object& top, std::string_view field, const json::Value& value,
                               bool clear) {
  std::string_view trimmed = strutil::TrimSpace(field);
  if (trimmed.empty()) return NewValidationError("field is required");
  // A null cannot be set as a value; removing a member goes through clear, which ignores the value
  // argument.
  if (!clear && value.is_null()) return NewValidationError("value is required");
  std::vector<std::string> parts = strutil::Split(trimmed, ".");
  if (clear) return ClearNested(top, parts, 0);
  return SetNested(top, parts, 0, value);
}

Result<ReadResult> ReadSettingsClaude(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  ZV_TRY_STATUS(ValidatePath(src));
  // The fingerprint and the parsed settings come from the same read, so the later comparison
  // concerns exactly the bytes that were edited.
  ZV_ASSIGN_OR_RETURN(FingerprintedBytes file, ReadFingerprint(src.Path));
  ZV_ASSIGN_OR_RETURN(json::Object top, LoadSettingsDoc(file.bytes));
  ReadResult out;
  out.Source = std::move(src);
  out.Fingerprint = std::move(file.fingerprint);
  out.Settings = std::move(top);
  return out;
}

Result<PreviewResult> PreviewSettingsClaude(std::string_view field, const json::Value& value,
                                            bool clear, const ReadResult& read) {
  if (!read.Settings) return NewValidationError("document is not Claude settings JSON");
  // Before is the canonical encoding of the parsed settings, not the bytes of the file. Both sides
  // then differ only by the edit, and formatting alone does not count as a change.
  auto before = EncodeSettingsDoc(*read.Settings);
  if (!before.ok()) return AsIO(before.error());
  // The edit goes to a copy, so the caller's ReadResult stays as read and can still be used for
  // the commit.
  json::Object edited = *read.Settings;
  if (auto edit = ApplySettingsEdit(edited, field, value, clear); !edit.ok()) return edit.error();
  auto after = EncodeSettingsDoc(edited);
  if (!after.ok()) return AsIO(after.error());
  PreviewResult out;
  out.Path = read.Source.Path;
  // The texts must be compared before the moves below empty them.
  out.Changed = *before != *after;
  out.Before = std::move(before).value();
  out.After = std::move(after).value();
  return out;
}

Result<SettingOutcome> ApplySettingsClaude(const Source& source, const Fingerprint& expected,
                                           std::string_view field, const json::Value& value,
                                           bool clear, const SettingApplyOptions&) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, ReadSettingsClaude(source));
  // The expected fingerprint is checked after the fresh read and before the preview, so an edit
  // based on another state of the file ends here, with nothing committed.
  ZV_TRY_STATUS(CheckExpected(read, expected));
  ZV_ASSIGN_OR_RETURN(PreviewResult preview, PreviewSettingsClaude(field, value, clear, read));
  ZV_ASSIGN_OR_RETURN(std::string backup, CommitPreview(read, preview));
  SettingOutcome out;
  out.Path = read.Source.Path;
  out.Changed = preview.Changed;
  out.BackupPath = std::move(backup);
  return out;
}

}  // namespace zv::harnessconfig
