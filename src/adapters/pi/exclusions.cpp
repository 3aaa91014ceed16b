/*
 * Keeps Pi from loading a Zolvane skill twice when both the shared agents folder and the Pi
 * profile hold it, by adding exclusion entries to the "skills" list in the profile's
 * settings.json. ReconcileAgentsSkillExclusions drives the work: it computes the wanted entries,
 * loads those recorded earlier from a state file, merges both with the current list, then writes
 * the state file before the settings. That record is what tells managed entries from the user's
 * own. Settings are held as ordered raw members, so a change to "skills" leaves the order and
 * string escapes of the others intact.
 */
#include "adapters/pi/exclusions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "adapters/hookrefs/rawjson.h"
#include "adapters/pi/paths.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::pi {
namespace {

using strutil::Quote;

// Formerly `isSpace`.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end (one past the closing quote) of the string starting at i.
size_t SkipString(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    // The character after a backslash is stepped over, so an escaped quote does not end the
    // string: for "a\"b" starting at 0 the result is 6. An unterminated string gives s.size().
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

// The text without white space between tokens; strings stay as written.
std::string CompactKeepingEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      size_t end = SkipString(s, i);
      out.append(s.substr(i, end - i));
      // The loop's own increment then lands on the first character after the string.
      i = end - 1;
    } else if (!IsJSONSpace(s[i])) {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value laid out with two spaces per level, every line after the first
// starting with two more.
std::string Reindent(std::string_view value) {
  std::string laid = hookrefs::rawjson::Indent(CompactKeepingEscapes(value), "  ");
  std::string out;
  // The value sits one level deep in the object Encode writes, so its later lines need two more
  // spaces. Valid JSON strings cannot hold a raw newline, so a newline here is layout and not
  // content.
  for (char c : laid) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

// Tells whether the text begins like a JSON token, judging by its first characters only. The text
// must not be empty, as rest[0] is read unchecked; both callers test the length first.
bool StartsToken(std::string_view rest) {
  char c = rest[0];
  if (std::string_view("{}[]:,\"-").find(c) != std::string_view::npos) return true;
  if (c >= '0' && c <= '9') return true;
  for (std::string_view lit : {"true", "false", "null"})
    if (rest.substr(0, lit.size()) == lit) return true;
  return false;
}

// Stat follows links, so a symlink to a regular file counts. A failed lookup counts as no file.
bool IsRegularFollowing(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsRegular();
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

using State = std::map<std::string, std::vector<std::string>>;

// Loads the recorded entries, keyed by settings file path. A blank path or a missing file gives an
// empty state, while malformed content is an error, so a damaged record is not mistaken for an
// empty one and overwritten.
Result<State> ReadState(const std::string& path) {
  State out;
  if (strutil::TrimSpace(path).empty()) return out;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return out;
    return data.error();
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("pi: parse {}: {}", path, doc.error());
  if (!doc->is_object()) return Errorf("pi: parse {}: {}", path, Error::New("json: not an object"));
  if (const json::Value* profiles = doc->Get("profiles"); profiles != nullptr) {
    if (!profiles->is_null() && !profiles->is_object())
      return Errorf("pi: parse {}: {}", path, Error::New("json: profiles is not an object"));
    for (const auto& [k, v] : profiles->as_object()) {
      std::vector<std::string> entries;
      if (!v.is_null() && !v.is_array())
        return Errorf("pi: parse {}: {}", path, Error::New("json: entries are not a list"));
      for (const json::Value& e : v.as_array()) {
        if (!e.is_string())
          return Errorf("pi: parse {}: {}", path, Error::New("json: an entry is not a string"));
        entries.push_back(e.as_string());
      }
      out[k] = std::move(entries);
    }
  }
  return out;
}

// Saves the record, or deletes the file once no profile has entries left; a file already gone is
// fine. With a blank path nothing is kept, so entries added in such a run count as the user's next
// time and stay.
Error WriteState(const std::string& path, const State& state) {
  if (strutil::TrimSpace(path).empty()) return {};
  if (state.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
    return {};
  }
  json::Object profiles;
  for (const auto& [k, v] : state) profiles.Append(k, json::Value(json::Array(v.begin(), v.end())));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string bytes =
      json::Encode(json::Value(json::Object{{"profiles", json::Value(std::move(profiles))}}), opts);
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700)) return e;
  return fsutil::WriteFileAtomic(path, bytes, 0600);
}

struct Settings {
  std::string data;
  uint32_t perm = 0644;
  bool exists = false;
};

// A missing file is a success with exists false, which keeps it distinct from an empty file when
// WritePiSettings compares two reads.
Result<Settings> ReadPiSettings(const std::string& path) {
  Settings s;
  auto info = fsutil::Stat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return s;
    return info.error();
  }
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return data.error();
  s.data = std::move(data).value();
  s.perm = info->Perm();
  s.exists = true;
  return s;
}

// Writes the settings only if a second read matches the first in existence and content, so an edit
// made since then is not overwritten. Either callback may be unset. An error from before stops the
// write; an error from after is returned with the new file already in place.
Error WritePiSettings(const std::string& path, const Settings& first, const std::string& bytes,
                      const BeforeMutation& before, const AfterMutation& after) {
  auto again = ReadPiSettings(path);
  if (!again.ok() || again->exists != first.exists || again->data != first.data)
    return Errorf("pi: {} changed while Zolvane was updating it; re-run the command", path);
  if (before)
    if (Error e = before(path)) return e;
  // An existing file keeps the permissions it had at the first read.
  const uint32_t mode = first.exists ? first.perm : 0644;
  if (Error e = fsutil::WriteFileAtomic(path, bytes, mode)) return e;
  if (after)
    if (Error e = after(path, bytes, mode)) return e;
  return {};
}

}  // namespace

