// A multi-field text form for the terminal: one input per field, required
// fields, tab and shift+tab between fields, esc to cancel, and a key help
// line. Commands decide what the fields are and what to do with the answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/term/capabilities.h"
#include "cli/term/style.h"
#include "cli/tui/textinput.h"
#include "cli/tui/tui.h"

namespace zv::tui::models {

struct FormField {
  std::string Label;        // shown above the input; also the key of the answer
  std::string Placeholder;  // shown in the empty input
  bool Required = false;    // may not be left blank
  EchoMode Echo = EchoMode::Normal;
};

class FormModel : public Model, public Canceller {
 public:
  // The form's colours follow the capabilities (background, colour depth).
  FormModel(std::vector<FormField> fields, const term::Capabilities& caps);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  // The answers by label, untrimmed; nothing unless the form was submitted.
  std::optional<std::map<std::string, std::string>> Values() const;
  bool Cancelled() const override { return cancelled_; }

  size_t Active() const { return active_; }
  bool Done() const { return done_; }
  const std::string& ErrMsg() const { return err_msg_; }
  int Width() const { return width_; }

 private:
  std::string RenderHelp() const;

  std::vector<FormField> fields_;
  std::vector<TextInput> inputs_;
  size_t active_ = 0;
  bool done_ = false;
  bool cancelled_ = false;
  std::string err_msg_;
  int width_ = 0;
  term::Style active_label_, error_style_, help_key_, help_desc_, help_sep_;
};

// A form for the process's terminal.
FormModel NewForm(std::vector<FormField> fields);
FormModel NewForm(std::vector<FormField> fields, const term::Capabilities& caps);

}  // namespace zv::tui::models
