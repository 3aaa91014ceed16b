// Reading zolvane-exec.json: the strict member check, the typed decode and
// the normalization that gives every parsed manifest one form.
#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/internal.h"
#include "install/sandbox/sandbox.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/path.h"

namespace zv::execbroker {
namespace {

using json::Value;

// Turns the bytes of an exec manifest into a checked Manifest in one normal form. ParseManifest
// drives it: a walk over the raw text finds repeated names and deep nesting, the schema is read, a
// second walk compares member names with the Shape tables, Decoder fills the structs, and the
// Normalize functions check ranges, fill defaults and sort. The raw walk comes first because it
// sees each member as written. Stored policies share the shape tables and the entrypoint decode,
// through PolicyShape and DecodePolicy, but are not normalized here.
std::string Q(std::string_view s) { return strutil::Quote(s); }

zv::Error Invalid(std::string detail) { return MakeError(kCodeManifestInvalid, std::move(detail)); }

// ---------------------------------------------------------------------------
// Shapes of the manifest's records.

const Shape kScalar{};

// Keeps the pointer and copies nothing, so the element shape must outlive the list shape.
Shape list(const Shape* element) { return Shape{Shape::List, {}, element}; }

// The shape tables, from the leaves up to the manifest. Members point at their siblings in the
// same object, so a copy would still point into the original; use the one instance from shapes().
// A new manifest member needs an entry here as well as a read in the decode functions, or the walk
// refuses it as unknown.
struct Shapes {
  Shape interpreter{Shape::Record, {{"name", &kScalar}, {"version", &kScalar}}};
  Shape args{Shape::Record, {{"maxCount", &kScalar}, {"maxBytes", &kScalar}}};
  Shape input{Shape::Record, {{"name", &kScalar}, {"required", &kScalar}, {"maxBytes", &kScalar}}};
  Shape inputs = list(&input);
  Shape strings = list(&kScalar);
  Shape filesystem{Shape::Record, {{"read", &strings}, {"write", &strings}}};
  Shape network{Shape::Record, {{"hosts", &strings}}};
  Shape secret{Shape::Record, {{"grant", &kScalar}, {"delivery", &kScalar}, {"env", &kScalar}}};
  Shape secrets = list(&secret);
  Shape mcp{Shape::Record, {{"exec", &kScalar}}};
  Shape limits{Shape::Record,
               {{"wallSeconds", &kScalar},
                {"cpuSeconds", &kScalar},
                {"memoryMiB", &kScalar},
                {"processes", &kScalar},
                {"outputBytes", &kScalar}}};
  Shape capabilities{Shape::Record,
                     {{"filesystem", &filesystem},
                      {"network", &network},
                      {"subprocess", &kScalar},
                      {"env", &strings},
                      {"secrets", &secrets},
                      {"mcp", &mcp},
                      {"limits", &limits}}};
  Shape dependencies{Shape::Record,
                     {{"kind", &kScalar},
                      {"lockfile", &kScalar},
                      {"requireHashes", &kScalar},
                      {"lifecycleScripts", &kScalar}}};
  Shape entrypoint{Shape::Record,
                   {{"name", &kScalar},
                    {"path", &kScalar},
                    {"interpreter", &interpreter},
                    {"args", &args},
                    {"inputs", &inputs},
                    {"capabilities", &capabilities},
                    {"dependencies", &dependencies}}};
  Shape entrypoints = list(&entrypoint);
  Shape manifest{Shape::Record, {{"schema", &kScalar}, {"entrypoints", &entrypoints}}};
};

const Shapes& shapes() {
  // Built on the first call and kept for the life of the process, so the addresses handed out stay
  // valid.
  static const Shapes s;
  return s;
}

// ---------------------------------------------------------------------------
// The member walk over text json::Validate has accepted, so only the
// structure is tracked here; the reader's grammar is not repeated.

std::string LowerAscii(std::string_view s) {
  // Bytes outside A to Z are left alone, so multibyte UTF-8 sequences come through unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Walks one JSON value with a single cursor, i_, that each method moves past what it has read.
// Many reads of t_[i_] have no bounds check, so the text must have passed json::Validate first. A
// value whose type does not fit its shape is not an error here: an array in place of a record is
// walked without a shape and left for Decoder to refuse.
class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  Status Walk(int depth, const Shape* shape) {
    // The top value has depth 0 and scalars count too. Sixteen arrays around a number put the
    // number at depth 16, which passes; a seventeenth array puts it at 17, which fails. This also
    // bounds the recursion.
    if (depth > 16) return zv::Error::New("manifest nests too deeply");
    // Below a raw shape the names are free, but repeats and depth are still checked.
    if (shape != nullptr && shape->kind == Shape::Raw) shape = nullptr;
    SkipWs();
    if (i_ >= t_.size()) return {};
    if (t_[i_] == '{') return object(depth, shape);
    if (t_[i_] == '[') return array(depth, shape);
    SkipScalar();
    return {};
  }

 private:
  // Starts on the opening brace and ends just past the closing one. Without a record shape,
  // unknown names pass but repeated ones are still refused.
  Status object(int depth, const Shape* shape) {
    const bool record = shape != nullptr && shape->kind == Shape::Record;
    ++i_;
    std::set<std::string> seen;
    SkipWs();
    if (t_[i_] == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      SkipWs();
      const std::string name = ReadKey();
      // Runs before the unknown-name test, so a record with both "path" and "Path" is reported as
      // a repeat rather than as an unknown member.
      if (!seen.insert(LowerAscii(name)).second)
        return zv::Error::New(fmt::format("member {} is repeated (member names are compared without case)", Q(name)));
      const Shape* field = nullptr;
      if (record) {
        auto it = std::find_if(shape->members.begin(), shape->members.end(),
                               [&](const auto& m) { return m.first == name; });
        // Here the case must match exactly: "Path" alone gets past the repeat test and fails at
        // this one.
        if (it == shape->members.end())
          return zv::Error::New(fmt::format("member {} is unknown (member names are case-sensitive)", Q(name)));
        field = it->second;
      }
      SkipWs();
      ++i_;  // ':'
      ZV_TRY_STATUS(Walk(depth + 1, field));
      SkipWs();
      // The step consumes either the closing brace or the comma; after a comma the loop reads the
      // next member.
      if (t_[i_++] == '}') return {};
    }
  }

  Status array(int depth, const Shape* shape) {
    // With any shape but a list the elements are walked without one, so just repeats and depth are
    // checked inside them.
    const Shape* element = shape != nullptr && shape->kind == Shape::List ? shape->element : nullptr;
    ++i_;
    SkipWs();
    if (t_[i_] == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      ZV_TRY_STATUS(Walk(depth + 1, element));
      SkipWs();
      if (t_[i_++] == ']') return {};
    }
  }

  std::string ReadKey() {
    const size_t start = i_;
    SkipString();
    auto v = json::Decode(t_.substr(start, i_ - start));
    return v.ok() ? v->as_string() : std::string(t_.substr(start, i_ - start));
  }

  void SkipString() {
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  // Numbers, true, false and null have no end mark of their own, so they run up to a comma, a
  // closing bracket or brace, or white space.
  void SkipScalar() {
    if (t_[i_] == '"') return SkipString();
    while (i_ < t_.size() && std::string_view(",]} \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
  }

  void SkipWs() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
  }

  std::string_view t_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------------------
// The typed decode. Absent and null members keep their defaults.

class Decoder {
 public:
  // The where argument serves the error text alone, giving places such as
  // entrypoints.interpreter.name.
  Status str(const Value& obj, std::string_view key, const std::string& where, std::string* out) {
    const Value* v = obj.Get(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Mismatch(*v, where, key, "string");
    *out = v->as_string();
    return {};
  }

  Status Boolean(const Value& obj, std::string_view key, const std::string& where, bool* out) {
    const Value* v = obj.Get(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_bool()) return Mismatch(*v, where, key, "bool");
    *out = v->as_bool();
    return {};
  }

  Status Integer(const Value& obj, std::string_view key, const std::string& where, int64_t* out) {
    const Value* v = obj.Get(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_number()) return Mismatch(*v, where, key, "int64");
    // The number's text is tested as well as its value, so 1.0 and 1e3 are refused although they
    // are whole. A number that GetInt64 cannot read into 64 bits fails in the same way.
    const std::string& text = v->number_text();
    if (text.find_first_of(".eE") != std::string::npos || !v->GetInt64(out))
      return zv::Error::New(fmt::format("json: cannot read number {} into {}.{} of type int64", text, where, key));
    return {};
  }

  // Appends to out, so a caller that wants just the stored list must pass an empty one. A null
  // member counts as absent, but a null inside the list is a type error. On failure the strings
  // read so far stay in out.
  Status Strings(const Value& obj, std::string_view key, const std::string& where,
                 std::vector<std::string>* out) {
    const Value* v = obj.Get(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return Mismatch(*v, where, key, "array");
    for (const Value& e : v->as_array()) {
      if (!e.is_string()) return Mismatch(e, where, key, "string");
      out->push_back(e.as_string());
    }
    return {};
  }

  // The object at key, or null when absent; a value of another type fails.
  Status object(const Value& obj, std::string_view key, const std::string& where, const Value** out) {
    // Giving back a shared null instead of no pointer lets callers go on to read the members
    // without a test of their own, and each keeps its default.
    static const Value kNull;
    const Value* v = obj.Get(key);
    *out = &kNull;
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return Mismatch(*v, where, key, "object");
    *out = v;
    return {};
  }

  Status array(const Value& obj, std::string_view key, const std::string& where, const Value** out) {
    // A real empty array, so that callers can loop over as_array() when the member is absent.
    static const Value kEmpty = Value::MakeArray();
    const Value* v = obj.Get(key);
    *out = &kEmpty;
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return Mismatch(*v, where, key, "array");
    *out = v;
    return {};
  }

 private:
  static Status Mismatch(const Value& v, const std::string& where, std::string_view key, std::string_view type) {
    return zv::Error::New(fmt::format("json: cannot read {} into {}.{} of type {}", json::TypeName(v), where, key, type));
  }
};

Status DecodeInterpreter(Decoder& d, const Value& v, const std::string& w, Interpreter* out) {
  ZV_TRY_STATUS(d.str(v, "name", w, &out->Name));
  return d.str(v, "version", w, &out->Version);
}

// Flattens the nested JSON into one struct: filesystem.read goes to Read, network.hosts to Hosts
// and mcp.exec to MCPExec. The longer where strings keep the JSON path in error messages.
Status DecodeCapabilities(Decoder& d, const Value& v, const std::string& w, Capabilities* out) {
  const Value* fs;
  ZV_TRY_STATUS(d.object(v, "filesystem", w, &fs));
  ZV_TRY_STATUS(d.Strings(*fs, "read", w + ".filesystem", &out->Read));
  ZV_TRY_STATUS(d.Strings(*fs, "write", w + ".filesystem", &out->Write));
  const Value* net;
  ZV_TRY_STATUS(d.object(v, "network", w, &net));
  ZV_TRY_STATUS(d.Strings(*net, "hosts", w + ".network", &out->Hosts));
  ZV_TRY_STATUS(d.Boolean(v, "subprocess", w, &out->Subprocess));
  ZV_TRY_STATUS(d.Strings(v, "env", w, &out->Env));
  const Value* secrets;
  ZV_TRY_STATUS(d.array(v, "secrets", w, &secrets));
  for (const Value& s : secrets->as_array()) {
    // A null element is let through and becomes a Secret with default fields. For a manifest,
    // NormalizeSecrets then refuses it because its grant name is empty.
    if (!s.is_null() && !s.is_object())
      return zv::Error::New(fmt::format("json: cannot read {} into {}.secrets of type object", json::TypeName(s), w));
    Secret sec;
    ZV_TRY_STATUS(d.str(s, "grant", w + ".secrets", &sec.Grant));
    ZV_TRY_STATUS(d.str(s, "delivery", w + ".secrets", &sec.Delivery));
    ZV_TRY_STATUS(d.str(s, "env", w + ".secrets", &sec.Env));
    out->Secrets.push_back(std::move(sec));
  }
  const Value* mcp;
  ZV_TRY_STATUS(d.object(v, "mcp", w, &mcp));
  ZV_TRY_STATUS(d.Boolean(*mcp, "exec", w + ".mcp", &out->MCPExec));
  const Value* lim;
  ZV_TRY_STATUS(d.object(v, "limits", w, &lim));
  const std::string lw = w + ".limits";
  ZV_TRY_STATUS(d.Integer(*lim, "wallSeconds", lw, &out->Limits.WallSeconds));
  ZV_TRY_STATUS(d.Integer(*lim, "cpuSeconds", lw, &out->Limits.CPUSeconds));
  ZV_TRY_STATUS(d.Integer(*lim, "memoryMiB", lw, &out->Limits.MemoryMiB));
  ZV_TRY_STATUS(d.Integer(*lim, "processes", lw, &out->Limits.Processes));
  return d.Integer(*lim, "outputBytes", lw, &out->Limits.OutputBytes);
}

// Serves both manifests and stored policies. A policy has no name or path, and an absent member
// leaves its target alone, so the caller's values for those two survive. Lists are appended to, so
// out should come in with empty ones.
Status DecodeEntrypoint(Decoder& d, const Value& v, Entrypoint* out) {
  const std::string w = "entrypoints";
  if (!v.is_null() && !v.is_object())
    return zv::Error::New(fmt::format("json: cannot read {} into entrypoints of type object", json::TypeName(v)));
  ZV_TRY_STATUS(d.str(v, "name", w, &out->Name));
  ZV_TRY_STATUS(d.str(v, "path", w, &out->Path));
  // Reused for each section in turn; every object or array call sets it before it is read.
  const Value* sub;
  ZV_TRY_STATUS(d.object(v, "interpreter", w, &sub));
  ZV_TRY_STATUS(DecodeInterpreter(d, *sub, w + ".interpreter", &out->Interpreter));
  ZV_TRY_STATUS(d.object(v, "args", w, &sub));
  ZV_TRY_STATUS(d.Integer(*sub, "maxCount", w + ".args", &out->Args.MaxCount));
  ZV_TRY_STATUS(d.Integer(*sub, "maxBytes", w + ".args", &out->Args.MaxBytes));
  ZV_TRY_STATUS(d.array(v, "inputs", w, &sub));
  for (const Value& in : sub->as_array()) {
    // As with secrets, a null input passes the decode and fails later, in NormalizeInputs, on its
    // empty name.
    if (!in.is_null() && !in.is_object())
      return zv::Error::New(fmt::format("json: cannot read {} into entrypoints.inputs of type object", json::TypeName(in)));
    Input input;
    ZV_TRY_STATUS(d.str(in, "name", w + ".inputs", &input.Name));
    ZV_TRY_STATUS(d.Boolean(in, "required", w + ".inputs", &input.Required));
    ZV_TRY_STATUS(d.Integer(in, "maxBytes", w + ".inputs", &input.MaxBytes));
    out->Inputs.push_back(std::move(input));
  }
  ZV_TRY_STATUS(d.object(v, "capabilities", w, &sub));
  ZV_TRY_STATUS(DecodeCapabilities(d, *sub, w + ".capabilities", &out->Capabilities));
  ZV_TRY_STATUS(d.object(v, "dependencies", w, &sub));
  const std::string dw = w + ".dependencies";
  ZV_TRY_STATUS(d.str(*sub, "kind", dw, &out->Dependencies.Kind));
  ZV_TRY_STATUS(d.str(*sub, "lockfile", dw, &out->Dependencies.Lockfile));
  ZV_TRY_STATUS(d.Boolean(*sub, "requireHashes", dw, &out->Dependencies.RequireHashes));
  return d.Boolean(*sub, "lifecycleScripts", dw, &out->Dependencies.LifecycleScripts);
}

// Checks types and nothing else; out may be partly filled when this fails, and ParseManifest then
// drops it.
Status DecodeManifest(const Value& root, Manifest* out) {
  Decoder d;
  ZV_TRY_STATUS(d.str(root, "schema", "manifest", &out->Schema));
  const Value* eps;
  ZV_TRY_STATUS(d.array(root, "entrypoints", "manifest", &eps));
  for (const Value& v : eps->as_array()) {
    Entrypoint ep;
    ZV_TRY_STATUS(DecodeEntrypoint(d, v, &ep));
    out->Entrypoints.push_back(std::move(ep));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Normalization.

bool ValidName(std::string_view s) {
  // 1 to 64 bytes, starting with a lowercase letter or digit: "build-2" passes, "-build" and
  // "Build" do not. The empty test must come first, because s[0] is read below.
  if (s.empty() || s.size() > 64) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return lowerDigit(c) || c == '.' || c == '_' || c == '-'; });
}

// The paths listed for the skill tree, held as a set so that ListedFile can look them up exactly
// as spelled.
struct Tree {
  std::set<std::string> files;
};

// Used for both entrypoint paths and lockfiles, so neither can name the exec manifest itself or a
// file that the tree does not list. The path's form is checked before the lookup.
Status ListedFile(const Tree& tree, const std::string& path) {
  if (Status st = skilltree::ValidatePath(path)) return st;
  if (path == kManifestFile) return zv::Error::New(fmt::format("{} is the exec manifest", Q(path)));
  if (!tree.files.count(path)) return zv::Error::New(fmt::format("{} is not a listed file of the tree", Q(path)));
  return {};
}

// Checks and changes nothing: the version text is kept as written, so ">=3.10" and ">=3.10.0" stay
// different.
Status NormalizeInterpreter(Interpreter& in) {
  if (in.Name != "python3" && in.Name != "node" && in.Name != "sh")
    return zv::Error::New(fmt::format("{} is not one of python3, node, sh", Q(in.Name)));
  if (in.Name == "sh" && !in.Version.empty()) return zv::Error::New("sh takes no version");
  static const RE2 kVersion(
      R"(^(>=|<=|>|<|=)?[0-9]{1,6}(\.[0-9]{1,6}){0,2}( (>=|<=|>|<|=)?[0-9]{1,6}(\.[0-9]{1,6}){0,2}){0,3}$)");
  if (!in.Version.empty() && (in.Version.size() > 64 || !RE2::FullMatch(in.Version, kVersion)))
    return zv::Error::New(fmt::format("version {} is not a comparator list", Q(in.Version)));
  return {};
}

Status CheckArgs(const ArgLimits& a) {
  if (a.MaxCount < 0 || a.MaxCount > 64 || a.MaxBytes < 0 || a.MaxBytes > 65536)
    return zv::Error::New("maxCount must be 0..64 and maxBytes 0..65536");
  // Allowing arguments of no bytes, or bytes for no arguments, would contradict itself: maxCount 4
  // with maxBytes 0 is refused, while 0 and 0 means no arguments.
  if ((a.MaxCount == 0) != (a.MaxBytes == 0))
    return zv::Error::New("maxCount and maxBytes must both be zero or both be positive");
  return {};
}

Status NormalizeInputs(std::vector<Input>& inputs) {
  if (inputs.size() > 16) return zv::Error::New("at most 16 inputs");
  std::set<std::string> seen;
  for (Input& in : inputs) {
    if (!ValidName(in.Name)) return zv::Error::New(fmt::format("input name {} is invalid", Q(in.Name)));
    if (!seen.insert(in.Name).second) return zv::Error::New(fmt::format("input {} is declared twice", Q(in.Name)));
    // Zero stands for the default of 16 MiB, so it has to be replaced before the range test. The
    // upper limit is 64 MiB.
    if (in.MaxBytes == 0) in.MaxBytes = 16777216;
    if (in.MaxBytes < 0 || in.MaxBytes > 67108864)
      return zv::Error::New(fmt::format("input {} maxBytes must be 1..67108864", Q(in.Name)));
  }
  // Names are unique by now, so this order is complete, and two manifests that differ just in
  // input order end up the same.
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.Name < b.Name; });
  return {};
}

// Checks a list that is meant as a set and leaves it sorted. Members are tested before the sort,
// so the first bad one in the written order is reported. A null test skips that step.
Status NormalizeSet(std::vector<std::string>& set, size_t max,
                    const std::function<Status(const std::string&)>& test) {
  if (set.size() > max) return zv::Error::New(fmt::format("at most {} members", max));
  if (test)
    for (const std::string& m : set) ZV_TRY_STATUS(test(m));
  std::sort(set.begin(), set.end());
  // Equal members are neighbours after the sort, so one pass finds a repeat.
  auto dup = std::adjacent_find(set.begin(), set.end());
  if (dup != set.end()) return zv::Error::New(fmt::format("{} is listed twice", Q(*dup)));
  return {};
}

Status Prefixed(std::string_view prefix, const Status& st) {
  // A Status without an error is false; it is passed on unchanged, which lets callers wrap a check
  // without testing it first.
  if (!st) return st;
  return zv::Error::Wrapping(fmt::format("{}: {}", prefix, st.Message()), {st});
}

// Gives each port one spelling: "443" passes, "0443" and "0" do not. The limit of five digits also
// keeps std::stoi in range, since 99999 is the most it can meet.
bool CanonicalPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(p)) <= 65535;
}

// Returns name:port, with 443 when no port is given: "api.example.com" becomes
// "api.example.com:443". Uppercase letters are refused, not lowered.
Result<std::string> NormalizeHost(const std::string& host) {
  std::string name = host;
  std::string port = "443";
  // Splits at the last colon. A trailing colon leaves an empty port, which CanonicalPort refuses.
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!CanonicalPort(port)) return zv::Error::New(fmt::format("host {} has an invalid port", Q(host)));
  }
  if (name.empty() || name.size() > 253) return zv::Error::New(fmt::format("host {} is not a DNS name", Q(host)));
  std::vector<std::string> labels = strutil::Split(name, ".");
  if (labels.size() < 2) return zv::Error::New(fmt::format("host {} must have at least two labels", Q(host)));
  static const RE2 kLabel("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  // An empty label fails the pattern, so doubled, leading and trailing dots are refused here. Each
  // label may have 1 to 63 characters.
  for (const std::string& l : labels)
    if (!RE2::FullMatch(l, kLabel)) return zv::Error::New(fmt::format("host {} is not a lowercase DNS name", Q(host)));
  const std::string& last = labels.back();
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return zv::Error::New(fmt::format("host {} is an IP literal", Q(host)));
  // Catches names such as printer.local; a bare "localhost" has already failed the two label rule.
  if (last == "localhost" || last == "local")
    return zv::Error::New(fmt::format("host {} names the local machine or network", Q(host)));
  return name + ":" + port;
}

Status NormalizeSecrets(std::vector<Secret>& secrets, const std::vector<std::string>& env) {
  if (secrets.size() > 16) return zv::Error::New("at most 16 secrets");
  std::set<std::string> grants;
  // Starts with the variables that are passed through, so a secret can clash neither with one of
  // those nor with another secret's variable.
  std::set<std::string> envs(env.begin(), env.end());
  for (const Secret& s : secrets) {
    if (!ValidName(s.Grant)) return zv::Error::New(fmt::format("grant name {} is invalid", Q(s.Grant)));
    if (!grants.insert(s.Grant).second) return zv::Error::New(fmt::format("grant {} is listed twice", Q(s.Grant)));
    if (s.Delivery != "file" && s.Delivery != "fd")
      return zv::Error::New(fmt::format("grant {} delivery {} is not file or fd", Q(s.Grant), Q(s.Delivery)));
    // The variable is optional, and a secret without one takes no part in the clash test.
    if (s.Env.empty()) continue;
    if (Status st = sandbox::CheckEnvName(s.Env)) return Prefixed(fmt::format("grant {} env", Q(s.Grant)), st);
    if (!envs.insert(s.Env).second)
      return zv::Error::New(fmt::format("grant {} env {} is already passed", Q(s.Grant), s.Env));
  }
  std::sort(secrets.begin(), secrets.end(), [](const Secret& a, const Secret& b) { return a.Grant < b.Grant; });
  return {};
}

Status NormalizeLimit(std::string_view member, int64_t* v, int64_t def, int64_t max) {
  // Zero means the default, so it is replaced before the range test. After that the accepted range
  // is 1 to max, as the message says, provided that def lies within it.
  if (*v == 0) *v = def;
  if (*v < 0 || *v > max) return zv::Error::New(fmt::format("{} must be 1..{}", member, max));
  return {};
}

Status NormalizeLimits(Limits& l) {
  ZV_TRY_STATUS(NormalizeLimit("wallSeconds", &l.WallSeconds, 60, 1800));
  ZV_TRY_STATUS(NormalizeLimit("cpuSeconds", &l.CPUSeconds, 60, 1800));
  ZV_TRY_STATUS(NormalizeLimit("memoryMiB", &l.MemoryMiB, 512, 8192));
  ZV_TRY_STATUS(NormalizeLimit("processes", &l.Processes, 1, 256));
  return NormalizeLimit("outputBytes", &l.OutputBytes, 1048576, 67108864);
}

// Needs inputs that have already been checked, because $INPUT: roots refer to them by name. The
// order inside matters as well: env comes before secrets, and limits before the process rule.
Status NormalizeCapabilities(Capabilities& c, const std::vector<Input>& inputs) {
  auto allowedRoot = [&](const std::string& root) -> Status {
    if (root == "$PACKAGE" || root == "$OUTPUT" || root == "$TMP") return {};
    if (root.starts_with("$INPUT:")) {
      // Seven is the length of "$INPUT:", so "$INPUT:report" is looked up as "report". A name that
      // is not declared falls through to the error.
      const std::string name = root.substr(7);
      for (const Input& in : inputs)
        if (in.Name == name) return {};
    }
    return zv::Error::New(fmt::format("{} is not an allowed symbolic root", Q(root)));
  };
  ZV_TRY_STATUS(Prefixed("filesystem.read", NormalizeSet(c.Read, 24, allowedRoot)));
  // The package is always readable, so a manifest that leaves $PACKAGE out gets the same form as
  // one that lists it. The binary search relies on NormalizeSet having sorted the list, and the
  // new member needs another sort.
  if (!std::binary_search(c.Read.begin(), c.Read.end(), std::string("$PACKAGE"))) {
    c.Read.push_back("$PACKAGE");
    std::sort(c.Read.begin(), c.Read.end());
  }
  // Narrower than the read rule: neither the package nor an input can be named as writable.
  auto writeRoot = [](const std::string& root) -> Status {
    if (root == "$OUTPUT" || root == "$TMP") return {};
    return zv::Error::New(fmt::format("{} is not an allowed symbolic root", Q(root)));
  };
  ZV_TRY_STATUS(Prefixed("filesystem.write", NormalizeSet(c.Write, 24, writeRoot)));
  // Hosts get their port before the set check, so "api.example.com" and "api.example.com:443" in
  // one list are found to be the same host.
  for (std::string& h : c.Hosts) {
    auto n = NormalizeHost(h);
    if (!n.ok()) return Prefixed("network.hosts", n.error());
    h = *n;
  }
  ZV_TRY_STATUS(Prefixed("network.hosts", NormalizeSet(c.Hosts, 32, nullptr)));
  ZV_TRY_STATUS(Prefixed("env", NormalizeSet(c.Env, 32, [](const std::string& n) { return sandbox::CheckEnvName(n); })));
  ZV_TRY_STATUS(Prefixed("secrets", NormalizeSecrets(c.Secrets, c.Env)));
  ZV_TRY_STATUS(Prefixed("limits", NormalizeLimits(c.Limits)));
  // Tested after the defaults are in, so an unset process count is already 1 here. Asking for
  // subprocess with one process is accepted; asking for 2 without subprocess is not.
  if (c.Limits.Processes >= 2 && !c.Subprocess) return zv::Error::New("limits.processes above 1 requires subprocess");
  return {};
}

Status NormalizeDependencies(const Tree& tree, Dependencies& d, const std::string& interpreter) {
  // An absent section and an explicit "none" get the same form.
  if (d.Kind.empty()) d.Kind = "none";
  if (d.Kind == "none") {
    if (!d.Lockfile.empty() || d.RequireHashes || d.LifecycleScripts)
      return zv::Error::New("kind none takes no lockfile or flags");
    return {};
  }
  if (d.Kind == "python" && interpreter != "python3") return zv::Error::New("kind python requires the python3 interpreter");
  if (d.Kind == "node" && interpreter != "node") return zv::Error::New("kind node requires the node interpreter");
  if (d.Kind != "python" && d.Kind != "node")
    return zv::Error::New(fmt::format("kind {} is not none, python or node", Q(d.Kind)));
  // An empty lockfile is not skipped here: python and node dependencies must name a file that the
  // tree lists.
  ZV_TRY_STATUS(Prefixed("lockfile", ListedFile(tree, d.Lockfile)));
  if (!d.RequireHashes || d.LifecycleScripts)
    return zv::Error::New("pinned dependencies need requireHashes true and lifecycleScripts false");
  return {};
}

Status NormalizeEntrypoint(const Tree& tree, Entrypoint& ep) {
  const std::string who = "entrypoint " + Q(ep.Name);
  // Adds the entrypoint and section to the message and puts the manifest code on it, keeping the
  // first error as the cause. The checks below can therefore return plain errors.
  auto section = [&](std::string_view name, const Status& st) -> Status {
    if (!st) return {};
    return MakeError(kCodeManifestInvalid, fmt::format("{} {}: {}", who, name, st.Message()), st);
  };
  ZV_TRY_STATUS(section("path", ListedFile(tree, ep.Path)));
  ZV_TRY_STATUS(section("interpreter", NormalizeInterpreter(ep.Interpreter)));
  ZV_TRY_STATUS(section("args", CheckArgs(ep.Args)));
  // Must run before the capabilities, which look up $INPUT: roots in this list.
  ZV_TRY_STATUS(section("inputs", NormalizeInputs(ep.Inputs)));
  ZV_TRY_STATUS(section("capabilities", NormalizeCapabilities(ep.Capabilities, ep.Inputs)));
  return section("dependencies", NormalizeDependencies(tree, ep.Dependencies, ep.Interpreter.Name));
}

// Changes m in place and stops at the first error, so after a failure m may be partly normalized
// and must not be used.
Status NormalizeManifest(const Tree& tree, const std::optional<std::vector<std::string>>& declared, Manifest& m) {
  if (m.Entrypoints.empty() || m.Entrypoints.size() > 32) return Invalid("entrypoints must hold 1 to 32 entries");
  std::set<std::string> seen;
  for (Entrypoint& ep : m.Entrypoints) {
    if (!ValidName(ep.Name)) return Invalid(fmt::format("entrypoint name {} is invalid", Q(ep.Name)));
    if (!seen.insert(ep.Name).second) return Invalid(fmt::format("entrypoint {} is declared twice", Q(ep.Name)));
    ZV_TRY_STATUS(NormalizeEntrypoint(tree, ep));
    // Without a declared list this test is skipped; a list that is present but empty refuses each
    // entrypoint.
    if (declared && std::find(declared->begin(), declared->end(), ep.Path) == declared->end())
      return MakeError(kCodeEntrypointUndeclared, fmt::format("entrypoint {} path {} is not a declared script of the release",
                                                              Q(ep.Name), Q(ep.Path)));
  }
  // Sorted by name, which is unique by now, so the order in the file leaves no trace in the
  // result.
  std::sort(m.Entrypoints.begin(), m.Entrypoints.end(),
            [](const Entrypoint& a, const Entrypoint& b) { return a.Name < b.Name; });
  return {};
}

// Step 4: the schema, found without regard to case as a lenient reader
// would, so that a miscased member is reported by the member check.
Result<std::string> ReadSchema(const Value& root) {
  // A null root is treated like an object without a schema; ParseManifest then judges the empty
  // text.
  if (root.is_null()) return std::string();
  if (!root.is_object())
    return Invalid(fmt::format("manifest is not a JSON object: json: cannot read {} into manifest of type object",
                               json::TypeName(root)));
  for (const auto& [name, v] : root.as_object()) {
    // The earlier walk refused names that differ just in case, so at most one member can match
    // here.
    if (LowerAscii(name) != "schema" || v.is_null()) continue;
    if (!v.is_string())
      return Invalid(fmt::format("manifest is not a JSON object: json: cannot read {} into manifest.schema of type string",
                                 json::TypeName(v)));
    return v.as_string();
  }
  return std::string();
}

}  // namespace

const Shape& ManifestShape() { return shapes().manifest; }

// Has no name or path, so a stored policy that holds either one is refused as having an unknown
// member.
const Shape& PolicyShape() {
  static const Shape policy{Shape::Record,
                            {{"interpreter", &shapes().interpreter},
                             {"args", &shapes().args},
                             {"inputs", &shapes().inputs},
                             {"capabilities", &shapes().capabilities},
                             {"dependencies", &shapes().dependencies}}};
  return policy;
}

Status DecodePolicy(const json::Value& policy, Entrypoint* out) {
  if (!policy.is_object()) return zv::Error::New(fmt::format("json: cannot read {} into policy of type object", json::TypeName(policy)));
  Decoder d;
  return DecodeEntrypoint(d, policy, out);
}

// With a null shape this checks syntax, repeats and depth; with a shape it checks member names
// too. It depends on the wording of a json::Validate message, so a change to that text would make
// trailing data fail here instead of in the whole-value read.
Status CheckMembers(std::string_view data, const Shape* shape) {
  // Only the first value is checked here: text after it is the whole-value
  // read's to refuse, so the reader's complaint about it is not ours.
  if (Status st = json::Validate(data); st && st.Message().find("after top-level value") == std::string::npos)
    return st;
  return Walker(data).Walk(0, shape);
}

// Returns a copy, so changing the result does not change the manifest. The name must match
// exactly.
std::optional<Entrypoint> Manifest::Find(std::string_view name) const {
  for (const Entrypoint& ep : Entrypoints)
    if (ep.Name == name) return ep;
  return std::nullopt;
}

zv::Result<Manifest> ParseManifest(std::string_view data, const std::vector<skilltree::Entry>& files,
                                   const std::optional<std::vector<std::string>>& declared) {
  // The size is tested before any other work, so an oversized file costs no parsing.
  if (data.size() > kManifestMaxBytes)
    return Invalid(fmt::format("manifest is {} bytes; the limit is {}", data.size(), kManifestMaxBytes));
  if (!skilltree::ValidUTF8(data) || data.starts_with("\xEF\xBB\xBF"))
    return Invalid("manifest is not UTF-8 without a byte order mark");
  // The first pass uses no shape, because which members are allowed depends on a schema not yet
  // read. It runs before the decode so that repeats are refused while the text still shows them.
  if (Status st = CheckMembers(data, nullptr)) return Invalid(st.Message());
  auto root = json::Decode(data);
  if (!root.ok()) return Invalid(fmt::format("manifest is not a JSON object: {}", root.error().Message()));
  ZV_ASSIGN_OR_RETURN(std::string schema, ReadSchema(*root));
  // Decided before the member names are checked, so a manifest of another version in the same
  // family, such as one ending in /v9, is reported as unsupported rather than as having unknown
  // members.
  if (schema != kManifestSchema) {
    if (schema.starts_with("zolvane.skill-exec/"))
      return MakeError(kCodeSchemaUnsupported, fmt::format("exec manifest schema {} is not supported", Q(schema)));
    return Invalid(fmt::format("schema is {}; want {}", Q(schema), Q(kManifestSchema)));
  }
  // The second pass, now with the shape. A "Schema" member that ReadSchema accepted is refused
  // here for its case.
  if (Status st = CheckMembers(data, &ManifestShape())) return Invalid(st.Message());
  Manifest m;
  if (Status st = DecodeManifest(*root, &m)) return Invalid(st.Message());
  Tree tree;
  for (const skilltree::Entry& e : files) tree.files.insert(e.Path);
  // These errors already carry their code, which may be the one for an undeclared entrypoint, so
  // they are not wrapped in Invalid.
  ZV_TRY_STATUS(NormalizeManifest(tree, declared, m));
  return m;
}

}  // namespace zv::execbroker
