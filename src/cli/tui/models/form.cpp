#include "cli/tui/models/form.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::tui::models {

namespace {

// The form's colours, light and dark background: constants, so that no
// run builds them at start-up.
struct Colour {
  const char* light;
  const char* dark;
};
constexpr Colour kActiveLabel{"#7C3AED", "#A78BFA"};
constexpr Colour kError{"#B91C1C", "#FC8181"};
constexpr Colour kHelpKey{"#909090", "#626262"};
constexpr Colour kHelpDesc{"#B2B2B2", "#4A4A4A"};
constexpr Colour kHelpSep{"#DDDADA", "#3C3C3C"};

}  // namespace

FormModel::FormModel(std::vector<FormField> fields, const term::Capabilities& caps)
    : fields_(std::move(fields)) {
  const term::ColorProfile depth = caps.NoColor ? term::ColorProfile::NoColor : caps.Profile;
  const term::Style base(depth);
  auto fg = [&](const Colour& c) { return base.Foreground(caps.IsDark ? c.dark : c.light); };
  active_label_ = fg(kActiveLabel).Bold();
  error_style_ = fg(kError).Bold();
  help_key_ = fg(kHelpKey);
  help_desc_ = fg(kHelpDesc);
  help_sep_ = fg(kHelpSep);

  const bool styled = depth != term::ColorProfile::NoColor;
  inputs_.reserve(fields_.size());
  for (const FormField& f : fields_) {
    TextInput in;
    in.Placeholder = f.Placeholder;
    in.Echo = f.Echo;
    in.FaintPlaceholder = styled;
    inputs_.push_back(std::move(in));
  }
  if (!inputs_.empty()) (void)inputs_[0].Focus();
}

Cmd FormModel::Init() { return inputs_.empty() ? Cmd() : Blink(); }

Cmd FormModel::Update(const Msg& msg) {
  if (const WindowSizeMsg* ws = std::get_if<WindowSizeMsg>(&msg)) {
    if (ws->Width > 0) width_ = ws->Width;
    return {};
  }
  if (const KeyMsg* k = std::get_if<KeyMsg>(&msg)) {
    const std::string& key = k->Name;
    if (key == "esc" || key == "ctrl+c") {
      cancelled_ = true;
      return Cmd::Quit();
    }
    if (key == "tab" || key == "enter") {
      err_msg_.clear();
      if (inputs_.empty()) {
        done_ = true;
        return Cmd::Quit();
      }
      if (fields_[active_].Required && strutil::TrimSpace(inputs_[active_].Value()).empty()) {
        err_msg_ = fmt::format("{} is required", fields_[active_].Label);
        return {};
      }
      if (active_ + 1 == inputs_.size()) {
        done_ = true;
        return Cmd::Quit();
      }
      inputs_[active_].Blur();
      ++active_;
      return inputs_[active_].Focus();
    }
    if (key == "shift+tab") {
      err_msg_.clear();
      if (active_ > 0 && !inputs_.empty()) {
        inputs_[active_].Blur();
        --active_;
        (void)inputs_[active_].Focus();
      }
      return Blink();
    }
  }
  if (inputs_.empty()) return {};
  return inputs_[active_].Update(msg);
}

std::string FormModel::RenderHelp() const {
  const std::vector<std::pair<const char*, const char*>> entries = {
      {"tab/enter", "next field"}, {"shift+tab", "prev field"}, {"ctrl+c/esc", "cancel"}};
  std::vector<std::string> parts;
  for (const auto& [key, desc] : entries)
    parts.push_back(help_key_.Render(key) + " " + help_desc_.Render(desc));
  return strutil::Join(parts, help_sep_.Render(" • "));
}

std::string FormModel::View() const {
  if (done_ || cancelled_) return "";
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    std::string label = fields_[i].Label + (fields_[i].Required ? " *" : "");
    if (i == active_) {
      out += "> " + active_label_.Render(label) + "\n";
      out += "  " + inputs_[i].View() + "\n";
    } else {
      std::string shown = inputs_[i].Value().empty() ? "(empty)" : inputs_[i].Echoed();
      out += "  " + label + "\n";
      out += "  " + shown + "\n";
    }
    out += "\n";
  }
  if (!err_msg_.empty()) out += error_style_.Render("[!] " + err_msg_) + "\n";
  out += RenderHelp() + "\n";
  return out;
}

std::optional<std::map<std::string, std::string>> FormModel::Values() const {
  if (!done_) return std::nullopt;
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < fields_.size(); ++i) out[fields_[i].Label] = inputs_[i].Value();
  return out;
}

FormModel NewForm(std::vector<FormField> fields, const term::Capabilities& caps) {
  return FormModel(std::move(fields), caps);
}

FormModel NewForm(std::vector<FormField> fields) {
  return FormModel(std::move(fields), term::DetectCapabilities());
}

}  // namespace zv::tui::models