Result<OrderedJSONObject> DecodeOrderedJSONObject(std::string_view data) {
  OrderedJSONObject out;
  size_t i = 0;
  while (i < data.size() && IsJSONSpace(data[i])) ++i;
  // Blank text counts as an empty object, so a missing or empty settings file can be filled in.
  if (i == data.size()) return out;
  if (data[i] != '{') {
    // Another kind of JSON value, such as [1], gets the plain message; text that starts no token
    // gets the decoder's own error.
    if (StartsToken(data.substr(i))) return Error::New("top-level value is not an object");
    auto bad = json::Decode(data);
    return bad.ok() ? Error::New("top-level value is not an object") : bad.error();
  }
  // Finds where the first object closes, skipping strings so that braces inside them do not count.
  // Both bracket kinds share one depth; a mismatch such as {] is left for the decoder to reject.
  int depth = 0;
  size_t end = std::string_view::npos;
  for (size_t j = i; j < data.size(); ++j) {
    char c = data[j];
    if (c == '"') {
      j = SkipString(data, j) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        end = j + 1;
        break;
      }
    }
  }
  // If the object never closes, all the remaining text goes to the decoder, which then reports the
  // error.
  std::string_view object = data.substr(i, end == std::string_view::npos ? data.size() - i : end - i);
  auto valid = json::Decode(object);
  if (!valid.ok()) return valid.error();
  for (const auto& [name, value] : hookrefs::rawjson::Members(object)) {
    // The count must come before the assignment, which creates the entry. A repeated name keeps
    // its first position and takes its last value.
    if (out.values.count(name) == 0) out.keys.push_back(name);
    out.values[name] = std::string(value);
  }
  std::string_view rest = data.substr(i + object.size());
  size_t k = 0;
  while (k < rest.size() && IsJSONSpace(rest[k])) ++k;
  if (k < rest.size() && StartsToken(rest.substr(k)))
    return Error::New("trailing data after object");
  return out;
}

// Each name in keys must have an entry in values, so code that edits one must edit the other. An
// empty object becomes {} and a newline.
std::string OrderedJSONObject::Encode() const {
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ",";
    out += "\n  " + json::Encode(json::Value(keys[i])) + ": " + Reindent(values.at(keys[i]));
  }
  if (!keys.empty()) out += "\n";
  return out + "}\n";
}

