/*
 * Finds skill files that several kits claim inside one runtime's record folder and judges each
 * against the file on disk. RuntimeSkillAliasCoOwnership reads the records of every kit folder,
 * gathers the claims by path, and sorts a shared file into divergent, modified or neither.
 * GlobalSkillAliasCoOwnership runs it over each runtime folder and adds the runtime's name, and
 * ToJSON renders one result. Nothing is written, and a record that cannot be read ends the whole
 * scan with its error.
 */
#include "kits/kitengine/skill_alias_coownership.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "kits/kitengine/paths.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::kitengine {

json::Value SkillAliasCoOwnership::ToJSON() const {
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const std::string& s : v) a.emplace_back(s);
    return json::Value(std::move(a));
  };
  json::Object o;
  o.Append("runtime", json::Value(runtime));
  o.Append("kits", strings(kits));
  o.Append("shared", json::Value(static_cast<long long>(shared)));
  if (!divergent.empty()) o.Append("divergent", strings(divergent));
  if (!modified.empty()) o.Append("modified", strings(modified));
  return json::Value(std::move(o));
}

Result<std::string> SkillFileSum(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(path));
  // Lstat does not follow links, so a symlink gives an empty sum instead of its target's digest.
  // Accepts turns down an empty digest, so such a path ends up in modified.
  if (!info.IsRegular() || info.size > kMaxSkillFileBytes) return std::string();
  return digest::Sha256File(path);
}

namespace {

struct Claim {
  std::string kit;
  LegacyListing listing;
};

bool Accepts(const LegacyListing& l, const std::string& digest) {
  // A record without a hash has an empty sha256, which would otherwise equal the empty sum of a
  // file that was not hashed.
  if (digest.empty()) return false;
  return l.sha256 == digest || std::find(l.also.begin(), l.also.end(), digest) != l.also.end();
}

}  // namespace

Result<std::optional<SkillAliasCoOwnership>> RuntimeSkillAliasCoOwnership(
    const std::string& runtime_dir) {
  using Out = std::optional<SkillAliasCoOwnership>;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> kits, ReadDirEntries(runtime_dir));
  std::map<std::string, std::vector<Claim>> by_key;
  for (const std::string& name : kits) {
    const std::string dir = pathx::Join({runtime_dir, name});
    auto info = fsutil::Lstat(dir);
    if (!info.ok() || !info->IsDir()) continue;
    ZV_ASSIGN_OR_RETURN(std::vector<LegacyListing> listings, ReadLegacyRecords(dir));
    const std::string kit = LegacyRecordKit(dir);
    for (LegacyListing& l : listings) {
      // Only the key is lowercased, so spellings that differ in case meet in one group. The
      // listing keeps its own spelling, which is the one looked up on disk.
      std::string key = strutil::ToLower(pathx::Clean(l.path));
      by_key[key].push_back({kit, std::move(l)});
    }
  }
  SkillAliasCoOwnership out;
  std::set<std::string> kit_set;
  for (const auto& [key, claims] : by_key) {
    std::set<std::string> distinct;
    for (const Claim& c : claims) distinct.insert(c.kit);
    // Kit names are counted, not claims: folders "zolvane-hooks-a" and "a" both give kit "a" and
    // make one owner.
    if (distinct.size() < 2) continue;
    const LegacyListing& first = claims.front().listing;
    auto sum = SkillFileSum(first.path);
    if (!sum.ok()) {
      // A recorded file that is gone is not counted as shared; any other read error stops the
      // scan.
      if (fsutil::IsNotExist(sum.error())) continue;
      return sum.error();
    }
    ++out.shared;
    kit_set.insert(distinct.begin(), distinct.end());
    bool matches = false;
    for (const Claim& c : claims) matches = matches || Accepts(c.listing, *sum);
    bool agree = true;
    for (const Claim& c : claims) {
      // A claim without a hash cannot disagree. Otherwise one common digest with the first claim
      // is enough: {A, B} against {B} agrees, {A} against {B} does not.
      if (c.listing.sha256.empty() || first.sha256.empty()) continue;
      std::vector<std::string> mine{first.sha256};
      mine.insert(mine.end(), first.also.begin(), first.also.end());
      bool any = false;
      for (const std::string& d : mine) any = any || (!d.empty() && Accepts(c.listing, d));
      agree = agree && any;
    }
    // A file that matches no record goes to modified only, even when the records also disagree, so
    // the two lists never overlap.
    if (!matches)
      out.modified.push_back(first.path);
    else if (!agree)
      out.divergent.push_back(first.path);
  }
  if (out.shared == 0) return Out();
  out.kits.assign(kit_set.begin(), kit_set.end());
  std::sort(out.divergent.begin(), out.divergent.end());
  std::sort(out.modified.begin(), out.modified.end());
  return Out(std::move(out));
}

Result<std::vector<SkillAliasCoOwnership>> GlobalSkillAliasCoOwnership() {
  auto user_level = kitengine::ResolveUserAdaptersDir();
  if (!user_level.ok())
    return Errorf("skill alias co-ownership: resolve adapter records: {}", user_level.error());
  const std::string& adapters = *user_level;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> runtimes, ReadDirEntries(adapters));
  std::vector<SkillAliasCoOwnership> out;
  for (const std::string& name : runtimes) {
    const std::string dir = pathx::Join({adapters, name});
    auto info = fsutil::Lstat(dir);
    if (!info.ok() || !info->IsDir()) continue;
    ZV_ASSIGN_OR_RETURN(std::optional<SkillAliasCoOwnership> one,
                        RuntimeSkillAliasCoOwnership(dir));
    if (!one) continue;
    // RuntimeSkillAliasCoOwnership leaves this field empty, so it has to be filled before the
    // result is stored.
    one->runtime = name;
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace zv::kitengine
