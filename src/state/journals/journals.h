// Journal entries: dated Markdown notes of work done in a project, one file
// per entry in <project>/<plans folder>/journals.
//
// Create names an entry <date>-<slug>.md, with -2, -3 ... up to -1000 when
// the name is taken, and makes it appear whole: the text is written to a
// temporary file that never ends in ".md" and renamed to a name nothing
// holds. List, Get and the validation of an id read through an anchored,
// link-refusing opener with a 1 MiB cap; a file holding anything unexpected
// is shown as well as it can be, never a failure of the listing. The front
// matter is read as YAML leniently: a block that does not decode gives no
// values, a key of the wrong kind stays empty.
//
// The plans folder of a registered project is configuration, which lives
// above this layer: List and Get take the function that names it, Create
// and ValidatePathOrID the name itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::journals {

const Error& ErrEntryNotFound();  // "journals: entry not found"
const Error& ErrInvalidEntry();   // "journals: invalid entry"
const Error& ErrPathEscapes();    // "journals: path escapes journals directory"

struct Summary {
  std::string ProjectID;
  std::string Slug;
  std::string Filename;
  std::string Title;
  std::string Summary;
  std::string Date;
  std::string CreatedAt;
  bool Malformed = false;

  json::Object ToJSON() const;
};

struct Detail : Summary {
  std::string Body;
  std::string Path;

  json::Object ToJSON() const;
};

struct CreateResult {
  std::string Filename;
  std::string Path;
  std::string Slug;
  std::string Date;

  // Members named as the fields are, capitalised.
  json::Object ToJSON() const;
};

struct ValidateResult {
  std::string Path;
  bool OK = false;
  std::string Title;
  std::string Date;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;

  json::Object ToJSON() const;
};

// The plans folder name of a project folder, for a home.
using PlansDirFunc =
    std::function<std::string(const std::string& home, const std::string& project_dir)>;

Result<CreateResult> Create(const std::string& project_dir, const std::string& title,
                            const std::string& summary, const std::string& body,
                            const std::string& date, const std::string& plans_dir);
// Never fails: what cannot be read contributes no rows.
std::vector<Summary> List(const ctx::Context& ctx, const std::string& home,
                          const std::string& project, const std::string& from,
                          const std::string& to, const std::string& query,
                          const PlansDirFunc& plans_dir_of);
Result<Detail> Get(const ctx::Context& ctx, const std::string& home, const std::string& project,
                   const std::string& id, const PlansDirFunc& plans_dir_of);
Result<ValidateResult> ValidatePathOrID(const std::string& project_dir,
                                        const std::string& path_or_id,
                                        const std::string& plans_dir);
ValidateResult ValidateFile(const std::string& path);
std::string Dir(const std::string& project_dir, const std::string& plans_dir);

struct FilenameDate {
  std::string Date;
  std::string Slug;
  bool Matched = false;
};
FilenameDate ParseFilenameDate(const std::string& name);

// The slug of a title for a new file name ("journal" when nothing is left).
std::string SlugOf(const std::string& title);
// A YYYY-MM-DD date stays; an RFC 3339 time gives its calendar date in its
// own offset; anything else comes back trimmed.
std::string NormalizeDate(const std::string& text);
bool ValidDate(const std::string& text);
// The first paragraph of a body, cut to 237 bytes (at a character boundary)
// and "..." when longer than 240.
std::string FirstParagraph(const std::string& text, bool has_title);

}  // namespace zv::journals
