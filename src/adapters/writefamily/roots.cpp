/*
 * Works out where a runtime's files live, globally and inside a project, from a HomeLayout.
 * RowLayout fills the layout from the runtime's descriptor row; GlobalRoot and ProjectNativeRoot
 * turn it into a cleaned absolute root. The skills, mutation-path and anchor functions derive
 * their results from one of those two roots and pass its error up unchanged.
 */
#include "adapters/writefamily/roots.h"

#include <cstdlib>
#include <utility>

#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::writefamily {
namespace {

std::vector<std::string> Joined(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(pathx::Join({root, name}));
  return out;
}

}  // namespace

HomeLayout RowLayout(const Member& member, std::vector<std::string> content_dirs,
                     std::vector<std::string> global_files) {
  HomeLayout l{member, {}, {}, std::move(content_dirs), std::move(global_files)};
  // Without a descriptor row, envVar and dirName stay empty and the caller gets no error.
  if (const runtimeinfo::Descriptor* row = runtimeinfo::Find(member.ID)) {
    l.envVar = std::string(row->home_env);
    l.dirName = std::string(row->project_folder);
  }
  return l;
}

// The environment variable wins and names the root itself: a value of "/opt/x" gives "/opt/x",
// with dirName not appended. Only when it is empty does HOME count, so "/home/u" with dirName ".x"
// gives "/home/u/.x".
Result<std::string> GlobalRoot(const HomeLayout& l) {
  std::string root = env::Trimmed(l.envVar.c_str());
  if (root.empty()) {
    std::string home = env::Trimmed("HOME");
    if (home.empty())
      return Errorf("{}: resolve user home: {}", l.member.ID, Error::New("$HOME is not defined"));
    root = pathx::Join({home, l.dirName});
  }
  Result<std::string> abs = framework::AbsPath(root);
  if (!abs.ok()) return Errorf("{}: resolve {}: {}", l.member.ID, l.envVar, abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> ProjectNativeRoot(const HomeLayout& l, const std::string& project_dir) {
  // Refused before AbsPath, so a blank argument gets this message and not whatever AbsPath makes
  // of an empty path.
  if (strutil::TrimSpace(project_dir).empty())
    return Error::New(l.member.ID + ": project directory is required");
  Result<std::string> abs = framework::AbsPath(project_dir);
  if (!abs.ok()) return Errorf("{}: resolve project directory: {}", l.member.ID, abs.error());
  return pathx::Join({pathx::Clean(*abs), l.dirName});
}

Result<std::string> GlobalSkillsRoot(const HomeLayout& l) {
  Result<std::string> root = GlobalRoot(l);
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

Result<std::string> ProjectSkillsRoot(const HomeLayout& l, const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(l, project_dir);
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

Result<std::vector<std::string>> GlobalMutationPaths(const HomeLayout& l) {
  Result<std::string> root = GlobalRoot(l);
  if (!root.ok()) return root.error();
  std::vector<std::string> out = Joined(*root, l.contentDirs);
  // Content directories come first, then the global files, each in layout order.
  for (std::string& file : Joined(*root, l.globalFiles)) out.push_back(std::move(file));
  return out;
}

Result<std::vector<std::string>> ProjectMutationPaths(const HomeLayout& l,
                                                      const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(l, project_dir);
  if (!root.ok()) return root.error();
  // Unlike the global list, this one leaves out globalFiles.
  return Joined(*root, l.contentDirs);
}

Result<std::vector<std::string>> GlobalMutationAnchors(const HomeLayout& l) {
  Result<std::string> root = GlobalRoot(l);
  if (!root.ok()) return root.error();
  // The anchor is the root's parent: "/home/u/.x" gives "/home/u".
  std::string anchor = pathx::Dir(*root);
  if (!pathx::IsWithin(anchor, *root)) return Error::New(l.member.ID + ": invalid global mutation anchor");
  return std::vector<std::string>{anchor};
}

Result<std::vector<std::string>> ProjectMutationAnchors(const HomeLayout& l,
                                                        const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(l, project_dir);
  if (!root.ok()) return root.error();
  // This equals the project directory only while dirName is a single component; "a/b" would give
  // the project's "a" folder.
  return std::vector<std::string>{pathx::Dir(*root)};
}

// Drops the error and returns a path starting with a literal "~", which shells expand but file
// calls do not, so a caller cannot tell failure from success.
std::string GlobalRootOrFallback(const HomeLayout& l) {
  Result<std::string> root = GlobalRoot(l);
  if (root.ok()) return *root;
  return pathx::Join({"~", l.dirName});
}

}  // namespace zv::writefamily
