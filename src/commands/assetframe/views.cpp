/*
 * Turns the results of the asset commands into JSON, plain text or themed text. Each view holds
 * its result by value and only reads it, so it can be rendered in any form and in any order. The
 * JSON forms of install and remove add the reference to their own members, sort them and wrap them
 * in a named envelope. Lists go through AssetRenderer and details through WriteDetailLines, where
 * the theme decides the styling.
 */
#include "commands/assetframe/views.h"

#include <fmt/core.h>

#include "base/strutil/strutil.h"
#include "cli/cliui/widgets.h"

namespace zv::assetframe {

namespace {

// Shown under the empty message of both list and search, which share AssetRenderer.
constexpr const char* kEmptyHint = "Install a kit to populate this list.";

// Takes the object by value, so callers move theirs in and get it back with the three reference
// members added. A member already named asset, kit or ref would clash with these.
json::Value RefMembers(const kitassets::Ref& ref, json::Object extra) {
  extra.Set("asset", ref.Asset);
  extra.Set("kit", ref.Kit);
  extra.Set("ref", ref.String());
  return json::Value(std::move(extra));
}

// Members in ascending key order, as the documents promise.
json::Value SortedObject(const json::Value& v) {
  // Works on a copy of the members and orders the top level only; nested objects keep their own
  // order. The argument must be an object.
  std::vector<std::pair<std::string, json::Value>> members(v.as_object().begin(),
                                                           v.as_object().end());
  // Compares the keys alone, so the JSON values need no ordering of their own.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [k, val] : members) out.Set(k, std::move(val));
  return json::Value(std::move(out));
}

}  // namespace

std::string AssetRenderer::RenderList(const std::vector<kitassets::AssetRow>& rows,
                                      const std::string& emptyMessage) const {
  // Returns before the header, so an empty result has no title or column names.
  if (rows.empty()) return cliui::RenderEmptyState(emptyMessage, {kEmptyHint}, Theme);
  const std::vector<cliui::Column> columns = {{"NAME", cliui::ValueAccent, false},
                                              {"DESCRIPTION", cliui::ValuePlain, true},
                                              {"SOURCE", cliui::ValueMuted, false},
                                              {"STATUS", cliui::ValueMuted, false}};
  std::vector<std::vector<std::string>> cells;
  // The four cells must stay in the order of the four columns above.
  for (const kitassets::AssetRow& r : rows) cells.push_back({r.Name, r.Description, r.Source, r.Status});
  return cliui::Header(Title, Theme) + cliui::Table(columns, cells, Theme) + "\n";
}

std::string TitleOf(const std::string& jsonKey) {
  // Guards the t[0] below, which needs at least one character, and matches the "items" key the
  // list view uses when it has none.
  if (jsonKey.empty()) return "Items";
  std::string t = jsonKey;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

Result<json::Value> InstallResultVM::ToJSON() const {
  json::Object o;
  o.Set("env_installed", report_.EnvInstalled);
  o.Set("files_written", report_.FilesWritten);
  // path, runtime_loads and note appear only when there is something to say; readers must treat
  // their absence as normal. runtime_loads is never written as true.
  if (!report_.Path.empty()) o.Set("path", report_.Path);
  if (!report_.NotLoaded.empty()) {
    o.Set("runtime_loads", false);
    o.Set("note", report_.NotLoaded);
  }
  o.Set("success", true);
  // Sorting comes last, once the reference members are in. A full result reads asset,
  // env_installed, files_written, kit, note, path, ref, runtime_loads, success.
  return render::WrapJSON("assets.install", SortedObject(RefMembers(ref_, std::move(o)))).ToValue();
}

namespace {

// Where the copy went and what the runtimes make of it, under the result.
std::string CopyLines(const kitassets::InstallReport& r) {
  // Each part brings its own newline, so an empty report adds nothing, not even a blank line.
  std::string out;
  if (!r.Path.empty()) out += fmt::format("    wrote {}\n", r.Path);
  if (!r.NotLoaded.empty()) out += fmt::format("    {}\n", r.NotLoaded);
  return out;
}

}  // namespace

Error InstallResultVM::ToPlain(io::Writer& out) const {
  return out.Write(fmt::format("[OK] installed {}  -  {} files{}\n{}", ref_.String(),
                               report_.FilesWritten,
                               report_.EnvInstalled ? " (runtime env ready)" : "",
                               CopyLines(report_)));
}

Error InstallResultVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  // The leading space sits inside the optional text, so no stray space is left when it is absent.
  const std::string env = report_.EnvInstalled ? theme.Faint.Render(" (runtime env ready)") : "";
  return out.Write(fmt::format(
      "{} installed {}  -  {}{}\n", theme.Marker("ok"), theme.Bold.Render(ref_.String()),
      theme.Faint.Render(fmt::format("{} files", report_.FilesWritten)), env) +
      CopyLines(report_));
}

Result<json::Value> RemoveResultVM::ToJSON() const {
  json::Object o;
  o.Set("not_installed", result_.NotInstalled);
  // Always the opposite of not_installed, so a script can test either one.
  o.Set("removed", !result_.NotInstalled);
  return render::WrapJSON("assets.remove", SortedObject(RefMembers(result_.Ref, std::move(o))))
      .ToValue();
}

Error RemoveResultVM::ToPlain(io::Writer& out) const {
  if (result_.NotInstalled)
    return out.Write(fmt::format("[i] {}  -  nothing to remove\n", result_.Ref.String()));
  return out.Write(fmt::format("[OK] removed {}\n", result_.Ref.String()));
}

Error RemoveResultVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  const std::string ref = theme.Bold.Render(result_.Ref.String());
  if (result_.NotInstalled)
    return out.Write(fmt::format("{} {}  -  {}\n", theme.Marker("info"), ref,
                                 theme.Faint.Render("nothing to remove")));
  return out.Write(fmt::format("{} removed {}\n", theme.Marker("fail"), ref));
}

// A null theme means plain text; ToPlain of the detail view passes one.
Error WriteDetailLines(io::Writer& out, const std::vector<std::string>& lines,
                       const term::Theme* theme) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (theme != nullptr) line = i == 0 ? theme->Bold.Render(line) : theme->Faint.Render(line);
    // Stops at the first failed write and returns that error; lines already written stay written.
    if (Error err = out.Write(line + "\n")) return err;
  }
  return {};
}

}  // namespace zv::assetframe
