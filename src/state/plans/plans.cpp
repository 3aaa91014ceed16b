/*
 * Turns plan folders on disk into rows, details and file contents, reading them afresh on each
 * call and keeping no plan data between calls. Listing goes from the registry to a project's plans
 * folder and builds one summary per accepted subfolder; detail and single-file reads both go
 * through OpenPlan first, which checks the slug and opens the folder that later reads are relative
 * to. File text then passes through the small parsers for front matter, title and tasks, which
 * share one line splitter. Errors come from opening a plan or reading a requested file, while
 * trouble inside a listed plan just leaves start values in place.
 */
#include "state/plans/plans.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/root.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/yamlx/yamlx.h"
#include "state/planfile/planfile.h"

namespace zv::plans {

ZV_DEFINE_SENTINEL(ErrPlanDirNotFound, "plans: plan not found")
ZV_DEFINE_SENTINEL(ErrPathEscapesPlan, "plans: path escapes plan directory")
ZV_DEFINE_SENTINEL(ErrFileTooLarge, "plans: file exceeds 1 MiB read limit")

namespace {

// Both limits count bytes. The longer one serves front matter and titles, the shorter one task
// counting, so a very long line can end the count while the title search goes on past it.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kTodoLine = 4096;  // line break included

// Lines with a carriage return before the line feed dropped; reading stops
// before a line longer than limit (its break included).
std::vector<std::string_view> Lines(std::string_view text, size_t limit) {
  // The views point into the caller's text, so that text must outlive the result.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The line feed counts towards the limit but a missing one on the last line does not: with
    // limit 4096, 4095 characters plus a line feed pass, and so do 4096 characters at the end of
    // the text.
    size_t with_break = (nl == std::string_view::npos ? end : end + 1) - start;
    // An overlong line ends the reading rather than being skipped, so everything after it is
    // invisible to the callers too.
    if (with_break > limit) break;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Text that ends in a line feed leaves through the loop condition instead, and yields no extra
    // empty line.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::tm lt = timefmt::CalendarLocal(std::chrono::system_clock::to_time_t(t));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm_year + 1900,
                                lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  // Minutes east of UTC: 19800 seconds become 330, printed as +05:30.
  long off = lt.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, because division and remainder of a
  // negative number would both come out negative: -210 must print as -03:30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

// A file of a plan folder, read within the cap; any failure is one answer.
Result<std::string> ReadPlanRootFile(const fsutil::Root& folder, const std::string& name) {
  auto f = fsutil::OpenFileNoFollow(folder, name);
  if (!f.ok()) return f.error();
  // One byte more than the cap is asked for, so that a file of exactly 1 MiB is accepted and a
  // longer one shows itself by its size.
  auto text = f->file.ReadAll(static_cast<size_t>(kReadCap) + 1);
  if (!text.ok() || text->size() > static_cast<size_t>(kReadCap)) return ErrFileTooLarge();
  return text;
}

// Fills a row that is usable from the start and improves it with whatever can be read. The title
// is taken from the front matter, then the first heading, then the slug.
Summary BuildSummary(const std::string& project_id, const std::string& slug,
                     const fsutil::Root& folder) {
  Summary s;
  s.ProjectID = project_id;
  s.Slug = slug;
  s.Title = slug;
  s.Status = "unknown";
  auto plan = fsutil::OpenFileNoFollow(folder, "plan.md");
  if (plan.ok()) {
    // The modification time stands in as the creation date, even when the file proves too large to
    // read; a date in the front matter replaces it below. Without a plan.md that opens, the date
    // stays empty.
    s.CreatedAt = LocalRFC3339(plan->info.mtime);
    auto text = plan->file.ReadAll(static_cast<size_t>(kReadCap) + 1);
    if (text.ok() && text->size() <= static_cast<size_t>(kReadCap)) {
      Frontmatter fm = ParseFrontmatter(*text);
      std::string h1 = FirstH1(*text);
      if (!fm.Title.empty()) s.Title = fm.Title;
      else if (!h1.empty()) s.Title = h1;
      if (!fm.Status.empty()) s.Status = fm.Status;
      s.Priority = fm.Priority;
      if (!fm.Created.empty()) s.CreatedAt = fm.Created;
      auto [total, done] = CountTodos(*text);
      s.TodosTotal += total;
      s.TodosDone += done;
    }
  }
  auto names = folder.ReadDir(".");
  if (!names.ok()) return s;
  for (const auto& e : *names) {
    auto info = folder.Lstat(e.name);
    if (info.ok() && info->IsDir()) continue;
    if (!planfile::PhaseFileOrdinal(e.name).second) continue;
    // Counted before the file is read, so an unreadable phase file still adds to the number of
    // phases but brings no tasks.
    ++s.PhaseCount;
    auto text = ReadPlanRootFile(folder, e.name);
    if (!text.ok()) continue;
    auto [total, done] = CountTodos(*text);
    s.TodosTotal += total;
    s.TodosDone += done;
  }
  return s;
}

// A reserved folder without a plan.md: journals, reports or templates, not
// a plan.
bool NotAPlan(const std::string& name, const fsutil::Root& folder) {
  return IsReservedFolder(name) && !folder.Lstat("plan.md").ok();
}

// The rows of one project, newest first. A project whose plans folder is missing or cannot be
// opened gives an empty list, not an error.
std::vector<Summary> ListForProject(const std::string& project_id, const std::string& project_dir,
                                    const std::string& plans_dir) {
  std::vector<Summary> rows;
  auto plans = fsutil::OpenRootNoFollow(project_dir, plans_dir.empty() ? "plans" : plans_dir, false, 0);
  if (!plans.ok()) return rows;
  auto names = plans->ReadDir(".");
  if (!names.ok()) return rows;
  std::vector<std::string> sorted;
  for (const auto& e : *names) sorted.push_back(e.name);
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    auto info = plans->Lstat(name);
    // An Error tests true when it holds a failure, so this drops names that are no valid slug,
    // along with plain files.
    if (!info.ok() || !info->IsDir() || ValidatePlanSlug(name)) continue;
    auto folder = fsutil::OpenDescendantRootNoFollow(*plans, name, false, 0);
    if (!folder.ok() || NotAPlan(name, *folder)) continue;
    rows.push_back(BuildSummary(project_id, name, *folder));
  }
  // Dates are compared as text, in descending order, so a plan without a date comes last. The
  // stable sort keeps plans with equal dates in the name order made above.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Summary& a, const Summary& b) { return a.CreatedAt > b.CreatedAt; });
  return rows;
}

// Adds the files below rel to out, depth first and in name order within a folder. Paths are built
// from the walk's root with forward slashes, as in "reports/a.md", which is the form ClassifyFile
// expects. A folder that cannot be read adds nothing.
void WalkPlanFiles(const fsutil::Root& root, const std::string& rel, std::vector<FileEntry>* out,
                   int depth) {
  if (depth > 64) return;  // deeper than any plan; a guard, not a rule
  auto names = root.ReadDir(rel.empty() ? "." : rel);
  if (!names.ok()) return;
  std::vector<std::string> sorted;
  for (const auto& e : *names) sorted.push_back(e.name);
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    auto info = root.Lstat(path);
    // Lstat looks at the link itself, so linked files and folders are left out of the list and the
    // walk cannot loop through them.
    if (!info.ok() || info->IsSymlink()) continue;
    if (info->IsDir()) {
      WalkPlanFiles(root, path, out, depth + 1);
      continue;
    }
    auto f = fsutil::OpenFileNoFollow(root, path);
    if (!f.ok()) continue;
    out->push_back({path, f->info.size, ClassifyFile(path)});
  }
}

// The plans folder and the plan folder below the project, opened without
// following links; any failure is "not found".
struct Opened {
  fsutil::Root plans;
  fsutil::Root plan;
};
// The common entry of GetPlan and ReadFile. It applies the same tests as the listing, in the same
// order, so a folder that ListForProject passes over is not found here either.
Result<Opened> OpenPlan(const std::string& project_dir, const std::string& slug,
                        const std::string& plans_dir) {
  if (ValidatePlanSlug(slug)) return ErrPlanDirNotFound();
  auto plans = fsutil::OpenRootNoFollow(project_dir, plans_dir.empty() ? "plans" : plans_dir, false, 0);
  if (!plans.ok()) return ErrPlanDirNotFound();
  auto plan = fsutil::OpenDescendantRootNoFollow(*plans, slug, false, 0);
  if (!plan.ok() || NotAPlan(slug, *plan)) return ErrPlanDirNotFound();
  return Opened{std::move(*plans), std::move(*plan)};
}

// A missing key, an explicit null and a list or mapping all give an empty string, so callers need
// just one test, empty(), before falling back.
std::string ScalarText(const yamlx::Node* n) {
  return n != nullptr && n->IsScalar() && !n->IsNull() ? n->text() : std::string();
}

}  // namespace

