/*
 * Turns parsed JSON into plain fields and refuses what the caller did not list. ReadObject matches
 * members against a table of names and readers, and those readers call the scalar and list
 * functions here or ReadObject again for nested objects. The dotted path travels down with them so
 * that a type error can name its member. Two helpers for joining errors and reading the clock
 * complete it.
 */
#include <fmt/format.h>

#include <chrono>

#include "core/evaluation/internal.h"

namespace zv::evaluation {

namespace {

std::string JoinPath(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

Error TypeError(const std::string& path, const char* want, const json::Value& got) {
  return Error::New(fmt::format("json: cannot decode {} into {} of type {}", json::TypeName(got),
                                path.empty() ? "the document" : "member " + path, want));
}

}  // namespace

// A null leaves the targets untouched, just like an absent member. Reading stops at the first
// error, and members read before it have already been stored, so callers that need all or nothing
// read into a local first.
Error ReadObject(const json::Value& v, const std::string& path, const std::vector<Field>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(path, "object", v);
  for (const json::Member& m : v.as_object()) {
    const Field* f = nullptr;
    for (const Field& cand : fields)
      if (cand.Name == m.first) {
        f = &cand;
        break;
      }
    if (f == nullptr) return Error::New("json: unknown field " + json::Quote(m.first, false));
    ZV_TRY_STATUS(f->Read(m.second, JoinPath(path, m.first)));
  }
  return {};
}

Error ReadString(const json::Value& v, const std::string& path, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(path, "string", v);
  *out = v.as_string();
  return {};
}

Error ReadInt(const json::Value& v, const std::string& path, int64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number() || !v.GetInt64(out)) return TypeError(path, "int", v);
  return {};
}

// A null element still takes its place as an empty string: ["a", null] gives "a" and "".
Error ReadStrings(const json::Value& v, const std::string& path, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(path, "list of strings", v);
  out->clear();
  for (const json::Value& e : v.as_array()) {
    out->emplace_back();
    ZV_TRY_STATUS(ReadString(e, path, &out->back()));
  }
  return {};
}

// Elements receive the path of the list without an index, so an error inside one names the list.
// Clearing the target is left to the caller.
Error ReadList(const json::Value& v, const std::string& path,
               const std::function<Error(const json::Value& e, const std::string& path)>& read) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(path, "list", v);
  for (const json::Value& e : v.as_array()) ZV_TRY_STATUS(read(e, path));
  return {};
}

// Drops empty errors and returns a lone one unchanged; several are wrapped together under their
// messages, one a line.
Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (Error& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return Error::Wrapping(std::move(text), std::move(kept));
}

// Wall-clock time, which can step backwards between two calls; code that needs ordered times must
// clamp them.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zv::evaluation
