/*
 * Gathers version records for the executable, the kits and the installed skills, and keeps a JSON
 * cache of the latest versions known from the registry. CollectLocal supplies the local side;
 * MergeFresh folds newly learned versions into index.json, and Read turns that file back into maps
 * with their age judged against the TTL. BuildOutput joins the two sides by the strings that
 * BinaryKey and KitKey build, so whoever fills the latest map must use the same keys. The cache
 * holds versions in two forms, a flat map and a fuller record per key, and Read and MergeFresh
 * carry values from one to the other.
 */
#include "state/versions/versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "platform/yamlx/yamlx.h"
#include "state/binaryupdate/document.h"

namespace zv::versions {

namespace {

// An absent value becomes a default json::Value, so the member is still written instead of being
// left out.
json::Value OptJSON(const Opt& v) { return v ? json::Value(*v) : json::Value(); }

// Only the test trims: a value of spaces gives the default, while " 1.2 " comes back with its
// spaces.
std::string OrDefault(const std::string& v, const char* def) {
  return strutil::TrimSpace(v).empty() ? std::string(def) : v;
}

// Empty and unparsable text both give nullopt, so callers choose the fallback: Read rejects the
// file for its own time but lets an entry inherit the file's.
std::optional<Clock::time_point> ParseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = binaryupdate::TimePoint::Parse(text);
  if (!t.ok()) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t->UnixNanos())));
}

// Any failure gives "", so a skill with a missing or broken skill.yaml is still listed, just
// without a version.
std::string SkillVersion(const std::string& dir) {
  auto bytes = fsutil::ReadRegularIfPresent(pathx::Join({dir, "skill.yaml"}));
  if (!bytes.ok() || !bytes->has_value()) return "";
  yamlx::ParseOptions po;
  po.read_only = true;
  po.max_bytes = 1 << 20;
  auto doc = yamlx::Parse(**bytes, po);
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return "";
  const yamlx::Node* v = doc->root->Get("version");
  // A version that is null, a list or a mapping counts as no version.
  return v != nullptr && v->IsScalar() && !v->IsNull() ? v->text() : "";
}

// The marker is looked for anywhere in the key, not just at its end.
bool HasRequiredSuffix(std::string_view key) {
  return key.find(kRequiredCLISuffix) != std::string_view::npos;
}

std::map<std::string, std::string> WithoutLegacy(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m)
    if (!IsLegacyKitCacheKey(k)) out.emplace(k, v);
  return out;
}

// A random part for a temporary name.
std::string RandomPart() {
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  std::string out;
  // Two digits per byte keep leading zeros, so eight bytes make sixteen characters: 0x0a gives
  // "0a", not "a".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

struct Entry {
  std::string version, required_cli, fetched_at, check_state;
};

// Empty required_cli and check_state members are left out, and so is an empty entries object; Read
// then rebuilds the outcomes from versions alone.
std::string EncodeIndex(const std::string& fetched_at, const std::map<std::string, std::string>& vs,
                        const std::map<std::string, Entry>& entries) {
  json::Object o;
  o.Set("fetched_at", fetched_at);
  json::Object vo;
  for (const auto& [k, v] : vs) vo.Set(k, v);
  o.Set("versions", json::Value(std::move(vo)));
  if (!entries.empty()) {
    json::Object eo;
    for (const auto& [k, e] : entries) {
      json::Object x;
      x.Set("version", e.version);
      if (!e.required_cli.empty()) x.Set("required_cli", e.required_cli);
      x.Set("fetched_at", e.fetched_at);
      if (!e.check_state.empty()) x.Set("check_state", e.check_state);
      eo.Set(k, json::Value(std::move(x)));
    }
    o.Set("entries", json::Value(std::move(eo)));
  }
  json::EncodeOptions eopt;
  eopt.indent = "  ";
  eopt.escape_html = false;
  return json::Encode(json::Value(std::move(o)), eopt);
}

}  // namespace

json::Value BinaryInfo::ToJSON() const {
  json::Object o;
  o.Set("version", Version);
  o.Set("commit", Commit);
  o.Set("date", Date);
  o.Set("latest", Latest);
  if (!Channel.empty()) o.Set("channel", Channel);
  if (!ChannelSource.empty()) o.Set("channel_source", ChannelSource);
  o.Set("check_state", CheckState);
  o.Set("version_state", VersionState);
  return o;
}

