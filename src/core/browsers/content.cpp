// The content helpers every browser of the page shares.
#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/browsers/browsers.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::browsers {
namespace {

// Every leading and trailing double or single quotation mark removed.
std::string StripQuotes(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == '"' || v[b] == '\'')) ++b;
  while (e > b && (v[e - 1] == '"' || v[e - 1] == '\'')) --e;
  return std::string(v.substr(b, e - b));
}

// The lines of content split on "\n" only, as the files' authors wrote them.
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(content.substr(at));
      return out;
    }
    out.push_back(content.substr(at, nl - at));
    at = nl + 1;
  }
}

}  // namespace

std::string SanitizeContentPreview(std::string_view bytes) {
  std::string out(bytes.substr(0, std::min(bytes.size(), kPreviewLimit)));
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

std::string ReadUserContent(const std::string& path) {
  if (path.empty()) return "";
  Result<fsutil::File> f = fsutil::OpenRead(path);
  if (!f.ok()) return "";
  Result<std::string> data = f->ReadAll(kPreviewLimit + 1);
  if (!data.ok()) return "";
  return SanitizeContentPreview(*data);
}

std::string ReadKitContent(const ctx::Context& ctx, const kitsource::Source& source,
                           const kitsource::KitID& kit, const std::string& rel_path) {
  if (rel_path.empty()) return "";
  Result<std::string> data = source.Read(ctx, kit, rel_path);
  if (!data.ok()) return "";
  return SanitizeContentPreview(*data);
}

std::string FrontmatterValue(std::string_view content, std::string_view key) {
  std::vector<std::string_view> lines = Lines(content);
  if (lines.empty() || strutil::TrimSpace(lines[0]) != "---") return "";
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = strutil::TrimSpace(lines[i]);
    if (line == "---") return "";
    if (line.size() > key.size() && strutil::HasPrefix(line, key) && line[key.size()] == ':') {
      return StripQuotes(strutil::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return "";
}

std::string TomlStringValue(std::string_view content, std::string_view key) {
  const std::string lead = std::string(key) + " = ";
  for (std::string_view raw : Lines(content)) {
    std::string_view line = strutil::TrimSpace(raw);
    if (strutil::HasPrefix(line, lead)) {
      return StripQuotes(strutil::TrimSpace(line.substr(lead.size())));
    }
  }
  return "";
}

std::string DisplayName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '-', ' ');
  return std::string(strutil::TrimSpace(s));
}

std::string CategoryFromCommandID(std::string_view base) {
  size_t dash = base.find('-');
  return dash == std::string_view::npos ? "" : std::string(base.substr(0, dash));
}

bool ShouldIncludeGlobalSurfaces(const std::string& home) {
  const std::string user = env::UserHome();
  if (user.empty()) return false;
  if (pathx::Clean(home) == pathx::Join({user, ".zolvane"})) return true;
  // The runtimes' own variables first, in the table's order, then the
  // plugins folder's.
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    std::string_view var = row.browser_folders.ShowEnv;
    if (!var.empty() && !env::Get(var).empty()) return true;
  }
  return !env::Get("ZOLVANE_PLUGIN_DIR").empty();
}

Result<std::string> ResolveClaudeHarnessHome() {
  std::string over = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (!over.empty()) return over;
  const std::string user = env::UserHome();
  if (user.empty()) {
    return Error::New("browsers: resolve user home: $HOME is not defined");
  }
  return pathx::Join({user, ".claude"});
}

Result<std::string> ResolvePluginsRoot() {
  std::string over = env::Trimmed("ZOLVANE_PLUGIN_DIR");
  if (!over.empty()) return over;
  Result<std::string> home = ResolveClaudeHarnessHome();
  if (!home.ok()) return home.error();
  return pathx::Join({*home, "plugins"});
}

}  // namespace zv::browsers
