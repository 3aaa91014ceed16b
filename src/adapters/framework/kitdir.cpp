/*
 * Looks for one of three independent proofs in turn: the install manifest, then two plugin
 * identities. A proof that cannot be read, or does not fit, falls through to the next.
 */
#include "adapters/framework/kitdir.h"

#include "adapters/framework/manifest.h"
#include "install/doctor/kitdir.h"

namespace zv::framework {

namespace {

// Here the plugin name may carry the prefix, while the manifest rule allows it on the folder name.
bool NamesFolder(const std::string& plugin, const std::string& name) {
  return !plugin.empty() && (plugin == name || plugin == doctor::kKitDirPrefix + name);
}

}  // namespace

bool IsZolvaneKitDir(const std::string& name, const std::string& path) {
  auto manifest = ReadInstallManifest(path);
  if (manifest.ok() && *manifest && !(*manifest)->Kit.empty()) {
    const std::string& kit = (*manifest)->Kit;
    if (name == kit || name == doctor::kKitDirPrefix + kit) return true;
  }
  auto claude = doctor::ReadPluginIdentity(path, doctor::kClaudePluginManifest);
  if (claude.ok() && claude->AuthorName == doctor::kProductAuthor && NamesFolder(claude->Name, name))
    return true;
  auto codex = doctor::ReadPluginIdentity(path, doctor::kCodexPluginManifest);
  return codex.ok() && codex->InterfaceAuthor == doctor::kProductAuthor &&
         NamesFolder(codex->Name, name);
}

}  // namespace zv::framework
