/*
 * Repairs ownership indexes after a project folder was moved or copied, when their absolute paths
 * still name the old location. Lifecycle folders are collected and their indexes loaded, the
 * recorded hashes are matched against files in the present project to vote for one old root, and
 * paths below that root are re-keyed. All new contents are computed in memory first; with apply
 * set, one snapshot of the originals precedes the first write. Without a clear old root nothing
 * changes. The notices turn the resulting plan into text, and the route entry point runs the whole
 * sequence once per project.
 */
#include "kits/kitengine/movedproject.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/exact.h"
#include "kits/kitengine/paths.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/backups/capture.h"

namespace zv::kitengine {

namespace fs = std::filesystem;

namespace {

// The shape of one index file. Either the whole document is a list of paths or a map from path to
// hash, or it is an object whose named fields hold lists, maps or arrays of claim objects.
struct IndexSpec {
  std::string rel;
  bool wholeList = false;
  bool wholeMap = false;
  std::vector<std::string> listFields, mapFields, claimFields;
};

const std::vector<IndexSpec>& Indexes() {
  // The order of the map fields matters: a path found in several of them keeps the hash read last,
  // so a pending hash replaces the one from path_hashes, and a deferred hash replaces both.
  static const std::vector<IndexSpec> k = {
      {".zolvane/native-skill-paths.json", true, false, {}, {}, {}},
      {".zolvane/native-skill-hashes.json", false, true, {}, {}, {}},
      {"codex-ownership.json", false, false, {"paths"},
       {"path_hashes", "pending_hashes", "deferred_hashes"}, {}},
      {"cursor-ownership.json", false, false, {"paths"}, {"path_hashes"}, {}},
      {"dsh-ownership.json", false, false, {}, {}, {"claims"}},
      {"grok-ownership.json", false, false, {}, {}, {"claims"}},
      {"omp-ownership.json", false, false, {}, {}, {"claims"}},
      {"opencode-ownership.json", false, false, {}, {}, {"claims"}},
  };
  return k;
}

// One index as read from disk. The raw text is kept beside the parsed document because the rewrite
// tries to preserve its formatting and the manifest check needs the hash of the old bytes.
struct Loaded {
  const IndexSpec* spec = nullptr;
  std::string path;
  uint32_t mode = 0644;
  std::string raw;
  json::Value doc;
  std::vector<std::string> keys;
  std::map<std::string, std::string> proof;
};

// The recorded hash of a path with the surfaces of the folder that recorded it; together they
// decide whether the path may vote for an old root.
struct Proof {
  std::string hash;
  std::vector<std::string> surfaces;
};

struct Prepared {
  std::string dir;
  std::vector<Loaded> loaded;
  std::vector<std::string> surfaces;
  std::map<std::string, Proof> proof;
};

// Strictly below root by the relative path.
bool Inside(const std::string& root, const std::string& path) {
  // The comparison is on text alone. Below /w/app, "/w/app/..data" counts as inside, while /w/app2
  // becomes "../app2" and does not.
  auto rel = pathx::Rel(root, path);
  return rel.ok() && *rel != "." && !pathx::IsAbs(*rel) && *rel != ".." &&
         !strutil::HasPrefix(*rel, "../");
}

bool ReachableNoLink(const std::string& project, const std::string& path) {
  return fsutil::IsUnderBase(project, pathx::Clean(path)) &&
         !fsutil::ValidateNoLinkPath(project, pathx::Clean(path), false);
}

// A path that cannot be canonicalized, for example because it does not exist, yields its cleaned
// form only. Otherwise the resolved form is added when it differs, so a link cannot hide that two
// paths meet.
std::vector<std::string> Spellings(const std::string& p) {
  std::vector<std::string> out = {pathx::Clean(p)};
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (!ec && pathx::Clean(r.string()) != out[0]) out.push_back(pathx::Clean(r.string()));
  return out;
}

// The product home variable takes precedence over ".zolvane" in the user's home. When no home can
// be determined the answer is false.
bool UnderZolvaneHome(const std::string& path) {
  std::string home;
  if (std::string z = env::Get(env::kProductHomeVar); !z.empty()) {
    home = z;
  } else {
    auto u = kitengine::UserHome();
    if (!u.ok() || u->empty()) return false;
    home = pathx::Join({*u, ".zolvane"});
  }
  if (strutil::TrimSpace(home).empty()) return false;
  for (const std::string& h : Spellings(home))
    for (const std::string& p : Spellings(path))
      if (p == h || Inside(h, p)) return true;
  return false;
}

// Recorded hashes may differ in case or carry spaces, so they are normalized before being compared
// with a computed hash.
std::string NormHash(std::string_view h) { return strutil::ToLower(strutil::TrimSpace(h)); }

// One element that is not a string rejects the whole list, so a rewrite cannot silently drop it.
std::optional<std::vector<std::string>> Strings(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

bool StringMap(const json::Value& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.as_object())
    if (!e.is_string()) return false;
  return true;
}

// An index is taken whole or not at all: a missing file, a link, blank text, bad JSON or an
// unexpected shape gives nothing, and the file is then left as it is. Other indexes of the same
// folder can still be loaded.
std::optional<Loaded> LoadIndex(const std::string& path, const IndexSpec& spec) {
  auto look = fsutil::Lstat(path);
  if (!look.ok() || !look->IsRegular()) return std::nullopt;
  auto data = fsutil::ReadFile(path);
  if (!data.ok() || strutil::TrimSpace(*data).empty()) return std::nullopt;
  auto doc = json::Decode(*data);
  if (!doc.ok()) return std::nullopt;
  Loaded l;
  l.spec = &spec;
  l.path = path;
  // The permission bits are carried to the write so that re-keying does not change them.
  l.mode = look->Perm() & 0777;
  l.raw = *data;
  l.doc = *doc;
  // A path without a hash still counts as content to re-key, but it gives no proof and so cannot
  // vote.
  auto add = [&](const std::string& p, const std::string* hash) {
    l.keys.push_back(p);
    if (hash != nullptr) l.proof[p] = *hash;
  };
  if (spec.wholeList) {
    auto list = Strings(*doc);
    if (!list) return std::nullopt;
    for (const auto& p : *list) add(p, nullptr);
  } else if (spec.wholeMap) {
    if (!StringMap(*doc)) return std::nullopt;
    for (const auto& [k, v] : doc->as_object()) add(k, &v.as_string());
  } else {
    if (!doc->is_object()) return std::nullopt;
    for (const auto& f : spec.listFields) {
      const json::Value* v = doc->Get(f);
      if (v == nullptr) continue;
      auto list = Strings(*v);
      if (!list) return std::nullopt;
      for (const auto& p : *list) add(p, nullptr);
    }
    for (const auto& f : spec.mapFields) {
      const json::Value* v = doc->Get(f);
      if (v == nullptr) continue;
      if (!StringMap(*v)) return std::nullopt;
      for (const auto& [k, e] : v->as_object()) add(k, &e.as_string());
    }
    for (const auto& f : spec.claimFields) {
      const json::Value* v = doc->Get(f);
      if (v == nullptr) continue;
      if (!v->is_array()) return std::nullopt;
      for (const auto& c : v->as_array()) {
        if (!c.is_object()) return std::nullopt;
        const json::Value* p = c.Get("path");
        // A claim without a usable path does not spoil the index; the rewrite copies such a claim
        // unchanged.
        if (p == nullptr || !p->is_string() || p->as_string().empty()) continue;
        const json::Value* h = c.Get("sha256");
        if (h != nullptr && h->is_string() && !h->as_string().empty())
          add(p->as_string(), &h->as_string());
        else
          add(p->as_string(), nullptr);
      }
    }
  }
  // An index that records no path has nothing to re-key.
  if (l.keys.empty()) return std::nullopt;
  return l;
}

// Gives the project-relative prefixes under which this folder's records may lie: the folder itself
// plus its runtime's project surfaces. For <project>/.zolvane/adapters/<runtime>/<kit> the runtime
// is the name of the parent folder. An empty result makes the caller leave the folder out.
std::vector<std::string> Surfaces(const std::string& project, const std::string& dir) {
  auto rel = pathx::Rel(project, dir);
  if (!rel.ok() || *rel == "." || pathx::IsAbs(*rel) || strutil::HasPrefix(*rel, "..")) return {};
  std::vector<std::string> out = {*rel};
  const std::string clean = pathx::Clean(dir);
  std::string runtime = pathx::Base(pathx::Dir(clean));
  // A hook extension folder (<project>/<surface>/extensions/<name>) is its
  // runtime's, found by the runtime's project surface.
  if (runtime == "extensions") {
    const std::string surface = pathx::Base(pathx::Dir(pathx::Dir(clean)));
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      if (d.project == runtimeinfo::ProjectLayout::kPiExtension && !d.project_surfaces.empty() &&
          d.project_surfaces.front() == surface)
        runtime = d.id;
    }
  }
  if (const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime)) {
    for (std::string_view s : d->project_surfaces) out.emplace_back(s);
  }
  return out;
}