// Lenient by design of its returns: whatever does not parse gives an empty Frontmatter, never an
// error. The opening "---" must be the first line that is not blank.
Frontmatter ParseFrontmatter(const std::string& text) {
  Frontmatter fm;
  std::vector<std::string_view> lines = Lines(text, kMaxLine);
  size_t i = 0;
  while (i < lines.size() && strutil::TrimSpace(lines[i]).empty()) ++i;
  if (i == lines.size() || strutil::TrimSpace(lines[i]) != "---") return fm;
  std::vector<std::string> block;
  // Starts after the opening marker and stops at the closing one. If there is no closing marker,
  // all remaining lines go to the YAML parser, and a parse failure or a result that is no mapping
  // again gives empty values.
  for (++i; i < lines.size() && strutil::TrimSpace(lines[i]) != "---"; ++i)
    block.emplace_back(lines[i]);
  if (block.empty()) return fm;
  auto doc = yamlx::Parse(strutil::Join(block, "\n"), {.read_only = true});
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return fm;
  // Refers into doc, which must stay alive until the last field has been copied out.
  const yamlx::Node& root = *doc->root;
  fm.Title = ScalarText(root.Get("title"));
  fm.Description = ScalarText(root.Get("description"));
  fm.Status = ScalarText(root.Get("status"));
  fm.Priority = ScalarText(root.Get("priority"));
  fm.Effort = ScalarText(root.Get("effort"));
  fm.Branch = ScalarText(root.Get("branch"));
  fm.Created = ScalarText(root.Get("created"));
  if (const yamlx::Node* tags = root.Get("tags"); tags != nullptr && tags->IsSequence()) {
    std::vector<std::string> list;
    // Tags are taken whole or not at all: a list such as [a, {b: 1}] leaves Tags empty and HasTags
    // false, while an empty list sets HasTags with no tags. A null item becomes an empty string.
    bool all_scalars = true;
    for (const yamlx::Node& item : tags->items()) {
      if (!item.IsScalar()) {
        all_scalars = false;
        break;
      }
      list.push_back(item.IsNull() ? std::string() : item.text());
    }
    if (all_scalars) {
      fm.Tags = std::move(list);
      fm.HasTags = true;
    }
  }
  return fm;
}

