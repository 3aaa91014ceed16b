#include "install/installtxn/ssot.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "platform/fsutil/file.h"

namespace zv::installtxn {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The names of a folder's entries not starting with "."; with files_only,
// folders are left out. Links count as what they point at.
std::set<std::string> Names(const std::string& dir, bool files_only) {
  std::set<std::string> out;
  auto names = backups::SortedDirNames(dir);
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    if (n.empty() || n[0] == '.') continue;
    if (files_only) {
      auto fi = fsutil::Stat(pathx::Join({dir, n}));
      if (fi.ok() && fi->IsDir()) continue;
    }
    out.insert(n);
  }
  return out;
}

// A scalar read as text, as a string field would take it; anything else
// makes the record unreadable.
bool TextField(const yamlx::Node* n, std::string* out) {
  if (n == nullptr || n->IsNull()) return true;
  if (!n->IsScalar()) return false;
  *out = n->text();
  return true;
}

}  // namespace

std::set<std::string> DirEntryNames(const std::string& dir) { return Names(dir, false); }
std::set<std::string> HookLibFiles(const std::string& dir) { return Names(dir, true); }

std::set<std::string> DeclaredOverrideNames(const std::optional<yamlx::Node>& overrides,
                                            const std::string& kind) {
  std::set<std::string> out;
  if (!overrides || !overrides->IsMapping()) return out;
  const yamlx::Node* list = overrides->Get(kind);
  if (list == nullptr || !list->IsSequence()) return out;
  for (const yamlx::Node& item : list->items()) {
    if (!item.IsMapping()) continue;
    const yamlx::Node* name = item.Get("name");
    if (name && name->IsString() && !name->text().empty()) out.insert(Lower(name->text()));
    const yamlx::Node* path = item.Get("path");
    if (path && path->IsString() && !path->text().empty()) {
      std::string p = path->text();
      if (p.size() > 1 && p.back() == '/') p.pop_back();
      std::string base = pathx::Base(p);
      if (base != "." && base != "/") out.insert(Lower(base));
    }
  }
  return out;
}

std::map<std::string, RawOverridesKit> ParseAllKitsForDedupe(const std::string& kits_dir,
                                                             std::vector<Violation>* violations) {
  std::map<std::string, RawOverridesKit> kits;
  auto names = backups::SortedDirNames(kits_dir);
  if (!names.ok()) return kits;
  for (const std::string& entry : *names) {
    const std::string dir = pathx::Join({kits_dir, entry});
    auto fi = fsutil::Stat(dir);
    if (!fi.ok() || !fi->IsDir()) continue;
    const std::string file = pathx::Join({dir, "kit.yaml"});
    auto st = fsutil::Stat(file);
    if (!st.ok()) continue;
    if (st->size > static_cast<int64_t>(kDedupeKitYAMLLimit)) {
      violations->push_back({pathx::Join({entry, "kit.yaml"}), "single-source-of-truth",
                             fmt::format("kit.yaml too large for single-source dedupe check: {} "
                                         "bytes (max {})",
                                         st->size, kDedupeKitYAMLLimit)});
      continue;
    }
    auto text = fsutil::ReadFile(file);
    if (!text.ok() || text->size() > kDedupeKitYAMLLimit) continue;
    auto doc = yamlx::Parse(*text);
    if (!doc.ok()) continue;
    RawOverridesKit kit;
    if (doc->root) {
      const yamlx::Node& root = *doc->root;
      if (!root.IsMapping() && !root.IsNull()) continue;
      if (root.IsMapping()) {
        if (!TextField(root.Get("name"), &kit.Name) || !TextField(root.Get("extends"), &kit.Extends))
          continue;
        const yamlx::Node* ov = root.Get("overrides");
        if (ov != nullptr && !ov->IsNull()) {
          if (!ov->IsMapping()) continue;
          kit.Overrides = *ov;
        }
      }
    }
    kits[entry] = std::move(kit);
  }
  return kits;
}

std::vector<Violation> CheckSingleSourceOfTruth(const ctx::Context& ctx,
                                                const std::string& kits_dir) {
  std::vector<Violation> out;
  auto kits = ParseAllKitsForDedupe(kits_dir, &out);
  for (const auto& [child, kit] : kits) {
    if (ctx.Err()) break;
    std::string parent(strutil::TrimSpace(kit.Extends));
    if (parent.empty() || parent == child || !kits.count(parent)) continue;
    const std::string kit_path = pathx::Join({child, "kit.yaml"});
    for (const std::string kind : {"skills", "agents", "commands"}) {
      std::set<std::string> declared = DeclaredOverrideNames(kit.Overrides, kind);
      std::set<std::string> parent_names;
      for (const std::string& n : DirEntryNames(pathx::Join({kits_dir, parent, kind})))
        parent_names.insert(Lower(n));
      for (const std::string& n : DirEntryNames(pathx::Join({kits_dir, child, kind}))) {
        std::string low = Lower(n);
        if (!parent_names.count(low) || declared.count(low)) continue;
        out.push_back({kit_path, "single-source-of-truth",
                       fmt::format("{}/{}/{}/ duplicates {}/{}/{}/ without an explicit "
                                   "`overrides.{}` entry; delete the duplicate or declare an "
                                   "override",
                                   child, kind, n, parent, kind, n, kind)});
      }
    }
    std::set<std::string> parent_lib;
    for (const std::string& n : HookLibFiles(pathx::Join({kits_dir, parent, "hooks", "lib"})))
      parent_lib.insert(Lower(n));
    for (const std::string& n : HookLibFiles(pathx::Join({kits_dir, child, "hooks", "lib"}))) {
      if (!parent_lib.count(Lower(n))) continue;
      out.push_back({kit_path, "single-source-of-truth-hooks-lib",
                     fmt::format("{}/hooks/lib/{} duplicates {}/hooks/lib/{}; library files must "
                                 "live only in the parent kit to avoid divergent-copy runtime "
                                 "confusion",
                                 child, n, parent, n)});
    }
  }
  return out;
}

}  // namespace zv::installtxn
