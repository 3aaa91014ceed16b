/*
 * Run turns candidate paths into groups keyed by folder identity, keeps the groups with at least
 * two different runtimes, and only then looks at links. Link analysis therefore shapes the wording
 * and the reported root, not the decision that a folder is shared. The path helpers pass around
 * component lists whose first element is the root, and the link walkers rely on that layout. The
 * path family is a flag and the link operations are callbacks, so the Windows rules don't depend
 * on the host, while the check itself passes the POSIX family.
 */
#include "kits/doctorchecks/skillroots.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <tuple>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/runtimes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/winnames.h"

namespace zv::doctorchecks {

namespace {

// The volume of a Windows path: "C:", "\\server\share", or "".
std::string WindowsVolume(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
    return p.substr(0, 2);
  // For "\\srv\share\x" the server ends at index 5 and the share at index 11, so the volume is
  // "\\srv\share". An empty server or share name yields no volume.
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
    size_t server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string::npos || server_end == 2) return "";
    size_t share_end = p.find_first_of("\\/", server_end + 1);
    if (share_end == std::string::npos) share_end = p.size();
    if (share_end == server_end + 1) return "";
    return p.substr(0, share_end);
  }
  return "";
}

bool ComponentsEqual(const std::string& a, const std::string& b, bool windows) {
  return windows ? fsutil::EqualFoldWindowsName(a, b) : a == b;
}

// Drops "." and resolves ".." against the names before it, never above the
// root (components[0]).
std::vector<std::string> CleanComponents(std::vector<std::string> comps) {
  std::vector<std::string> out;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i == 0) {
      out.push_back(comps[0]);
      continue;
    }
    if (comps[i] == ".") continue;
    if (comps[i] == "..") {
      // Element 0 is not popped, so "/", "a", "..", "..", "b" becomes "/", "b": the first ".."
      // removes "a" and the second has nothing left to remove.
      if (out.size() > 1) out.pop_back();
      continue;
    }
    out.push_back(comps[i]);
  }
  return out;
}

// A lone leading backslash counts as absolute on Windows even without a volume, so a link target
// of that form replaces the path walked so far instead of extending it.
bool IsAbsolute(const std::string& p, bool windows) {
  if (!windows) return !p.empty() && p[0] == '/';
  return !WindowsVolume(p).empty() || (!p.empty() && p[0] == '\\');
}

std::vector<std::string> Split(const std::string& p, bool windows) {
  return windows ? SplitWindowsPath(p) : SplitPosixPath(p);
}

// The project folder is left out of the report; it serves only the StoreOn question in Run.
json::Value MemberJSON(const SharedSkillsRootMember& m) {
  json::Object o;
  o.Set("runtime", m.Candidate.Runtime);
  o.Set("scope", m.Candidate.Scope);
  o.Set("path", m.Candidate.Path);
  o.Set("linked", m.Linked);
  return json::Value(std::move(o));
}

json::Value RootJSON(const SharedSkillsRoot& r) {
  json::Array members;
  for (const SharedSkillsRootMember& m : r.Members) members.push_back(MemberJSON(m));
  json::Object o;
  o.Set("root", r.Root);
  o.Set("identity", r.Identity);
  o.Set("members", json::Value(std::move(members)));
  return json::Value(std::move(o));
}

// Needs at least one member, already sorted, because the first unlinked one supplies the root.
// With "/h/.a/skills" a real folder and "/h/.b" a link to "/h/.a", the ancestor is "/h", the
// "/h/.b/skills" member is marked linked and the root is "/h/.a/skills".
void MarkLinkedMembers(SharedSkillsRoot& root, const LinkOps& ops) {
  std::vector<std::string> paths;
  for (const SharedSkillsRootMember& m : root.Members) paths.push_back(m.Candidate.Path);
  // A link at or above the common ancestor affects all members alike and so explains nothing about
  // the sharing. Members with the very same path have that path as ancestor and stay unlinked.
  const std::string ancestor = CommonAncestor(paths, false);
  for (SharedSkillsRootMember& m : root.Members) m.Linked = LinkBelow(m.Candidate.Path, ancestor, false, ops);
  // The front member stands in when every member is linked.
  const SharedSkillsRootMember* first = &root.Members.front();
  for (const SharedSkillsRootMember& m : root.Members)
    if (!m.Linked) {
      first = &m;
      break;
    }
  // Links above the ancestor are resolved here too, so the root can differ from every member's own
  // path.
  root.Root = ResolveLinks(first->Candidate.Path, false, ops);
}

}  // namespace

