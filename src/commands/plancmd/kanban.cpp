// `plan kanban`: one plan's phases in Todo, In Progress and Done columns,
// an interactive board on a terminal and a plain board everywhere else.
// It reads the plan directory only; the index is never opened.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/tui/tui.h"
#include "commands/plancmd/internal.h"

namespace zv::plancmd {

namespace {

// Sorts a plan's phases into three columns by status and shows them as an interactive board, plain
// text or JSON. The command parses the plan directory once, then builds the JSON from the plan as
// read and the text forms from a copy escaped for terminals. With JSON or NoInteractive set it
// renders straight away; otherwise it runs the board and falls back to plain text when there is no
// terminal. Titles, JSON keys, column arrays and the cursor share the indexes 0 to 2, so a new
// column order must change them together.
const char* const kColumnTitles[3] = {"Todo", "In Progress", "Done"};

// The title cut to keep-1 code points and "~" when longer than keep.
std::string Cut(const std::string& title, size_t keep) {
  if (strutil::RuneCount(title) <= keep) return title;
  std::string out;
  std::string_view rest = title;
  // Writing i + 1 < keep rather than i < keep - 1 avoids the unsigned wrap at keep 0. With keep
  // 19, a title of 25 code points gives 18 of them plus the tilde, 19 in all.
  for (size_t i = 0; i + 1 < keep && !rest.empty(); ++i) {
    char32_t cp = 0;
    size_t len = strutil::DecodeRune(rest, &cp);
    // A length of 0 would spend the remaining rounds on the same spot, so one byte is taken to
    // move on.
    if (len == 0) len = 1;
    out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out + "~";
}

}  // namespace

std::array<std::vector<planfile::Phase>, 3> KanbanColumns(const planfile::Plan& plan) {
  std::array<std::vector<planfile::Phase>, 3> cols;
  for (const planfile::Phase& ph : plan.Phases) {
    if (ph.Status == planfile::kDone) cols[2].push_back(ph);
    else if (ph.Status == planfile::kInProgress) cols[1].push_back(ph);
    else cols[0].push_back(ph);
  }
  return cols;
}

// columns_ is computed from plan_, so plan_ must be declared before columns_ in the class: members
// are initialised in declaration order, whatever this list says.
KanbanModel::KanbanModel(planfile::Plan plan) : plan_(std::move(plan)), columns_(KanbanColumns(plan_)) {}

tui::Cmd KanbanModel::Update(const tui::Msg& msg) {
  const auto* key = std::get_if<tui::KeyMsg>(&msg);
  if (key == nullptr) return {};
  const std::string& k = key->Name;
  if (k == "h" || k == "left") {
    if (cursor_ > 0) --cursor_;
  } else if (k == "l" || k == "right") {
    if (cursor_ < 2) ++cursor_;
  } else if (k == "q" || k == "esc" || k == "ctrl+c") {
    cancelled_ = true;
    return tui::Cmd::Quit();
  }
  return {};
}

std::string KanbanModel::View() const {
  std::string out = "  Kanban: " + plan_.Title + "\n";
  out += fmt::format("  Progress: {}% ({}/{} tasks)\n\n", plan_.ProgressPct(), plan_.DoneTasks(), plan_.TotalTasks());
  for (int i = 0; i < 3; ++i)
    out += std::string(i == cursor_ ? ">" : " ") + " " + PadRunes(Cut(kColumnTitles[i], 23), 24) + "  ";
  out += "\n";
  for (int i = 0; i < 3; ++i) out += "  " + std::string(26, '-') + "  ";
  out += "\n";
  // Starting from 1 draws one blank row when the plan has no phases.
  size_t rows = 1;
  for (const auto& c : columns_) rows = std::max(rows, c.size());
  for (size_t j = 0; j < rows; ++j) {
    for (const auto& c : columns_) {
      std::string cell;
      // A two-digit number takes 5 characters, as in "[03] ", and the cut title's 19 fill the rest
      // of the 24-wide cell.
      if (j < c.size()) cell = fmt::format("[{:02d}] {}", c[j].Number, Cut(c[j].Title, 19));
      out += "  " + PadRunes(cell, 24) + "  ";
    }
    out += "\n";
  }
  out += "\n  (q to quit, left/right to navigate columns)\n";
  return out;
}

std::string KanbanPlain(const planfile::Plan& plan) {
  auto cols = KanbanColumns(plan);
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out += fmt::format("{} ({}):\n", kColumnTitles[i], cols[i].size());
    if (cols[i].empty()) out += "  (empty)\n";
    for (const planfile::Phase& ph : cols[i])
      out += fmt::format("  [{:02d}] {}  {}/{} tasks\n", ph.Number, ph.Title, ph.DoneTasks, ph.TotalTasks);
  }
  return out;
}

json::Value KanbanJSON(const planfile::Plan& plan) {
  auto cols = KanbanColumns(plan);
  json::Object d;
  d.Set("title", plan.Title);
  const char* keys[3] = {"todo", "in_progress", "done"};
  for (int i = 0; i < 3; ++i) {
    // An empty column is written as null, not as an empty array, so readers of the JSON must
    // accept either.
    if (cols[i].empty()) {
      d.Set(keys[i], json::Value());
      continue;
    }
    json::Array a;
    for (const planfile::Phase& ph : cols[i]) {
      json::Object o;
      o.Set("number", static_cast<long long>(ph.Number));
      o.Set("title", ph.Title);
      o.Set("status", ph.Status);
      o.Set("total_tasks", ph.TotalTasks);
      o.Set("done_tasks", ph.DoneTasks);
      a.emplace_back(std::move(o));
    }
    d.Set(keys[i], json::Value(std::move(a)));
  }
  return json::Value(std::move(d));
}

namespace detail {

std::unique_ptr<Command> NewKanbanCmd() {
  auto cmd = Leaf("kanban [path]", "Display a kanban board of plan phases", cmdtree::MaximumNArgs(1),
                  Spec("Render the plan's phases grouped into Todo / In Progress / Done columns. On a real "
                       "terminal it shows an interactive board; when standard output is not a terminal (for "
                       "example in CI) it falls back to plain text. Use --json for structured output.",
                       {"zv plan kanban", "zv plan kanban ./plans/my-plan", "zv plan kanban ./plans/my-plan --json"},
                       "Read-only.", Codes("plan not found or I/O error", "invalid flags or arguments")),
                  [](Command&) {});
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto given = detail::GivenOrCwd(args.empty() ? std::nullopt : std::optional(args[0]));
    if (!given.ok()) return f.Fail(1, Errorf("plan kanban: {}", given.error()));
    const std::string& dir = *given;
    auto parsed = planfile::Parse(dir);
    if (!parsed.ok()) return f.Fail(1, Errorf("plan kanban: {}", parsed.error()));
    planfile::Plan plan = *parsed;
    const planfile::Plan shown = TerminalView(plan);
    // The pretty form is the plain one: no path of the command selects it.
    VM vm(
        "plan.kanban", KanbanJSON(plan), [shown](const term::Theme&) { return KanbanPlain(shown); },
        [shown] { return KanbanPlain(shown); });
    if (f.Flags.JSON || f.Flags.NoInteractive) return f.Out->Render(vm);
    tui::Final<KanbanModel> run = tui::Run(KanbanModel(shown), {tui::WithAltScreen()});
    if (errors::Is(run.Err, tui::ErrNotTTY())) {
      // f.Flags has NoInteractive off at this point, so a second renderer is picked with it on.
      // The view can be used as it is, since its closures hold their own copy of the plan.
      flags::UniversalFlags plain;
      plain.NoInteractive = true;
      auto out = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), plain);
      return out->Render(vm);
    }
    // Cancelling the board counts as success; other errors from the run exit with 1.
    if (!run.Err || errors::Is(run.Err, tui::ErrCancelled())) return {};
    return f.Fail(1, Errorf("plan kanban: tui: {}", run.Err));
  };
  return cmd;
}

}  // namespace detail
}  // namespace zv::plancmd
