// `zv versions`: the running executable, every installed kit destination and
// every installed skill beside the latest releases, as core/versionlookup
// finds them; the table, its narrow layout and the JSON document. It never
// changes an install.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "core/versionlookup/versionlookup.h"
#include "state/versions/versions.h"

namespace zv::versionscmd {

struct BinaryMeta {
  std::string Version, Commit, Date;
};

// The inventory of a project folder comes from the command table, which
// fills it from the adapters' install paths.
std::unique_ptr<cmdtree::Command> NewCmd(const BinaryMeta& meta,
                                         versionlookup::InventoryFn inventory);

// ---- the view ------------------------------------------------------------

struct VersionRow {
  std::string Type, Name, Source, Installed, Available, Health, CheckState, VersionState,
      Compatibility, Channel, ChannelSource, Destination, Note, Status;
};

struct VersionsRenderer {
  term::Theme Theme;
  std::string Render(const std::vector<VersionRow>& rows, const std::string& footer) const;
  bool Narrow() const;
  std::vector<std::string> DetailLines(const VersionRow& r) const;
  std::string StatusText(const VersionRow& r) const;
};

class VersionsVM : public render::ViewModel {
 public:
  explicit VersionsVM(versions::Output out) : Out(std::move(out)) {}
  versions::Output Out;

  std::vector<VersionRow> Rows() const;
  std::string Footer() const;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

std::string StatusLabel(const VersionRow& r);
std::string BinaryChannelNote(const versions::BinaryInfo& b);

}  // namespace zv::versionscmd
