#include "cli/help/compact.h"

#include <algorithm>
#include <mutex>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/help/render.h"
#include "cli/help/sections.h"
#include "cli/term/capabilities.h"

namespace zv::help {

namespace {

using cmdtree::Command;

// The lead of the details stops before it takes more lines than this.
constexpr int kLeadMaxLines = 6;
// A description needs at least this many cells to be worth showing.
constexpr int kMinDescription = 12;

constexpr std::string_view kFullHelpHint =
    "Full help with all details, option text and exit status:";

std::mutex g_terminal_mu;
TerminalTest& TerminalTestSlot() {
  static TerminalTest test;
  return test;
}

bool DefaultTerminalTest(const io::Writer& w) {
  const int fd = w.Fd();
  return fd >= 0 && term::DetectTTY(fd);
}

int CountLineBreaks(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

int LineCount(std::string_view wrapped) { return CountLineBreaks(wrapped) + 1; }

bool TrailingPunct(char c) { return c == '.' || c == ',' || c == ':' || c == ';' || c == ' '; }

std::string TrimTrailingPunct(std::string s) {
  while (!s.empty() && TrailingPunct(s.back())) s.pop_back();
  return s;
}

void AppendFlagSection(std::string& out, const char* heading, const cmdtree::FlagSet& flags,
                       const HelpStyles& s, int W) {
  bool any = false;
  flags.VisitAll([&](cmdtree::Flag& f) { any = any || !f.Hidden; });
  if (!any) return;
  out += "\n\n";
  RenderSectionHeading(out, heading, s);
  out += RenderCompactFlags(flags, W);
}

}  // namespace

TerminalTest SetTerminalTest(TerminalTest test) {
  std::lock_guard<std::mutex> lock(g_terminal_mu);
  TerminalTest previous = std::move(TerminalTestSlot());
  TerminalTestSlot() = std::move(test);
  return previous;
}

bool IsTerminalWriter(const io::Writer& w) {
  TerminalTest test;
  {
    std::lock_guard<std::mutex> lock(g_terminal_mu);
    test = TerminalTestSlot();
  }
  return test ? test(w) : DefaultTerminalTest(w);
}

bool FullHelpRequested(const Command& cmd) {
  const auto& annotations = cmd.Root().Annotations;
  auto it = annotations.find("zolvane.help/full");
  return it != annotations.end() && it->second == "true";
}

bool ScriptedHelp(Command& cmd) {
  for (const char* name : {"json", "quiet", "no-interactive"}) {
    cmdtree::Flag* f = cmd.LookupFlag(name);
    if (f && f->Changed && f->Value && f->Value->String() == "true") return true;
  }
  return false;
}

std::string FirstParagraph(std::string_view details) {
  std::string_view text = strutil::TrimSpace(details);
  if (size_t blank = text.find("\n\n"); blank != std::string_view::npos)
    text = text.substr(0, blank);
  return std::string(strutil::TrimSpace(text));
}

std::vector<std::string> SplitSentences(std::string_view paragraph) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i + 2 < paragraph.size(); ++i) {
    if (paragraph[i] != '.' || paragraph[i + 1] != ' ') continue;
    const char next = paragraph[i + 2];
    if (!((next >= 'A' && next <= 'Z') || next == '`')) continue;
    std::string_view sentence = strutil::TrimSpace(paragraph.substr(start, i + 1 - start));
    if (!sentence.empty()) out.emplace_back(sentence);
    start = i + 2;
  }
  std::string_view last = strutil::TrimSpace(paragraph.substr(std::min(start, paragraph.size())));
  if (!last.empty()) out.emplace_back(last);
  return out;
}

std::string LeadSentences(std::string_view paragraph, int W) {
  if (paragraph.empty()) return "";
  std::vector<std::string> sentences = SplitSentences(paragraph);
  if (sentences.empty()) return "";
  std::string lead = WrapText(sentences[0], 0, 0, W);
  std::string joined = sentences[0];
  for (size_t k = 1; k < sentences.size(); ++k) {
    joined += " " + sentences[k];
    std::string wrapped = WrapText(joined, 0, 0, W);
    if (LineCount(wrapped) > kLeadMaxLines) break;
    lead = std::move(wrapped);
  }
  return lead;
}