// Unlike BinaryInfo, a kit with no channel still gets its channel members, through OptJSON.
json::Value KitInfo::ToJSON() const {
  json::Object o;
  o.Set("kit", Kit);
  o.Set("runtime", Runtime);
  o.Set("scope", Scope);
  o.Set("delivery_mode", DeliveryMode);
  o.Set("destination", Destination);
  o.Set("source_version", OptJSON(SourceVersion));
  o.Set("registry_version", OptJSON(RegistryVersion));
  o.Set("available_version", OptJSON(AvailableVersion));
  o.Set("origin", OptJSON(Origin));
  o.Set("channel", OptJSON(Channel));
  o.Set("channel_source", OptJSON(ChannelSource));
  o.Set("required_cli_version", OptJSON(RequiredCLIVersion));
  o.Set("emitted_by_cli", OptJSON(EmittedByCLI));
  o.Set("receipt_recorded", ReceiptRecorded);
  o.Set("health", Health);
  o.Set("last_emit", OptJSON(LastEmit));
  o.Set("check_state", CheckState);
  o.Set("version_state", VersionState);
  o.Set("compatibility", Compatibility);
  return o;
}

json::Value SkillInfo::ToJSON() const {
  json::Object o;
  o.Set("kit", Kit);
  o.Set("name", Name);
  o.Set("version", Version);
  return o;
}

json::Value RegistryMeta::ToJSON() const {
  json::Object o;
  o.Set("cached_at", CachedAt);
  o.Set("stale", Stale);
  if (!StaleAge.empty()) o.Set("stale_age", StaleAge);
  o.Set("check_state", CheckState);
  if (!Reason.empty()) o.Set("reason", Reason);
  return o;
}

json::Value Output::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("binary", Binary.ToJSON());
  json::Array kits, skills;
  for (const KitInfo& k : Kits) kits.push_back(k.ToJSON());
  for (const SkillInfo& s : Skills) skills.push_back(s.ToJSON());
  o.Set("kits", json::Value(std::move(kits)));
  o.Set("skills", json::Value(std::move(skills)));
  o.Set("registry", Registry.ToJSON());
  return o;
}

bool IsDevVersion(std::string_view v) {
  const std::string t = strutil::ToLower(strutil::TrimSpace(v));
  return t.empty() || t == "dev";
}

// Walks <root>/<kit>/skills/<skill>. A missing root is an ordinary empty result; any other failure
// to list it sets *err, which is otherwise left untouched, so pass in an empty Error.
std::vector<SkillInfo> CollectSkills(const std::string& root, Error* err) {
  std::vector<SkillInfo> out;
  if (root.empty()) return out;
  fsutil::ListOptions lo;
  lo.typed = true;
  auto kits = fsutil::ListDir(root, lo);
  if (!kits.ok()) {
    if (!fsutil::IsNotExist(kits.error()))
      *err = Errorf("read install root {}: {}", strutil::Quote(root), kits.error());
    return out;
  }
  for (const fsutil::ListedEntry& kit : *kits) {
    if (kit.type != DT_DIR || strutil::HasPrefix(kit.name, ".")) continue;
    const std::string skills_dir = pathx::Join({root, kit.name, "skills"});
    auto skills = fsutil::ListDir(skills_dir, lo);
    // One kit without a readable skills folder does not stop the others, and is not reported.
    if (!skills.ok()) continue;
    for (const fsutil::ListedEntry& s : *skills) {
      // The underscore rule holds for skills only: a kit folder named "_x" is still searched.
      if (s.type != DT_DIR || strutil::HasPrefix(s.name, ".") || strutil::HasPrefix(s.name, "_"))
        continue;
      out.push_back({kit.name, s.name, SkillVersion(pathx::Join({skills_dir, s.name}))});
    }
  }
  // The joined text is compared, not kit and then name. Since "-" sorts before "/", "a-b/x" comes
  // before "a/x", although the kit name "a" is the shorter.
  std::sort(out.begin(), out.end(), [](const SkillInfo& a, const SkillInfo& b) {
    return a.Kit + "/" + a.Name < b.Kit + "/" + b.Name;
  });
  return out;
}