// Collects the places outside the project that the folder itself declares it may change. A record
// below one of them is expected to point outside, so it is no sign of a move.
Result<std::vector<std::string>> DeclaredRoots(const std::string& project, const std::string& dir) {
  auto b = installtxn::LifecycleRootProjectMutationBoundary(dir, LifecycleRegistryFromAdapters());
  if (!b.ok()) return b.error();
  std::vector<std::string> out;
  for (const auto* list : {&b->anchors, &b->paths}) {
    for (const std::string& p : *list) {
      const std::string c = pathx::Clean(p);
      if (c == project || Inside(project, c)) continue;
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Prepared> Prepare(const std::string& project, const std::string& dir) {
  // State under the Zolvane home belongs to the user level and is not tied to a project location.
  if (UnderZolvaneHome(dir)) return std::nullopt;
  Prepared p;
  p.dir = dir;
  for (const IndexSpec& spec : Indexes()) {
    const std::string path = pathx::Join({dir, spec.rel});
    // One index path that leaves the project or passes through a link rules out the whole folder,
    // not just that index, because the rewrite would later write to these paths.
    if (!ReachableNoLink(project, path)) return std::nullopt;
    if (auto l = LoadIndex(path, spec)) p.loaded.push_back(std::move(*l));
  }
  if (p.loaded.empty()) return std::nullopt;
  p.surfaces = Surfaces(project, dir);
  if (p.surfaces.empty()) return std::nullopt;
  auto declared = DeclaredRoots(project, dir);
  // Without the declared roots, legitimate outside records could not be told from stale ones, so
  // the folder is left alone.
  if (!declared.ok()) return std::nullopt;
  for (const Loaded& l : p.loaded) {
    for (const auto& [path, hash] : l.proof) {
      if (installtxn::PathAuthorizedByMutationRoots(path, *declared)) continue;
      // When several indexes of the folder hold a hash for the same path, the one loaded last
      // wins.
      p.proof[path] = Proof{hash, p.surfaces};
    }
  }
  return p;
}

// The given folders come first, followed by those found under .zolvane/adapters/<runtime>/<kit>
// and the hook extensions under .pi/extensions. Duplicates, links and folders not strictly inside
// the project are dropped; the order is kept and later decides whose proof counts for a path.
std::vector<std::string> LifecycleDirs(const std::string& project,
                                       const std::vector<std::string>& given) {
  std::vector<std::string> out;
  auto add = [&](const std::string& d) {
    if (strutil::TrimSpace(d).empty()) return;
    const std::string c = pathx::Clean(d);
    if (!Inside(project, c)) return;
    if (std::find(out.begin(), out.end(), c) != out.end()) return;
    auto look = fsutil::Lstat(c);
    if (!look.ok() || !look->IsDir()) return;
    out.push_back(c);
  };
  auto children = [](const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    auto listed = fsutil::ListDirNames(dir, {.by_name = true, .keep_partial = true});
    if (!listed.ok()) return names;
    for (std::string& n : *listed)
      if (strutil::HasPrefix(n, prefix)) names.push_back(std::move(n));
    return names;
  };
  for (const std::string& d : given) add(d);
  const std::string adapters = pathx::Join({project, ".zolvane", "adapters"});
  for (const std::string& rt : children(adapters, ""))
    for (const std::string& kit : children(pathx::Join({adapters, rt}), ""))
      add(pathx::Join({adapters, rt, kit}));
  const std::string ext = pathx::Join({project, ".pi", "extensions"});
  for (const std::string& n : children(ext, "zolvane-hooks-")) add(pathx::Join({ext, n}));
  return out;
}

// An empty string stands for every failure, so callers must test for it before comparing hashes.
std::string FileHash(const std::string& project, const std::string& path) {
  if (!ReachableNoLink(project, path)) return {};
  auto look = fsutil::Lstat(path);
  if (!look.ok() || !look->IsRegular()) return {};
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return {};
  return installtxn::Sha256Hex(*data);
}

// Compares file identity, which catches two spellings of one folder that differ as text.
bool SameDirectory(const std::string& a, const std::string& b) {
  auto sa = fsutil::Stat(a), sb = fsutil::Stat(b);
  return sa.ok() && sb.ok() && sa->IsDir() && sb->IsDir() && fsutil::SameFile(*sa, *sb);
}

bool StartsWithSurface(const std::string& rel, const std::vector<std::string>& surfaces) {
  for (const std::string& s : surfaces)
    if (rel == s || strutil::HasPrefix(rel, s + "/")) return true;
  return false;
}

// Finds the old project root by votes. For a record /old/app/.x/a with surface ".x" and project
// /new/app, the parents are tried upwards: /old/app/.x leaves "a", which matches no surface, then
// /old/app leaves ".x/a". If /new/app/.x/a has the recorded hash, /old/app gets the vote.
std::optional<std::string> InferOldRoot(const std::string& project,
                                        const std::map<std::string, Proof>& proofs,
                                        kituninstall::NestedLifecycleGuard& guard) {
  std::vector<std::string> candidates;
  for (const auto& [path, proof] : proofs) {
    if (!pathx::IsAbs(path)) continue;
    const std::string c = pathx::Clean(path);
    // Records inside the project are normally current. They are suspect only when they fall in a
    // nested folder the guard assigns to another owner, as when the old location lies below this
    // project.
    const bool outside = c != project && !Inside(project, c);
    if (outside || !guard.Owner(c).empty()) candidates.push_back(path);
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  // Hashing is bounded to 64 records, spread over the sorted list. The step is rounded up: 65
  // candidates give step 2 and 33 samples, 130 give step 3 and 44 samples.
  if (candidates.size() > 64) {
    const size_t step = (candidates.size() + 63) / 64;
    std::vector<std::string> sample;
    for (size_t i = 0; i < candidates.size() && sample.size() < 64; i += step)
      sample.push_back(candidates[i]);
    candidates = std::move(sample);
  }
  auto user_home = kitengine::UserHome();
  std::map<std::string, bool> allowed;
  // Answers are cached because many records share the same parents and the checks touch the file
  // system.
  auto is_allowed = [&](const std::string& d) {
    auto hit = allowed.find(d);
    if (hit != allowed.end()) return hit->second;
    bool ok = true;
    // The project itself and its ancestors are excluded; re-keying from an ancestor would also
    // catch records of sibling projects.
    if (d == project || Inside(d, project) || SameDirectory(d, project)) ok = false;
    if (ok && user_home.ok() && !strutil::TrimSpace(*user_home).empty()) {
      const std::string h = pathx::Clean(*user_home);
      // The user's home and everything above it are too broad to be a project that moved.
      if (d == h || Inside(d, h)) ok = false;
    }
    // A folder inside this project qualifies only when the guard names it as the owner of its own
    // .zolvane folder, so an ordinary subfolder cannot pass for an old root.
    if (ok && Inside(project, d) && guard.Owner(pathx::Join({d, ".zolvane"})) != d) ok = false;
    if (ok && UnderZolvaneHome(d)) ok = false;
    allowed[d] = ok;
    return ok;
  };
  std::map<std::string, int> votes;
  for (const std::string& cand : candidates) {
    const std::string c = pathx::Clean(cand);
    const Proof& proof = proofs.at(cand);
    std::string d = pathx::Dir(c);
    // Climbs from the record's own folder to the file system root. The deepest folder that passes
    // every test takes the vote, so each record votes at most once.
    for (;;) {
      if (is_allowed(d)) {
        auto rel = pathx::Rel(d, c);
        if (rel.ok() && *rel != "." && !pathx::IsAbs(*rel) && !strutil::HasPrefix(*rel, "..") &&
            StartsWithSurface(*rel, proof.surfaces)) {
          const std::string h = FileHash(project, pathx::Join({project, *rel}));
          // Matching content is the evidence of a move. A file edited since the install, or
          // missing here, gives no vote.
          if (!h.empty() && h == NormHash(proof.hash)) {
            ++votes[d];
            break;
          }
        }
      }
      const std::string up = pathx::Dir(d);
      if (up == d) break;
      d = up;
    }
  }
  int max = 0, total = 0, at_max = 0;
  std::string best;
  for (const auto& [d, n] : votes) {
    total += n;
    if (n > max) {
      max = n;
      best = d;
      at_max = 1;
    } else if (n == max) {
      ++at_max;
    }
  }
  // The winner needs at least two votes, no tie and more than half of all votes. Votes of 3 and 2
  // pass, since 5 is below 6; votes of 2, 1 and 1 fail, since 4 is not below 4.
  if (at_max != 1 || max < 2 || total >= 2 * max) return std::nullopt;
  return best;
}

// The re-key of one recorded path string; records old -> new in pairs.
struct Rekey {
  // These are references, so the object must not outlive the call that built it; pairs is read
  // again after the re-keying to rename strings in the raw text.
  const std::string& project;
  const std::string& oldRoot;
  const std::vector<std::string>& surfaces;
  std::map<std::string, std::string>& pairs;
  int64_t count = 0;
  std::string operator()(const std::string& p) {
    // A path returned unchanged means it was not re-keyed, which the callers detect by comparing.
    // Relative paths, the old root itself, paths outside it or outside the surfaces, and targets
    // reached through a link all stay.
    if (!pathx::IsAbs(p)) return p;
    auto rel = pathx::Rel(oldRoot, pathx::Clean(p));
    if (!rel.ok() || *rel == "." || pathx::IsAbs(*rel) || *rel == ".." ||
        strutil::HasPrefix(*rel, "../"))
      return p;
    if (!StartsWithSurface(*rel, surfaces)) return p;
    const std::string moved = pathx::Join({project, *rel});
    if (!ReachableNoLink(project, moved)) return p;
    // Counts records, not files: a path listed in both "paths" and "path_hashes" counts twice.
    // Hashes are not compared here, so records of edited files move too and keep their recorded
    // hash.
    ++count;
    pairs[p] = moved;
    return moved;
  }
};

// Keeps the order of the list. When the new path was already recorded, the stale entry is dropped:
// [/old/a, /new/a] becomes [/new/a]. Repeated results are collapsed to the first.
json::Value RebaseList(const std::vector<std::string>& list, Rekey& rk) {
  const std::set<std::string> original(list.begin(), list.end());
  std::set<std::string> kept;
  json::Array out;
  for (const std::string& e : list) {
    const std::string m = rk(e);
    if (m != e && original.count(m) != 0) continue;
    if (!kept.insert(m).second) continue;
    out.emplace_back(m);
  }
  return json::Value(std::move(out));
}

// An entry already recorded under the new path wins with its own hash, and the stale one is
// dropped. If two old spellings lead to the same new path, the last in sorted order stays.
json::Value RebaseMap(const json::Object& obj, Rekey& rk) {
  std::vector<std::string> names;
  for (const auto& [k, v] : obj) names.push_back(k);
  std::sort(names.begin(), names.end());
  const std::set<std::string> original(names.begin(), names.end());
  std::map<std::string, json::Value> out;
  for (const std::string& n : names) {
    const std::string m = rk(n);
    if (m != n && original.count(m) != 0) continue;
    out[m] = *obj.Find(n);
  }
  json::Object o;
  for (auto& [k, v] : out) o.Set(k, std::move(v));
  return json::Value(std::move(o));
}

json::Value RebaseClaims(const json::Array& claims, Rekey& rk) {
  // The current paths are gathered before anything is re-keyed, so the check below works whether
  // the up-to-date claim stands before or after the stale one.
  std::set<std::string> recorded;
  for (const auto& c : claims) {
    const json::Value* p = c.Get("path");
    if (p != nullptr && p->is_string()) recorded.insert(p->as_string());
  }
  json::Array out;
  for (const auto& c : claims) {
    const json::Value* p = c.Get("path");
    if (p == nullptr || !p->is_string() || p->as_string().empty()) {
      out.push_back(c);
      continue;
    }
    const std::string m = rk(p->as_string());
    if (m == p->as_string()) {
      out.push_back(c);
      continue;
    }
    if (recorded.count(m) != 0) continue;
    // Only the path changes; the claim's hash and its other fields are carried over.
    json::Object copy = c.as_object();
    copy.Set("path", m);
    out.emplace_back(std::move(copy));
  }
  return json::Value(std::move(out));
}

// Every JSON string token of data whose text is a key of pairs is replaced
// by the encoding of its new text; everything else stays byte for byte.
std::optional<std::string> RenameStrings(std::string_view data,
                                         const std::map<std::string, std::string>& pairs) {
  std::string out;
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] != '"') {
      out.push_back(data[i++]);
      continue;
    }
    size_t j = i + 1;
    for (; j < data.size(); ++j) {
      // An escape takes the next character with it, so an escaped quote does not end the token.
      if (data[j] == '\\') {
        ++j;
        continue;
      }
      if (data[j] == '"') break;
    }
    // An unterminated string means the text cannot be split into tokens, and the caller must do
    // without the renamed form.
    if (j >= data.size()) return std::nullopt;
    std::string_view token = data.substr(i, j - i + 1);
    auto decoded = json::Decode(token);
    if (!decoded.ok() || !decoded->is_string()) return std::nullopt;
    // The decoded text is compared, so a path written with escapes such as \/ is found as well.
    // Keys and values are treated alike.
    auto hit = pairs.find(decoded->as_string());
    if (hit == pairs.end())
      out.append(token);
    else
      out += json::Encode(json::Value(hit->second));
    i = j + 1;
  }
  return out;
}

bool SameJSON(std::string_view a, std::string_view b) {
  auto x = json::Decode(a), y = json::Decode(b);
  return x.ok() && y.ok() && *x == *y;
}

// Returns the number of re-keyed records and the new file text. With a count of zero the text is
// empty and must not be written.
Result<std::pair<int64_t, std::string>> RewriteIndex(const std::string& project,
                                                     const std::string& old_root,
                                                     const std::vector<std::string>& surfaces,
                                                     const Loaded& l) {
  std::map<std::string, std::string> pairs;
  Rekey rk{project, old_root, surfaces, pairs};
  json::Value result;
  if (l.spec->wholeList) {
    // The shape was checked when the index was loaded, which is what allows the list to be
    // dereferenced here without a test.
    result = RebaseList(*Strings(l.doc), rk);
  } else if (l.spec->wholeMap) {
    result = RebaseMap(l.doc.as_object(), rk);
  } else {
    json::Object obj = l.doc.as_object();
    for (const auto& f : l.spec->listFields) {
      json::Value* v = obj.Find(f);
      if (v == nullptr || v->is_null()) continue;
      if (auto list = Strings(*v)) *v = RebaseList(*list, rk);
    }
    for (const auto& f : l.spec->mapFields) {
      json::Value* v = obj.Find(f);
      if (v == nullptr || !StringMap(*v)) continue;
      *v = RebaseMap(v->as_object(), rk);
    }
    for (const auto& f : l.spec->claimFields) {
      json::Value* v = obj.Find(f);
      if (v == nullptr || !v->is_array()) continue;
      // Claims are rewritten only when all of them are objects, since the rewrite takes each one
      // as an object.
      bool objects = true;
      for (const auto& c : v->as_array()) objects = objects && c.is_object();
      if (objects) *v = RebaseClaims(v->as_array(), rk);
    }
    obj.SortKeys();
    result = json::Value(std::move(obj));
  }
  if (rk.count == 0) return std::pair<int64_t, std::string>{0, {}};
  if (result.is_object() && l.spec->wholeMap) result.as_object().SortKeys();
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  std::string encoded = json::Encode(result, opts);
  // The edited original text is preferred because it keeps the user's formatting, but only if it
  // parses to the same value as the re-keyed document. It differs, for instance, when a stale
  // duplicate was dropped, because renaming alone would leave the path twice; then the freshly
  // encoded text is used.
  auto renamed = RenameStrings(l.raw, pairs);
  if (renamed && SameJSON(*renamed, encoded)) return std::pair<int64_t, std::string>{rk.count, *renamed};
  return std::pair<int64_t, std::string>{rk.count, encoded};
}

// Re-keying changes the bytes of an index, so a digest the install manifest holds for it would no
// longer match. This plans the matching manifest edit, or nothing when the manifest is absent,
// unreadable or has an unexpected shape; the index writes go ahead either way.
std::optional<MovedProjectWrite> ManifestWrite(const std::string& project, const std::string& dir,
                                               const std::vector<Loaded>& loaded,
                                               const std::vector<MovedProjectWrite>& writes) {
  const std::string path = pathx::Join({dir, ".zolvane", "install-manifest.json"});
  if (!ReachableNoLink(project, path)) return std::nullopt;
  auto look = fsutil::Lstat(path);
  if (!look.ok() || !look->IsRegular()) return std::nullopt;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return std::nullopt;
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object() || doc->Get("files") == nullptr ||
      !doc->Get("files")->is_array())
    return std::nullopt;
  std::map<std::string, std::string> digests;
  for (const auto& e : doc->Get("files")->as_array()) {
    if (!e.is_object()) return std::nullopt;
    digests[e.GetString("rel_path")] = strutil::ToLower(e.GetString("sha256"));
  }
  std::map<std::string, std::string> pairs;
  for (const MovedProjectWrite& w : writes) {
    auto rel = pathx::Rel(dir, w.path);
    if (!rel.ok()) continue;
    const Loaded* was = nullptr;
    for (const Loaded& l : loaded)
      if (l.path == w.path) was = &l;
    if (was == nullptr) continue;
    // The manifest's relative paths are looked up with forward slashes, whatever separator the
    // platform uses.
    auto d = digests.find(strutil::ReplaceAll(*rel, "\\", "/"));
    const std::string old_hash = installtxn::Sha256Hex(was->raw);
    // A digest is replaced only if it matched the index before the rewrite. One that already
    // disagreed stays, so an earlier change to the index is not covered up.
    if (d != digests.end() && d->second == old_hash) pairs[old_hash] = installtxn::Sha256Hex(w.data);
  }
  if (pairs.empty()) return std::nullopt;
  auto renamed = RenameStrings(*data, pairs);
  if (!renamed) return std::nullopt;
  return MovedProjectWrite{path, *renamed, look->Perm() & 0777};
}

