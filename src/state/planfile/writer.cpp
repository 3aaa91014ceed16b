/*
 * Creates plan folders and phase files, and edits the status line and checkboxes of existing ones.
 * Both create calls derive a folder name from the time and the slug, build the texts in memory and
 * pass them to MakePlanFolder, which stages them and renames the result into place. AddPhase takes
 * its number from NextPhaseNumber and writes one new file directly. The edits share another path:
 * ReadForRewrite loads the file, a function that works on text alone changes it, and AtomicWrite
 * puts it back. Names must pass HoldsControl before they reach a template.
 */
#include <fcntl.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "platform/fsutil/root.h"
#include "platform/procx/liveness.h"
#include "state/planfile/internal.h"
#include "state/planfile/planfile.h"

namespace zv::planfile {

namespace {

constexpr uint32_t kDirMode = 0750;
// For new files: the owner may write, the group may read, others get nothing. An existing file
// keeps its own bits, see AtomicWrite.
constexpr uint32_t kFileMode = 0640;

// C0 controls, DEL and the C1 controls. A line feed in a name would end the
// quoted title line of a template and start a front-matter line of its own.
bool HoldsControl(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // A decoded length of zero would keep the loop at the same byte forever, so it moves on by at
    // least one.
    if (n == 0) n = 1;
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      // A byte that is not valid UTF-8 decodes as the replacement character,
      // never as a control.
      if (!(n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)) return true;
    }
    i += n;
  }
  return false;
}

std::tm UTC(Clock::time_point now) { return timefmt::CalendarUTC(Clock::to_time_t(now)); }

// Minute precision in UTC: 7 March 2025, 09:05 gives 250307-0905. The same name used twice within
// a minute therefore gives the same folder name, which MakePlanFolder has to settle.
std::string Stamp(Clock::time_point now) {
  std::tm t = UTC(now);
  return fmt::format("{:02d}{:02d}{:02d}-{:02d}{:02d}", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min);
}

Error WriteNewRootFile(const fsutil::Root& folder, const std::string& name, std::string_view data) {
  // O_EXCL refuses a name that already exists, so the removal after a failed write can only hit
  // the file this call has just made.
  auto f = folder.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (!f.ok()) return f.error();
  if (Error err = f->Write(data)) {
    (void)f->Close();
    (void)folder.Remove(name);
    return err;
  }
  return f->Close();
}

// Carries the old permission bits over to the replacement, so a file with mode 0600 stays 0600.
// Only a missing file gets kFileMode; any other Stat failure stops the write rather than guessing
// a mode.
Error AtomicWrite(const std::string& path, const std::string& data) {
  uint32_t mode = kFileMode;
  auto st = fsutil::Stat(path);
  if (st.ok()) {
    mode = st->Perm();
  } else if (!fsutil::IsNotExist(st.error())) {
    return Errorf("planfile writer: stat {}: {}", strutil::Quote(path), st.error());
  }
  if (Error err = fsutil::WriteFileAtomic(path, data, mode))
    return Errorf("planfile writer: write {}: {}", strutil::Quote(path), err);
  return {};
}

// Hands back the absolute path as well, so that the later write goes to the same path the text
// came from. The cap is the one the parser uses.
Result<std::string> ReadForRewrite(const std::string& path, std::string* abs_out) {
  auto abs = pathx::Abs(path);
  if (!abs.ok()) return Errorf("planfile writer: resolve {}: {}", strutil::Quote(path), abs.error());
  *abs_out = *abs;
  auto text = fsutil::ReadRegularNoFollow(*abs, detail::kMaxPlanFile);
  if (!text.ok()) return Errorf("planfile writer: read {}: {}", strutil::Quote(*abs), text.error());
  return text;
}

// Writes the file back even when no mark changed, so its modification time may move without a
// change in content.
Error MutateCheckboxes(const std::string& path, bool checked) {
  std::string abs;
  auto text = ReadForRewrite(path, &abs);
  if (!text.ok()) return text.error();
  return AtomicWrite(abs, RewriteCheckboxes(*text, checked));
}

Error NameRefused(const char* prefix, const std::string& name) {
  return Error::New(fmt::format("{}: name {} holds a control character", prefix, strutil::Quote(name)));
}