// The marker must stand at the very start of the line and be followed by a space: "# Plan" gives
// "Plan", while "## Plan" and an indented "# Plan" are passed over.
std::string FirstH1(const std::string& text) {
  for (std::string_view line : Lines(text, kMaxLine))
    if (strutil::HasPrefix(line, "# ")) return std::string(line.substr(2));
  return "";
}

std::pair<int, int> CountTodos(const std::string& text) {
  int total = 0, done = 0;
  for (std::string_view raw : Lines(text, kTodoLine)) {
    // Trimming first makes indented subtasks count like top-level ones. Numbered items such as "1.
    // [ ]" do not count.
    std::string_view line = strutil::TrimSpace(raw);
    if (strutil::HasPrefix(line, "- [ ]") || strutil::HasPrefix(line, "* [ ]")) {
      ++total;
    } else if (strutil::HasPrefix(line, "- [x]") || strutil::HasPrefix(line, "- [X]") ||
               strutil::HasPrefix(line, "* [x]") || strutil::HasPrefix(line, "* [X]")) {
      ++total;
      ++done;
    }
  }
  return {total, done};
}

// Tasks outrank the written status: a phase marked "done" with 3 of 5 tasks ticked shows
// "in-progress". The written status is used just when there are no tasks.
std::string DerivePhaseStatus(const std::string& status, int total, int done) {
  if (total < 1) return status.empty() ? "unknown" : status;
  if (done == total) return "done";
  if (done < 1) return "todo";
  return "in-progress";
}

// The file name is tested before the folder, so "reports/phase-1.md" is a phase. Folders count
// from the top of the plan: "reports/old/a.md" is a report, but "old/reports/a.md" is "other".
std::string ClassifyFile(const std::string& rel_path) {
  const std::string base = pathx::Base(rel_path);
  if (base == "plan.md") return "plan";
  if (strutil::HasPrefix(base, "phase-") && strutil::HasSuffix(base, ".md")) return "phase";
  size_t slash = rel_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : rel_path.substr(0, slash);
  if (dir == "reports" || strutil::HasPrefix(dir, "reports/")) return "report";
  if (dir == "research" || strutil::HasPrefix(dir, "research/")) return "research";
  return "other";
}

bool IsReservedFolder(std::string_view name) {
  return name == "reports" || name == "journals" || name == "templates";
}