std::string FirstClause(std::string_view usage) {
  std::string text = strutil::Join(strutil::Fields(usage), " ");
  size_t cut = std::string::npos;
  for (std::string_view sep : {". ", "; ", " ("}) {
    size_t at = text.find(sep);
    if (at == 0) at = text.find(sep, 1);
    if (at != std::string::npos) cut = std::min(cut, at);
  }
  if (cut != std::string::npos) text.resize(cut);
  return TrimTrailingPunct(std::move(text));
}

std::string ShortenWords(std::string_view text, int budget) {
  if (CellWidth(text) <= budget) return std::string(text);
  std::string taken;
  for (const std::string& word : strutil::Fields(text)) {
    std::string next = taken.empty() ? word : taken + " " + word;
    if (CellWidth(next) + 3 > budget) break;
    taken = std::move(next);
  }
  if (taken.empty()) return "...";
  return TrimTrailingPunct(std::move(taken)) + "...";
}

std::string RenderCompactFlags(const cmdtree::FlagSet& flags, int W) {
  struct Row {
    std::string form, description;
  };
  std::vector<Row> rows;
  flags.VisitAll([&](cmdtree::Flag& f) {
    if (f.Hidden) return;
    Row row;
    if (!f.Shorthand.empty() && f.ShorthandDeprecated.empty())
      row.form = "-" + f.Shorthand + ", --" + f.Name;
    else
      row.form = "    --" + f.Name;
    auto [placeholder, usage] = cmdtree::UnquoteUsage(f);
    if (!placeholder.empty()) row.form += " " + placeholder;
    row.description = FirstClause(usage);
    rows.push_back(std::move(row));
  });
  int F = 0;
  for (const Row& r : rows) F = std::max(F, CellWidth(r.form));
  const int budget = W - F - 5;

  std::string out;
  for (const Row& r : rows) {
    out += "\n  " + r.form;
    if (r.description.empty() || budget < kMinDescription) continue;
    out.append(static_cast<size_t>(F - CellWidth(r.form) + 3), ' ');
    out += ShortenWords(r.description, budget);
  }
  return out;
}

Result<std::string> RenderCompactHelpString(Command& cmd, const HelpStyles& captured) {
  Result<HelpSpec> found = sections::Spec(cmd);
  if (!found.ok()) return found.error();
  const HelpSpec& spec = *found;
  const HelpStyles s = ResolveHelpStyles(cmd, captured);
  const int W = HelpWidth(s);

  std::string out;
  if (!cmd.Short.empty()) out += WrapText(cmd.Short, 0, 0, W) + "\n\n";
  if (std::string lead = LeadSentences(FirstParagraph(spec.Details), W); !lead.empty())
    out += lead + "\n\n";
  sections::Usage(out, cmd, s, W);
  if (!spec.Examples.empty()) {
    out += "\n\n";
    sections::Examples(out, spec.Examples, s, W);
  }
  if (cmd.HasAvailableSubCommands()) sections::Commands(out, cmd, s, W);
  AppendFlagSection(out, "Options:", cmd.LocalFlags(), s, W);
  AppendFlagSection(out, "Inherited options:", cmd.InheritedFlags(), s, W);
  if (cmd.Runnable() && !spec.Effects.empty()) {
    out += "\n\n";
    RenderSectionHeading(out, "Effects:", s);
    out += "\n" + WrapText(spec.Effects, 2, 2, W);
  }
  out += "\n\n";
  WriteWrappedHint(out, kFullHelpHint, W, s);
  out += "\n  " + cmd.CommandPath() + " --help --all";
  sections::Footer(out, cmd, s, W);
  out += "\n";
  return out;
}

Error RenderCompactHelp(Command& cmd, io::Writer& out, const HelpStyles& styles) {
  Result<std::string> text = RenderCompactHelpString(cmd, styles);
  if (!text.ok()) return text.error();
  return out.Write(*text);
}

}  // namespace zv::help
