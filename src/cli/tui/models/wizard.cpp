#include "cli/tui/models/wizard.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"

namespace zv::tui::models {

namespace {

// The blink id that carries the context poll: no text input uses it.
constexpr int kPollID = -2;

Cmd Poll() { return Cmd::Tick(kContextPoll, BlinkMsg{kPollID, 0}); }

// Words wrapped to the width, for descriptions.
std::string Wrap(std::string_view text, int width) {
  const size_t w = width > 20 ? static_cast<size_t>(width - 2) : 78;
  std::string out, line;
  for (const std::string& word : strutil::Fields(text)) {
    if (!line.empty() && strutil::DisplayWidth(line) + 1 + strutil::DisplayWidth(word) > w) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

}  // namespace

Field TextField(std::string title, std::string description, std::function<std::string()> get,
                std::function<void(const std::string&)> set, bool masked,
                std::function<std::string(const std::string&)> validate) {
  Field f;
  f.Kind = FieldKind::Text;
  f.Title = std::move(title);
  f.Description = std::move(description);
  f.GetText = std::move(get);
  f.SetText = std::move(set);
  f.Masked = masked;
  f.Validate = std::move(validate);
  return f;
}

Field SelectField(std::string title, std::string description, std::vector<Option> options,
                  std::function<std::string()> get, std::function<void(const std::string&)> set) {
  Field f;
  f.Kind = FieldKind::Select;
  f.Title = std::move(title);
  f.Description = std::move(description);
  f.Options = std::move(options);
  f.GetSelected = [get = std::move(get)] { return std::vector<std::string>{get()}; };
  f.SetSelected = [set = std::move(set)](const std::vector<std::string>& v) {
    set(v.empty() ? std::string() : v.front());
  };
  return f;
}

Field MultiSelectField(std::string title, std::string description, std::vector<Option> options,
                       std::function<std::vector<std::string>()> get,
                       std::function<void(const std::vector<std::string>&)> set) {
  Field f;
  f.Kind = FieldKind::MultiSelect;
  f.Title = std::move(title);
  f.Description = std::move(description);
  f.Options = std::move(options);
  f.GetSelected = std::move(get);
  f.SetSelected = std::move(set);
  return f;
}

Field ConfirmField(std::string title, std::string description, std::string affirmative,
                   std::string negative, std::function<bool()> get, std::function<void(bool)> set) {
  Field f;
  f.Kind = FieldKind::Confirm;
  f.Title = std::move(title);
  f.Description = std::move(description);
  f.Affirmative = std::move(affirmative);
  f.Negative = std::move(negative);
  f.GetBool = std::move(get);
  f.SetBool = std::move(set);
  return f;
}

WizardTheme PlainWizardTheme() { return WizardTheme{}; }

WizardTheme StockWizardTheme(const term::Capabilities& caps) {
  if (caps.NoColor) return PlainWizardTheme();
  const term::Style base(caps.Profile);
  auto fg = [&](const char* light, const char* dark) {
    return base.Foreground(caps.IsDark ? dark : light);
  };
  WizardTheme t;
  t.Border = fg("#9CA3AF", "#6B7280");
  t.Title = fg("#7C3AED", "#A78BFA").Bold();
  t.Description = fg("#6B7280", "#9CA3AF");
  t.ErrorMark = t.ErrorMessage = fg("#B91C1C", "#FC8181");
  t.Selected = t.SelectedPrefix = fg("#047857", "#34D399");
  t.Unselected = t.UnselectedPrefix = t.Description;
  t.FocusedButton = t.Title;
  t.BlurredButton = t.Description;
  t.Placeholder = t.Description;
  t.Prompt = t.Title;
  return t;
}

WizardModel::WizardModel(std::vector<Field> fields, WizardTheme theme, ctx::Context ctx)
    : fields_(std::move(fields)), theme_(std::move(theme)), ctx_(std::move(ctx)) {
  if (!fields_.empty()) (void)Enter(0);
}

Cmd WizardModel::Init() {
  if (fields_.empty()) {
    done_ = true;
    return Cmd::Quit();
  }
  std::vector<Cmd> cmds{Poll()};
  if (fields_[page_].Kind == FieldKind::Text) cmds.push_back(Blink());
  return Cmd::Batch(std::move(cmds));
}

Cmd WizardModel::Enter(size_t page) {
  page_ = page;
  err_.clear();
  const Field& f = fields_[page_];
  switch (f.Kind) {
    case FieldKind::Text: {
      input_ = TextInput();
      input_.Echo = f.Masked ? EchoMode::Password : EchoMode::Normal;
      // The plain theme draws no escape sequences, the cursor included.
      input_.StyledCursor = theme_.Prompt.IsBold();
      input_.FaintPlaceholder = false;
      input_.Placeholder = f.Placeholder;
      input_.SetValue(f.GetText ? f.GetText() : std::string());
      return input_.Focus();
    }
    case FieldKind::Select:
    case FieldKind::MultiSelect: {
      std::vector<std::string> current = f.GetSelected ? f.GetSelected() : std::vector<std::string>{};
      marked_.assign(f.Options.size(), false);
      cursor_ = 0;
      bool cursor_set = false;
      for (size_t i = 0; i < f.Options.size(); ++i) {
        bool on = std::find(current.begin(), current.end(), f.Options[i].Value) != current.end();
        marked_[i] = on;
        if (on && !cursor_set) {
          cursor_ = i;
          cursor_set = true;
        }
      }
      return {};
    }
    case FieldKind::Confirm:
      yes_ = f.GetBool && f.GetBool();
      return {};
  }
  return {};
}

bool WizardModel::Accept() {
  const Field& f = fields_[page_];
  switch (f.Kind) {
    case FieldKind::Text: {
      if (f.Validate) {
        std::string msg = f.Validate(input_.Value());
        if (!msg.empty()) {
          err_ = std::move(msg);
          return false;
        }
      }
      if (f.SetText) f.SetText(input_.Value());
      return true;
    }
    case FieldKind::Select:
      if (f.SetSelected && cursor_ < f.Options.size()) f.SetSelected({f.Options[cursor_].Value});
      return true;
    case FieldKind::MultiSelect: {
      std::vector<std::string> chosen;
      for (size_t i = 0; i < f.Options.size(); ++i)
        if (marked_[i]) chosen.push_back(f.Options[i].Value);
      if (f.SetSelected) f.SetSelected(chosen);
      return true;
    }
    case FieldKind::Confirm:
      if (f.SetBool) f.SetBool(yes_);
      return true;
  }
  return true;
}

Cmd WizardModel::Update(const Msg& msg) {
  if (const BlinkMsg* b = std::get_if<BlinkMsg>(&msg); b && b->ID == kPollID) {
    if (ctx_.Done()) {
      cancelled_ = true;
      return Cmd::Quit();
    }
    return Poll();
  }
  if (const WindowSizeMsg* ws = std::get_if<WindowSizeMsg>(&msg)) {
    if (ws->Width > 0) width_ = ws->Width;
    return {};
  }
  if (done_ || cancelled_ || fields_.empty()) return {};
  const Field& f = fields_[page_];
  if (const KeyMsg* k = std::get_if<KeyMsg>(&msg)) {
    const std::string& key = k->Name;
    if (key == "esc" || key == "ctrl+c") {
      cancelled_ = true;
      return Cmd::Quit();
    }
    if (key == "enter" || key == "tab") {
      if (!Accept()) return {};
      if (page_ + 1 == fields_.size()) {
        done_ = true;
        return Cmd::Quit();
      }
      return Enter(page_ + 1);
    }
    if (key == "shift+tab") {
      if (page_ == 0) return {};
      return Enter(page_ - 1);
    }
    switch (f.Kind) {
      case FieldKind::Text:
        err_.clear();
        return input_.Update(msg);
      case FieldKind::Select:
      case FieldKind::MultiSelect:
        if ((key == "up" || key == "k") && cursor_ > 0) --cursor_;
        if ((key == "down" || key == "j") && cursor_ + 1 < f.Options.size()) ++cursor_;
        if (key == "home") cursor_ = 0;
        if (key == "end" && !f.Options.empty()) cursor_ = f.Options.size() - 1;
        if (f.Kind == FieldKind::MultiSelect && (key == "space" || key == "x") &&
            cursor_ < marked_.size())
          marked_[cursor_] = !marked_[cursor_];
        return {};
      case FieldKind::Confirm:
        if (key == "left" || key == "h" || key == "y" || key == "Y") yes_ = true;
        if (key == "right" || key == "l" || key == "n" || key == "N") yes_ = false;
        if (key == "y" || key == "Y" || key == "n" || key == "N") {
          Accept();
          if (page_ + 1 == fields_.size()) {
            done_ = true;
            return Cmd::Quit();
          }
          return Enter(page_ + 1);
        }
        return {};
    }
  }
  if (f.Kind == FieldKind::Text) return input_.Update(msg);
  return {};
}

std::string WizardModel::Body() const {
  const Field& f = fields_[page_];
  std::string out;
  switch (f.Kind) {
    case FieldKind::Text:
      out += input_.View() + "\n";
      break;
    case FieldKind::Select:
      for (size_t i = 0; i < f.Options.size(); ++i) {
        bool at = i == cursor_;
        out += (at ? theme_.SelectedPrefix.Render("> ") : "  ") +
               (at ? theme_.Selected.Render(f.Options[i].Label)
                   : theme_.Unselected.Render(f.Options[i].Label)) +
               "\n";
      }
      break;
    case FieldKind::MultiSelect:
      for (size_t i = 0; i < f.Options.size(); ++i) {
        bool at = i == cursor_;
        std::string box = marked_[i] ? "[x] " : "[ ] ";
        const term::Style& prefix = marked_[i] ? theme_.SelectedPrefix : theme_.UnselectedPrefix;
        const term::Style& label = marked_[i] ? theme_.Selected : theme_.Unselected;
        out += std::string(at ? "> " : "  ") + prefix.Render(box) +
               label.Render(f.Options[i].Label) + "\n";
      }
      break;
    case FieldKind::Confirm: {
      const term::Style& yes = yes_ ? theme_.FocusedButton : theme_.BlurredButton;
      const term::Style& no = yes_ ? theme_.BlurredButton : theme_.FocusedButton;
      out += (yes_ ? "> " : "  ") + yes.Render(f.Affirmative) + "    " + (yes_ ? "  " : "> ") +
             no.Render(f.Negative) + "\n";
      break;
    }
  }
  return out;
}

std::string WizardModel::View() const {
  if (done_ || cancelled_ || fields_.empty()) return "";
  const Field& f = fields_[page_];
  // The page count leads the title, in the title's style.
  std::string out =
      theme_.Title.Render(fmt::format("({}/{}) {}", page_ + 1, fields_.size(), f.Title)) + "\n";
  if (!f.Description.empty()) out += theme_.Description.Render(Wrap(f.Description, width_));
  out += "\n" + Body();
  if (!err_.empty())
    out += "\n" + theme_.ErrorMark.Render("[!] ") + theme_.ErrorMessage.Render(err_) + "\n";
  std::string help;
  switch (f.Kind) {
    case FieldKind::Text:
      help = "enter next • shift+tab back • esc cancel";
      break;
    case FieldKind::Select:
      help = "↑/↓ move • enter select • shift+tab back • esc cancel";
      break;
    case FieldKind::MultiSelect:
      help = "↑/↓ move • space toggle • enter confirm • shift+tab back • esc cancel";
      break;
    case FieldKind::Confirm:
      help = "←/→ or y/n choose • enter confirm • shift+tab back • esc cancel";
      break;
  }
  out += "\n" + theme_.Border.Render(help) + "\n";
  return out;
}

}  // namespace zv::tui::models
