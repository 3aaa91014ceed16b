/*
 * Keeps, for each runtime and install scope, a JSON document that maps an agent file's path key to
 * the record of its last reconcile. Load turns such a document into a State, and CommitKit,
 * RemoveKit and UpdateRecord load it, change the map in memory and pass the whole State to Save,
 * which replaces the document. The resolved project folder decides the scope key and with it the
 * file name, so loading and saving must resolve the folder the same way. A document that does not
 * decode becomes an empty State with a warning, while a failed read is an error. The replaceable
 * clock is shared by the whole process and guarded by a mutex.
 */
#include "adapters/agentmodelstate/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "adapters/agentmodel/models.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/exact.h"

namespace zv::agentmodelstate {
namespace {

// gmtime_r fills the local tm, so concurrent calls share no buffer, and it gives UTC, which the
// literal Z claims. The text is 20 characters and fits buf with its terminator.
std::string NowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A function-local static is built on first use, so the mutex is ready whatever the order of
// static initialisation elsewhere.
std::mutex& ClockMu() {
  static std::mutex m;
  return m;
}
// Returns the shared slot itself, not a copy, so a caller must hold ClockMu while it reads or
// replaces the function.
std::function<std::string()>& Clock() {
  static std::function<std::string()> c = NowRFC3339;
  return c;
}
// The clock runs with ClockMu held. The mutex is not recursive, so a replacement clock must not
// call SwapClock.
std::string Now() {
  std::lock_guard<std::mutex> l(ClockMu());
  return Clock()();
}

bool IsManagedRuntime(const std::string& runtime) {
  const auto& all = agentmodel::OverrideRuntimes();
  return std::find(all.begin(), all.end(), runtime) != all.end();
}

// The same test as Owner::Valid, with an absent owner counting as invalid.
bool ValidOwner(const std::optional<agentmodel::Owner>& o) {
  return o && !o->Root.empty() && !o->Index.empty() && !o->Key.empty();
}

// Empty fields are left out, so a pair without values becomes an empty object. DecodeFields reads
// the missing members back as empty strings, which keeps the round trip exact.
json::Value FieldsJSON(const agentmodel::Fields& f) {
  json::Object o;
  if (!f.Model.empty()) o.Append("model", f.Model);
  if (!f.ReasoningEffort.empty()) o.Append("reasoning_effort", f.ReasoningEffort);
  return o;
}

// Strings only; anything else is a malformed document.
Result<std::string> Str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  // Absent and null both read as empty, because EncodeState omits members such as kit_tier when
  // they are empty.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Error::New(fmt::format("{} is not a string", key));
  return v->as_string();
}

Result<agentmodel::Fields> DecodeFields(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return agentmodel::Fields{};
  if (!v->is_object()) return Error::New(fmt::format("{} is not an object", key));
  agentmodel::Fields f;
  ZV_ASSIGN_OR_RETURN(f.Model, Str(v->as_object(), "model"));
  ZV_ASSIGN_OR_RETURN(f.ReasoningEffort, Str(v->as_object(), "reasoning_effort"));
  return f;
}

// A member of the wrong type fails the record, and DecodeState then gives up on the whole document
// instead of skipping one entry.
Result<Record> DecodeRecord(const json::Value& v) {
  if (!v.is_object()) return Error::New("a record is not an object");
  const auto& o = v.as_object();
  Record r;
  ZV_ASSIGN_OR_RETURN(r.Agent, Str(o, "agent"));
  ZV_ASSIGN_OR_RETURN(r.Kit, Str(o, "kit"));
  ZV_ASSIGN_OR_RETURN(r.Path, Str(o, "path"));
  ZV_ASSIGN_OR_RETURN(r.KitTier, Str(o, "kit_tier"));
  ZV_ASSIGN_OR_RETURN(r.AdapterDefault, DecodeFields(o, "adapter_default"));
  ZV_ASSIGN_OR_RETURN(r.Fields, DecodeFields(o, "fields"));
  ZV_ASSIGN_OR_RETURN(r.EmittedFields, DecodeFields(o, "emitted_fields"));
  // A missing drift means false, since EncodeState writes the member only when it is true.
  if (const json::Value* d = o.Find("drift"); d && !d->is_null()) {
    if (!d->is_bool()) return Error::New("drift is not a boolean");
    r.Drift = d->as_bool();
  }
  if (const json::Value* w = o.Find("owner"); w && !w->is_null()) {
    if (!w->is_object()) return Error::New("owner is not an object");
    agentmodel::Owner own;
    ZV_ASSIGN_OR_RETURN(own.Root, Str(w->as_object(), "root"));
    ZV_ASSIGN_OR_RETURN(own.Index, Str(w->as_object(), "index"));
    ZV_ASSIGN_OR_RETURN(own.Key, Str(w->as_object(), "key"));
    r.Owner = own;
  }
  ZV_ASSIGN_OR_RETURN(r.UpdatedAt, Str(o, "updated_at"));
  return r;
}

// The decoded document, or why it is unreadable.
Result<State> DecodeState(std::string_view data) {
  auto v = json::Decode(data);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("the document is not an object");
  const auto& o = v->as_object();
  const json::Value* ver = o.Find("version");
  int64_t n = 0;
  // A missing version, one that is not a number and a number other than 1 all fail here, and Load
  // then treats the document as unreadable.
  if (!ver || !ver->is_number() || !ver->GetInt64(&n) || n != 1)
    return Error::New("unsupported version");
  State s;
  if (const json::Value* recs = o.Find("records"); recs && !recs->is_null()) {
    if (!recs->is_object()) return Error::New("records is not an object");
    for (const auto& [k, rv] : recs->as_object()) {
      ZV_ASSIGN_OR_RETURN(auto r, DecodeRecord(rv));
      // The key is taken as stored and is not worked out again from the record's path.
      s.Records[k] = std::move(r);
    }
  }
  ZV_ASSIGN_OR_RETURN(s.ProjectDir, Str(o, "project_dir"));
  return s;
}

// The scope key of a folder already cleaned by CleanProjectDir.
std::string ScopeKeyOfClean(const std::string& clean) {
  // The key depends on the exact bytes of the path. Two spellings of one folder share a document
  // only because CleanProjectDir has resolved them to one.
  if (clean.empty()) return "global";
  return "project-" + installtxn::Sha256Hex(clean).substr(0, 16);
}

// clean: the project folder as CleanProjectDir gave it.
State EmptyState(const std::string& runtime, const std::string& clean) {
  State s;
  s.Runtime = runtime;
  s.Scope = ScopeKeyOfClean(clean);
  s.ProjectDir = clean;
  return s;
}

}  // namespace