// A failed skill scan does not discard the rest: Err is set beside complete Binary and Kits
// records. Channel and Latest stay empty here.
Collected CollectLocal(const ctx::Context&, const Collector& c) {
  Collected out;
  out.Binary.Version = OrDefault(c.Version, "dev");
  out.Binary.Commit = OrDefault(c.Commit, "none");
  out.Binary.Date = OrDefault(c.Date, "unknown");
  out.Binary.CheckState = "not_checked";
  out.Binary.VersionState = IsDevVersion(c.Version) ? "dev" : "unknown";
  out.Kits = c.Kits;
  // Only blank states are filled, so a state the caller has already worked out survives. The loop
  // changes the copies, not the collector's records.
  for (KitInfo& k : out.Kits) {
    if (k.CheckState.empty()) k.CheckState = "not_checked";
    if (k.VersionState.empty()) k.VersionState = "unknown";
    if (k.Compatibility.empty()) k.Compatibility = "unknown";
    if (k.Health.empty()) k.Health = "unknown";
  }
  Error err;
  out.Skills = CollectSkills(c.InstallRoot, &err);
  if (err) out.Err = Errorf("versions: collect skills: {}", err);
  return out;
}

std::string BinaryKey(std::string_view channel) {
  return "binary|channel:" + std::string(channel);
}

// Each part is written even when empty: kit "core", runtime "node" and no channel give
// "kit:core|runtime:node|channel:", the form BuildOutput looks up for a kit without a channel.
std::string KitKey(std::string_view kit, std::string_view runtime, std::string_view channel) {
  return fmt::format("kit:{}|runtime:{}|channel:{}", kit, runtime, channel);
}

bool IsLegacyKitCacheKey(std::string_view key) {
  return strutil::HasPrefix(key, "kit:") && key.find("|runtime:") == std::string_view::npos;
}

std::string FormatUTC(Clock::time_point t) {
  // floor rounds towards the past even before 1970, where a plain cast would round towards zero:
  // -0.5 s becomes -1 s, not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto tp = binaryupdate::TimePoint::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(secs.time_since_epoch()).count());
  auto text = tp.Format();
  return text.ok() ? *text : "";
}

// For 95430 s, h is 26 and the remaining 1830 s give m = 30, so the result is "26h30m" and the
// last 30 s are dropped. Hours never roll over into days.
std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(60)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  return m.count() == 0 ? fmt::format("{}h", h.count())
                        : fmt::format("{}h{}m", h.count(), m.count());
}

// Only chooses the folder; nothing is created until MergeFresh runs. The product home is used as
// it stands, while the user's home gets ".zolvane" added.
Result<RegistryCache> NewRegistryCache(std::chrono::nanoseconds ttl) {
  RegistryCache c;
  c.TTL = ttl;
  const std::string zh = env::Get(env::kProductHomeVar);
  if (!zh.empty()) {
    c.Dir = pathx::Join({zh, "cache", "registry"});
    return c;
  }
  const std::string home = env::UserHome();
  if (home.empty())
    return Errorf("versions: resolve home: {}", Error::New("user home directory is unknown"));
  c.Dir = pathx::Join({home, ".zolvane", "cache", "registry"});
  return c;
}