std::string Quoted(const std::string& s) {
  return kituninstall::ShellQuoteArgFor(kituninstall::HostOS(), s);
}

}  // namespace

// Plans the re-key for every lifecycle folder and, with apply set, carries it out. A blank or
// relative project, one under the Zolvane home, or one without a clear old root gives an empty
// list and no error.
Result<std::vector<MovedProjectRebase>> RebaseMovedProject(
    const std::string& project_in, const std::vector<std::string>& lifecycle_dirs, bool apply,
    std::vector<MovedProjectRebase>* partial) {
  std::vector<MovedProjectRebase> rebases;
  const std::string trimmed(strutil::TrimSpace(project_in));
  if (trimmed.empty() || !pathx::IsAbs(trimmed)) return rebases;
  const std::string project = pathx::Clean(trimmed);
  if (UnderZolvaneHome(project)) return rebases;
  kituninstall::NestedLifecycleGuard guard(project);
  std::vector<Prepared> prepared;
  std::map<std::string, Proof> proofs;
  for (const std::string& dir : LifecycleDirs(project, lifecycle_dirs)) {
    auto p = Prepare(project, dir);
    if (!p) continue;
    // All folders pool their proofs for a single vote, so a folder with too few records of its own
    // can still be repaired. A path recorded by two folders keeps the first folder's proof.
    for (const auto& [path, proof] : p->proof) proofs.emplace(path, proof);
    prepared.push_back(std::move(*p));
  }
  auto old_root = InferOldRoot(project, proofs, guard);
  if (!old_root) return rebases;
  std::vector<std::string> paths;
  for (const Prepared& p : prepared) {
    MovedProjectRebase rb;
    rb.lifecycleDir = p.dir;
    rb.oldRoot = *old_root;
    std::vector<MovedProjectWrite> index_writes;
    // Every rewrite is computed before any file is written, so an error at this stage leaves the
    // disk untouched.
    for (const Loaded& l : p.loaded) {
      auto rw = RewriteIndex(project, *old_root, p.surfaces, l);
      if (!rw.ok()) {
        if (partial != nullptr) *partial = rebases;
        return Errorf("re-key moved project ownership index {}: {}", l.path, rw.error());
      }
      if (rw->first == 0) continue;
      rb.rebased += rw->first;
      index_writes.push_back({l.path, rw->second, l.mode});
    }
    // The manifest is written before the indexes. If the run stops in between, a later run that
    // finds the old root again produces the index bytes the manifest already records. In the
    // opposite order the index would count zero next time, and its outdated digest would never be
    // revisited.
    if (auto m = ManifestWrite(project, p.dir, p.loaded, index_writes)) rb.writes.push_back(*m);
    rb.writes.insert(rb.writes.end(), index_writes.begin(), index_writes.end());
    if (rb.rebased == 0) continue;
    for (const auto& w : rb.writes) paths.push_back(w.path);
    rebases.push_back(std::move(rb));
  }
  // Without apply the plan is returned with an empty snapshot id, which the notices use to leave
  // out the restore hint.
  if (!apply || rebases.empty()) return rebases;
  // One bundle covers the files of all folders and is taken before the first write, so a single id
  // restores them together. If it fails, nothing is written.
  backups::SnapshotBundleOptions opts;
  opts.Label = "pre-kit moved project ownership re-key: " + project;
  opts.ExactFiles = paths;
  opts.FileRoots = {project};
  auto id = backups::SnapshotBundle(ctx::Context::Background(), opts);
  if (!id.ok()) {
    if (partial != nullptr) partial->clear();
    return Errorf("re-key moved project ownership: snapshot the original indexes: {}", id.error());
  }
  for (MovedProjectRebase& rb : rebases) {
    rb.snapshotID = *id;
    for (const MovedProjectWrite& w : rb.writes) {
      // Each file is replaced atomically, but the set is not: a failure here leaves earlier files
      // re-keyed, which is why the message names the backup.
      if (Error e = fsutil::WriteFileAtomic(w.path, w.data, w.mode)) {
        if (partial != nullptr) *partial = rebases;
        return Errorf("re-key moved project ownership index {} (originals in backup {}): {}", w.path,
                      *id, e);
      }
    }
  }
  return rebases;
}