// The result is a copy, so later changes to Records do not reach it.
agentmodel::Reconcile State::Reconcile() const {
  agentmodel::Reconcile r;
  for (const auto& [k, rec] : Records) r.Base[k] = rec.Baseline();
  return r;
}

std::vector<Record> State::Sorted() const {
  std::vector<Record> out;
  for (const auto& [_, r] : Records) out.push_back(r);
  // The map is ordered by path key, so it has to be sorted again. Path breaks ties when one agent
  // has several files: (b, /x), (a, /y), (a, /w) becomes (a, /w), (a, /y), (b, /x).
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    return a.Agent != b.Agent ? a.Agent < b.Agent : a.Path < b.Path;
  });
  return out;
}

std::string CleanProjectDir(const std::string& project_dir) {
  // Empty stands for the global scope and has to stay empty, so it is returned before any path is
  // made absolute.
  if (project_dir.empty()) return "";
  std::string abs = agentmodel::AbsPath(project_dir);
  std::error_code ec;
  auto real = std::filesystem::canonical(abs, ec);
  // canonical fails for a folder that does not exist. Such a folder is keyed by its unresolved
  // path, and its key can change once it exists and lies behind a link.
  if (ec) return abs;
  return real.string();
}

std::string ScopeKey(const std::string& project_dir) {
  return ScopeKeyOfClean(CleanProjectDir(project_dir));
}