// A plan folder is made whole under a staging name and renamed into place,
// so its name never shows a folder without its plan.md. The staging name
// carries the maker's process id: a later create removes the stagings of
// processes that are gone, and no other.
constexpr std::string_view kStagingPrefix = ".zv-tmp.plan.";

struct PlanFile {
  std::string Name;
  std::string Data;
};

// Reads the process id between the prefix and the next dot: .zv-tmp.plan.4321.1a2b gives 4321. A
// name without that dot, or with anything but digits before it, is not treated as a staging and
// stays.
bool StagingOfGoneProcess(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(kStagingPrefix.size());
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  int64_t pid = 0;
  for (char c : name.substr(0, dot)) {
    // The bound is tested before each multiplication, so the id stays far below the 64-bit limit
    // however many digits the name holds.
    if (c < '0' || c > '9' || pid > (int64_t{1} << 40)) return false;
    pid = pid * 10 + (c - '0');
  }
  // Our own id is excluded, as another thread of this process may still be filling its staging
  // folder.
  return pid != ::getpid() && !procx::ProcessAlive(pid);
}

// Removes the regular files of the child folder name and then the folder;
// anything else inside (a link, a folder) keeps it, untouched.
Error RemoveFlatFolder(const fsutil::Root& parent, const std::string& name) {
  auto folder = fsutil::OpenDescendantRootNoFollow(parent, name, false, kDirMode);
  if (!folder.ok()) return folder.error();
  auto entries = folder->ReadDir(".");
  if (!entries.ok()) return entries.error();
  for (const fsutil::DirEntry& e : *entries) {
    // Lstat judges the entry itself, so a link to a regular file is not taken for one and stays in
    // place.
    auto st = folder->Lstat(e.name);
    if (st.ok() && st->IsRegular())
      if (Error err = folder->Remove(e.name)) return err;
  }
  return fsutil::RemoveRootDir(parent, name);
}

// Failures are dropped on purpose: a leftover staging does not block the create that follows,
// because its own staging has another name.
void SweepGoneStagings(const fsutil::Root& plans) {
  auto entries = plans.ReadDir(".");
  if (!entries.ok()) return;
  for (const fsutil::DirEntry& e : *entries)
    if (StagingOfGoneProcess(e.name)) (void)RemoveFlatFolder(plans, e.name);
}

// Whether the folder at name is one a killed create of these same files
// left: every entry a regular file this create writes (or a temporary),
// holding a beginning of the bytes it writes there, and not all of them
// whole. Nothing a user wrote looks like that, so it may be replaced.
bool HalfMade(const fsutil::Root& plans, const std::string& name, const std::vector<PlanFile>& files) {
  // A link or a plain file at the name is never half-made, so the caller leaves it alone.
  auto st = plans.Lstat(name);
  if (!st.ok() || st->IsSymlink() || !st->IsDir()) return false;
  auto folder = fsutil::OpenDescendantRootNoFollow(plans, name, false, kDirMode);
  if (!folder.ok()) return false;
  auto entries = folder->ReadDir(".");
  if (!entries.ok()) return false;
  size_t whole = 0;
  for (const fsutil::DirEntry& e : *entries) {
    auto at = folder->Lstat(e.name);
    if (!at.ok() || !at->IsRegular()) return false;
    if (fsutil::IsAtomicTempName(e.name)) continue;
    const PlanFile* want = nullptr;
    for (const PlanFile& f : files)
      if (f.Name == e.name) want = &f;
    if (!want) return false;
    auto opened = fsutil::OpenFileNoFollow(*folder, e.name);
    if (!opened.ok()) return false;
    // Reads one byte more than expected. A file that goes on past the template text then fails the
    // prefix test instead of passing as complete.
    auto got = opened->file.ReadAll(want->Data.size() + 1);
    if (!got.ok() || !std::string_view(want->Data).starts_with(*got)) return false;
    if (got->size() == want->Data.size()) ++whole;
  }
  // A folder with all files whole is a finished plan and must not be replaced. An empty folder
  // counts as half-made, since 0 is less than the number of files.
  return whole < files.size();
}

