/*
 * Turns a plan folder into a Plan and answers questions about its phases from the values read.
 * Parse takes plan.md first, then hands the entries whose names match the phase pattern to
 * ReadPhase, which goes from a capped read through SplitLines and SplitFrontMatter to title, task
 * counts and status. A phase's number and slug come from its file name, not from its text. A
 * number that does not fit saturates instead of failing, so such a plan can still be shown, while
 * OrdinalMessages and NextPhaseNumber turn it into advice or an error.
 */
#include <dirent.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "platform/fsutil/listing.h"
#include "state/planfile/internal.h"
#include "state/planfile/planfile.h"

namespace zv::planfile {

namespace detail {

namespace {
// Latin-1 makes every byte one character, so a name or line that is not valid UTF-8 can still
// match and its captures keep the exact bytes.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // bytes, as the files hold them
  o.set_log_errors(false);
  return o;
}
}  // namespace

// The digits need a hyphen and at least one more character after them: phase-07-a-b.md gives 07
// and a-b, while phase-7.md and Phase-07-a.md do not match. The pattern is compiled on the first
// call and then kept, so the reference stays valid.
const RE2& PhaseFilePattern() {
  static const RE2 re("^phase-(\\d+)-(.+)\\.md$", ByteOptions());
  return re;
}
// The capture is the mark between the brackets. ReadPhase tests it and RewriteCheckboxes
// overwrites it, so it must stay a single byte. "- [x]" matches at any indent; "* [x]" and "- []"
// do not.
const RE2& CheckboxPattern() {
  static const RE2 re("^[\\t ]*-\\s+\\[([xX ])\\]", ByteOptions());
  return re;
}
// Takes first-level headings only: "## Goals" fails because white space must follow the first
// hash.
const RE2& HeadingPattern() {
  static const RE2 re("^#\\s+(.+)", ByteOptions());
  return re;
}
// Captures the indent so that RewriteFrontMatterStatus can put it back in front of the new value.
const RE2& StatusLinePattern() {
  static const RE2 re("^(\\s*)status:\\s*.*$", ByteOptions());
  return re;
}

LineSplit SplitLines(std::string_view text) {
  LineSplit out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t with_break = (nl == std::string_view::npos ? end : end + 1) - start;
    // The break counts towards the limit: 65535 bytes plus a line feed pass, 65536 plus a line
    // feed do not, and a last line without one may hold 65536. A carriage return is counted too,
    // as it is dropped only afterwards.
    if (with_break > kMaxLine) {
      out.too_long = true;
      return out;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Error LineTooLong() { return Error::New("planfile: line longer than 64 KiB"); }

// The block opens only when the very first line is exactly "---". Lines without a colon, or with
// nothing but blanks before it, are skipped rather than refused.
FrontMatter SplitFrontMatter(const std::vector<std::string>& lines) {
  FrontMatter fm;
  size_t body_from = 0;
  if (!lines.empty() && lines[0] == "---") {
    size_t i = 1;
    for (; i < lines.size() && lines[i] != "---"; ++i) {
      const std::string& l = lines[i];
      // Only the first colon splits, so a line title: "A: B" gives the key title and the value A:
      // B.
      size_t colon = l.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string key(strutil::TrimSpace(std::string_view(l).substr(0, colon)));
      if (key.empty()) continue;
      std::string_view v = strutil::TrimSpace(std::string_view(l).substr(colon + 1));
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      // A key that appears again overwrites the earlier value.
      fm.values[key] = std::string(v);
    }
    fm.has_block = true;
    fm.closed = i < lines.size();
    // Without a closing fence no line is left for the body, so ReadPhase finds no heading and no
    // tasks in such a file, though the values read so far are kept.
    body_from = fm.closed ? i + 1 : lines.size();
  }
  fm.body_from = body_from;
  return fm;
}

// A missing key and an empty value look the same to the caller, which is why an empty title falls
// back just like an absent one.
std::string FrontMatter::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

ParsedDigits ReadDigits(std::string_view digits) {
  ParsedDigits d;
  for (char c : digits) {
    int v = c - '0';
    // Tests before multiplying, so the sum below cannot overflow. The digits of INT64_MAX itself
    // still fit and leave overflow false; callers that must tell the two cases apart need the
    // flag, not the value.
    if (d.value > (INT64_MAX - v) / 10) {
      d.value = INT64_MAX;
      d.overflow = true;
      return d;
    }
    d.value = d.value * 10 + v;
  }
  return d;
}

// Either output may be null when the caller needs only the answer or one part. Neither is touched
// when the name does not match.
bool MatchPhaseName(std::string_view name, ParsedDigits* number, std::string* slug) {
  re2::StringPiece digits, rest;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), PhaseFilePattern(), &digits,
                      &rest))
    return false;
  if (number != nullptr) *number = ReadDigits(std::string_view(digits.data(), digits.size()));
  if (slug != nullptr) slug->assign(rest.data(), rest.size());
  return true;
}

}  // namespace detail