std::string EncodeState(const State& s) {
  json::Object o;
  // The literal has to match the version DecodeState accepts. Changing one alone would make each
  // newly saved document load as unreadable.
  o.Append("version", 1);
  o.Append("runtime", s.Runtime);
  o.Append("scope", s.Scope);
  if (!s.ProjectDir.empty()) o.Append("project_dir", s.ProjectDir);
  json::Object recs;  // std::map keeps the keys in byte order
  for (const auto& [k, r] : s.Records) {
    json::Object ro;
    ro.Append("agent", r.Agent);
    ro.Append("kit", r.Kit);
    ro.Append("path", r.Path);
    if (!r.KitTier.empty()) ro.Append("kit_tier", r.KitTier);
    ro.Append("adapter_default", FieldsJSON(r.AdapterDefault));
    ro.Append("fields", FieldsJSON(r.Fields));
    ro.Append("emitted_fields", FieldsJSON(r.EmittedFields));
    if (r.Drift) ro.Append("drift", true);
    if (r.Owner) {
      ro.Append("owner", json::Object{{"root", r.Owner->Root},
                                      {"index", r.Owner->Index},
                                      {"key", r.Owner->Key}});
    }
    ro.Append("updated_at", r.UpdatedAt);
    recs.Append(k, std::move(ro));
  }
  o.Append("records", std::move(recs));
  json::EncodeOptions eo;
  eo.indent = "  ";
  eo.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), eo);
}

namespace {

// Path, Load and Save all build the location here, so they agree on where a document lies.
std::string StatePath(const std::string& home, const std::string& runtime,
                      const std::string& scope) {
  return pathx::Join({home, "state", "agent-models", runtime, scope + ".json"});
}

}  // namespace

std::string Store::Path(const std::string& runtime, const std::string& project_dir) const {
  return StatePath(Home, runtime, ScopeKey(project_dir));
}

// The project folder is resolved once per load and once per save: its path,
// scope key and recorded folder all come from that one resolution.
Result<Loaded> Store::Load(const std::string& runtime, const std::string& project_dir) const {
  if (Home.empty()) return Error::New("agent model state: Zolvane home is not set");
  if (!IsManagedRuntime(runtime))
    return Errorf("agent model state: {} has no agent model surface", strutil::Quote(runtime));
  const std::string clean = CleanProjectDir(project_dir);
  const std::string scope = ScopeKeyOfClean(clean);
  std::string path = StatePath(Home, runtime, scope);
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    // No document yet is the normal first run and gives no warning. Other read errors are
    // returned, so that a caller does not go on to save an empty state over a document that could
    // not be read.
    if (fsutil::IsNotExist(data.error())) return Loaded{EmptyState(runtime, clean), ""};
    return Errorf("agent model state: read {}: {}", path, data.error());
  }
  auto decoded = DecodeState(*data);
  if (!decoded.ok()) {
    // The caller gets a usable empty state, so its next Save replaces the unreadable document and
    // the old baselines are gone.
    return Loaded{EmptyState(runtime, clean),
                  fmt::format("agent model state {} is unreadable ({}); treating it as empty, so "
                              "the next refresh warns about every model value it replaces",
                              path, decoded.error().Message())};
  }
  State s = std::move(*decoded);
  // DecodeState does not read runtime and scope; they come from the request.
  s.Runtime = runtime;
  s.Scope = scope;
  return Loaded{std::move(s), ""};
}