std::vector<std::string> MovedProjectNotices(const std::string& project,
                                             const std::vector<MovedProjectRebase>& rebases) {
  std::vector<std::string> out;
  for (const auto& rb : rebases) {
    std::string suffix;
    if (!rb.snapshotID.empty()) {
      // The id appears twice, once as information and once inside the restore command; the project
      // is quoted for the host's shell.
      suffix = fmt::format(
          "; the original indexes are in backup {} (restore with `zv backups restore {} "
          "--allow-root {} --yes`)",
          rb.snapshotID, rb.snapshotID, Quoted(project));
    }
    out.push_back(fmt::format(
        "project files were moved or copied from {}: re-keyed {} ownership record(s) in {} onto "
        "{}{}",
        rb.oldRoot, rb.rebased, rb.lifecycleDir, project, suffix));
  }
  return out;
}

// Describes a plan that was made without applying it, so it names no backup. Paths inside the
// commands are quoted for the shell, while those in the prose are printed plainly.
std::vector<std::string> MovedProjectPreviewNotices(const std::string& project,
                                                    const std::string& kit,
                                                    const std::vector<MovedProjectRebase>& rebases) {
  std::vector<std::string> out;
  for (const auto& rb : rebases) {
    out.push_back(fmt::format(
        "project files were moved or copied from {}: {} ownership record(s) in {} still name that "
        "location, so this preview keeps those files; `zv kit uninstall {} --project-dir {} --yes` "
        "first re-keys them onto this project (snapshotting the original indexes) and then "
        "removes the kit's unmodified files here; to preview that exact removal first, re-key "
        "with `cd {} && zv kit refresh {} --yes` and preview again",
        rb.oldRoot, rb.rebased, rb.lifecycleDir, Quoted(kit), Quoted(project), Quoted(project),
        Quoted(kit)));
  }
  return out;
}