namespace {

using detail::FrontMatter;

PhaseStatus StatusFromTasks(int total, int done, const std::string& front) {
  if (total > 0) {
    if (done == total) return std::string(kDone);
    if (done == 0) return std::string(kTodo);
    return std::string(kInProgress);
  }
  static const std::map<std::string, std::string_view> kWords = {
      {"todo", kTodo},         {"pending", kTodo},          {"not-started", kTodo},
      {"wip", kInProgress},    {"in-progress", kInProgress}, {"in_progress", kInProgress},
      {"done", kDone},         {"complete", kDone},          {"completed", kDone},
  };
  auto it = kWords.find(front);
  return std::string(it == kWords.end() ? kTodo : it->second);
}

// Reads one phase file whose name has been matched already.
// The file's text and the modification time of what was read, from one
// open: a scan of many plans would otherwise look at every file again.
struct ReadText {
  std::string Text;
  std::chrono::system_clock::time_point Mtime;
};
// A plan folder comes with a repository: a FIFO, device or link planted
// as plan.md or a phase file is refused rather than waited on or followed,
// and a file past the cap is refused rather than read into memory.
Result<ReadText> ReadWithMtime(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRegularNoFollow(path));
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, f.Stat());
  const auto too_large = [&] {
    return fsutil::NewPathError("read", path, Errorf("{} (over {} bytes)", fsutil::ErrTooLarge(), detail::kMaxPlanFile));
  };
  // Refuses by the reported size before anything is read. The read then allows one byte past the
  // cap, so a file that grew after the Stat is caught by the second check instead of being cut
  // short.
  if (fi.size > static_cast<int64_t>(detail::kMaxPlanFile)) return too_large();
  ZV_ASSIGN_OR_RETURN(std::string text, f.ReadAllSized(fi.size, detail::kMaxPlanFile + 1));
  if (text.size() > detail::kMaxPlanFile) return too_large();
  return ReadText{std::move(text), fi.mtime};
}