// ---- paths ------------------------------------------------------------------

std::vector<std::string> SplitPosixPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  // Empty names add nothing, so "/a//b/" gives "/", "a", "b". The bound includes size() because a
  // trailing slash leaves i there; the next step moves past it and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> SplitWindowsPath(const std::string& path) {
  const std::string volume = WindowsVolume(path);
  // The root is put first even for a relative path: "a\b" gives "\", "a", "b". Callers that split
  // a relative path must drop it.
  std::vector<std::string> out{volume + "\\"};
  std::string rest = path.substr(volume.size());
  if (!rest.empty() && rest[0] == '\\') rest.erase(0, 1);
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinPathComponents(const std::vector<std::string>& components, bool windows) {
  if (components.empty()) return "";
  const char sep = windows ? '\\' : '/';
  std::string out = components[0];
  for (size_t i = 1; i < components.size(); ++i) {
    // A root already ends in the separator, so "/" and "a" join to "/a" rather than "//a".
    if (!out.empty() && out.back() != sep) out += sep;
    out += components[i];
  }
  return out;
}

std::string CommonAncestor(const std::vector<std::string>& paths, bool windows) {
  if (paths.empty()) return "";
  std::vector<std::string> prefix = Split(paths[0], windows);
  for (size_t p = 1; p < paths.size(); ++p) {
    const std::vector<std::string> other = Split(paths[p], windows);
    size_t n = 0;
    while (n < prefix.size() && n < other.size() && ComponentsEqual(prefix[n], other[n], windows)) ++n;
    // The prefix can only shrink. Whole components are compared, so "/a/b" and "/a/bc" share "/a",
    // and the spelling kept is that of the first path.
    prefix.resize(n);
  }
  return JoinPathComponents(prefix, windows);
}

LinkOps FileSystemLinks() {
  LinkOps ops;
  ops.IsLink = [](const std::string& p) {
    // A path that cannot be examined counts as no link, so the walkers treat it as an ordinary
    // name.
    auto st = fsutil::Lstat(p);
    return st.ok() && fsutil::IsLink(p, st->mode);
  };
  ops.ReadLink = [](const std::string& p) -> Result<std::string> {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Errorf("readlink {}: errno {}", p, errno);
    // readlink writes no terminating null; its return value is the only source of the length.
    buf.resize(static_cast<size_t>(n));
    return buf;
  };
  return ops;
}

bool LinkBelow(const std::string& path, const std::string& ancestor, bool windows, const LinkOps& ops) {
  const std::vector<std::string> comps = Split(path, windows);
  const size_t n = ancestor.empty() ? 0 : Split(ancestor, windows).size();
  // The walk starts with the ancestor's components already taken, so the ancestor itself is not
  // tested. An empty ancestor makes it start at the root, and the minimum keeps the range valid if
  // the ancestor is longer than the path.
  std::vector<std::string> current(comps.begin(), comps.begin() + std::min(n, comps.size()));
  for (size_t i = current.size(); i < comps.size(); ++i) {
    current.push_back(comps[i]);
    if (ops.IsLink(JoinPathComponents(current, windows))) return true;
  }
  return false;
}

