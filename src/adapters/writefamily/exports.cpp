#include "adapters/writefamily/exports.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::writefamily {
namespace {

using strutil::Quote;

// Formerly `trimmed`.
std::string TrimmedCopy(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

std::string TextMember(const kitloader::Value& map, std::string_view key) {
  const kitloader::Value* v = map.Get(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

std::string_view DropTrailingSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

EntryListResult EntryList(const Member& m, const kitloader::Value& value) {
  EntryListResult out;
  if (!value.is_list()) return out;
  out.isList = true;
  const bool verbatim = m.VerbatimExports;
  for (const kitloader::Value& el : value.as_list()) {
    if (el.is_map()) {
      ExportEntry e{TextMember(el, "name"), TextMember(el, "path")};
      if (!verbatim) {
        e.name = TrimmedCopy(e.name);
        e.path = strutil::ReplaceAll(TrimmedCopy(e.path), "\\", "/");
      }
      if (e.path.empty()) continue;
      out.entries.push_back(std::move(e));
    } else if (el.is_string() && verbatim) {
      out.entries.push_back(ExportEntry{"", el.as_string()});
    }
  }
  if (verbatim) {
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const ExportEntry& a, const ExportEntry& b) { return a.path < b.path; });
  } else {
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const ExportEntry& a, const ExportEntry& b) {
                       if (a.path != b.path) return a.path < b.path;
                       return a.name < b.name;
                     });
  }
  return out;
}

std::string EntryName(const Member& m, std::string_view name, std::string_view path) {
  if (!name.empty()) return std::string(name);
  std::string_view rest = DropTrailingSlash(path);
  size_t cut = rest.find_last_of("/\\");
  std::string last = std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
  if (rest.empty()) last = ".";
  if (!m.VerbatimExports) {
    size_t dot = last.rfind('.');
    if (dot != std::string::npos) last.erase(dot);
  }
  return last;
}

bool SafeLeafName(std::string_view name) {
  std::string t = TrimmedCopy(name);
  if (t.empty() || t == "." || t == ".." || pathx::IsAbs(t)) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<kitsource::KitID> SourceOwners(const framework::EmitRequest& req) {
  std::vector<kitsource::KitID> out;
  if (!req.Kit) return out;
  out.emplace_back(req.Kit->Name);
  if (!req.Kit->Extends.empty() && kitsource::IsValidKitID(req.Kit->Extends))
    out.emplace_back(req.Kit->Extends);
  return out;
}

Result<std::string> ReadFromChain(const ctx::Context& ctx, std::string_view path,
                                  const framework::EmitRequest& req) {
  if (!req.Source) return Error::New("kit source is required");
  Error first;
  for (const kitsource::KitID& owner : SourceOwners(req)) {
    auto data = req.Source->Read(ctx, owner, path);
    if (data.ok()) return data;
    if (!first) first = data.error();
  }
  if (!first) return Error::New("kit is required");
  return first;
}

kitsource::KitID SourceOwnerForDir(const ctx::Context& ctx, std::string_view dir,
                                   const framework::EmitRequest& req) {
  std::string_view d = DropTrailingSlash(dir);
  if (req.Source) {
    for (const kitsource::KitID& owner : SourceOwners(req)) {
      auto there = req.Source->Exists(ctx, owner, d);
      if (there.ok() && *there) return owner;
    }
  }
  return req.Kit ? kitsource::KitID(req.Kit->Name) : kitsource::KitID();
}

Result<std::vector<PlannedFile>> PlanEntryFiles(const ctx::Context& ctx, std::string_view,
                                                std::string_view path,
                                                const framework::EmitRequest& req) {
  std::vector<PlannedFile> out;
  if (path.empty() || path.back() != '/') {
    auto data = ReadFromChain(ctx, path, req);
    if (!data.ok()) return data.error();
    out.push_back(PlannedFile{"", std::string(path), std::move(data).value()});
    return out;
  }
  const kitsource::DirWalker* walker = req.Source ? kitsource::AsDirWalker(*req.Source) : nullptr;
  if (walker == nullptr) return Error::New("source cannot walk directory export " + Quote(path));
  const std::string folder(DropTrailingSlash(path));
  const kitsource::KitID owner = SourceOwnerForDir(ctx, folder, req);
  const std::string prefix = folder + "/";
  Error err = walker->WalkDir(ctx, owner, path, [&](const std::string& rel) -> Error {
    std::string cleaned = pathx::Clean(strutil::ReplaceAll(rel, "\\", "/"));
    if (!strutil::HasPrefix(cleaned, prefix))
      return Error::New("walked path " + Quote(cleaned) + " escapes export " + Quote(path));
    auto data = req.Source->Read(ctx, owner, cleaned);
    if (!data.ok()) return data.error();
    out.push_back(PlannedFile{cleaned.substr(prefix.size()), cleaned, std::move(data).value()});
    return {};
  });
  if (err) return err;
  std::sort(out.begin(), out.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.relPath < b.relPath; });
  return out;
}

}  // namespace zv::writefamily
