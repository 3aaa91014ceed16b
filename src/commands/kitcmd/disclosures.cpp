/*
 * Writes the parts of the install report that tell what hooks were installed, what the target left
 * out and how to recover overwritten files. The Format functions turn the counts of an install
 * result into a phrase, and the Write functions put a marker and styling around it. Every styled
 * piece goes through Styler, which falls back to plain text without a theme, so one code path
 * mostly serves both forms. The recovery texts are laid out as rows of a fixed-width box.
 */
#include "commands/kitcmd/disclosures.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/strutil/strutil.h"
#include "commands/kitcmd/report.h"

namespace zv::kitcmd {

namespace {

// Only exactly 1 takes the singular, so 0 gives "0 groups".
std::string Counted(int n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Holds a borrowed theme pointer that may be null, so it must not outlive the theme; the writers
// make one per call.
struct Styler {
  const term::Theme* theme;
  std::string Marker(const char* kind, const char* plain) const {
    return theme ? theme->Marker(kind) : std::string(plain);
  }
  std::string Bold(const std::string& s) const { return theme ? theme->Bold.Render(s) : s; }
  std::string Faint(const std::string& s) const { return theme ? theme->Faint.Render(s) : s; }
  std::string Info(const std::string& s) const { return theme ? theme->Info.Render(s) : s; }
  std::string Path(const std::string& s) const { return theme ? theme->Path.Render(s) : s; }
};

// A box row holds its text and the same text unstyled; the fill is
// counted on the unstyled text, in characters in the styled form (the
// borders are multi-byte there) and in bytes in the plain one.
struct Row {
  std::string styled, plain;
};

constexpr size_t kBoxInner = 55;
// One more than kBoxInner, because each row puts a space before its text: 1 + 55 = 56. Change the
// two together or the right border no longer lines up.
constexpr size_t kBoxBorder = 56;

void WriteBox(std::string& out, const std::vector<Row>& rows, const Styler& st) {
  if (!st.theme) {
    const std::string border = "+" + std::string(kBoxBorder, '-') + "+\n";
    out += border;
    for (const Row& r : rows) {
      const size_t n = r.plain.size();
      // A text of 48 bytes gets 7 spaces. One longer than 55 gets none and pushes the right border
      // out; the test also keeps the unsigned subtraction from wrapping round.
      out += "| " + r.plain + std::string(n < kBoxInner ? kBoxInner - n : 0, ' ') + "|\n";
    }
    out += border;
    return;
  }
  out += st.Info("╔" + strutil::Repeat("═", kBoxBorder) + "╗") + "\n";
  for (const Row& r : rows) {
    const size_t n = strutil::RuneCount(r.plain);
    out += st.Info("║") + " " + r.styled + std::string(n < kBoxInner ? kBoxInner - n : 0, ' ') +
           st.Info("║") + "\n";
  }
  out += st.Info("╚" + strutil::Repeat("═", kBoxBorder) + "╝") + "\n";
}

// The takeover and forced-refresh boxes: a heading, the restore command
// and the backup ID.
void WriteRestoreBox(std::string& out, const std::string& heading, const std::string& id,
                     const term::Theme* theme) {
  Styler st{theme};
  const std::string cmd = "zv backups restore " + id;
  WriteBox(out,
           {{st.Bold(heading), heading},
            {"", ""},
            {"  " + st.Bold(cmd), "  " + cmd},
            {"", ""},
            {"backup ID: " + st.Faint(id), "backup ID: " + id}},
           st);
}

}  // namespace

std::string FormatHookSummary(const InstallResult& r) {
  std::string s = fmt::format("{} script{}", r.HookScripts, r.HookScripts == 1 ? "" : "s");
  // Without events the phrase ends after the count, as in "1 script".
  if (!r.HookEvents.empty()) s += " across " + strutil::Join(r.HookEvents, ", ");
  return s;
}

std::string FormatDroppedHookSummary(const InstallResult& r) {
  const int d = r.HookGroupsDropped;
  // Keeps the deferred part within the dropped total, so d - f below is never negative: 3 dropped
  // with 5 deferred counts as 3 deferred. The inner max keeps the upper bound from falling below
  // 0, which std::clamp requires.
  const int f = std::clamp(r.HookGroupsDeferred, 0, std::max(d, 0));
  auto groups = [](int n) { return Counted(n, "group", "groups"); };
  // The split in brackets is written only when both parts are above zero; 2 dropped and 2 deferred
  // give "2 groups deferred by this harness bridge".
  if (f == 0) return groups(d) + " unsupported here";
  if (f == d) return groups(f) + " deferred by this harness bridge";
  return groups(d) + " (" + groups(d - f) + " unsupported here, " + groups(f) +
         " deferred by the harness bridge)";
}

std::string FormatNarrowedHookSummary(const InstallResult& r) {
  return Counted(r.HookMatchersNarrowed, "matcher", "matchers") + " narrowed";
}

void WriteHookDisclosure(std::string& out, const InstallResult& r, const term::Theme* theme) {
  // Either one is enough to report: events without scripts still give a line such as "0 scripts
  // across Stop".
  if (r.HookScripts == 0 && r.HookEvents.empty()) return;
  Styler st{theme};
  const std::string info = st.Marker("info", "[i]");
  out += fmt::format("{} Hooks installed: {}\n", info, st.Faint(FormatHookSummary(r)));
  if (!r.ScriptAuditCommand.empty())
    out += fmt::format("{} Review scripts: {}\n", info, st.Bold(r.ScriptAuditCommand));
}

void WriteCapabilityExclusionDisclosure(std::string& out, const InstallResult& r,
                                        const term::Theme* theme) {
  // The count alone decides, so summaries that come with a count of 0 are not shown.
  if (r.CapabilityExclusions == 0) return;
  Styler st{theme};
  const std::string warn = st.Marker("warn", "[!]");
  out += fmt::format("{} Capabilities excluded (unsupported on this target): {}\n", warn,
                     r.CapabilityExclusions);
  for (const std::string& s : r.CapabilityExclusionSummaries)
    out += fmt::format("{} {}\n", warn, st.Faint(s));
}

void WriteDroppedHookDisclosure(std::string& out, const InstallResult& r,
                                const term::Theme* theme) {
  if (r.HookGroupsDropped == 0) return;
  Styler st{theme};
  out += fmt::format("{} Hook groups not projected: {}\n", st.Marker("warn", "[!]"),
                     st.Faint(FormatDroppedHookSummary(r)));
}

void WriteNarrowedHookDisclosure(std::string& out, const InstallResult& r,
                                 const term::Theme* theme) {
  if (r.HookMatchersNarrowed == 0) return;
  Styler st{theme};
  out += fmt::format(
      "{} Hook matchers narrowed (some tool matches unsupported on this target): {}\n",
      st.Marker("warn", "[!]"), st.Faint(FormatNarrowedHookSummary(r)));
}

void WriteTakeoverRecovery(std::string& out, const std::string& backup_id,
                           const term::Theme* theme) {
  WriteRestoreBox(out, "Previous ~/.claude saved. Recover any time with:", backup_id, theme);
}

void WriteForceRecovery(std::string& out, const std::string& backup_id, const term::Theme* theme) {
  WriteRestoreBox(out, "Pre-overwrite kit saved. Roll back any time with:", backup_id, theme);
}

void WriteForceManualRecovery(std::string& out, const std::string& backup_id,
                              const std::string& data_dir, const term::Theme* theme) {
  Styler st{theme};
  const std::string heading = "Pre-overwrite kit saved. Recover by copying from:";
  const std::string a = "(this install dir is outside restore scope,";
  const std::string b = " so `zv backups restore` does not apply)";
  // The two lines in brackets have no styling, so the same text serves as both forms of the row.
  WriteBox(out, {{st.Bold(heading), heading}, {"", ""}, {a, a}, {b, b}}, st);
  // The folder and the ID go below the box, where a long path cannot break its border.
  if (!theme) {
    out += "  snapshot files: " + data_dir + "\n";
    out += "  backup ID:      " + backup_id + "\n";
    return;
  }
  out += "  " + st.Bold("snapshot files:") + " " + st.Path(data_dir) + "\n";
  // The spaces inside the label pad it to the 15 characters of "snapshot files:", so the two
  // values start in the same column.
  out += "  " + st.Bold("backup ID:     ") + " " + st.Faint(backup_id) + "\n";
}

}  // namespace zv::kitcmd