std::string ResolveLinks(const std::string& path, bool windows, const LinkOps& ops) {
  std::vector<std::string> comps = Split(path, windows);
  if (comps.empty()) return path;
  // The walk keeps the part already handled in current and the names still to visit in queue. The
  // first component is accepted without a link test, so the path should be absolute.
  std::vector<std::string> current{comps[0]};
  std::vector<std::string> queue(comps.begin() + 1, comps.end());
  int hops = 0;
  while (!queue.empty()) {
    std::vector<std::string> next = current;
    next.push_back(queue.front());
    queue.erase(queue.begin());
    const std::string next_path = JoinPathComponents(next, windows);
    // Once the hop limit is reached, further links are kept as plain names. The queue then only
    // shrinks, which is what ends a cycle.
    if (hops < kMaxLinkHops && ops.IsLink(next_path)) {
      if (auto target = ops.ReadLink(next_path); target.ok()) {
        ++hops;
        std::string t = *target;
        if (windows) {
          // Left in place, the prefix of "\\?\C:\x" would be read as server "?" and share "C:",
          // giving a wrong volume.
          if (strutil::HasPrefix(t, "\\\\?\\")) t.erase(0, 4);
          if (strutil::HasPrefix(t, "\\??\\")) t.erase(0, 4);
          if (strutil::HasPrefix(t, "Volume{")) {
            current = std::move(next);
            continue;
          }
        }
        std::vector<std::string> resolved;
        if (IsAbsolute(t, windows)) {
          resolved = CleanComponents(Split(t, windows));
        } else {
          // A relative target's names, without the root a split puts first
          // on Windows.
          std::vector<std::string> names = Split(t, windows);
          if (windows && !names.empty()) names.erase(names.begin());
          // For "/a/l/f" with "l" pointing to "../b", current is "/a", the joined names clean to
          // "/b", and "f" is still queued, so the result is "/b/f".
          resolved = current;
          resolved.insert(resolved.end(), names.begin(), names.end());
          resolved = CleanComponents(std::move(resolved));
        }
        // The target may itself pass through links, so the walk restarts at its root with the
        // target's names ahead of the remaining ones.
        current = {resolved[0]};
        queue.insert(queue.begin(), resolved.begin() + 1, resolved.end());
        continue;
      }
    }
    current = std::move(next);
  }
  // Dot names from the original path are carried along during the walk and removed only here.
  return JoinPathComponents(CleanComponents(current), windows);
}

// ---- candidates ---------------------------------------------------------------

std::vector<SkillsRootCandidate> RuntimeSkillsRootCandidates() {
  std::vector<SkillsRootCandidate> out;
  auto add = [&out](const framework::Runtime& r, const std::string& project) {
    const framework::Behaviour& b = framework::BehaviourOf(r.info.id);
    if (b.skills_roots == nullptr) return;
    auto roots = b.skills_roots(project);
    if (!roots.ok()) return;
    for (const std::string& root : *roots)
      if (!root.empty())
        out.push_back({std::string(r.info.id), project.empty() ? "global" : "project", root, project});
  };
  for (const framework::Runtime& r : framework::Runtimes()) add(r, "");
  auto cwd = pathx::Abs(".");
  // An empty project means global scope inside add, so an empty working folder must not get
  // through.
  if (cwd.ok() && !cwd->empty())
    for (const framework::Runtime& r : framework::Runtimes()) add(r, *cwd);
  return out;
}

// ---- the check -------------------------------------------------------------------