// An empty Error means the slug is acceptable. OpenPlan and the listing both discard the message
// and use just the yes or no.
Error ValidatePlanSlug(const std::string& slug) {
  static const RE2 kSlug("^[a-zA-Z0-9_.-]+$");
  if (slug.empty()) return Error::New("plans: slug is empty");
  // A create stages its folder under a temporary name: never a plan, even
  // one a killed create left for the next to sweep.
  if (fsutil::IsAtomicTempName(slug))
    return Error::New(fmt::format("plans: slug {} is a temporary name", strutil::Quote(slug)));
  if (!RE2::FullMatch(slug, kSlug))
    return Error::New(fmt::format(
        "plans: slug {} contains invalid characters (must match ^[a-zA-Z0-9_.-]+$)",
        strutil::Quote(slug)));
  return {};
}

Error ValidateReadExtension(const std::string& rel_path) {
  size_t dot = rel_path.rfind('.');
  std::string ext;
  // The last dot starts an extension only if no separator follows it: "v1.2/notes" has none and is
  // refused, while "NOTES.MD" passes through the lower-casing.
  if (dot != std::string::npos && rel_path.find_first_of("/\\", dot) == std::string::npos)
    ext = strutil::ToLower(rel_path.substr(dot));
  if (ext == ".md" || ext == ".txt") return {};
  return Errorf("{}: only .md and .txt files may be read", ErrPathEscapesPlan());
}

