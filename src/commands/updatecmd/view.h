// The renderings of a kit update's result (styled text, plain text, the
// "update" JSON envelope) and the lines the update's steps show beside it.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "kits/kitupdate/kitupdate.h"

namespace zv::term {
struct Theme;
}

namespace zv::updatecmd {

class UpdateVM : public render::ViewModel {
 public:
  kitupdate::UpdateResult Result;
  bool Verbose = false;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// "Docs: <documentation site> | <documentation page>", under failed rows.
std::string DocsLine();

// "%d updated, %d new, %d skipped" and ", %d pruned" when some were.
std::string UpdateCountsLine(const kitupdate::UpdateResult& r);
// "<marker> channel <channel> (<source or default>)"; nothing for no channel.
Error WriteUpdateChannelPlain(io::Writer& w, const std::string& channel, const std::string& source);
Error WriteUpdateChannelPretty(io::Writer& w, const std::string& channel, const std::string& source,
                               const term::Theme& theme);
// The detail lines as they may be shown, with the --verbose hint when
// something was hidden.
std::vector<std::string> AttentionLines(const std::vector<std::string>& lines, bool verbose);
// "Skipping <runtime or kit>: no <channel> release is available yet." and
// the row's next step.
std::string StableReleaseUnavailableMessage(const kitupdate::GlobalKitUpdateResult& row);
// "1 group", "2 groups".
std::string Pluralize(int n, const std::string& word);

}  // namespace zv::updatecmd