Result<Phase> ReadPhase(const std::string& abs_path, int64_t number, const std::string& slug) {
  auto read = ReadWithMtime(abs_path);
  if (!read.ok()) return read.error();
  std::string* text = &read->Text;
  detail::LineSplit split = detail::SplitLines(*text);
  FrontMatter fm = detail::SplitFrontMatter(split.lines);
  if (split.too_long) {
    // A long line before the body is a failed read of the file; one in the
    // body fails the body scan.
    if (split.lines.empty() || (fm.has_block && !fm.closed)) return detail::LineTooLong();
    return Errorf("scan body: {}", detail::LineTooLong());
  }
  const std::vector<std::string>* lines = &split.lines;
  Phase p;
  p.Number = number;
  p.Slug = slug;
  p.FilePath = abs_path;
  p.Title = fm.Get("title");
  for (size_t i = fm.body_from; i < lines->size(); ++i) {
    const std::string& l = (*lines)[i];
    re2::StringPiece line(l.data(), l.size());
    // Looks at headings until one gives a title that is not empty after trimming. A front-matter
    // title switches this off, and the slug is the last resort.
    if (p.Title.empty()) {
      re2::StringPiece heading;
      if (RE2::PartialMatch(line, detail::HeadingPattern(), &heading))
        p.Title = std::string(strutil::TrimSpace(std::string_view(heading.data(), heading.size())));
    }
    re2::StringPiece box;
    if (RE2::PartialMatch(line, detail::CheckboxPattern(), &box)) {
      ++p.TotalTasks;
      if (box[0] == 'x' || box[0] == 'X') ++p.DoneTasks;
    }
  }
  if (p.Title.empty()) p.Title = slug;
  p.Status = StatusFromTasks(p.TotalTasks, p.DoneTasks, fm.Get("status"));
  // Moves the text out of the read result, so it must come after the last use of that text. The
  // split lines are copies and do not depend on it.
  p.Text = std::move(*text);
  p.Mtime = read->Mtime;
  return p;
}

// Rounds down, so 2 of 3 gives 66 and 199 of 200 gives 99: 100 appears only when everything is
// done. The product is taken in 64 bits because done * 100 could overflow an int, and a total of
// zero gives 0 instead of a division by zero.
int Pct(int done, int total) { return total == 0 ? 0 : static_cast<int>(int64_t{done} * 100 / total); }

}  // namespace

int Phase::ProgressPct() const { return Pct(DoneTasks, TotalTasks); }

int Plan::TotalTasks() const {
  int n = 0;
  for (const Phase& p : Phases) n += p.TotalTasks;
  return n;
}
int Plan::DoneTasks() const {
  int n = 0;
  for (const Phase& p : Phases) n += p.DoneTasks;
  return n;
}
// Weighs tasks, not phases: one phase with 1 of 1 done and one with 0 of 9 give 10, not 50.
int Plan::ProgressPct() const { return Pct(DoneTasks(), TotalTasks()); }
int Plan::PhasesTotal() const { return static_cast<int>(Phases.size()); }
// Goes by status, so a phase without checkboxes whose front matter says done counts here while
// adding nothing to ProgressPct.
int Plan::PhasesDone() const {
  int n = 0;
  for (const Phase& p : Phases) n += p.Status == kDone ? 1 : 0;
  return n;
}

// The pointers lead into Phases and hold only until that vector changes. Sorting by path keeps the
// advice in the same order on each run.
std::vector<const Phase*> Plan::oversized() const {
  std::vector<const Phase*> out;
  for (const Phase& p : Phases)
    if (p.Number == kOversizedPhase) out.push_back(&p);
  std::sort(out.begin(), out.end(),
            [](const Phase* a, const Phase* b) { return a->FilePath < b->FilePath; });
  return out;
}

// Oversized phases are left out because they share only the saturated value, not a number someone
// wrote. The map yields the collisions in rising order of number.
std::vector<OrdinalCollision> Plan::DuplicateOrdinals() const {
  std::map<int64_t, std::vector<std::string>> by_number;
  for (const Phase& p : Phases)
    if (p.Number != kOversizedPhase) by_number[p.Number].push_back(pathx::Base(p.FilePath));
  std::vector<OrdinalCollision> out;
  for (auto& [n, files] : by_number) {
    if (files.size() < 2) continue;
    std::sort(files.begin(), files.end());
    out.push_back({n, files});
  }
  return out;
}

