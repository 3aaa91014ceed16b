#include "adapters/claude_code/context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/sanitize/sanitize.h"

namespace zv::claude_code {

namespace {


}  // namespace

DestinationClass ClassifyDestination(const framework::EmitRequest& req) {
  using runtimeinfo::Destination;
  const Destination d = req.Destination;
  if (d.IsNative() && d.IsUserWide()) return DestinationClass::NativeGlobal;
  if (d.IsNative() && d.IsProject()) return DestinationClass::NativeProject;
  if (d.IsPlugin() && d.IsUserWide()) return DestinationClass::PluginGlobal;
  if (d.IsPlugin() && d.IsProject()) return DestinationClass::PluginProject;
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