// With a project name given, an unknown name yields an empty list. Otherwise the projects follow
// one another in registry order, and the newest-first order holds within each project, not across
// the whole result.
std::vector<Summary> ListPlans(const ctx::Context& ctx, const std::string& home,
                               const std::string& project_name, const PlansDirFunc& plans_dir_of) {
  std::vector<Summary> out;
  if (!project_name.empty()) {
    auto e = projectregistry::GetByNameFrom(ctx, home, project_name);
    if (!e.ok()) return out;
    return ListForProject(project_name, e->Dir, plans_dir_of(home, e->Dir));
  }
  auto all = projectregistry::ListFrom(ctx, home);
  if (!all.ok()) return out;
  for (const projectregistry::Entry& e : *all) {
    std::vector<Summary> rows = ListForProject(e.Name, e.Dir, plans_dir_of(home, e.Dir));
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// Fails only when the plan itself cannot be opened. Unlike the summary, Created comes from the
// front matter alone and stays empty without it, with no fallback to the modification time.
Result<PlanDetail> GetPlan(const std::string& project_id, const std::string& project_dir,
                           const std::string& slug, const std::string& plans_dir) {
  auto opened = OpenPlan(project_dir, slug, plans_dir);
  if (!opened.ok()) return opened.error();
  const fsutil::Root& folder = opened->plan;
  PlanDetail d;
  d.ProjectID = project_id;
  d.Slug = slug;
  d.Title = slug;
  d.Status = "unknown";
  if (auto text = ReadPlanRootFile(folder, "plan.md"); text.ok()) {
    Frontmatter fm = ParseFrontmatter(*text);
    if (!fm.Title.empty()) {
      d.Title = fm.Title;
    } else if (std::string h1 = FirstH1(*text); !h1.empty()) {
      d.Title = h1;
    }
    d.Description = fm.Description;
    if (!fm.Status.empty()) d.Status = fm.Status;
    d.Priority = fm.Priority;
    d.Effort = fm.Effort;
    d.Branch = fm.Branch;
    if (fm.HasTags) d.Tags = fm.Tags;
    d.Created = fm.Created;
    auto [total, done] = CountTodos(*text);
    // The totals add the plan's own tasks to those of its phases: 1 of 2 in plan.md and phases
    // with 3 of 3 and 0 of 5 make 4 of 10.
    d.TodosTotal += total;
    d.TodosDone += done;
  }
  struct PhaseName {
    std::string name;
    int64_t number;
  };
  std::vector<PhaseName> phases;
  if (auto names = folder.ReadDir("."); names.ok()) {
    std::vector<std::string> sorted;
    for (const auto& e : *names) sorted.push_back(e.name);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) {
      auto info = folder.Lstat(name);
      if (info.ok() && info->IsDir()) continue;
      auto [number, matched] = planfile::PhaseFileOrdinal(name);
      if (matched) {
        phases.push_back({name, number});
      } else if (planfile::IsUntrackedPhaseFile(name)) {
        // These files are reported by name, but get no phase row and their tasks are not added to
        // the totals.
        d.UntrackedPhaseFiles.push_back(name);
      }
    }
  }
  // Ordering by number puts phase 2 before phase 10, which plain name order would reverse. Files
  // that share a number keep their name order.
  std::stable_sort(phases.begin(), phases.end(),
                   [](const PhaseName& a, const PhaseName& b) { return a.number < b.number; });
  for (const PhaseName& p : phases) {
    PhaseSummary row;
    row.File = p.name;
    auto text = ReadPlanRootFile(folder, p.name);
    if (!text.ok()) {
      // An unreadable phase keeps its place in the list, with an empty title and no tasks, so the
      // number of rows still matches the phase files found.
      row.Status = "unknown";
      d.Phases.push_back(row);
      continue;
    }
    Frontmatter fm = ParseFrontmatter(*text);
    row.Title = !fm.Title.empty() ? fm.Title : FirstH1(*text);
    auto [total, done] = CountTodos(*text);
    row.TodosTotal = total;
    row.TodosDone = done;
    row.Status = DerivePhaseStatus(fm.Status, total, done);
    d.TodosTotal += total;
    d.TodosDone += done;
    d.Phases.push_back(row);
  }
  WalkPlanFiles(folder, "", &d.Files, 0);
  return d;
}

Result<PlanFileContent> ReadFile(const std::string& project_id, const std::string& project_dir,
                                 const std::string& slug, const std::string& rel_path,
                                 const std::string& plans_dir) {
  auto opened = OpenPlan(project_dir, slug, plans_dir);
  if (!opened.ok()) return opened.error();
  // The checks run on a copy with forward slashes, so "a\..\b" is refused just like "a/../b". The
  // open below and RelPath use the path as it was given.
  std::string slashed = strutil::ReplaceAll(rel_path, "\\", "/");
  if (pathx::IsAbs(slashed)) return ErrPathEscapesPlan();
  // Whole parts are compared, so a name like "..notes.md" passes, while "a/../plan.md" is refused
  // even though it would end inside the plan.
  for (const std::string& part : strutil::Split(slashed, "/"))
    if (part == "..") return ErrPathEscapesPlan();
  auto f = fsutil::OpenFileNoFollow(opened->plan, rel_path);
  if (!f.ok()) {
    // A traversal reported by the open keeps its own answer; other open failures, a missing file
    // among them, read as not found.
    if (errors::Is(f.error(), fsutil::ErrPathTraversal())) return ErrPathEscapesPlan();
    return ErrPlanDirNotFound();
  }
  // Refuses a large file before reading any of it. The size is tested again after the read because
  // the file may have grown in between.
  if (f->info.size > kReadCap) return ErrFileTooLarge();
  auto text = f->file.ReadAll(static_cast<size_t>(kReadCap) + 1);
  if (!text.ok()) return ErrPlanDirNotFound();
  if (text->size() > static_cast<size_t>(kReadCap)) return ErrFileTooLarge();
  PlanFileContent c;
  c.ProjectID = project_id;
  c.Slug = slug;
  c.RelPath = rel_path;
  // The size is that of the bytes read, and must be taken before the text is moved into Content.
  c.Size = static_cast<int64_t>(text->size());
  c.Content = std::move(*text);
  return c;
}

// Checks in two stages: first the text of the path, without touching the disk, then where its
// links really lead.
Result<std::string> ResolveSafePath(const std::string& base, const std::string& rel) {
  if (rel.empty() || !pathx::IsLocal(rel)) return ErrPathEscapesPlan();
  const std::string joined = pathx::Join({base, rel});
  auto lexical = pathx::Rel(base, joined);
  if (!lexical.ok() || *lexical == ".." || strutil::HasPrefix(*lexical, "../") ||
      pathx::IsAbs(*lexical))
    return ErrPathEscapesPlan();
  // A path that does not exist yet is checked through its longest existing
  // prefix: a linked folder on the way must not lead out of the base.
  auto tail = fsutil::ResolveMissingTail(joined);
  if (!tail.ok()) return joined;
  // The base has to be resolved as well, since tail->path has its links resolved: with a base
  // reached through a link, comparing against the unresolved form would refuse paths that lie
  // inside it.
  auto resolved_base = fsutil::Realpath(base);
  if (!resolved_base.ok()) return joined;
  if (!pathx::IsWithin(*resolved_base, tail->path)) return ErrPathEscapesPlan();
  // A path that exists in full comes back resolved. If some of it does not exist yet, the caller
  // gets the joined path with its links unresolved.
  return tail->ancestor == joined ? tail->path : joined;
}

}  // namespace zv::plans
