// The removal of one file below an anchored folder, as the executor carries
// it out for Pi files: Pi reads its profile and a project's .pi while the
// uninstall runs, and the user or a running agent may change them, so the
// file is proven by identity and hash, moved to a quarantine name beside
// itself, proven again there and only then removed. A failure after the
// move puts it back under its own name.
#include <fmt/format.h>

#include "adapters/pi/paths.h"
#include "adapters/pi/uninstallplan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/exact.h"

namespace zv::pi {

namespace {

// Keeps both messages, one per line, and wraps both errors, so a failed restore does not hide what
// went wrong first. If one is empty the other is returned, and two empty ones give no error.
Error Join(Error a, Error b) {
  if (!b) return a;
  if (!a) return b;
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// A plan without a hook passes. An error from the hook stops the removal; before the move it is
// returned as it is, after the move the caller first puts the file back.
Error Hook(const framework::UninstallPlan& plan, const char* point, const std::string& path) {
  if (!plan.mutationHook) return {};
  return plan.mutationHook(point, path);
}

// Both parts come from the same opened file, so the identity and the hash taken from them speak
// about one and the same file.
struct AnchoredFile {
  fsutil::FileInfo info;
  std::string content;
};

// The regular file name below dir, read whole, refused when it is a link or
// anything but a regular file, or when the name changed while it opened.
Result<AnchoredFile> OpenAnchoredPiFile(const fsutil::Root& dir, const std::string& name) {
  auto look = dir.Lstat(name);
  if (!look.ok()) return look.error();
  if (look->IsSymlink() || !look->IsRegular()) return Error::New("path is not a real regular file");
  auto f = fsutil::OpenFileNoFollow(dir, name);
  if (!f.ok()) return f.error();
  auto again = dir.Lstat(name);
  // Three looks must agree: the name before opening, the opened file and the name afterwards. A
  // replacement slipped in between would show as a different identity in one of them.
  if (!again.ok() || !fsutil::SameFile(f->info, *look) || !fsutil::SameFile(*again, *look)) {
    (void)f->file.Close();
    return Error::New("file changed while opening");
  }
  auto data = f->file.ReadAll();
  (void)f->file.Close();
  if (!data.ok()) return data.error();
  return AnchoredFile{f->info, std::move(data).value()};
}

Error ValidateRelPathWithinRoot(const std::string& rel) {
  // Backslashes are turned before cleaning, so "..\x" is caught like "../x". Cleaning settles
  // inner steps: "a/../b" becomes "b" and passes, "a/../../x" becomes "../x" and is refused.
  const std::string clean = pathx::Clean(strutil::ReplaceAll(rel, "\\", "/"));
  if (pathx::IsAbs(clean))
    return Error::New(fmt::format("relPath must be relative: {}", strutil::Quote(rel)));
  if (clean == ".." || strutil::HasPrefix(clean, "../"))
    return Error::New(fmt::format("relPath escapes root: {}", strutil::Quote(rel)));
  return {};
}

// The front matter of a skill file must carry the line "name: <expected>".
Error CheckSkillFrontmatterName(std::string_view content, const std::string& expected) {
  if (strutil::HasPrefix(content, "\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string_view eol;
  if (strutil::HasPrefix(content, "---\r\n"))
    eol = "\r\n";
  else if (strutil::HasPrefix(content, "---\n"))
    eol = "\n";
  else
    return {};
  // Skips the opening marker with its ending, 4 bytes with "\n" and 5 with "\r\n".
  const std::string_view rest = content.substr(3 + eol.size());
  const size_t end = rest.find(std::string(eol) + "---");
  if (end == std::string_view::npos) return {};
  const std::string want = "name: " + expected;
  // A whole line must be equal, so a quoted name or a trailing space does not match.
  for (const std::string& line : strutil::Split(rest.substr(0, end), std::string(eol)))
    if (line == want) return {};
  return Error::New(
      fmt::format("skill frontmatter name must match directory {}", strutil::Quote(expected)));
}

}  // namespace

// Files not called SKILL.md, in whatever case, pass at once, so the caller can ask for every path.
// For "zv-review/SKILL.md" the front matter must name "zv-review"; a SKILL.md straight below the
// root has no folder to compare with and is refused.
Error ValidateSkillIdentityAtDelete(std::string_view rel, std::string_view content) {
  const std::string r = strutil::ReplaceAll(rel, "\\", "/");
  if (strutil::ToLower(pathx::Base(r)) != "skill.md") return {};
  const std::string dir = pathx::Dir(pathx::Clean(r));
  if (dir == "." || dir.empty()) return Error::New("SKILL.md must be in a named skill directory");
  if (Error e = CheckSkillFrontmatterName(content, pathx::Base(dir)))
    return Errorf("skill {}: {}", strutil::Quote(r), e);
  return {};
}

// Works out the profile and the project roots afresh from the plan instead of relying on earlier
// results, then applies the project rules if the plugin folder has the project layout and the
// global rules otherwise.
Error RecheckPiRemoval(const framework::UninstallPlan& plan, const std::string& path) {
  auto profile = AuthorizePiProfileForLifecycle(plan.pluginDir);
  if (!profile.ok()) return Errorf("kit uninstall: {}", profile.error());
  if (Error e = RejectForeignCodingAgentPath(path, *profile)) return Errorf("kit uninstall: {}", e);
  auto roots = ProjectPiNativeRoots(plan.pluginDir, plan.kitName);
  if (!roots.ok()) return roots.error();
  if (roots->ok) return ValidateProjectPiRemovalPath(plan.pluginDir, *roots, plan.kitName, path);
  return ValidateGlobalPiRemovalPath(plan.pluginDir, plan.kitName, path);
}

// Returns true when the file was removed and false when it, or a folder above it, was already
// gone. The steps after the root is opened go through directory handles, and each check must come
// before the step it guards.
Result<bool> ExecuteAnchoredRemoval(const framework::UninstallPlan& plan, const std::string& path,
                                    const framework::AnchoredRemoval& d) {
  if (Error e = ValidateRelPathWithinRoot(d.rel))
    return Errorf("kit uninstall: unsafe Pi native relPath {}: {}", strutil::Quote(d.rel), e);
  const std::string rel = pathx::Clean(strutil::ReplaceAll(d.rel, "\\", "/"));
  auto root = fsutil::Root::Open(d.root);
  if (!root.ok()) return Errorf("kit uninstall: open Pi skills root {}: {}", d.root, root.error());
  auto own = root->Lstat(".");
  if (!own.ok())
    return Errorf("kit uninstall: inspect opened Pi skills root {}: {}", d.root, own.error());
  auto named = fsutil::Stat(d.root);
  // The root seen at planning, the handle opened now and the folder now under that name must all
  // be the same, or the relative path could lead into a folder that was never checked.
  if (!named.ok() || !fsutil::SameFile(d.rootInfo, *own) || !fsutil::SameFile(d.rootInfo, *named))
    return Error::New(fmt::format(
        "kit uninstall: Pi skills root changed after planning; refusing removal: {}", d.root));

  const std::string dir = pathx::Dir(rel);
  const std::string base = pathx::Base(rel);
  fsutil::Root parent;
  if (dir == "." || dir.empty()) {
    // A file directly below the root still gets a parent handle of its own, so the rest of the
    // method need not tell the two cases apart.
    auto dup = root->Dup();
    if (!dup.ok()) return Errorf("kit uninstall: open anchored Pi native parent {}: {}", path, dup.error());
    parent = std::move(dup).value();
  } else {
    auto p = fsutil::OpenDescendantRootNoFollow(*root, dir, false, 0);
    if (!p.ok()) {
      if (fsutil::IsNotExist(p.error())) return false;
      return Errorf("kit uninstall: open anchored Pi native parent {}: {}", path, p.error());
    }
    parent = std::move(p).value();
  }
  auto first = OpenAnchoredPiFile(parent, base);
  if (!first.ok()) {
    if (fsutil::IsNotExist(first.error())) return false;
    return Errorf("kit uninstall: inspect anchored Pi native path {}: {}", path, first.error());
  }
  if (Error e = ValidateSkillIdentityAtDelete(rel, first->content))
    return Errorf("kit uninstall: skill identity mismatch at delete {}: {}", path, e);
  // The user may have edited the file since planning; only content with the planned hash may go.
  if (installtxn::Sha256Hex(first->content) != d.expectedHash)
    return Error::New(fmt::format(
        "kit uninstall: Pi native path changed after planning; refusing removal: {}", path));
  if (Error e = Hook(plan, "after-anchored-hash", path)) return e;

  const std::string dir_path = pathx::Join({d.root, dir});
  // Compares the open parent with what its path names now. If the folder was swapped or became a
  // link, the handle would still reach the old one, and the removal would no longer concern the
  // path in the plan.
  auto parent_own = parent.Lstat(".");
  auto parent_named = fsutil::Lstat(dir_path);
  if (!parent_own.ok() || !parent_named.ok() || parent_named->IsSymlink() ||
      !parent_named->IsDir() || !fsutil::SameFile(*parent_own, *parent_named))
    return Error::New(fmt::format(
        "kit uninstall: Pi native parent changed during removal; refusing removal: {}", path));

  // For "SKILL.md" this is ".zv-tmp.SKILL.md.pi-uninstall". The name is fixed, so a file left by
  // an interrupted run is found by the next one.
  const std::string quarantine = ".zv-tmp." + base + ".pi-uninstall";
  const std::string quarantine_path = pathx::Join({pathx::Dir(path), quarantine});
  // A leftover may be the only copy of an accepted file, so it is reported and neither overwritten
  // nor removed.
  auto residue = parent.Lstat(quarantine);
  if (residue.ok())
    return Error::New(fmt::format("kit uninstall: interrupted Pi removal residue at {}", quarantine_path));
  if (!fsutil::IsNotExist(residue.error()))
    return Errorf("kit uninstall: inspect Pi removal residue for {}: {}", path, residue.error());
  if (Error e = fsutil::RenameRootNoReplace(parent, base, quarantine))
    return Errorf("kit uninstall: quarantine anchored Pi native path {}: {}", path, e);

  // From here the file sits under its quarantine name: every failure puts
  // it back, and says where it stays when that is not possible.
  auto restore = [&](Error cause) -> Error {
    // The rename refuses to replace, so a file created meanwhile under the old name survives, and
    // the error tells where the moved one stays.
    if (Error e = fsutil::RenameRootNoReplace(parent, quarantine, base))
      return Join(cause, Errorf("kit uninstall: accepted Pi file preserved at {} after restore "
                                "conflict: {}",
                                quarantine_path, e));
    return cause;
  };
  // Identity is compared with the file opened before the move, and the hash with the plan, so
  // neither a swapped file nor an edit in place gets through.
  auto prove = [&](const char* message) -> Error {
    auto again = OpenAnchoredPiFile(parent, quarantine);
    if (again.ok() && fsutil::SameFile(again->info, first->info) &&
        installtxn::Sha256Hex(again->content) == d.expectedHash)
      return {};
    Error e = Error::New(fmt::format("{}{}", message, path));
    return again.ok() ? e : Join(e, again.error());
  };
  if (Error e = prove("kit uninstall: Pi native path changed during removal: ")) return restore(e);
  if (Error e = Hook(plan, "after-anchored-quarantine", path)) return restore(e);
  // Proven a second time because the hook ran in between and may have taken time or touched the
  // file.
  if (Error e = prove("kit uninstall: Pi quarantine changed during removal: ")) return restore(e);

  const Error preserved =
      Error::New(fmt::format("kit uninstall: accepted Pi file preserved at {}", quarantine_path));
  // If something new now stands under the old name, the file cannot go back there; both are kept
  // and both places are named in the error.
  auto replaced = parent.Lstat(base);
  if (replaced.ok())
    return Join(Error::New(fmt::format("kit uninstall: concurrent replacement preserved at {}", path)),
                preserved);
  if (!fsutil::IsNotExist(replaced.error()))
    return Join(Errorf("kit uninstall: inspect canonical Pi native path {}: {}", path, replaced.error()),
                preserved);
  if (Error e = parent.Remove(quarantine))
    return restore(Errorf("kit uninstall: remove quarantined Pi native path {}: {}", path, e));
  return true;
}

}  // namespace zv::pi