std::vector<std::string> Plan::OrdinalMessages() const {
  std::set<int64_t> used;
  for (const Phase& p : Phases)
    if (p.Number != kOversizedPhase) used.insert(p.Number);
  // Starts one past the largest normal number. The oversized value is not in the set, so adding 1
  // cannot overflow.
  int64_t candidate = used.empty() ? 1 : *used.rbegin() + 1;
  auto suggest = [&]() {
    if (candidate <= 0 || candidate == kOversizedPhase) candidate = 1;
    while (used.count(candidate) != 0) ++candidate;
    // Marks the number as taken, so one run of advice never suggests it twice.
    used.insert(candidate);
    return candidate;
  };
  std::vector<std::string> out;
  for (const Phase* p : oversized()) {
    int64_t n = suggest();
    out.push_back(fmt::format(
        "{}: phase ordinal is too large; rename it to a small number, e.g. phase-{:02d}-{}.md",
        pathx::Base(p->FilePath), n, p->Slug));
  }
  for (const OrdinalCollision& c : DuplicateOrdinals()) {
    std::vector<std::string> renames;
    // The first file in byte order keeps its number. With files numbered 1, 1 and 2, the set is
    // {1, 2}, so the second file numbered 1 is offered 3.
    for (size_t i = 1; i < c.Files.size(); ++i) {
      std::string slug;
      detail::MatchPhaseName(c.Files[i], nullptr, &slug);
      int64_t n = suggest();
      renames.push_back(fmt::format("{} -> phase-{:02d}-{}.md", c.Files[i], n, slug));
    }
    out.push_back(fmt::format(
        "phase ordinal {} is used by {} files ({}); each phase needs a unique number. Rename all "
        "but one, e.g. {}",
        c.Number, c.Files.size(), strutil::Join(c.Files, ", "), strutil::Join(renames, "; ")));
  }
  return out;
}

std::string PhaseNumberRangeError::Error() const {
  return fmt::format(
      "{} {}; renumber it to a small unused number after the last phase, then add the phase again",
      File, reason);
}

errors::Remediation PhaseNumberRangeError::RemediationInfo() const {
  return {"plan_phase_number_out_of_range",
          {fmt::format("Rename {} to a small unused phase number after the last phase.", File),
           fmt::format("zv plan validate {}", Dir)}};
}

// The flag is needed because 0 is also a real number: phase-0-x.md gives {0, true}. Digits that do
// not fit give kOversizedPhase with true.
std::pair<int64_t, bool> PhaseFileOrdinal(std::string_view name) {
  detail::ParsedDigits d;
  if (!detail::MatchPhaseName(name, &d, nullptr)) return {0, false};
  return {d.value, true};
}

bool IsUntrackedPhaseFile(std::string_view name) {
  std::string lower = strutil::ToLower(name);
  if (!strutil::HasPrefix(lower, "phase-") || !strutil::HasSuffix(lower, ".md")) return false;
  return !detail::MatchPhaseName(name, nullptr, nullptr);
}

