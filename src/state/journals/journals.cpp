/*
 * Creates, lists, reads and validates dated Markdown work records in a project's journals folder.
 * Apart from ValidateFile, which reads the path it is given, the operations open that folder
 * through OpenJournals and address entries relative to the handle without following links. An
 * entry's title, date and summary are derived on each read from front matter, heading and file
 * name, so the files are the only state. Create builds a complete temporary file and renames it
 * into place, which keeps half-written entries out of List and Get.
 */
#include "state/journals/journals.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/yamlx/yamlx.h"

namespace zv::journals {

ZV_DEFINE_SENTINEL(ErrEntryNotFound, "journals: entry not found")
ZV_DEFINE_SENTINEL(ErrInvalidEntry, "journals: invalid entry")
ZV_DEFINE_SENTINEL(ErrPathEscapes, "journals: path escapes journals directory")

namespace {

constexpr size_t kReadCap = 1024 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr uint32_t kDirMode = 0750;
// Bounds the name search in Create: the plain name first, then the suffixes -2 to -1000.
constexpr int kMaxCandidates = 1000;
constexpr int kTempAttempts = 32;
constexpr const char* kFooter =
    "\n> Historical work record \xe2\x80\x94 not durable authority. Prefer docs/specs/ADRs for "
    "current decisions.\n";

Error Invalid(const std::string& why) {
  // Wrapping the sentinel lets callers test for ErrInvalidEntry while the message still gives the
  // reason.
  return Error::Wrapping("journals: invalid entry: " + why, {ErrInvalidEntry()});
}

// Lines as the reader sees them: a carriage return before a line feed
// dropped, and a line longer than 64 KiB ends the text.
std::vector<std::string> ReadLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The overlong line is dropped together with all that follows; the lines before it are kept.
    if (end - start > kMaxLine) break;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    // A final line feed adds no empty line: "a\n" gives just "a".
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// An empty field means that the key was absent, null, blank or not a scalar; callers then use
// their fallbacks.
struct FrontMatter {
  std::string title, summary, date, topic, issue;
};

FrontMatter ParseFrontMatter(std::string_view text) {
  FrontMatter fm;
  std::vector<std::string> lines = ReadLines(text);
  size_t i = 0;
  while (i < lines.size() && strutil::TrimSpace(lines[i]).empty()) ++i;
  // Blank lines may precede the opening fence, but any other text first means there is no front
  // matter.
  if (i == lines.size() || strutil::TrimSpace(lines[i]) != "---") return fm;
  std::vector<std::string> block;
  // Without a closing fence the block runs to the end of the text.
  for (++i; i < lines.size() && strutil::TrimSpace(lines[i]) != "---"; ++i) block.push_back(lines[i]);
  if (block.empty()) return fm;
  auto doc = yamlx::Parse(strutil::Join(block, "\n"), {.read_only = true});
  // Broken YAML is not reported: the fields stay empty, as if there were no front matter.
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return fm;
  auto scalar = [&](const char* key, std::string* out) {
    const yamlx::Node* n = doc->root->Get(key);
    if (n != nullptr && n->IsScalar() && !n->IsNull()) *out = n->text();
  };
  scalar("title", &fm.title);
  scalar("summary", &fm.summary);
  scalar("date", &fm.date);
  scalar("topic", &fm.topic);
  scalar("issue", &fm.issue);
  return fm;
}

std::string FirstHeading(std::string_view text) {
  for (const std::string& line : ReadLines(text))
    if (strutil::HasPrefix(line, "# ")) return std::string(strutil::TrimSpace(line.substr(2)));
  return "";
}

// The longest prefix of s of at most n bytes that ends on a character
// boundary.
std::string_view CutAtBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string MidnightOrMtime(const std::string& date, std::chrono::system_clock::time_point mtime) {
  // Entries with the same valid date share one creation time, midnight UTC; the file time, cut to
  // whole seconds, serves only those without a valid date.
  if (ValidDate(date)) return date + "T00:00:00Z";
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(mtime));
}

Summary Summarise(const std::string& project, const std::string& name, const std::string& text,
                  bool malformed, std::chrono::system_clock::time_point mtime) {
  FilenameDate fd = ParseFilenameDate(name);
  FrontMatter fm = ParseFrontMatter(text);
  Summary s;
  s.ProjectID = project;
  s.Slug = fd.Slug;
  s.Filename = name;
  // The title falls back from the front matter to the first heading and then to the slug from the
  // file name.
  s.Title = !fm.title.empty() ? fm.title : FirstHeading(text);
  if (s.Title.empty()) s.Title = fd.Slug;
  s.Summary = !fm.summary.empty() ? fm.summary : FirstParagraph(text, !fm.title.empty());
  std::string date = NormalizeDate(fm.date);
  // A date that is present but malformed still wins over the one in the file name. It is shown as
  // written, and the creation time then comes from the file.
  s.Date = !date.empty() ? date : fd.Date;
  s.CreatedAt = MidnightOrMtime(s.Date, mtime);
  s.Malformed = malformed;
  return s;
}

struct ReadEntry {
  std::string text;
  // Set when the file could be opened but not read. List still shows such an entry, marked
  // malformed and with empty text, while Get reports it as not found.
  bool failed = false;
  std::chrono::system_clock::time_point mtime;
};

Result<ReadEntry> OpenAndRead(const fsutil::Root& dir, const std::string& name) {
  auto f = fsutil::OpenFileNoFollow(dir, name);
  if (!f.ok()) return f.error();
  ReadEntry r;
  r.mtime = f->info.mtime;
  auto text = f->file.ReadAllSized(f->info.size, kReadCap);
  if (text.ok()) {
    r.text = std::move(*text);
  } else {
    r.failed = true;
  }
  return r;
}

Result<fsutil::Root> OpenJournals(const std::string& project_dir, const std::string& plans_dir,
                                  bool create) {
  std::string rel = plans_dir.empty() ? "plans" : plans_dir;
  // Only Create passes create as true, so reading or validating does not leave a new folder
  // behind.
  return fsutil::OpenRootNoFollow(project_dir, pathx::Join({rel, "journals"}), create, kDirMode);
}

bool IsEntryName(const fsutil::Root& dir, const std::string& name) {
  auto info = dir.Lstat(name);
  return info.ok() && !info->IsDir() && !info->IsSymlink();
}

// The entry an id names inside the journals folder.
Result<std::string> ResolveID(const fsutil::Root& dir, const std::string& raw) {
  std::string id(strutil::TrimSpace(raw));
  if (id.empty()) return ErrInvalidEntry();
  // An id ending in .md, in any letter case, names a file directly and may include a subfolder.
  // Other ids are searched for among the names in the folder.
  if (strutil::HasSuffix(strutil::ToLower(id), ".md")) {
    // Refuses absolute paths and ones such as "../x.md" before anything is opened.
    if (!pathx::IsLocal(id)) return ErrPathEscapes();
    auto f = fsutil::OpenFileNoFollow(dir, id);
    if (!f.ok()) return ErrEntryNotFound();
    return id;
  }
  auto names = dir.ReadDir(".");
  if (!names.ok()) return ErrEntryNotFound();
  std::vector<std::string> sorted;
  for (const auto& e : *names) sorted.push_back(e.name);
  // Sorting gives the ambiguity message a stable order, whatever order the folder is read in.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> matches;
  for (const std::string& name : sorted) {
    if (!strutil::HasSuffix(name, ".md") || !IsEntryName(dir, name)) continue;
    // 2024-05-01-fix-login.md answers to "fix-login" and to "2024-05-01-fix-login". If two days
    // share that slug, the short id is ambiguous while the dated one still finds a single file.
    if (ParseFilenameDate(name).Slug == id || name == id + ".md") matches.push_back(name);
  }
  if (matches.empty()) return ErrEntryNotFound();
  if (matches.size() > 1)
    return Error::Wrapping(
        "journals: ambiguous id " + id + " matches " + strutil::Join(matches, ", "),
        {ErrInvalidEntry()});
  return matches[0];
}

ValidateResult ValidateText(const std::string& path, const std::string& text, const Error& read_err) {
  ValidateResult r;
  r.Path = path;
  if (read_err) {
    // The read failure is the sole finding; going on with empty text would add a misleading
    // complaint about the title.
    r.Errors.push_back(read_err.Message());
    return r;
  }
  FrontMatter fm = ParseFrontMatter(text);
  r.Title = !fm.title.empty() ? fm.title : FirstHeading(text);
  r.Date = NormalizeDate(fm.date);
  if (r.Date.empty()) r.Date = ParseFilenameDate(pathx::Base(path)).Date;
  // Unlike Summarise, this does not fall back to the slug, so an entry that List shows under its
  // slug can fail here.
  if (r.Title.empty()) r.Errors.push_back("missing title (frontmatter title or H1)");
  // A missing date is only a warning, but a wrong one is an error. A file named 2024-02-30-x.md
  // fits the name pattern and still fails the calendar check.
  if (r.Date.empty()) {
    r.Warnings.push_back("missing date (frontmatter or filename prefix)");
  } else if (!ValidDate(r.Date)) {
    r.Errors.push_back("date is not YYYY-MM-DD");
  }
  if (!strutil::HasSuffix(strutil::ToLower(path), ".md")) r.Errors.push_back("file must end with .md");
  r.OK = r.Errors.empty();
  return r;
}

// How Create writes a title or summary into the front matter.
std::string FrontMatterValue(const std::string& v) {
  if (v.empty()) return "\"\"";
  // Text without these characters is written plain, so Fix login stays bare while Fix: login gets
  // quotes. A lone backslash needs none, because YAML takes it literally outside double quotes.
  if (v.find_first_of(":#{}[],&*?|>!%@`'\"\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    // Inside double quotes YAML reads backslash escapes, so the backslash has to be escaped along
    // with the quote.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      // A real line break could end the value early or look like a fence, so it is written as an
      // escape.
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

Result<std::string> RandomHex() {
  unsigned char b[8];
  ssize_t n = ::getrandom(b, sizeof b, 0);
  // A short read counts as a failure too, so the name always carries 8 random bytes as 16 hex
  // digits.
  if (n != static_cast<ssize_t>(sizeof b)) return fsutil::Errno(errno != 0 ? errno : EIO);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // Guarantees progress when the decoder consumes nothing; otherwise the loop would not end.
    if (n == 0) n = 1;
    strutil::AppendRune(&out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    i += n;
  }
  return out;
}

}  // namespace

json::Object Summary::ToJSON() const {
  json::Object o;
  o.Set("project_id", ProjectID);
  o.Set("slug", Slug);
  o.Set("filename", Filename);
  o.Set("title", Title);
  if (!Summary.empty()) o.Set("summary", Summary);
  o.Set("date", Date);
  o.Set("created_at", CreatedAt);
  if (Malformed) o.Set("malformed", true);
  return o;
}

json::Object Detail::ToJSON() const {
  // The namespace is spelled out because inside the class the inherited Summary member hides the
  // type's name.
  json::Object o = journals::Summary::ToJSON();
  o.Set("body", Body);
  o.Set("path", Path);
  return o;
}

json::Object CreateResult::ToJSON() const {
  // These keys are capitalised, unlike those of the other ToJSON methods, so a reader of
  // "filename" will not find it here.
  return json::Object{{"Filename", Filename}, {"Path", Path}, {"Slug", Slug}, {"Date", Date}};
}

json::Object ValidateResult::ToJSON() const {
  auto list = [](const std::vector<std::string>& items) {
    json::Array a;
    for (const std::string& s : items) a.emplace_back(s);
    return json::Value(std::move(a));
  };
  json::Object o;
  o.Set("path", Path);
  o.Set("ok", OK);
  if (!Title.empty()) o.Set("title", Title);
  if (!Date.empty()) o.Set("date", Date);
  // Empty lists are left out rather than written as [], so a reader must accept their absence.
  if (!Warnings.empty()) o.Set("warnings", list(Warnings));
  if (!Errors.empty()) o.Set("errors", list(Errors));
  return o;
}

std::string Dir(const std::string& project_dir, const std::string& plans_dir) {
  // Must build the same folder that OpenJournals opens, including the "plans" default, or the
  // reported paths would not match the files.
  return pathx::Join({project_dir, plans_dir.empty() ? "plans" : plans_dir, "journals"});
}

FilenameDate ParseFilenameDate(const std::string& name) {
  static const RE2 kFull("^(\\d{4}-\\d{2}-\\d{2})-(.+)\\.md$");
  static const RE2 kShortTime("^(\\d{6})-(\\d{4})-(.+)\\.md$");
  static const RE2 kShort("^(\\d{6})-(.+)\\.md$");
  auto expand = [](const std::string& six) {
    return "20" + six.substr(0, 2) + "-" + six.substr(2, 2) + "-" + six.substr(4, 2);
  };
  FilenameDate d;
  std::string a, b, c;
  // The numeric parts are matched by digit count only, so 241399-x.md yields 2024-13-99; the
  // calendar check is left to ValidDate.
  if (RE2::FullMatch(name, kFull, &a, &b)) return {a, b, true};
  // Tried before the shorter pattern, which would match as well: 240501-0930-fix.md must give the
  // slug "fix", not "0930-fix".
  if (RE2::FullMatch(name, kShortTime, &a, &b, &c)) return {expand(a), c, true};
  if (RE2::FullMatch(name, kShort, &a, &b)) return {expand(a), b, true};
  d.Slug = strutil::HasSuffix(name, ".md") ? name.substr(0, name.size() - 3) : name;
  return d;
}

std::string SlugOf(const std::string& title) {
  std::string lowered = ToLowerUnicode(strutil::TrimSpace(title));
  std::string decomposed = lowered;
  // Decomposition splits an accented letter into its base and a combining mark, and the loop below
  // drops the mark: "Crème Brûlée" becomes "creme-brulee". On failure the function returns null
  // and the lowered text is used. The buffer comes from malloc, so it is copied and then freed.
  if (utf8proc_uint8_t* nfd = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(lowered.c_str()))) {
    decomposed = reinterpret_cast<char*>(nfd);
    std::free(nfd);
  }
  // These letters have no canonical decomposition and would vanish without a spelling of their
  // own. Lower-case forms are enough since the title is lowered first.
  static const std::map<char32_t, const char*> kTranslit = {
      {0x0111, "d"}, {0x00F0, "d"}, {0x0127, "h"},  {0x0131, "i"},  {0x0142, "l"},  {0x00F8, "o"},
      {0x0167, "t"}, {0x00FE, "th"}, {0x00E6, "ae"}, {0x0153, "oe"}, {0x00DF, "ss"},
  };
  std::string out;
  bool last_sep = false;
  size_t i = 0;
  while (i < decomposed.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(std::string_view(decomposed).substr(i), &cp);
    if (n == 0) n = 1;
    i += n;
    auto t = kTranslit.find(cp);
    if (t != kTranslit.end()) {
      out += t->second;
      last_sep = false;
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out.push_back(static_cast<char>(cp));
      last_sep = false;
    } else if (cp == ' ' || cp == '-' || cp == '/' || cp == '_') {
      // A run of separators gives one hyphen, and none at the start: "a / b" becomes "a-b". Other
      // characters vanish without leaving one, so "v1.2" becomes "v12".
      if (!out.empty() && !last_sep) {
        out.push_back('-');
        last_sep = true;
      }
    }
  }
  auto trim = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trim(out);
  // A title with no usable character, such as "!!!", still needs a file name.
  if (out.empty()) return "journal";
  if (out.size() > 60) {
    // The text is pure ASCII by now, so the cut cannot split a character. It can leave a hyphen at
    // the end, hence the second trim.
    out.resize(60);
    trim(out);
  }
  return out;
}

bool ValidDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // The digit check above means stoi cannot throw here. The fixed width also lets List compare
  // valid dates as plain strings.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000-02-29 is valid, 1900-02-29 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

std::string NormalizeDate(const std::string& text) {
  std::string s(strutil::TrimSpace(text));
  if (s.empty() || ValidDate(s)) return s;
  auto f = timefmt::ParseRFC3339Fields(s);
  if (f.ok()) return fmt::format("{:04d}-{:02d}-{:02d}", f->year, f->month, f->day);
  // Unrecognised text comes back unchanged rather than empty, so callers can tell a wrong date
  // from a missing one. They have to check the result with ValidDate.
  return s;
}

std::string FirstParagraph(const std::string& text, bool has_title) {
  std::string_view rest = text;
  const bool fenced = strutil::HasPrefix(strutil::TrimSpace(text), "---");
  if (has_title || fenced) {
    size_t at = text.find("\n---\n");
    if (at != std::string::npos) {
      // Skips the five bytes of the fence with its line breaks. The opening fence of a text that
      // starts with it has no line feed before it, so the first match is the closing one.
      rest = std::string_view(text).substr(at + 5);
    } else if (fenced) {
      // At most three pieces around "---": the third is the body.
      size_t first = text.find("---");
      // Reached, for instance, when the text has CRLF line ends and the exact pattern does not
      // occur.
      size_t second = text.find("---", first + 3);
      rest = second == std::string::npos ? std::string_view(text)
                                         : std::string_view(text).substr(second + 3);
    }
  }
  std::vector<std::string> collected;
  size_t joined = 0;
  for (const std::string& raw : ReadLines(rest)) {
    std::string_view line = strutil::TrimSpace(raw);
    // Headings are skipped without ending the paragraph, so text directly before and after one is
    // joined.
    if (strutil::HasPrefix(line, "#")) continue;
    if (line.empty()) {
      // Blank lines are passed over until the first text has been collected; after that a blank
      // line ends the paragraph.
      if (collected.empty()) continue;
      break;
    }
    // Tracks the length the joined result will have, one space between lines included, so reading
    // can stop once it passes 240.
    joined += (collected.empty() ? 0 : 1) + line.size();
    collected.emplace_back(line);
    if (joined > 240) break;
  }
  std::string out = strutil::Join(collected, " ");
  // 237 bytes plus the three dots make at most 240, and fewer when the cut moves back to a
  // character boundary.
  if (out.size() > 240) out = std::string(CutAtBoundary(out, 237)) + "...";
  return out;
}

Result<CreateResult> Create(const std::string& project_dir, const std::string& title,
                            const std::string& summary, const std::string& body,
                            const std::string& date, const std::string& plans_dir) {
  std::string t(strutil::TrimSpace(title));
  // The title, project and date are checked before the folder is opened, so rejected input creates
  // nothing on disk.
  if (t.empty()) return Invalid("title is required");
  std::string project(strutil::TrimSpace(project_dir));
  if (project.empty()) return Invalid("project directory is required");
  std::string day = NormalizeDate(date);
  if (day.empty()) {
    // The default day is the UTC one, which can differ from the local date around midnight.
    std::tm now = timefmt::CalendarUTC(std::time(nullptr));
    day = fmt::format("{:04d}-{:02d}-{:02d}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  }
  if (!ValidDate(day)) return Invalid("date must be YYYY-MM-DD");
  const std::string slug = SlugOf(t);

  auto dir = OpenJournals(project_dir, plans_dir, true);
  if (!dir.ok()) return Errorf("journals: create directory: {}", dir.error());

  std::string name;
  for (int n = 1; n <= kMaxCandidates && name.empty(); ++n) {
    std::string candidate = n == 1 ? fmt::format("{}-{}.md", day, slug)
                                   : fmt::format("{}-{}-{}.md", day, slug, n);
    auto look = dir->Lstat(candidate);
    // Only a clear "does not exist" frees a name; any other lookup failure counts as taken. A
    // second "fix" on the same day becomes 2024-05-01-fix-2.md.
    if (!look.ok() && fsutil::IsNotExist(look.error())) name = candidate;
  }
  if (name.empty()) return Invalid("could not allocate unique filename");

  std::string trimmed_summary(strutil::TrimSpace(summary));
  std::string text_body(strutil::TrimSpace(body));
  // An empty body falls back to the summary, and the placeholder appears only when both are empty.
  if (text_body.empty()) text_body = trimmed_summary;
  std::string content = "---\ntitle: " + FrontMatterValue(t) + "\ndate: " + day + "\n";
  if (!trimmed_summary.empty()) content += "summary: " + FrontMatterValue(trimmed_summary) + "\n";
  content += "---\n\n# " + t + "\n\n";
  content += text_body.empty() ? std::string("_No body provided._") : text_body;
  if (content.back() != '\n') content.push_back('\n');
  content += kFooter;

  std::string temp;
  fsutil::File file;
  for (int attempt = 0; attempt < kTempAttempts && temp.empty(); ++attempt) {
    auto hex = RandomHex();
    if (!hex.ok()) return Errorf("journals: temp file: {}", hex.error());
    std::string candidate = ".journal-" + *hex + ".tmp";
    // The temporary file sits in the target folder, so the rename stays within one directory, and
    // its .tmp ending keeps it out of List and ResolveID's search. O_EXCL makes a name collision
    // fail instead of opening a file that exists; the loop then draws a new name.
    auto f = dir->OpenFile(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.ok()) {
      temp = candidate;
      file = std::move(*f);
    } else if (!fsutil::IsExist(f.error())) {
      return Errorf("journals: temp file: {}", f.error());
    }
  }
  if (temp.empty())
    return Errorf("journals: temp file: {}", Error::New("could not allocate temporary filename"));
  auto cleanup = [&] { (void)dir->Remove(temp); };
  if (Error err = file.Write(content)) {
    (void)file.Close();
    cleanup();
    return Errorf("journals: write temp: {}", err);
  }
  // Close is checked because some write errors surface only then, and a damaged file must not get
  // its final name.
  if (Error err = file.Close()) {
    cleanup();
    return Errorf("journals: close temp: {}", err);
  }
  // Another process may have taken the name since the lookup above. The rename then fails rather
  // than replacing that entry, and the next number is not tried.
  if (Error err = fsutil::RenameRootNoReplace(*dir, temp, name)) {
    cleanup();
    return Errorf("journals: rename: {}", err);
  }
  CreateResult r;
  r.Filename = name;
  r.Path = pathx::Join({Dir(project_dir, plans_dir), name});
  // Read back from the file name so that it includes any suffix, as in "fix-2", which is the form
  // ResolveID compares.
  r.Slug = ParseFilenameDate(name).Slug;
  r.Date = day;
  return r;
}

std::vector<Summary> List(const ctx::Context& ctx, const std::string& home,
                          const std::string& project, const std::string& from,
                          const std::string& to, const std::string& query,
                          const PlansDirFunc& plans_dir_of) {
  std::vector<projectregistry::Entry> projects;
  if (!project.empty()) {
    auto e = projectregistry::GetByNameFrom(ctx, home, project);
    // A failed registry lookup gives an empty list, so a caller cannot tell it from a project
    // without entries. Projects whose folder cannot be opened are likewise passed over.
    if (!e.ok()) return {};
    projects.push_back(*e);
  } else {
    auto all = projectregistry::ListFrom(ctx, home);
    if (!all.ok()) return {};
    projects = std::move(*all);
  }
  std::vector<Summary> rows;
  for (const projectregistry::Entry& p : projects) {
    auto dir = OpenJournals(p.Dir, plans_dir_of(home, p.Dir), false);
    if (!dir.ok()) continue;
    auto names = dir->ReadDir(".");
    if (!names.ok()) continue;
    for (const auto& entry : *names) {
      const std::string& name = entry.name;
      std::string lower = strutil::ToLower(name);
      if (!strutil::HasSuffix(lower, ".md") || lower == "readme.md") continue;
      auto info = dir->Lstat(name);
      // Only folders are dropped at this point; a link goes on to OpenAndRead, whose open does not
      // follow links.
      if (info.ok() && info->IsDir()) continue;
      auto read = OpenAndRead(*dir, name);
      if (!read.ok()) continue;
      rows.push_back(Summarise(p.Name, name, read->text, read->failed, read->mtime));
    }
  }
  const std::string lo = NormalizeDate(from), hi = NormalizeDate(to);
  const std::string q = ToLowerUnicode(strutil::TrimSpace(query));
  std::vector<Summary> kept;
  for (Summary& s : rows) {
    // Both bounds are inclusive, and entries without a date pass them. The comparison is textual,
    // which matches calendar order for YYYY-MM-DD.
    if (!lo.empty() && !s.Date.empty() && s.Date < lo) continue;
    if (!hi.empty() && !s.Date.empty() && s.Date > hi) continue;
    if (!q.empty()) {
      // Searched as one string, so a query may match across the space between two fields.
      std::string hay = ToLowerUnicode(s.Title + " " + s.Summary + " " + s.Slug + " " + s.ProjectID);
      if (hay.find(q) == std::string::npos) continue;
    }
    kept.push_back(std::move(s));
  }
  std::sort(kept.begin(), kept.end(), [](const Summary& a, const Summary& b) {
    // Newest first. Entries with the same valid date also share their creation time, so their
    // mutual order is unspecified; the second key separates only entries whose time came from the
    // file.
    if (a.Date != b.Date) return a.Date > b.Date;
    return a.CreatedAt > b.CreatedAt;
  });
  return kept;
}

Result<Detail> Get(const ctx::Context& ctx, const std::string& home, const std::string& project,
                   const std::string& id, const PlansDirFunc& plans_dir_of) {
  if (project.empty()) return ErrInvalidEntry();
  auto e = projectregistry::GetByNameFrom(ctx, home, project);
  if (!e.ok()) return ErrEntryNotFound();
  const std::string plans_dir = plans_dir_of(home, e->Dir);
  auto dir = OpenJournals(e->Dir, plans_dir, false);
  if (!dir.ok()) return ErrEntryNotFound();
  auto name = ResolveID(*dir, id);
  if (!name.ok()) return name.error();
  auto read = OpenAndRead(*dir, *name);
  if (!read.ok() || read->failed) return ErrEntryNotFound();
  Detail d;
  // Assigning through the base reference fills just the inherited part. The base name is used
  // because an id may include a subfolder, while the date pattern expects a bare file name.
  static_cast<journals::Summary&>(d) = Summarise(e->Name, pathx::Base(*name), read->text, false, read->mtime);
  d.Body = read->text;
  d.Path = pathx::Join({Dir(e->Dir, plans_dir), *name});
  return d;
}

ValidateResult ValidateFile(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) return ValidateText(path, "", text.error());
  return ValidateText(path, *text, {});
}

Result<ValidateResult> ValidatePathOrID(const std::string& project_dir,
                                        const std::string& path_or_id,
                                        const std::string& plans_dir) {
  std::string arg(strutil::TrimSpace(path_or_id));
  if (arg.empty()) return Invalid("path or id required");
  // Anything with a slash is a file path, so "sub/x.md" is taken from the working directory and
  // not from the journals folder. Such a path does not return an error: a missing file shows up as
  // a finding in the result.
  if (pathx::IsAbs(arg) || arg.find('/') != std::string::npos) return ValidateFile(arg);
  auto dir = OpenJournals(project_dir, plans_dir, false);
  if (!dir.ok()) return ErrEntryNotFound();
  auto name = ResolveID(*dir, arg);
  if (!name.ok()) return name.error();
  auto f = fsutil::OpenFileNoFollow(*dir, *name);
  if (!f.ok()) return ErrEntryNotFound();
  const std::string path = pathx::Join({Dir(project_dir, plans_dir), *name});
  auto text = f->file.ReadAllSized(f->info.size, kReadCap);
  // A failed read becomes a finding in the result, whereas an entry that cannot be opened returns
  // ErrEntryNotFound.
  if (!text.ok()) return ValidateText(path, "", text.error());
  return ValidateText(path, *text, {});
}

}  // namespace zv::journals