Error Store::Save(const State& s) const {
  // The scope is derived again from ProjectDir, and s.Scope is ignored. Runtime and ProjectDir
  // must therefore be set, because they alone pick the file under Home.
  const std::string scope = ScopeKey(s.ProjectDir);
  std::string path = StatePath(Home, s.Runtime, scope);
  std::string dir = pathx::Dir(path);
  // The folder has to exist before the file is written into it. Modes 0700 and 0600 keep both to
  // the owning user.
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("agent model state: create {}: {}", dir, e);
  State out = s;
  out.Version = 1;
  out.Scope = scope;
  if (Error e = fsutil::WriteFileAtomic(path, EncodeState(out), 0600))
    return Errorf("agent model state: write {}: {}", path, e);
  return {};
}

// Builds the new map beside the old one. If the kit had records for a, b and c, and the report has
// a as written and b as not written, then a gets a new record, b keeps its old one and c is
// dropped.
Result<std::string> Store::CommitKit(const std::string& runtime, const std::string& project_dir,
                                     const std::string& kit,
                                     const std::vector<agentmodel::AgentRecord>& records) const {
  ZV_ASSIGN_OR_RETURN(auto loaded, Load(runtime, project_dir));
  State& st = loaded.state;
  std::map<std::string, Record> next;
  for (const auto& [k, r] : st.Records)
    if (r.Kit != kit) next[k] = r;
  // Read once, so all records of one commit carry the same time stamp.
  const std::string now = Now();
  for (const auto& ar : records) {
    std::string key = agentmodel::PathKey(ar.Path);
    if (!ar.Materialized) {
      // Not written this time: whatever was recorded for the file stands.
      auto old = st.Records.find(key);
      if (old != st.Records.end()) next[key] = old->second;
      continue;
    }
    Record r;
    r.Agent = ar.Agent;
    r.Kit = kit;
    r.Path = agentmodel::AbsPath(ar.Path);
    r.KitTier = ar.KitTier;
    r.AdapterDefault = ar.AdapterDefault;
    r.Fields = ar.Fields;
    // Fields is the baseline for the next three-way decision and EmittedFields is what the file
    // was given. They can differ when a user's edit was kept.
    r.EmittedFields = ar.Final;
    r.Drift = ar.Drift;
    // An incomplete owner is dropped, not stored in part.
    if (ValidOwner(ar.Owner)) r.Owner = ar.Owner;
    r.UpdatedAt = now;
    next[key] = std::move(r);
  }
  // Replaced only after the loop, which still looks up old records in st.Records.
  st.Records = std::move(next);
  if (Error e = Save(st)) return e;
  return loaded.warning;
}

Error Store::RemoveKit(const std::string& runtime, const std::string& project_dir,
                       const std::string& kit,
                       const std::function<bool(const Record&)>& test) const {
  ZV_ASSIGN_OR_RETURN(auto loaded, Load(runtime, project_dir));
  bool removed = false;
  for (auto it = loaded.state.Records.begin(); it != loaded.state.Records.end();) {
    // The test is asked only about records of this kit.
    if (it->second.Kit == kit && test(it->second)) {
      it = loaded.state.Records.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // A missing or unreadable document loads without records, so it ends here and the file is left
  // as it was.
  if (!removed) return {};
  return Save(loaded.state);
}

Error Store::UpdateRecord(const std::string& runtime, const std::string& project_dir,
                          Record record) const {
  ZV_ASSIGN_OR_RETURN(auto loaded, Load(runtime, project_dir));
  record.UpdatedAt = Now();
  // The key must be taken before the record is moved into the map.
  std::string key = agentmodel::PathKey(record.Path);
  loaded.state.Records[key] = std::move(record);
  return Save(loaded.state);
}

std::function<std::string()> SwapClock(std::function<std::string()> now) {
  std::lock_guard<std::mutex> l(ClockMu());
  auto prev = std::move(Clock());
  // An empty function brings the system clock back. The slot was moved from on the line before, so
  // it must be assigned before the lock is released.
  Clock() = now ? std::move(now) : std::function<std::string()>(NowRFC3339);
  return prev;
}

}  // namespace zv::agentmodelstate