// A phase file that cannot be read or parsed fails the whole plan, so a caller never gets a plan
// with such a phase quietly missing.
Result<Plan> Parse(const std::string& dir) {
  auto abs = pathx::Abs(dir);
  if (!abs.ok()) return Errorf("planfile: resolve {}: {}", strutil::Quote(dir), abs.error());
  const std::string plan_md = pathx::Join({*abs, "plan.md"});
  Plan plan;
  plan.Name = pathx::Base(*abs);
  plan.Dir = *abs;
  {
    auto read = ReadWithMtime(plan_md);
    if (!read.ok()) {
      // Only a failed read looks at the file, to tell a missing plan.md
      // from one that cannot be read.
      auto st = fsutil::Stat(plan_md);
      if (!st.ok()) {
        if (fsutil::IsNotExist(st.error()))
          return Error::New(fmt::format("planfile: {} does not contain plan.md", strutil::Quote(*abs)));
        return Errorf("planfile: stat plan.md: {}", st.error());
      }
      return Errorf("planfile: parse plan.md: {}", read.error());
    }
    plan.PlanMDMtime = read->Mtime;
    detail::LineSplit split = detail::SplitLines(read->Text);
    if (split.too_long) return Errorf("planfile: parse plan.md: {}", detail::LineTooLong());
    FrontMatter fm = detail::SplitFrontMatter(split.lines);
    plan.Title = fm.Get("title");
    plan.Description = fm.Get("description");
    plan.Status = fm.Get("status");
    plan.Priority = fm.Get("priority");
  }
  auto entries = fsutil::ListDir(*abs, {.by_name = true});
  if (!entries.ok()) return Errorf("planfile: read dir: {}", entries.error());
  // Links are followed: a link to a folder is a folder. Only an entry the
  // listing does not call a regular file needs a look of its own.
  auto is_dir = [](const std::string& path, unsigned char type) {
    // The listed type settles files and folders without another system call; links and unknown
    // types go on to Stat. A link to a file is therefore no folder here and goes on to ReadPhase,
    // which refuses it.
    if (type == DT_REG) return false;
    if (type == DT_DIR) return true;
    auto info = fsutil::Stat(path);
    return info.ok() && info->IsDir();
  };
  for (const fsutil::ListedEntry& e : *entries) {
    const std::string& name = e.name;
    const std::string path = pathx::Join({*abs, name});
    detail::ParsedDigits number;
    std::string slug;
    if (detail::MatchPhaseName(name, &number, &slug)) {
      if (is_dir(path, e.type)) continue;
      auto phase = ReadPhase(path, number.value, slug);
      if (!phase.ok()) return Errorf("planfile: parse {}: {}", name, phase.error());
      plan.Phases.push_back(std::move(*phase));
    } else if (IsUntrackedPhaseFile(name)) {
      if (is_dir(path, e.type)) continue;
      plan.IgnoredPhaseFiles.push_back(name);
    }
  }
  // Stable, so phases with the same number stay in the name order of the listing.
  std::stable_sort(plan.Phases.begin(), plan.Phases.end(),
                   [](const Phase& a, const Phase& b) { return a.Number < b.Number; });
  return plan;
}

// Checks the name before touching the file, since the number and slug can come from nowhere else.
Result<Phase> ParsePhaseFile(const std::string& path) {
  const std::string base = pathx::Base(path);
  detail::ParsedDigits number;
  std::string slug;
  if (!detail::MatchPhaseName(base, &number, &slug))
    return Error::New(
        fmt::format("planfile: {} is not a phase-NN-<slug>.md file", strutil::Quote(base)));
  auto abs = pathx::Abs(path);
  if (!abs.ok()) return Errorf("planfile: resolve {}: {}", strutil::Quote(path), abs.error());
  return ReadPhase(*abs, number.value, slug);
}

// Works from names alone and opens no entry, so a folder named like a phase file also raises the
// number. Gaps are not filled: phases 1 and 4 give 5.
Result<int64_t> NextPhaseNumber(const std::string& dir) {
  auto names = fsutil::ListDirNames(dir, {.by_name = true});
  if (!names.ok()) return Errorf("planfile: read dir {}: {}", strutil::Quote(dir), names.error());
  bool any = false;
  int64_t largest = 0;
  std::string largest_file;
  auto range_error = [&](const std::string& file, const char* reason) {
    PhaseNumberRangeError e{dir, file, reason};
    // The remediation and the message must be taken before the error value is moved into the typed
    // error.
    errors::Remediation r = e.RemediationInfo();
    std::string msg = e.Error();
    return Error::Typed(std::move(msg), std::move(e)).WithRemediation(r.reason, r.steps);
  };
  for (const std::string& name : *names) {
    detail::ParsedDigits d;
    if (!detail::MatchPhaseName(name, &d, nullptr)) continue;
    if (d.overflow) return range_error(name, "has a phase number too large to store");
    if (!any || d.value > largest) {
      largest = d.value;
      largest_file = name;
      any = true;
    }
  }
  // Reached when the digits spell INT64_MAX exactly: they fit, so overflow is false, but adding 1
  // below would overflow.
  if (any && largest == kOversizedPhase)
    return range_error(largest_file, "uses the largest possible phase number, so no next number fits");
  // A folder without phases, or with phase 0 alone, starts at 1.
  if (!any || largest < 1) return int64_t{1};
  return largest + 1;
}

}  // namespace zv::planfile