// Writes files into a new folder dir_name of plans: staged, flushed, and
// renamed into place in one step. A folder of the name that a killed
// create left half-made is replaced; any other refuses the create.
Error MakePlanFolder(const fsutil::Root& plans, const std::string& dir_name, const std::vector<PlanFile>& files) {
  SweepGoneStagings(plans);
  // The tick keeps apart the stagings that one process makes at different moments; the process id
  // alone would be the same for all of them.
  const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string staging =
      fmt::format("{}{}.{:x}", kStagingPrefix, ::getpid(), static_cast<uint64_t>(tick));
  if (Error err = plans.Mkdir(staging, kDirMode))
    return Errorf("mkdir {}: {}", strutil::Quote(staging), err);
  // Clears the staging and passes the first error on; a failure of the clean-up itself is not
  // reported.
  auto give_up = [&](Error err) {
    (void)RemoveFlatFolder(plans, staging);
    return err;
  };
  auto folder = fsutil::OpenDescendantRootNoFollow(plans, staging, false, kDirMode);
  if (!folder.ok()) return give_up(Errorf("open {}: {}", strutil::Quote(staging), folder.error()));
  for (const PlanFile& f : files) {
    auto file = folder->OpenFile(f.Name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    Error err = file.ok() ? file->Write(f.Data) : file.error();
    // Flushed before the rename, so the final name should not appear while the file contents are
    // still only in memory. If the open failed, err is already set and the file is not touched
    // here.
    if (!err) err = file->Sync();
    if (file.ok()) {
      // Closes even after a failed write or flush, but reports a close error only when there is no
      // earlier one to hide.
      Error closed = file->Close();
      if (!err) err = closed;
    }
    if (err) return give_up(Errorf("write {}: {}", f.Name, err));
  }
  // The rename refuses an existing target, so of two creates racing for one name only one can win
  // and the other gets an error.
  Error moved = fsutil::RenameNoReplaceBetween(plans, staging, plans, dir_name);
  // RemoveFlatFolder gives an empty error on success, so the negation means that the old folder is
  // gone. The second rename again refuses to replace, in case another create took the name in
  // between.
  if (moved && HalfMade(plans, dir_name, files) && !RemoveFlatFolder(plans, dir_name))
    moved = fsutil::RenameNoReplaceBetween(plans, staging, plans, dir_name);
  if (moved) return give_up(Errorf("mkdir {}: {}", strutil::Quote(dir_name), moved));
  return {};
}

// The texts depend on the name, the slug and the date only. A repeated create within the same
// minute thus yields the same bytes, which the comparison in HalfMade relies on. The second file
// name must match the link that PlanMDTemplate writes.
std::vector<PlanFile> NewPlanFiles(const std::string& name, const std::string& slug, Clock::time_point now) {
  return {{"plan.md", PlanMDTemplate(name, slug, now)}, {"phase-01-start.md", PhaseTemplate(1, "Start")}};
}

}  // namespace