// The early returns before OK is set hand back an empty result, so a caller needs to test OK
// alone. Once it is set, a bad member is skipped or given a fallback instead of spoiling the whole
// read.
CacheRead RegistryCache::Read() const {
  CacheRead r;
  auto bytes = fsutil::ReadRegularIfPresent(pathx::Join({Dir, "index.json"}));
  if (!bytes.ok() || !bytes->has_value()) return r;
  auto doc = json::Decode(**bytes);
  if (!doc.ok() || !doc->is_object()) return r;
  const json::Value* fa = doc->Get("fetched_at");
  if (fa == nullptr || !fa->is_string()) return r;
  auto fetched = ParseTime(fa->as_string());
  if (!fetched) return r;
  const json::Value* vs = doc->Get("versions");
  if (vs != nullptr && !vs->is_object() && !vs->is_null()) return r;
  const Clock::time_point now = Now();
  r.OK = true;
  r.FetchedAt = *fetched;
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *fetched);
  // An age equal to the TTL is still fresh. With a TTL of 1 h and an age of 90 min, StaleBy is 30
  // min, the time past the limit and not the full age.
  r.Stale = age > TTL;
  r.StaleBy = r.Stale ? age - TTL : std::chrono::nanoseconds(0);
  if (vs != nullptr && vs->is_object())
    for (const json::Member& m : vs->as_object())
      if (m.second.is_string() && !IsLegacyKitCacheKey(m.first))
        r.Versions[m.first] = m.second.as_string();
  const json::Value* es = doc->Get("entries");
  // Without entries, one outcome is made per version key. Keys with the required_cli marker are
  // not outcomes themselves; their value is attached to the key they extend.
  if (es == nullptr || !es->is_object() || es->as_object().empty()) {
    for (const auto& [k, v] : r.Versions) {
      if (HasRequiredSuffix(k)) continue;
      CachedOutcome o{v, "", r.FetchedAt, "stale", r.Stale};
      if (auto it = r.Versions.find(k + std::string(kRequiredCLISuffix)); it != r.Versions.end())
        o.RequiredCLI = it->second;
      r.Outcomes[k] = o;
    }
    return r;
  }
  for (const json::Member& m : es->as_object()) {
    if (IsLegacyKitCacheKey(m.first) || HasRequiredSuffix(m.first) || !m.second.is_object())
      continue;
    CachedOutcome o;
    o.Version = m.second.GetString("version");
    o.RequiredCLI = m.second.GetString("required_cli");
    o.CheckState = m.second.GetString("check_state");
    o.FetchedAt = ParseTime(m.second.GetString("fetched_at")).value_or(r.FetchedAt);
    // Each entry is aged by its own time, because MergeFresh renews the file's time even for
    // entries it did not refresh. With a TTL of 1 h, an entry fetched at 10:00 in a file merged at
    // 12:00 and read at 12:10 is stale while the file is fresh.
    o.Stale = std::chrono::duration_cast<std::chrono::nanoseconds>(now - o.FetchedAt) > TTL;
    // The entry wins over the flat map when both name a version.
    if (!o.Version.empty()) r.Versions[m.first] = o.Version;
    if (!o.RequiredCLI.empty()) r.Versions[m.first + std::string(kRequiredCLISuffix)] = o.RequiredCLI;
    r.Outcomes[m.first] = std::move(o);
  }
  return r;
}

