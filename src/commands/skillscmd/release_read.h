// The read-only look at a Vendra release: resolve names the release a
// reference selects and the signature facts behind it, inspect shows its
// verified manifest, read returns one verified, non-executable file as
// untrusted content. The operations and their records are shared with the
// skill MCP server's resolve, inspect and read tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/skillsource/provider.h"

namespace zv::skillscmd {

// The largest content read hands out (256 KiB).
inline constexpr size_t kReadCap = 262144;

struct VendraResolveData {
  std::string Identity, Version, ReleaseDigest, Trust;
  std::string Provider, Host, KeyID, ManifestDigest;
  bool Offline = false;  // the warnings hold offline_stale (then also stale)
  std::vector<std::string> Warnings;
  json::Value ToValue() const;  // also the first members of the inspect data
};

struct VendraInspectData {
  VendraResolveData Resolve;  // warnings and cache of resolution and metadata
  skillsource::Metadata Meta;
  json::Value ToValue() const;
};

struct VendraReadData {
  VendraResolveData Resolve;  // the provenance; warnings of both reads
  skillsource::Publisher Publisher;
  std::optional<skillsource::SourceProvenance> Provenance;
  std::string SHA256;
  std::string Path;
  int64_t Size = 0;
  bool Truncated = false;
  std::string Content;
  json::Value ToValue() const;
};

Result<VendraResolveData> ResolveVendra(const ctx::Context& ctx, skillsource::Provider& provider,
                                        const skillsource::Reference& ref);
Result<VendraInspectData> InspectVendra(const ctx::Context& ctx, skillsource::Provider& provider,
                                        const skillsource::Reference& ref);
Result<VendraReadData> ReadVendraFile(const ctx::Context& ctx, skillsource::Provider& provider,
                                      const std::string& path, const skillsource::Reference& ref);

// A file is readable when it is not executable and not a declared script.
bool ReadableFile(const skillsource::File& file, const std::vector<std::string>& declared);

struct CappedContent {
  std::string text;
  bool truncated = false;
};
// At most limit bytes cut at a character start, invalid UTF-8 replaced, and
// the truncation marker when cut.
// Formerly capContent.
CappedContent CapContent(std::string_view bytes, size_t limit);

std::string ResolvePlain(const VendraResolveData& d);
std::string InspectPlain(const VendraInspectData& d);
// The provenance banner read writes on the error stream in text mode.
std::string VendraBanner(const VendraReadData& d, bool quiet);

class VendraResolveVM : public render::ViewModel {
 public:
  explicit VendraResolveVM(VendraResolveData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  VendraResolveData d_;
};

class VendraInspectVM : public render::ViewModel {
 public:
  explicit VendraInspectVM(VendraInspectData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  VendraInspectData d_;
};

class VendraReadVM : public render::ViewModel {
 public:
  explicit VendraReadVM(VendraReadData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  VendraReadData d_;
};

}  // namespace zv::skillscmd