// Spaces, hyphens and underscores become one hyphen per run; every other character outside a-z and
// 0-9 vanishes without leaving a gap. "Fix_API  v2.1" gives fix-api-v21, "A & B" gives a-b, and
// "!!!" gives an empty slug, which callers must handle.
std::string Slugify(std::string_view name) {
  std::string lower;
  size_t i = 0;
  while (i < name.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(name.substr(i), &cp);
    if (n == 0) n = 1;
    // Lowers whole code points before the byte loop below, which then drops the bytes of any
    // character that is still not ASCII.
    strutil::AppendRune(&lower, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    i += n;
  }
  std::string_view trimmed = strutil::TrimSpace(lower);
  std::string out;
  bool last_sep = false;
  for (char c : trimmed) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      last_sep = false;
    } else if (c == ' ' || c == '-' || c == '_') {
      // Skips a separator at the start or right after another one; a trailing one is removed after
      // the loop.
      if (!out.empty() && !last_sep) {
        out.push_back('-');
        last_sep = true;
      }
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Expects a name that has passed HoldsControl, because it also goes unquoted into the heading. The
// date is in UTC like the folder's stamp, so the two agree. Parse does not count the checkbox in
// this text, as it takes tasks from phase files alone.
std::string PlanMDTemplate(const std::string& name, const std::string& slug, Clock::time_point now) {
  std::tm t = UTC(now);
  std::string date = fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return "---\n"
         "title: " + strutil::Quote(name) + "\n"
         "description: \"\"\n"
         "status: pending\n"
         "priority: P1\n"
         "effort: \"\"\n"
         "tags: []\n"
         "created: " + date + "\n"
         "---\n"
         "\n"
         "# " + name + "\n"
         "\n"
         "## Overview\n"
         "\n"
         "_Add a brief description of this plan._\n"
         "\n"
         "## Goals\n"
         "\n"
         "| # | Goal | Priority |\n"
         "|---|------|----------|\n"
         "| 1 | _TBD_ | P1 |\n"
         "\n"
         "## Phases\n"
         "\n"
         "| # | Phase | Status |\n"
         "|---|-------|--------|\n"
         "| 1 | [Phase 1: Start](./phase-01-start.md) | Pending |\n"
         "\n"
         "## Success Criteria\n"
         "\n"
         "- [ ] _TBD_\n"
         "\n"
         "<!-- slug: " + slug + " -->";
}

std::string PhaseTemplate(int64_t n, const std::string& name) {
  std::string title = fmt::format("Phase {}: {}", n, name);
  return "---\n"
         "title: \"" + title + "\"\n"
         "status: todo\n"
         "---\n"
         "\n"
         "# " + title + "\n"
         "\n"
         "## Overview\n"
         "\n"
         "_Describe what this phase accomplishes._\n"
         "\n"
         "## Requirements\n"
         "\n"
         "- [ ] Requirement A\n"
         "- [ ] Requirement B\n"
         "\n"
         "## Implementation Steps\n"
         "\n"
         "1. Step 1\n"
         "2. Step 2\n"
         "\n"
         "## Todo\n"
         "\n"
         "- [ ] Task A\n"
         "- [ ] Task B\n"
         "\n"
         "## Success Criteria\n"
         "\n"
         "_Define done._\n";
}

Result<std::string> CreatePlan(const std::string& base_dir, const std::string& name,
                               Clock::time_point now) {
  auto base = pathx::Abs(base_dir);
  if (!base.ok())
    return Errorf("planfile create: resolve basedir {}: {}", strutil::Quote(base_dir), base.error());
  // The name and slug are checked before MkdirAll, so a refused name leaves no folders behind.
  if (HoldsControl(name)) return NameRefused("planfile create", name);
  std::string slug = Slugify(name);
  if (slug.empty())
    return Error::New(fmt::format("planfile create: name {} produces empty slug", strutil::Quote(name)));
  const std::string dir_name = Stamp(now) + "-" + slug;
  if (Error err = fsutil::MkdirAll(*base, kDirMode))
    return Errorf("planfile create: mkdir {}: {}", strutil::Quote(*base), err);
  auto plans = fsutil::Root::Open(*base);
  if (!plans.ok()) return Errorf("planfile create: open {}: {}", strutil::Quote(*base), plans.error());
  if (Error err = MakePlanFolder(*plans, dir_name, NewPlanFiles(name, slug, now)))
    return Errorf("planfile create: {}", err);
  return pathx::Join({*base, dir_name});
}

Result<std::string> CreatePlanUnderRoot(const std::string& root, const std::string& rel,
                                        const std::string& name, Clock::time_point now) {
  // Refused before the plans folder is opened, so a refused name makes nothing.
  if (HoldsControl(name)) return NameRefused("planfile create", name);
  // Opens the plans folder once and works through that handle, so the staging and the rename stay
  // inside the folder that was opened.
  auto plans = fsutil::OpenRootNoFollow(root, rel, true, kDirMode);
  if (!plans.ok()) return Errorf("planfile create: open configured plans directory: {}", plans.error());
  std::string slug = Slugify(name);
  if (slug.empty())
    return Error::New(fmt::format("planfile create: name {} produces empty slug", strutil::Quote(name)));
  const std::string dir_name = Stamp(now) + "-" + slug;
  if (Error err = MakePlanFolder(*plans, dir_name, NewPlanFiles(name, slug, now)))
    return Errorf("planfile create: {}", err);
  return pathx::Join({root, rel, dir_name});
}

Result<std::string> AddPhase(const std::string& dir, const std::string& name) {
  auto abs = pathx::Abs(dir);
  if (!abs.ok()) return Errorf("planfile add-phase: resolve {}: {}", strutil::Quote(dir), abs.error());
  if (HoldsControl(name)) return NameRefused("planfile add-phase", name);
  auto n = NextPhaseNumber(*abs);
  if (!n.ok()) return Errorf("next phase number: {}", n.error());
  std::string slug = Slugify(name);
  // A phase needs some slug to match the file pattern, so "!!!" becomes phase-02-phase.md when 2
  // is next. CreatePlan refuses such a name instead.
  if (slug.empty()) slug = "phase";
  // Two digits are a minimum width: 7 gives 07 and 120 stays 120.
  const std::string file = fmt::format("phase-{:02d}-{}.md", *n, slug);
  auto folder = fsutil::Root::Open(*abs);
  // Created exclusively, so an existing file of that name is an error and is not overwritten.
  Error err = folder.ok() ? WriteNewRootFile(*folder, file, PhaseTemplate(*n, name)) : folder.error();
  if (err) return Errorf("planfile add-phase: write {}: {}", strutil::Quote(file), err);
  return pathx::Join({*abs, file});
}

Result<std::string> RewriteFrontMatterStatus(const std::string& text, const std::string& status) {
  // One CRLF anywhere selects CRLF for the whole text. Splitting and joining use the same
  // separator, so untouched lines come back byte for byte.
  const std::string sep = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      // The rest after the last separator is kept even when empty: "a\n" splits into "a" and "",
      // and joining restores the final line feed.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  size_t open = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Blank lines may come before the opening fence; the first other line that is not a fence ends
    // the search, so a rule further down is not taken for front matter.
    std::string_view t = strutil::TrimSpace(lines[i]);
    if (t == "---") {
      open = i;
      break;
    }
    if (!t.empty()) break;
  }
  if (open == lines.size()) return Error::New("no front-matter block to update");
  size_t close = lines.size();
  for (size_t i = open + 1; i < lines.size(); ++i) {
    if (strutil::TrimSpace(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == lines.size()) return Error::New("unterminated front-matter block");
  bool replaced = false;
  for (size_t i = open + 1; i < close; ++i) {
    re2::StringPiece indent;
    if (RE2::FullMatch(lines[i], detail::StatusLinePattern(), &indent)) {
      // The right-hand side is built in full before the assignment, which matters because indent
      // points into the very string being replaced.
      lines[i] = std::string(indent.data(), indent.size()) + "status: " + status;
      replaced = true;
      break;
    }
  }
  // With no status line to replace, the new one goes just before the closing fence and so stays
  // inside the block.
  if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(close), "status: " + status);
  return strutil::Join(lines, sep);
}

// Swaps one byte for another in place, so the length, the line ends and the offsets of later lines
// do not change.
std::string RewriteCheckboxes(const std::string& text, bool checked) {
  std::string out = text;
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    size_t end = nl == std::string::npos ? out.size() : nl;
    // The pieces view out itself, not a copy, so the address of the captured mark minus the start
    // of out is its index.
    re2::StringPiece line(out.data() + start, end - start);
    re2::StringPiece box;
    if (RE2::PartialMatch(line, detail::CheckboxPattern(), &box))
      out[static_cast<size_t>(box.data() - out.data())] = checked ? 'x' : ' ';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A file without a closed front-matter block gives an error before AtomicWrite is reached, so it
// stays as it was.
Error SetFrontMatterStatus(const std::string& path, const std::string& status) {
  std::string abs;
  auto text = ReadForRewrite(path, &abs);
  if (!text.ok()) return text.error();
  auto next = RewriteFrontMatterStatus(*text, status);
  if (!next.ok()) return Errorf("planfile writer: {}: {}", strutil::Quote(abs), next.error());
  return AtomicWrite(abs, *next);
}

Error CheckPhase(const std::string& path) { return MutateCheckboxes(path, true); }
Error UncheckPhase(const std::string& path) { return MutateCheckboxes(path, false); }

}  // namespace zv::planfile