Result<std::vector<std::string>> DesiredAgentsSkillExclusions(const std::string& agents_root,
                                                              const std::string& pi_skills) {
  std::vector<std::string> out;
  if (strutil::TrimSpace(agents_root).empty()) return out;
  auto names = fsutil::ListDirNames(agents_root);
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return out;
    return Errorf("pi: list {}: {}", agents_root,
                  std::generic_category().message(fsutil::ErrnoOf(names.error())));
  }
  for (const std::string& name : *names) {
    if (!IsOwnedSkillDirName(name)) continue;
    // Both copies must have a SKILL.md: excluding a shared skill that the profile lacks would hide
    // it from Pi altogether. For zv-a under /h/skills the entry is !/h/skills/zv-a.
    if (IsRegularFollowing(pathx::Join({agents_root, name, "SKILL.md"})) &&
        IsRegularFollowing(pathx::Join({pi_skills, name, "SKILL.md"})))
      out.push_back("!" + strutil::ReplaceAll(pathx::Join({agents_root, name}), "\\", "/"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Drops recorded entries no longer desired and appends desired ones that are absent. With current
// [u, a, b], recorded [a, b] and desired [b, c], merged is [u, b, c], managed is [b, c], and added
// and removed are both 1. A desired entry that the user had already written stays unmanaged, so a
// later run does not remove it.
MergedExclusions MergeAgentsSkillExclusions(const std::vector<std::string>& current,
                                            const std::vector<std::string>& recorded,
                                            const std::vector<std::string>& desired) {
  MergedExclusions out;
  for (const std::string& e : current) {
    if (!Contains(recorded, e) || Contains(desired, e)) {
      out.merged.push_back(e);
    } else {
      ++out.removed;
    }
  }
  const std::vector<std::string> kept = out.merged;
  for (const std::string& d : desired) {
    if (!Contains(kept, d)) {
      out.merged.push_back(d);
      out.managed.push_back(d);
      ++out.added;
    } else if (Contains(recorded, d)) {
      out.managed.push_back(d);
    }
  }
  return out;
}

Result<ExclusionReconcile> ReconcileAgentsSkillExclusions(const std::string& agents_root,
                                                          const std::string& state_path,
                                                          const BeforeMutation& before,
                                                          const AfterMutation& after) {
  ExclusionReconcile out;
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  const std::string profile = pathx::Clean((*dirs)[0]);
  out.settingsPath = pathx::Join({profile, "settings.json"});
  // The record is kept per settings file, so profiles sharing one state file do not mix their
  // entries.
  const std::string settingsKey = pathx::Clean(out.settingsPath);
  auto desired = DesiredAgentsSkillExclusions(agents_root, pathx::Join({profile, "skills"}));
  if (!desired.ok()) return desired.error();
  auto state = ReadState(state_path);
  if (!state.ok()) return state.error();
  std::vector<std::string> recorded;
  if (auto it = state->find(settingsKey); it != state->end()) recorded = it->second;
  // Sorted so that it can be compared below with newRecord, which comes out of a set in order.
  std::sort(recorded.begin(), recorded.end());
  // Recorded entries alone are reason to go on, since they may now have to be removed from the
  // settings.
  if (desired->empty() && recorded.empty()) return out;

  const std::string& settings = out.settingsPath;
  // Lstat examines the path itself, so a link is noticed rather than followed. This return and the
  // ones for unreadable content leave the record untouched as well.
  if (auto look = fsutil::Lstat(settings); look.ok() && look->IsSymlink()) {
    out.warnings.push_back(fmt::format(
        "pi: left {} unchanged because it is a symlink; duplicate Zolvane skills in {} still load "
        "in Pi",
        settings, agents_root));
    return out;
  }
  auto read = ReadPiSettings(settings);
  if (!read.ok()) return read.error();
  auto doc = DecodeOrderedJSONObject(read->data);
  if (!doc.ok()) {
    out.warnings.push_back(fmt::format(
        "pi: left {} unchanged because it is not a JSON object ({}); duplicate Zolvane skills in "
        "{} still load in Pi",
        settings, doc.error().Message(), agents_root));
    return out;
  }
  std::vector<std::string> current;
  if (auto it = doc->values.find("skills"); it != doc->values.end()) {
    auto v = json::Decode(it->second);
    // A null "skills" is accepted like a list; one element that is not a string rejects the whole
    // setting.
    bool ok = v.ok() && (v->is_null() || v->is_array());
    if (ok)
      for (const json::Value& e : v->as_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        current.push_back(e.as_string());
      }
    if (!ok) {
      out.warnings.push_back(fmt::format(
          "pi: left {} unchanged because its {} setting is not a list of strings", settings,
          Quote("skills")));
      return out;
    }
  }
  MergedExclusions m = MergeAgentsSkillExclusions(current, recorded, *desired);
  std::set<std::string> record;
  // Entries about to be removed stay recorded for now, because the settings write may still fail
  // and a later run must know them as managed. Once they are gone from the settings, the next run
  // drops them here.
  for (const std::string& r : recorded)
    if (Contains(current, r)) record.insert(r);
  record.insert(m.managed.begin(), m.managed.end());
  const std::vector<std::string> newRecord(record.begin(), record.end());
  // The record is saved before the settings. In the other order, a failure between the two would
  // leave new entries that look like the user's and would never be cleaned up. A record naming an
  // entry that is not in the settings does no harm: the next run adds it or forgets it.
  if (newRecord != recorded) {
    if (newRecord.empty()) {
      state->erase(settingsKey);
    } else {
      (*state)[settingsKey] = newRecord;
    }
    if (Error e = WriteState(state_path, *state)) return e;
  }
  out.added = m.added;
  out.removed = m.removed;
  out.managed = static_cast<int>(m.managed.size());
  // Encode lays out the whole file anew, so the settings are left alone when the list does not
  // change.
  if (m.added == 0 && m.removed == 0) return out;
  // When the last entry goes, the member goes too, from both keys and values, rather than leaving
  // an empty list.
  if (m.merged.empty()) {
    doc->keys.erase(std::remove(doc->keys.begin(), doc->keys.end(), "skills"), doc->keys.end());
    doc->values.erase("skills");
  } else {
    // An existing "skills" member keeps its place; a new one goes last.
    if (doc->values.count("skills") == 0) doc->keys.push_back("skills");
    doc->values["skills"] =
        json::Encode(json::Value(json::Array(m.merged.begin(), m.merged.end())));
  }
  if (Error e = WritePiSettings(settings, *read, doc->Encode(), before, after)) return e;
  return out;
}

}  // namespace zv::pi