// Routes are grouped by cleaned project path in order of first appearance, so "/w/app/" and
// "/w/app" share one run and one vote. Routes without a project are skipped.
std::pair<std::vector<std::string>, Error> RebaseMovedProjectRoutes(
    const std::vector<installtxn::InstallTargetRoute>& routes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> projects;
  for (const auto& r : routes) {
    if (strutil::TrimSpace(r.ProjectDir).empty()) continue;
    const std::string key = pathx::Clean(r.ProjectDir);
    auto it = std::find_if(projects.begin(), projects.end(),
                           [&](const auto& p) { return p.first == key; });
    if (it == projects.end()) {
      projects.push_back({key, {}});
      // The insertion may have moved the vector's storage, so the iterator is taken anew.
      it = projects.end() - 1;
    }
    it->second.push_back(r.LifecycleDir);
  }
  std::vector<std::string> notices;
  for (const auto& [project, dirs] : projects) {
    std::vector<MovedProjectRebase> partial;
    auto rebases = RebaseMovedProject(project, dirs, true, &partial);
    const auto& done = rebases.ok() ? *rebases : partial;
    for (std::string& n : MovedProjectNotices(project, done)) notices.push_back(std::move(n));
    // The first failing project ends the loop; notices gathered so far are returned with the
    // error, and later projects are not attempted.
    if (!rebases.ok()) return {notices, rebases.error()};
  }
  return {notices, Error{}};
}

}  // namespace zv::kitengine