// Three layers are applied in order, later ones winning: the old file, fresh_versions, then
// fresh_outcomes. If Read finds no usable file, the result holds the fresh data only.
Error RegistryCache::MergeFresh(const std::map<std::string, std::string>& fresh_versions,
                                const std::map<std::string, FreshOutcome>& fresh_outcomes) const {
  if (Error e = fsutil::MkdirAll(Dir, 0750)) return Errorf("versions: create cache dir: {}", e);
  std::map<std::string, std::string> merged;
  std::map<std::string, Entry> entries;
  if (CacheRead old = Read(); old.OK) {
    merged = WithoutLegacy(old.Versions);
    for (const auto& [k, o] : old.Outcomes)
      entries[k] = Entry{o.Version, o.RequiredCLI, FormatUTC(o.FetchedAt), o.CheckState};
  }
  const std::string merge_time = FormatUTC(Now());
  const std::string suffix(kRequiredCLISuffix);
  for (const auto& [k, v] : fresh_versions) {
    // Keys with the marker are not lost here: their value is picked up below together with the key
    // they extend.
    if (IsLegacyKitCacheKey(k) || HasRequiredSuffix(k)) continue;
    merged[k] = v;
    // An earlier requirement is carried over when the fresh data names none. The count test keeps
    // the lookup from inserting a blank entry.
    std::string required = entries.count(k) ? entries[k].required_cli : "";
    if (auto it = fresh_versions.find(k + suffix); it != fresh_versions.end() && !it->second.empty()) {
      merged[k + suffix] = it->second;
      required = it->second;
    }
    std::string state = "checked";
    std::string fetched = merge_time;
    if (auto it = fresh_outcomes.find(k); it != fresh_outcomes.end()) {
      if (!it->second.RequiredCLI.empty()) {
        merged[k + suffix] = it->second.RequiredCLI;
        required = it->second.RequiredCLI;
      }
      if (!it->second.CheckState.empty()) state = it->second.CheckState;
      if (it->second.FetchedAt) fetched = FormatUTC(*it->second.FetchedAt);
    }
    entries[k] = Entry{v, required, fetched, state};
  }
  for (const auto& [k, o] : fresh_outcomes) {
    if (IsLegacyKitCacheKey(k)) continue;
    // Creates the entry for a key known only by its outcome. An outcome without a version, such as
    // a failed check, keeps the last known version and changes just its state and time.
    Entry& e = entries[k];
    if (!o.Version.empty()) {
      e.version = o.Version;
      merged[k] = o.Version;
    }
    if (!o.RequiredCLI.empty()) {
      e.required_cli = o.RequiredCLI;
      merged[k + suffix] = o.RequiredCLI;
    }
    e.check_state = o.CheckState.empty() ? "checked" : o.CheckState;
    e.fetched_at = o.FetchedAt ? FormatUTC(*o.FetchedAt) : merge_time;
  }
  const std::string body = EncodeIndex(merge_time, WithoutLegacy(merged), entries);

  auto root = fsutil::Root::Open(Dir);
  if (!root.ok()) return Errorf("versions: create temp cache file: {}", root.error());
  std::string tmp;
  fsutil::File f;
  // O_EXCL refuses a name that exists, and only that failure is retried. Any other error, or a
  // tenth clash, returns, so the file is open once the loop ends.
  for (int i = 0; i < 10 && !f.is_open(); ++i) {
    tmp = "index-" + RandomPart() + ".json.tmp";
    auto opened = root->OpenFile(tmp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (opened.ok()) {
      f = std::move(*opened);
    } else if (!fsutil::IsExist(opened.error()) || i == 9) {
      return Errorf("versions: create temp cache file: {}", opened.error());
    }
  }
  if (Error e = f.Write(body)) {
    (void)f.Close();
    (void)root->Remove(tmp);
    return Errorf("versions: write temp cache: {}", e);
  }
  // Closing can still report a failed write, so it must succeed before the rename puts this file
  // in place of the old one.
  if (Error e = f.Close()) {
    (void)root->Remove(tmp);
    return Errorf("versions: close temp cache: {}", e);
  }
  if (Error e = fsutil::RenameReplacingInRoot(*root, tmp, "index.json")) {
    (void)root->Remove(tmp);
    return Errorf("versions: rename cache file: {}", e);
  }
  return {};
}

Output BuildOutput(std::vector<KitInfo>& kits, const std::vector<SkillInfo>& skills,
                   const std::map<std::string, std::string>* latest, const BinaryInfo& binary,
                   const CacheRead& cache) {
  Output out;
  out.Binary = binary;
  if (latest != nullptr) {
    // A binary with no channel gets no latest version, even if the map holds the key with an empty
    // channel.
    if (auto it = latest->find(BinaryKey(binary.Channel));
        it != latest->end() && !binary.Channel.empty())
      out.Binary.Latest = it->second;
    for (KitInfo& k : kits) {
      auto it = latest->find(KitKey(k.Kit, k.Runtime, k.Channel.value_or("")));
      // A missing or empty version leaves the kit's earlier AvailableVersion alone; one made only
      // of spaces clears it below.
      if (it == latest->end() || it->second.empty()) continue;
      const std::string v(strutil::TrimSpace(it->second));
      k.AvailableVersion = v.empty() ? Opt() : Opt(v);
    }
  }
  // Copied after the loop, so the output carries the AvailableVersion values just set.
  out.Kits = kits;
  out.Skills = skills;
  if (cache.OK) {
    out.Registry.CachedAt = FormatUTC(cache.FetchedAt);
    out.Registry.Stale = cache.Stale;
    if (cache.Stale) {
      out.Registry.CheckState = "stale";
      out.Registry.StaleAge = HumanDuration(cache.StaleBy);
    } else {
      out.Registry.CheckState = "checked";
    }
  } else {
    out.Registry.CheckState = "not_checked";
  }
  return out;
}

}  // namespace zv::versions