Error SkillRootsSharedCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  out.Status = doctor::kOK;
  const std::vector<SkillsRootCandidate> candidates = Candidates ? Candidates() : RuntimeSkillsRootCandidates();
  std::vector<std::string> identities;  // in order of first appearance
  std::map<std::string, std::vector<SkillsRootCandidate>> groups;
  int inspected = 0;
  for (SkillsRootCandidate c : candidates) {
    if (c.Path.empty()) continue;
    auto abs = pathx::Abs(c.Path);
    if (!abs.ok()) continue;
    c.Path = pathx::Clean(*abs);
    auto st = fsutil::Stat(c.Path);
    if (!st.ok() || !st->IsDir()) continue;
    auto id = skillstore::IdentityOf(c.Path);
    if (!id.ok()) continue;
    // The test has to come before the subscript below, which creates the entry.
    if (!groups.count(*id)) identities.push_back(*id);
    groups[*id].push_back(std::move(c));
    // This counts candidates, not distinct folders: two runtimes on one folder add two.
    ++inspected;
  }
  if (inspected == 0) {
    out.Status = doctor::kSkip;
    out.Evidence = "no runtime skills roots exist";
    return {};
  }
  const LinkOps ops = FileSystemLinks();
  std::vector<SharedSkillsRoot> shared;
  for (const std::string& id : identities) {
    const std::vector<SkillsRootCandidate>& members = groups[id];
    std::vector<std::string> runtimes;
    for (const SkillsRootCandidate& m : members)
      if (std::find(runtimes.begin(), runtimes.end(), m.Runtime) == runtimes.end()) runtimes.push_back(m.Runtime);
    // One runtime can reach a folder through both its global and its project root; that is a
    // single reader and not a conflict.
    if (runtimes.size() < 2) continue;
    SharedSkillsRoot root;
    root.Identity = id;
    for (const SkillsRootCandidate& m : members) root.Members.push_back({m, false});
    // Sorting before the links are marked makes the chosen root independent of candidate order.
    std::sort(root.Members.begin(), root.Members.end(),
              [](const SharedSkillsRootMember& a, const SharedSkillsRootMember& b) {
                return std::tie(a.Candidate.Runtime, a.Candidate.Scope, a.Candidate.Path) <
                       std::tie(b.Candidate.Runtime, b.Candidate.Scope, b.Candidate.Path);
              });
    MarkLinkedMembers(root, ops);
    shared.push_back(std::move(root));
  }
  std::sort(shared.begin(), shared.end(),
            [](const SharedSkillsRoot& a, const SharedSkillsRoot& b) { return a.Root < b.Root; });

  json::Array listed;
  for (const SharedSkillsRoot& r : shared) listed.push_back(RootJSON(r));
  out.Details["inspected"] = json::Value(inspected);
  out.Details["shared"] = json::Value(std::move(listed));
  if (shared.empty()) {
    out.Evidence = fmt::format("{} skills roots inspected; no root is shared by two runtimes", inspected);
    return {};
  }
  out.Status = doctor::kWarn;
  std::vector<std::string> lines;
  bool uses_store = false;
  std::function<bool(bool, const std::string&)> store_on = StoreOn;
  // Calling an empty std::function throws, so the default is filled into a local copy; Run is
  // const and leaves the field alone.
  if (!store_on) store_on = [](bool global, const std::string& project) { return skillstore::EnabledFor(global, project); };
  for (const SharedSkillsRoot& r : shared) {
    std::vector<std::string> members;
    for (const SharedSkillsRootMember& m : r.Members) {
      members.push_back(fmt::format("{} {} {}{}", m.Candidate.Runtime, m.Candidate.Scope, m.Candidate.Path,
                                    m.Linked ? " via link" : ""));
      // One member with the store on settles the advice for the whole report, so later members are
      // not asked.
      if (!uses_store)
        uses_store = store_on(m.Candidate.Scope == "global", m.Candidate.ProjectDir);
    }
    lines.push_back(fmt::format("{} is shared by {}", r.Root, strutil::Join(members, "; ")));
  }
  if (uses_store) {
    lines.emplace_back(
        "give each runtime its own skills root; a divergent skill projection into a shared root "
        "fails with skill.alias_collision");
  } else {
    out.Advisory = true;
    lines.emplace_back(
        "with ZOLVANE_SKILL_STORE=1, a divergent skill projection into a shared root fails with "
        "skill.alias_collision; give each runtime its own skills root before enabling it");
  }
  out.Evidence = strutil::Join(lines, "\n");
  return {};
}

}  // namespace zv::doctorchecks
