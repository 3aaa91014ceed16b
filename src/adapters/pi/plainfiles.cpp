#include "adapters/pi/plainfiles.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "adapters/pi/paths.h"
#include "adapters/pi/skills.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitloader/value.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/noderunner/resolve.h"
#include "platform/procx/procx.h"

namespace zv::pi {
namespace {

using strutil::Quote;

}  // namespace

Result<std::string> PrepareMCPSidecar(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "mcp");
  if (v == nullptr || v->is_null()) return std::string();
  if (IsDisabled(req, "mcp", "mcp")) return std::string();
  json::Value j;
  if (!kitloader::ToJSON(*v, &j))
    return Errorf("pi emitter: encode MCP sidecar: {}",
                  Error::New("json: unsupported value: " + kitloader::PlainText(*v)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(j, opts);
}

Result<CategoryResult> EmitMCPSidecar(const ctx::Context& ctx, const std::string& extension_root,
                                      const std::string& anchor, const std::string& mcp_path,
                                      const framework::EmitRequest& req, const std::string& data,
                                      ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  for (const std::string& p : {extension_root, mcp_path})
    if (Error e = RejectForeignCodingAgentPath(p, AuthorizedProfile(req.Global, anchor)))
      return Errorf("pi emitter: {}", e);
  const std::string folder = pathx::Dir(pathx::Clean(mcp_path));
  if (Error e = ValidateCategoryPath(Category::MCP, anchor, folder, mcp_path)) return e;
  const ProfileGuard guard(AuthorizedProfile(req.Global, anchor));
  if (Error e = ValidateOwnedMCPPath(mcp_path, anchor, guard)) return Errorf("pi emitter: {}", e);
  auto siblings = ReadSiblingNativeIndexClaims(
      extension_root, [&](const std::string& p) { return ValidateOwnedMCPPath(p, anchor, guard); });
  if (!siblings.ok()) return siblings.error();
  const std::string path = pathx::Clean(mcp_path);
  ManagedWriteOptions opts;
  opts.force = req.Force;
  opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
  const auto owned = ReadOwnedNativeHashes(extension_root);
  if (auto it = owned.find(path); it != owned.end()) opts.ownedHash = it->second;
  opts.siblingClaims = *siblings;
  // mcp.json is a name the user's own MCP setup uses too: a file there that
  // no kit wrote is the user's, and the kit's inactive copy gives way to it.
  if (opts.ownedHash.empty() && siblings->find(path) == siblings->end()) {
    auto current = fsutil::ReadFile(path);
    if (current.ok() && *current != data) {
      outcomes.preserveWarnings.push_back(fmt::format(
          "pi: kept the user's {}; the kit's MCP export was not written there", Quote(path)));
      CategoryResult kept;
      kept.preservedPaths.push_back(path);
      return kept;
    }
  }
  auto r = WriteManagedProjectFile(ctx, anchor, folder, path, data, opts);
  if (!r.ok()) return r.error();
  return SettleSingleWrite(*r, extension_root, path, data, opts, outcomes);
}

Result<StatuslineEntryRef> StatuslineEntry(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "statusline");
  if (v == nullptr) return StatuslineEntryRef{};
  auto [entries, isList] = SkillEntryList(*v);
  if (entries.size() != 1 || entries[0].path.back() == '/')
    return Error::New("pi emitter: statusline export must contain exactly one file");
  return StatuslineEntryRef{entries[0].name, entries[0].path};
}

bool ShouldSkipStatusline(const std::string& name, const std::string& path,
                          const framework::EmitRequest& req) {
  std::vector<std::string> keys = {"statusline"};
  if (!name.empty() && name != "statusline") keys.push_back(name);
  std::string last = path.substr(path.find_last_of("/\\") == std::string::npos
                                     ? 0
                                     : path.find_last_of("/\\") + 1);
  if (size_t dot = last.rfind('.'); dot != std::string::npos) last = last.substr(0, dot);
  if (!last.empty() && last != "statusline") keys.push_back(last);
  for (const std::string& k : keys)
    if (IsDisabled(req, "statusline", k)) return true;
  return false;
}

Result<std::optional<PlannedStatusline>> PrepareStatuslineFile(const ctx::Context& ctx,
                                                               const framework::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  auto entry = StatuslineEntry(req);
  if (!entry.ok()) return entry.error();
  if (entry->path.empty() || ShouldSkipStatusline(entry->name, entry->path, req))
    return std::optional<PlannedStatusline>();
  auto data = ReadSkillFromChain(ctx, entry->path, req);
  if (!data.ok())
    return Errorf("pi emitter: read statusline {}: {}", Quote(entry->path), data.error());
  if (auto node = noderunner::Resolve(); node.ok())
    if (Error e = ValidateStatuslineSyntax(ctx, *node, *data))
      return Errorf("pi emitter: invalid statusline source {}: {}", Quote(entry->path), e);
  return std::optional<PlannedStatusline>(
      PlannedStatusline{"zv-" + req.Kit->Name + "-statusline.cjs", std::move(data).value()});
}

Error ValidateStatuslineSyntax(const ctx::Context& ctx, const std::string& node_path,
                               const std::string& data) {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  std::string tmpl = pathx::Join({dir, "zv-pi-statusline-XXXXXX.cjs"});
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return fsutil::NewPathError("open", tmpl, fsutil::Errno(errno));
  Error werr;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = fsutil::NewPathError("write", tmpl, fsutil::Errno(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !werr) werr = fsutil::NewPathError("close", tmpl, fsutil::Errno(errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmpl};
  if (werr) return werr;
  procx::RunSpec check;
  check.program = node_path;
  check.args = {"--check", tmpl};
  check.combine_output = true;
  check.timeout = std::chrono::seconds(30);
  auto run = procx::Run(ctx, check);
  if (!run.ok())
    return Errorf("node --check: {}: {}", run.error(), "");
  if (!run->ok())
    return Errorf("node --check: {}: {}", procx::DescribeExit(*run, check.timeout),
                  std::string(strutil::TrimSpace(run->out)));
  return {};
}

}  // namespace zv::pi
