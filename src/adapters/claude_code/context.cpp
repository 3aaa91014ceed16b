#include "adapters/claude_code/context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/sanitize/sanitize.h"

namespace zv::claude_code {

namespace {

const char kObserverKey = 0;
const char kSnapshotKey = 0;

}  // namespace

DestinationClass ClassifyDestination(const adapter::EmitRequest& req) {
  using runtimeinfo::Destination;
  const Destination d = req.Destination;
  if (d == Destination::kNativeGlobal) return DestinationClass::NativeGlobal;
  if (d == Destination::kNativeProject) return DestinationClass::NativeProject;
  if (d == Destination::kPluginGlobal) return DestinationClass::PluginGlobal;
  if (d == Destination::kPluginProject) return DestinationClass::PluginProject;
  if (d == Destination::kBuild) return DestinationClass::Build;
  if (d == Destination::kNone) {
    if (req.Global && !req.SkipActivation) return DestinationClass::NativeGlobal;
    if (!req.Global && req.PluginMode) return DestinationClass::PluginProject;
  }
  return DestinationClass::OtherPluginTree;
}

bool IsNative(DestinationClass c) {
  return c == DestinationClass::NativeGlobal || c == DestinationClass::NativeProject;
}

bool IsPlugin(DestinationClass c) {
  return c == DestinationClass::PluginGlobal || c == DestinationClass::PluginProject;
}

ctx::Context WithMutationObserverWithRemoval(
    const ctx::Context& ctx, decltype(MutationObserver::before) before,
    decltype(MutationObserver::beforeInput) before_input, decltype(MutationObserver::after) after,
    decltype(MutationObserver::afterRemoval) after_removal) {
  auto obs = std::make_shared<MutationObserver>();
  obs->before = std::move(before);
  obs->beforeInput = std::move(before_input);
  obs->after = std::move(after);
  obs->afterRemoval = std::move(after_removal);
  return ctx.WithValue(&kObserverKey, std::move(obs));
}

ctx::Context WithWriteIntentObserver(const ctx::Context& ctx,
                                     decltype(MutationObserver::beforeWrite) before_write) {
  auto obs = std::make_shared<MutationObserver>(MutationObserverFrom(ctx));
  obs->beforeWrite = std::move(before_write);
  return ctx.WithValue(&kObserverKey, std::move(obs));
}

MutationObserver MutationObserverFrom(const ctx::Context& ctx) {
  auto obs = ctx.Value<MutationObserver>(&kObserverKey);
  return obs ? *obs : MutationObserver{};
}

ctx::Context WithHookRuntimeSnapshot(const ctx::Context& ctx, HookRuntimeSnapshotFunc fn) {
  return ctx.WithValue(&kSnapshotKey, std::make_shared<HookRuntimeSnapshotFunc>(std::move(fn)));
}

HookRuntimeSnapshotFunc HookRuntimeSnapshotFrom(const ctx::Context& ctx) {
  auto fn = ctx.Value<HookRuntimeSnapshotFunc>(&kSnapshotKey);
  return fn ? *fn : HookRuntimeSnapshotFunc{};
}

namespace {

// Binary files, texts with a NUL among their first 512 bytes and plain
// ASCII text come out of the scrub as they went in.
bool ScrubLeavesAsIs(std::string_view data, std::string_view path) {
  if (!IsTextPath(path)) return true;
  if (data.substr(0, 512).find('\0') != std::string_view::npos) return true;
  return sanitize::IsASCII(data);
}

}  // namespace

std::string ScrubEmitContent(std::string&& data, std::string_view path, io::Writer* warn) {
  if (ScrubLeavesAsIs(data, path)) return std::move(data);
  return ScrubEmitContent(std::string_view(data), path, warn);
}

std::string ScrubEmitContent(std::string_view data, std::string_view path, io::Writer* warn) {
  if (ScrubLeavesAsIs(data, path)) return std::string(data);
  sanitize::Normalized n = sanitize::Normalize(data);
  if (!n.removed.empty() && env::Get("ZOLVANE_QUIET_EMITTER") != "1") {
    io::Writer& w = warn ? *warn : io::Stderr();
    (void)w.Write(fmt::format("[!] skill emit: stripped {} invisible chars from {}\n",
                              n.removed.size(), path));
  }
  return std::move(n.text);
}

Result<std::string> UserHome() {
  std::string home = env::Get("HOME");
  if (home.empty()) home = env::Get("USERPROFILE");
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Result<std::string> ResolveClaudeHomeFromEnv() {
  std::string v = env::Get("ZOLVANE_CLAUDE_HOME");
  if (!v.empty()) return v;
  auto home = UserHome();
  if (!home.ok())
    return Errorf("plugin activation: cannot determine home directory: {}", home.error());
  return pathx::Join({*home, ".claude"});
}

std::string ResolvePluginsRootFor(const std::string& claude_home) {
  std::string v = env::Get("ZOLVANE_PLUGIN_DIR");
  if (!v.empty()) return v;
  return pathx::Join({claude_home, "plugins"});
}

Result<SettingsObject> LoadClaudeSettingsRaw(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return SettingsObject{};
    return Errorf("read {}: {}", path, data.error());
  }
  return DecodeClaudeSettingsRaw(*data, path);
}

Result<SettingsObject> DecodeClaudeSettingsRaw(std::string_view data, const std::string& path) {
  // The user's file is rewritten from what is read here: a key given twice
  // is refused rather than one of its values dropped, and text that is not
  // valid UTF-8 is kept as it was (the settings writers encode with
  // keep_invalid_utf8).
  json::DecodeOptions dopts;
  dopts.reject_duplicate_keys = true;
  dopts.keep_invalid_utf8 = true;
  auto v = json::Decode(data, dopts);
  if (!v.ok()) {
    // The decoder refuses anything after the first value; a first value that
    // decoded is reported as trailing content, as a streaming reader would.
    if (v.error().Message().find("after top-level value") != std::string::npos)
      return Errorf("parse {}: trailing JSON content", path);
    return Errorf("parse {}: {}", path, v.error());
  }
  if (v->is_null()) return Errorf("parse {}: settings JSON must be an object", path);
  if (!v->is_object())
    return Errorf("parse {}: json: cannot unmarshal {} into an object", path, json::TypeName(*v));
  return v->as_object();
}

}  // namespace zv::claude_code
