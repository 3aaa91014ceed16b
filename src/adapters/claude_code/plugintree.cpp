/*
 * Turns a kit's export entries into files under a runtime root: each file is read from the kit
 * source, scrubbed, adjusted where it is an agent, command or skill, and handed to a
 * NativeWritePolicy, whose answer fills the result's counts, paths and notices. The declare
 * functions follow the same path rules and text steps without writing, so a caller can learn
 * destinations and hashes beforehand. Both sides meet in ReadScrubbed: a declaration with
 * opts.reads keeping stores scrubbed bytes there, and the later write takes them out again. Helper
 * threads may read ahead of a declaration or write behind an emission, and scope objects join them
 * before each category ends. Sidecars, scripts and hook plan files take shorter routes through the
 * same policy. WritePluginJSON digests the tree as it stands, so it belongs after the other
 * writes.
 */
#include "adapters/claude_code/plugintree.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "adapters/claude_code/agentmodels.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/policy.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/textx.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/skilltext.h"
#include "adapters/hookrefs/plan.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

// The files are shared out between the helpers and the declaration: each takes
// the next file no other has taken, and a file a helper is reading
// is waited for rather than read twice.
struct ScrubbedReads::Ahead {
  using Key = std::pair<std::string, std::string>;
  // Guards files, reading, own and bytes. stop is atomic instead, because the helpers test it
  // between files without taking the lock.
  std::mutex mu;
  std::condition_variable done;  // a helper finished a file
  // Content moves out of here into ScrubbedReads when the declaration asks for the file, which
  // also gives its bytes back to the helpers' allowance.
  std::map<Key, File> files;     // read by a helper, not taken yet
  // A key stays here from the moment a helper claims the file until its result is stored or given
  // up; ReadScrubbed waits on done for just that time.
  std::set<Key> reading;         // being read by a helper
  // Keys the declaration went on to read without a helper's result. A helper that reaches one
  // later skips it, so its bytes do not sit in files with nobody left to take them.
  std::set<Key> own;  // NOLINT(readability-identifier-naming): read by the declaration itself
  // The summed content size of files, held against the same budget value as the declaration's kept
  // copies but counted apart from them.
  size_t bytes = 0;
  // Ends the helpers early: set when a file would pass the budget, and by the ReadAhead
  // destructor, which clears it again once the helpers are joined.
  std::atomic<bool> stop{false};
};

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// The one skill folder (of a kit the vendor ships) that holds build and
// working files besides its content.
constexpr std::string_view kDashboardSkillFolder = "skills/qm-dashboard";

// An empty name stands for a request without a kit; SkillDisabled then treats no skill as
// disabled.
std::string KitName(const framework::EmitRequest& req) {
  return req.Kit ? req.Kit->Name : std::string();
}

// The request kit's parent when it is a usable kit id, else "".
std::string ParentKit(const framework::EmitRequest& req) {
  // The id is checked here, so callers need only test the result for emptiness before they read
  // from the parent.
  if (!req.Kit || !kitsource::IsValidKitID(req.Kit->Extends)) return "";
  return req.Kit->Extends;
}

// Takes off one slash at most, which turns a folder entry such as "skills/review/" into the name
// Source::Exists is asked about.
std::string WithoutTrailingSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The trailing slash is the one mark that tells a folder entry from a file entry; the source is
// not asked. An entry "skills/review" without it is read as a single file.
bool IsFolderEntry(std::string_view path) { return !path.empty() && path.back() == '/'; }

// The extension after the last separator ("/" or "\"), with its dot.
std::string ExtOf(std::string_view path) {
  // The base name is cut off first so that a dot in a folder does not count: "lib.d/run" has no
  // extension, while "hooks/run.test.mjs" gives ".mjs".
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// A kit path joined to a root, after checking that it stays below it.
Result<std::string> JoinKitPath(const std::string& root, std::string_view rel) {
  // The path is checked as the kit gave it, before Clean folds its segments, so that the check
  // sees what was really written there.
  if (Error err = kitsource::ValidateRelPath(rel))
    return Errorf("claude-code emitter: unsafe kit path {}: {}", Q(rel), err);
  std::string clean = pathx::Clean(rel);
  // A path that cleans to "." would name the root itself rather than a file in it.
  if (clean == ".") return Errorf("claude-code emitter: unsafe kit path {}", Q(rel));
  return pathx::Join({root, clean});
}

std::string Scrub(std::string_view data, std::string_view path, const TreeWriteOptions& opts) {
  return ScrubEmitContent(data, path, opts.scrubWarnings);
}
std::string Scrub(std::string&& data, std::string_view path, const TreeWriteOptions& opts) {
  return ScrubEmitContent(std::move(data), path, opts.scrubWarnings);
}

// What ReadScrubbed makes of a file read: the scrubbed content, the
// warning the scrub gave and the content's hash.
ScrubbedReads::File ScrubForKeeping(std::string data, const std::string& path) {
  // The warning is caught in a string instead of going to the caller's writer, because this may
  // run on a helper thread. Whoever takes the file gives the warning then, which keeps the
  // warnings in the order the declaration meets the files.
  io::StringWriter said;
  std::string content = ScrubEmitContent(std::move(data), path, &said);
  std::string hash = framework::HashBytes(content);
  return ScrubbedReads::File{std::move(content), said.str(), std::move(hash)};
}

// The scrubbed content of one kit file. A file the declaration of this
// emission kept is taken from there and its warning given; any other is read
// with read and scrubbed, and a declaration keeps what the scrub made of it.
// hash, when given, gets the content's SHA-256 where a kept file holds it
// (and is cleared otherwise), so that no run hashes the same bytes twice.
// The answer views the declaration's kept copy, which stays until the next
// read of the same file, or else *owned, which then holds the content: the
// declaration keeps every file's bytes once.
Result<std::string_view> ReadScrubbed(const std::string& kit, const std::string& path,
                                      const TreeWriteOptions& opts,
                                      const std::function<Result<std::string>()>& read,
                                      std::string* owned, std::string* hash = nullptr) {
  // Works in three ways. Without reads it reads and scrubs directly. With reads not keeping, it
  // first tries what an earlier declaration kept. With reads keeping, it takes a helper's result
  // or reads the file itself, then stores it within the budget.
  ScrubbedReads* reads = opts.reads;
  io::Writer& warn = opts.scrubWarnings ? *opts.scrubWarnings : io::Stderr();
  if (hash) hash->clear();
  // The write phase. The kept file is moved out and its entry erased, so memory shrinks as the
  // write goes on, and a second read of the same file goes back to the source.
  if (reads && !reads->keep) {
    auto it = reads->files.find({kit, path});
    if (it != reads->files.end()) {
      ScrubbedReads::File f = std::move(it->second);
      reads->files.erase(it);
      // Has to use the moved-out copy's size, since the entry is already gone; bytes stays the sum
      // of what is still kept.
      reads->bytes -= f.content.size();
      if (!f.warning.empty()) (void)warn.Write(f.warning);
      // The hash was taken over the scrubbed content, so it holds for the returned bytes until a
      // later step changes them.
      if (hash) *hash = std::move(f.hash);
      *owned = std::move(f.content);
      return std::string_view(*owned);
    }
  }
  std::optional<ScrubbedReads::File> ahead;
  // The lock lives only inside this block. The read and the scrub further down run without it, so
  // the helpers are not held up by them.
  if (reads && reads->keep && reads->ahead) {
    ScrubbedReads::Ahead& a = *reads->ahead;
    const ScrubbedReads::Ahead::Key key{kit, path};
    std::unique_lock<std::mutex> lock(a.mu);
    // Waits only while a helper is in the middle of this very file. If no helper has started on
    // it, the declaration goes on at once and reads it itself.
    a.done.wait(lock, [&] { return a.reading.count(key) == 0; });
    auto it = a.files.find(key);
    if (it != a.files.end()) {
      ahead = std::move(it->second);
      a.bytes -= ahead->content.size();
      a.files.erase(it);
    } else {
      // Claimed under the same lock as the failed lookup. Were the lock let go in between, a
      // helper could start on the file and it would be read twice.
      a.own.insert(key);
    }
  }
  if (!ahead) {
    // A read error is returned before anything is stored, so a failed file leaves no entry in
    // reads->files.
    ZV_ASSIGN_OR_RETURN(std::string data, read());
    if (!reads || !reads->keep) {
      *owned = Scrub(std::move(data), path, opts);
      return std::string_view(*owned);
    }
    ahead = ScrubForKeeping(std::move(data), path);
  }
  ScrubbedReads::File& got = *ahead;
  if (!got.warning.empty()) (void)warn.Write(got.warning);
  // The index creates an empty entry for a new file or finds the copy of an earlier read. An
  // earlier copy's size is taken off first, as it is about to be replaced: with a budget of 100,
  // 90 bytes kept, an old copy of 30 and a new one of 35, the sum is 60 + 35 = 95 and the new copy
  // fits.
  ScrubbedReads::File& kept = reads->files[{kit, path}];
  reads->bytes -= kept.content.size();
  kept = ScrubbedReads::File{};
  if (reads->bytes + got.content.size() <= reads->budget) {
    reads->bytes += got.content.size();
    kept = std::move(got);
    // Copied rather than moved, because the kept file needs its hash again when the write phase
    // takes it.
    if (hash) *hash = kept.hash;
    return std::string_view(kept.content);
  }
  // The empty entry made above must go. Left in place, the write phase would find it and write an
  // empty file. The caller gets no hash on this path and has to compute one if it needs it.
  reads->files.erase({kit, path});
  *owned = std::move(got.content);
  return std::string_view(*owned);
}

// Keeps first-seen order, and drops a repeat that several agent files would otherwise cause. The
// linear search suits the short notice lists.
void AddUnique(std::vector<std::string>* list, const std::string& s) {
  for (const auto& have : *list)
    if (have == s) return;
  list->push_back(s);
}

// The reference points either into opts or at *holder, so holder must live as long as the caller
// uses the step.
const AgentModelStep& StepOf(const TreeWriteOptions& opts, AgentModelStep* holder) {
  if (opts.agentModels) return *opts.agentModels;
  *holder = DefaultAgentModelStep();
  return *holder;
}

// The kit a folder entry is walked in: the named kit, unless it lacks the
// folder and the request kit names a valid parent.
std::string KitToWalk(const ctx::Context& ctx, const kitsource::Source& source,
                      const std::string& kit, const std::string& parent,
                      std::string_view entry_path) {
  // Without a parent there is no choice to make, so the source is not asked.
  if (parent.empty()) return kit;
  auto exists = source.Exists(ctx, kit, WithoutTrailingSlash(entry_path));
  // A failed lookup counts like a missing folder and leads to the parent. The choice is for the
  // whole folder: files of the kit and its parent are not mixed in one walk.
  if (exists.ok() && *exists) return kit;
  return parent;
}

// Steps shared by file entries and walked files: the agent model, folders,
// the policy write and the bookkeeping.
struct TreeFile {
  std::string category;
  std::string agentName;  // used for agent files only
  // Also decides whether the file counts as an agent, and goes to the body rewrite. For a walked
  // skill it is the path in the kit, which can differ from writeRel when the entry renames the
  // skill.
  std::string kitPath;    // decides the mode
  std::string writeRel;   // the relative path given to the policy
  std::string dest;
  std::string_view content;  // filtered; held by the caller
  // Describes content as read. WriteTreeFile drops it as soon as a step changes the bytes, since a
  // stale hash would describe other data than what is written.
  std::string hash;          // SHA-256 of content, when known already
  bool executable = false;   // the kit's copy may be run by its owner
};

bool KitFileExecutable(const ctx::Context& ctx, const framework::EmitRequest& req,
                       const std::string& kit, const std::string& file) {
  return framework::KitFileExecutable(ctx, req, kit, file);
}

// The steps run in a fixed order: the agent model, then the plugin-root rewrite, then the write.
// DeclarePluginEntries repeats the first two in the same order, and a change to one side must be
// made on the other, or declared hashes stop matching the written files.
Status WriteTreeFile(NativeWritePolicy& policy, const framework::EmitRequest& req,
                     const TreeFile& f, TreeWriteResult* out, const TreeWriteOptions& opts) {
  const bool agent = IsAgentMarkdown(f.category, f.kitPath);
  AgentModelStep holder;
  const AgentModelStep* step = agent ? &StepOf(opts, &holder) : nullptr;
  // Only an agent file's bytes change on the way; any other file is
  // written from the content as it is.
  std::string agent_data;
  // A view that is pointed at whichever buffer holds the current bytes: f.content, agent_data or
  // body. Both buffers are declared at function level so that they outlive the write.
  std::string_view data = f.content;
  if (agent) {
    if (std::string w = MissingAgentDescriptionWarning(f.kitPath, f.content); !w.empty())
      AddUnique(&out->notices, w);
    // An agent gets its own copy even when the step has no apply, as reconcile takes the desired
    // text by value.
    std::string desired(f.content);
    if (step->apply) {
      std::vector<std::string> warnings;
      desired = step->apply(f.agentName, f.content, req, &warnings);
      for (const auto& w : warnings) AddUnique(&out->notices, w);
    }
    if (step->reconcile) {
      // Gets the kit's untouched content besides the desired text, together with the destination.
      // What it returns replaces the desired text.
      ZV_ASSIGN_OR_RETURN(agent_data, step->reconcile(policy, f.agentName, f.dest, f.content, req,
                                                     std::move(desired)));
    } else {
      agent_data = std::move(desired);
    }
    data = agent_data;
  }
  std::string body;
  if (opts.nativeRoot) {
    body = RewriteNativeBodyPluginRoot(*opts.nativeRoot, f.category, f.kitPath, data);
    // The view moves only when the rewrite changed something, so an untouched file keeps its known
    // hash.
    if (body != data) data = body;
  }
  // Compares addresses, not bytes. An agent file therefore counts as changed even if its text came
  // out the same, which costs one more hash but cannot pass on a wrong one.
  const bool changed = data.data() != f.content.data();
  if (Error err = policy.MkdirParent(f.dest))
    return Errorf("claude-code emitter: mkdir for {}: {}", Q(f.dest), err);
  auto w = policy.Write(f.dest, f.writeRel, data, TreeFileMode(f.kitPath, f.executable),
                        changed || f.hash.empty() ? nullptr : &f.hash);
  if (!w.ok()) return Errorf("claude-code emitter: write {}: {}", Q(f.dest), w.error());
  if (!w->notice.empty()) out->notices.push_back(w->notice);
  // Called whether or not the write was accepted; the step is told which and answers with notices
  // of its own.
  if (agent && step->finish)
    for (auto& n : step->finish(policy, f.dest, w->accepted)) out->notices.push_back(std::move(n));
  // Accepted and written are counted apart: the path list follows what the policy accepted, the
  // number follows what it really wrote to disk.
  if (w->accepted) out->writtenPaths.push_back(f.dest);
  if (w->wrote) ++out->filesWritten;
  return {};
}

void AddWrite(const PolicyWrite& w, const std::string& dest, TreeWriteResult* out) {
  if (w.wrote) ++out->filesWritten;
  if (!w.notice.empty()) out->notices.push_back(w.notice);
  if (w.accepted) out->writtenPaths.push_back(dest);
}

// The public functions that take a request with a source call this first, because they dereference
// req.Source afterwards without another test.
Status RequireSource(const framework::EmitRequest& req) {
  if (!req.Source) return Error::New("claude-code emitter: the request has no kit source");
  return {};
}

// Characters that would end or bend a JavaScript string literal are
// escaped; other UTF-8 text stays as it is.
std::string JSString(std::string_view s) {
  // Works byte by byte on unsigned values. With a signed char the bytes of UTF-8 text would be
  // negative and fall under the control-character test.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Two hex digits, so a newline becomes \x0a inside the literal.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // U+2028 and U+2029 end a line inside older JavaScript string literals.
  for (const auto& [sep, repl] : {std::pair<std::string_view, std::string_view>{"\u2028", "\\u2028"},
                                  std::pair<std::string_view, std::string_view>{"\u2029", "\\u2029"}}) {
    // The search goes on behind the inserted text. These two separators are handled in a second
    // pass because each is three bytes long in UTF-8 and the loop above sees single bytes.
    for (size_t pos = out.find(sep); pos != std::string::npos; pos = out.find(sep, pos + repl.size()))
      out.replace(pos, sep.size(), repl);
  }
  out += '"';
  return out;
}

}  // namespace

std::string RewriteNativeBodyPluginRoot(const TreeWriteOptions::NativeRoot& root,
                                        std::string_view category, std::string_view kit_path,
                                        std::string_view data) {
  // Other categories come back as an unchanged copy, which the callers notice by comparing it with
  // their input.
  if (category != "commands" && category != "skills") return std::string(data);
  // For a project install the folder above the runtime root is passed as the project folder: a
  // root "/w/app/.claude" gives "/w/app". Otherwise that argument is empty.
  const framework::SkillTextPlace place = framework::SkillTextPlaceFor(
      kTarget, root.project ? pathx::Dir(pathx::Clean(root.runtimeRoot)) : std::string(),
      root.runtimeRoot, pathx::Join({root.runtimeRoot, "skills"}));
  return framework::RewriteSkillText(place, "", kit_path, data);
}

// Binds the three stages to this module's agent model functions: apply builds the text from the
// request, reconcile settles it against the destination, finish runs after the write. StepOf uses
// this when the options bring no step of their own.
AgentModelStep DefaultAgentModelStep() {
  AgentModelStep step;
  step.apply = [](const std::string& agent, std::string_view content,
                  const framework::EmitRequest& req, std::vector<std::string>* warnings) {
    AppliedAgentModel applied = ApplyClaudeAgentModel(agent, content, req);
    for (auto& w : applied.warnings) warnings->push_back(std::move(w));
    return std::move(applied.content);
  };
  step.reconcile = [](NativeWritePolicy& policy, const std::string& agent, const std::string& dest,
                      std::string_view kit_content, const framework::EmitRequest& req,
                      std::string desired) {
    return ReconcileAgentModel(policy, agent, dest, kit_content, req, desired);
  };
  step.finish = [](NativeWritePolicy& policy, const std::string& dest, bool accepted) {
    return FinishAgentModel(policy, dest, accepted);
  };
  return step;
}

// --- Path rules ---------------------------------------------------------------

bool IsHookScriptPath(std::string_view path) {
  // Cleaned and turned to forward slashes first, so "hooks\\lib\\A.JS" and "./hooks/lib/A.JS" both
  // count. The extension is compared without case, the "hooks/" prefix with it.
  std::string p = pathx::Clean(ForwardSlashes(path));
  if (!strutil::HasPrefix(p, "hooks/")) return false;
  std::string ext = strutil::ToLower(ExtOf(p));
  return ext == ".js" || ext == ".cjs" || ext == ".mjs" || ext == ".sh";
}

uint32_t TreeFileMode(std::string_view kit_path, bool executable) {
  // A hook script is made runnable whatever mode the kit's copy has. For the rest the executable
  // flag decides.
  if (IsHookScriptPath(kit_path)) return 0750;
  return framework::InstalledKitFileMode(executable);
}

// Leaves out ".sh", which IsHookScriptPath accepts: only a script Node can load may be replaced by
// a require stub.
bool IsNodeScriptRel(std::string_view path) {
  std::string ext = strutil::ToLower(ExtOf(path));
  return ext == ".js" || ext == ".cjs" || ext == ".mjs";
}

// A name given by the entry wins and is returned unchecked, so the callers test it before using it
// as a folder name. Without one the path decides: "skills/review/" and "skills/review/SKILL.md"
// both give "review", and "skills/notes.md" gives "notes".
std::string SkillNameFromExportEntry(std::string_view name, std::string_view path) {
  if (!name.empty()) return std::string(name);
  std::string_view p = path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (strutil::HasPrefix(p, "skills/")) p.remove_prefix(7);
  size_t slash = p.find('/');
  if (slash != std::string_view::npos) return std::string(p.substr(0, slash));
  size_t dot = p.rfind('.');
  return std::string(dot == std::string_view::npos ? p : p.substr(0, dot));
}

// Puts a walked skill file under the entry's skill name instead of its folder in the kit. With the
// name "plan" and the entry "skills/planner/", the file "skills/planner/ref/a.md" becomes
// "skills/plan/ref/a.md". Other categories keep the file's path.
std::string PluginRelPathForEntry(std::string_view category, std::string_view entry_name,
                                  std::string_view entry_path, std::string_view file_path) {
  std::string skill = SkillNameFromExportEntry(entry_name, entry_path);
  if (category != "skills" || skill.empty()) return std::string(file_path);
  std::string entry = pathx::Clean(ForwardSlashes(entry_path));
  std::string file = pathx::Clean(ForwardSlashes(file_path));
  if (!entry.empty() && entry.back() == '/') entry.pop_back();
  std::string_view rest = file;
  if (strutil::HasPrefix(rest, entry)) rest.remove_prefix(entry.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = "skills/" + skill;
  // Nothing is left when the file is the entry itself; the result is then the bare "skills/<name>"
  // without a trailing slash.
  if (!rest.empty() && rest != ".") out += "/" + std::string(rest);
  return out;
}

// The helpers, the declaration and the writer all ask this, and they must agree: a file skipped by
// only one of them would be declared but not written, or read ahead for nothing.
bool ShouldSkipPluginDirFile(std::string_view file_path) {
  std::string p = pathx::Clean(ForwardSlashes(file_path));
  // The slash belongs to the prefix, so a sibling folder whose name merely begins the same way is
  // not affected.
  const std::string prefix = std::string(kDashboardSkillFolder) + "/";
  if (!strutil::HasPrefix(p, prefix)) return false;
  std::string_view rest = std::string_view(p).substr(prefix.size());
  return strutil::HasPrefix(rest, "plans/") || strutil::HasPrefix(rest, "temp/") ||
         rest == "server/coverage_output.txt" || rest == "app/public/qm-logo.png";
}

std::string SidecarPath(const std::string& lifecycle_root, std::string_view category,
                        std::string_view kit_path) {
  // The category is taken off and put back by the join, so it appears once: "commands/a.md" under
  // "/r" goes to "/r/.zolvane/commands/a.md". A path outside its category's folder is kept whole
  // below it.
  std::string_view rest = kit_path;
  const std::string prefix = std::string(category) + "/";
  if (strutil::HasPrefix(rest, prefix)) rest.remove_prefix(prefix.size());
  return pathx::Join({lifecycle_root, ".zolvane", category, rest});
}

std::string SidecarStubRequirePath(const std::string& stub_path,
                                   const std::string& runnable_path) {
  // Relative to the folder of the stub, as Node resolves a require from the requiring file: from
  // "/r/.zolvane/scripts/a.js" to "/r/scripts/a.js" this gives "../../scripts/a.js". A relative
  // path keeps working when the whole root is moved.
  auto rel = pathx::Rel(pathx::Dir(stub_path), runnable_path);
  std::string p;
  if (rel.ok()) {
    p = ForwardSlashes(*rel);
  } else {
    auto abs = framework::AbsPath(runnable_path);
    p = ForwardSlashes(abs.ok() ? *abs : runnable_path);
  }
  if (p.empty() || p == ".") return "./";
  // Node takes a bare "scripts/a.js" for a package name and would look in node_modules;
  // "./scripts/a.js" names the file.
  if (p[0] != '.' && p[0] != '/') p = "./" + p;
  return p;
}

// The path passes through JSString, so a quote or backslash in a folder name cannot end the
// literal early.
std::string NodeScriptSidecarStub(std::string_view require_path) {
  return "#!/usr/bin/env node\n"
         "// Zolvane sidecar stub: forwards to the runnable script beside hooks.\n"
         "require(" +
         JSString(require_path) + ");\n";
}

// --- Shared helpers -------------------------------------------------------------

Result<std::string> ReadFromChain(const ctx::Context& ctx, const std::string& kit_id,
                                  const std::string& rel, const framework::EmitRequest& req) {
  // The parent is tried after any failed read, not only for a missing file. When both fail, the
  // error of the first kit is returned, as that is the kit the caller asked for.
  ZV_TRY_STATUS(RequireSource(req));
  auto data = req.Source->Read(ctx, kit_id, rel);
  if (data.ok()) return data;
  std::string parent = ParentKit(req);
  if (parent.empty()) return data;
  auto from_parent = req.Source->Read(ctx, parent, rel);
  if (from_parent.ok()) return from_parent;
  return data;
}

Result<bool> DirIsOccupied(const std::string& dir) { return fsutil::DirIsOccupied(dir); }

// --- Category entries ------------------------------------------------------------

namespace {

// The key is built as "<kit>/skills/<skill>", for example "base/skills/review", with the name the
// skill is installed under. The kit is the request's own even when the folder is later walked in
// its parent.
bool SkillDisabled(const framework::EmitRequest& req, const std::string& kit,
                   const std::string& category, const ExportEntry& e) {
  if (category != "skills" || !req.DisabledKeys || req.DisabledKeys->empty() || kit.empty())
    return false;
  std::string skill = SkillNameFromExportEntry(e.name, e.path);
  return !skill.empty() && req.DisabledKeys->count(kit + "/skills/" + skill) > 0;
}

// The folder entries of a category: with this many or more (skill folders,
// most often) helper threads are worth starting for them.
size_t FolderEntries(const std::vector<ExportEntry>& entries) {
  size_t n = 0;
  for (const ExportEntry& e : entries) n += IsFolderEntry(e.path) ? 1 : 0;
  return n;
}
// One threshold for reading ahead and for writing behind: seven folder entries start no threads,
// eight do.
constexpr size_t kManyFolders = 8;

// Reads and scrubs, on helper threads, the files of the folder entries a
// declaration that keeps its reads is about to walk, in the order it walks
// them, so that its own reads find them done. Only ever a head start: a
// file not there in time, or not readable, is read by the declaration
// itself, which then meets any error as it would have.
class ReadAhead {
 public:
  // Starts nothing unless the reads are keeping, the source can walk folders and there are enough
  // of them; the object is then inert. During a write the reads no longer keep, so the same line
  // in WritePluginEntries has no helpers to start.
  ReadAhead(const ctx::Context& ctx, const std::string& category, const framework::EmitRequest& req,
            const std::string& kit, const std::vector<ExportEntry>& entries,
            const TreeWriteOptions& opts) {
    ScrubbedReads* reads = opts.reads;
    const kitsource::DirWalker* walker = req.Source ? kitsource::AsDirWalker(*req.Source) : nullptr;
    if (!reads || !reads->keep || !walker || FolderEntries(entries) < kManyFolders) return;
    // Made once and left in reads for the categories that follow; the destructor only empties it.
    if (!reads->ahead) reads->ahead = std::make_shared<ScrubbedReads::Ahead>();
    ahead_ = reads->ahead;
    // Two helpers, each taking every other folder: one alone falls behind
    // the declaration it reads for.
    for (size_t k = 0; k < kHelpers; ++k) {
      // req and entries are captured by reference and used on another thread. They must outlive
      // this object, whose destructor waits for the helpers.
      bg_.push_back(std::make_unique<parallel::Background>(
          [ctx, category, &req, kit, &entries, walker, budget = reads->budget, a = ahead_, k] {
            size_t folder = 0;
            for (const ExportEntry& e : entries) {
              if (a->stop) return;
              // The same test the declaration makes, and made before counting, so that disabled
              // skills do not upset the sharing out.
              if (!IsFolderEntry(e.path) || SkillDisabled(req, kit, category, e)) continue;
              // Helper 0 takes the walked folders 0, 2, 4 and so on, helper 1 takes 1, 3, 5. Each
              // counts for itself, so no lock is needed to divide them.
              if (folder++ % kHelpers != k) continue;
              // Chosen exactly as the declaration chooses it, because the walked kit is half of
              // the key under which the declaration looks for the file.
              const std::string walked = KitToWalk(ctx, *req.Source, kit, ParentKit(req), e.path);
              (void)walker->WalkDir(ctx, walked, e.path, [&](const std::string& file) -> Error {
                return ReadOne(ctx, req, *a, budget, walked, file);
              });
            }
          }));
    }
  }
  // The order matters: stop the helpers, wait for them, and only then empty the shared state.
  // Clearing stop before the wait would let a helper carry on, and emptying the maps earlier would
  // let it add to them again.
  ~ReadAhead() {
    if (!ahead_) return;
    ahead_->stop = true;
    bg_.clear();  // waits for the helpers
    std::lock_guard<std::mutex> lock(ahead_->mu);
    ahead_->files.clear();
    // The next category must start without these claims, or its helpers would skip files that were
    // read in an earlier one.
    ahead_->own.clear();
    ahead_->bytes = 0;
    ahead_->stop = false;
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  static constexpr size_t kHelpers = 2;

  // One file of the walk, read and scrubbed unless the declaration or another
  // helper has it; an error ends the helper's walk once it is to stop.
  static Error ReadOne(const ctx::Context& ctx, const framework::EmitRequest& req,
                       ScrubbedReads::Ahead& a, size_t budget, const std::string& walked,
                       const std::string& file) {
    if (a.stop) return Error::New("stopped");
    if (ShouldSkipPluginDirFile(file)) return {};
    const ScrubbedReads::Ahead::Key key{walked, file};
    {
      std::lock_guard<std::mutex> lock(a.mu);
      // Looked up and claimed under one lock, matching the lookup in ReadScrubbed, so that the
      // declaration and a helper cannot both take an unclaimed file.
      if (a.own.count(key) || a.files.count(key)) return {};
      a.reading.insert(key);
    }
    std::optional<ScrubbedReads::File> f;
    // Reading and scrubbing are the slow part and run without the lock. An error is dropped here
    // and leaves f empty.
    if (auto data = req.Source->Read(ctx, walked, file); data.ok())
      f = ScrubForKeeping(std::move(data).value(), file);
    {
      std::lock_guard<std::mutex> lock(a.mu);
      // Taken out of reading and put into files within one locked section. A declaration waking in
      // between would find neither and read the file a second time.
      a.reading.erase(key);
      // One the declaration must read itself: an unreadable file, whose error
      // it then meets, or one past what may be kept.
      if (f && a.bytes + f->content.size() <= budget) {
        a.bytes += f->content.size();
        a.files[key] = std::move(*f);
      } else if (f) {
        // Stops both helpers, not just this file: once the allowance is full, more reading would
        // mostly be thrown away. The declaration reads whatever remains.
        a.stop = true;
      }
    }
    // Sent on failure too. Otherwise a declaration waiting for an unreadable file would sleep on.
    a.done.notify_all();
    return a.stop ? Error::New("stopped") : Error();
  }

  std::shared_ptr<ScrubbedReads::Ahead> ahead_;
  std::vector<std::unique_ptr<parallel::Background>> bg_;
};

// The policy writes behind (NativeWritePolicy::StartWriteBehind) while the
// skill folders of a category with many of them are written, and takes
// every write back before the category is done, whichever way it ends.
class WriteBehindScope {
 public:
  WriteBehindScope(NativeWritePolicy& policy, const std::string& category,
                   const std::vector<ExportEntry>& entries)
      : policy_(policy) {
    // Unlike ReadAhead this is bound to the skills category; elsewhere the scope stays inactive
    // and each write finishes in turn.
    if (category != "skills" || FolderEntries(entries) < kManyFolders) return;
    // Three lanes: the folders are made one at a time (they share their
    // parent), the files in them side by side; a fourth lane only waits.
    policy_.StartWriteBehind(3);
    active_ = true;
  }
  // Reached with active_ still set when the category returns early. That return already carries an
  // error, so the status of the remaining writes is dropped.
  ~WriteBehindScope() {
    if (active_) (void)policy_.FinishWriteBehind();
  }
  WriteBehindScope(const WriteBehindScope&) = delete;
  WriteBehindScope& operator=(const WriteBehindScope&) = delete;
  Status Finish() {
    if (!active_) return {};
    // Cleared before the call so that the destructor does not finish a second time, even if this
    // one fails.
    active_ = false;
    return policy_.FinishWriteBehind();
  }

 private:
  NativeWritePolicy& policy_;
  bool active_ = false;
};

}  // namespace

// Entries are handled in order and the first error ends the category; files written before it
// stay. out must be read together with the status for that reason.
Status WritePluginEntries(const ctx::Context& ctx, const std::string& runtime_root,
                          const std::string& category, NativeWritePolicy& policy,
                          const framework::EmitRequest& req,
                          const std::vector<ExportEntry>& entries, TreeWriteResult* out,
                          const TreeWriteOptions& opts) {
  ZV_TRY_STATUS(RequireSource(req));
  const std::string kit = KitName(req);
  ReadAhead ahead(ctx, category, req, kit, entries, opts);
  // Declared after the read-ahead, so it is destroyed first and the writes are in before anything
  // else is taken down.
  WriteBehindScope behind(policy, category, entries);
  for (const ExportEntry& e : entries) {
    if (SkillDisabled(req, kit, category, e)) continue;
    // A failed poll ends the category here, before another entry is read.
    ZV_TRY_STATUS(policy.PollWriteBehind());
    if (IsFolderEntry(e.path)) {
      ZV_TRY_STATUS(WritePluginDir(ctx, runtime_root, kit, category, req, e.name, e.path, policy,
                                   out, opts));
      continue;
    }
    ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, e.path));
    std::string hash;
    std::string owned;
    // The key names the request kit even when ReadFromChain takes the bytes from the parent. The
    // declaration uses the same key, which is how the kept copy is found.
    auto content = ReadScrubbed(
        kit, e.path, opts, [&] { return ReadFromChain(ctx, kit, e.path, req); }, &owned, &hash);
    if (!content.ok())
      return Errorf("claude-code emitter: read {} from kit {}: {}", Q(e.path), Q(kit),
                    content.error());
    // A single file keeps its kit path as its place under the root; the entry's name affects only
    // the agent name.
    TreeFile f{category, ClaudeAgentName(e.name, e.path), e.path, e.path, dest, *content,
               std::move(hash), KitFileExecutable(ctx, req, kit, e.path)};
    ZV_TRY_STATUS(WriteTreeFile(policy, req, f, out, opts));
  }
  // Must be returned, not dropped: errors of writes still under way come out only here.
  return behind.Finish();
}

Status WritePluginDir(const ctx::Context& ctx, const std::string& runtime_root,
                      const std::string& kit_name, const std::string& category,
                      const framework::EmitRequest& req, const std::string& entry_name,
                      const std::string& entry_path, NativeWritePolicy& policy,
                      TreeWriteResult* out, const TreeWriteOptions& opts) {
  ZV_TRY_STATUS(RequireSource(req));
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  if (!walker) {
    // A source that cannot list folders is no failure, but the user is told. The declaration skips
    // the same entry silently.
    out->notices.push_back(fmt::format(
        "skipped directory entry {} - source does not support WalkDir", Q(entry_path)));
    return {};
  }
  if (category == "skills") {
    // The name becomes a folder under the runtime root, so it is checked before the walk, while
    // nothing of the skill has been written.
    std::string skill = SkillNameFromExportEntry(entry_name, entry_path);
    if (!skill.empty() && !SafeRuntimeComponent(skill))
      return Errorf("claude-code emitter: unsafe skill name {} for entry {}", Q(skill),
                    Q(entry_path));
  }
  const std::string walked =
      KitToWalk(ctx, *req.Source, kit_name, ParentKit(req), entry_path);
  // Every file is read from the kit the folder was found in. There is no fallback to the parent
  // per file, unlike for single entries.
  return walker->WalkDir(ctx, walked, entry_path, [&](const std::string& file) -> Error {
    if (ShouldSkipPluginDirFile(file)) return {};
    std::string hash;
    std::string owned;
    auto content = ReadScrubbed(
        walked, file, opts, [&] { return req.Source->Read(ctx, walked, file); }, &owned, &hash);
    if (!content.ok())
      return Errorf("claude-code emitter: read {} from kit {}: {}", Q(file), Q(walked),
                    content.error());
    std::string rel = PluginRelPathForEntry(category, entry_name, entry_path, file);
    ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, rel));
    // No entry name is given to the agent name here, since one folder entry covers many files and
    // each must be named from its own path.
    TreeFile f{category, ClaudeAgentName("", file), file, rel, dest, *content, std::move(hash),
               KitFileExecutable(ctx, req, walked, file)};
    return WriteTreeFile(policy, req, f, out, opts);
  });
}

// --- Declarations ------------------------------------------------------------------

Status DeclarePluginEntries(const ctx::Context& ctx, const std::string& runtime_root,
                            const std::string& category, const framework::EmitRequest& req,
                            const std::vector<ExportEntry>& entries,
                            std::vector<DeclaredTreeFile>* out, const TreeWriteOptions& opts) {
  // Walks the entries as WritePluginEntries does, with the same skips, kit choice and
  // destinations, and records each file instead of writing it. Folder entries of a source without
  // a walker are left out, as the writer leaves them out.
  ZV_TRY_STATUS(RequireSource(req));
  const std::string kit = KitName(req);
  // A skill file's bytes are declared (the install checks the skill store
  // and the files already in place against them), and every file's when
  // asked; reading them here with opts.reads keeping is the one read the
  // install makes of them.
  const bool skills = category == "skills";
  const bool digest = skills || opts.DigestEveryFile;
  ReadAhead ahead(ctx, category, req, kit, entries, opts);
  auto declare = [&](const std::string& dest, const std::string& walked, const std::string& file,
                     const std::string& agent,
                     const std::function<Result<std::string>()>& read) -> Error {
    // Without a digest the file is not read at all; the hash stays empty and the size 0, so a size
    // of 0 alone does not mean an empty file.
    DeclaredTreeFile d{dest, category, "", 0};
    if (digest) {
      std::string hash;
      std::string owned;
      auto content = ReadScrubbed(walked, file, opts, read, &owned, &hash);
      if (!content.ok())
        return Errorf("claude-code emitter: read {} from kit {}: {}", Q(file), Q(walked),
                      content.error());
      std::string_view data = *content;
      // An agent's bytes are those the model step makes of it, as the
      // writer's are; a step that reads the file in place is not declared.
      std::string agent_data;
      if (IsAgentMarkdown(category, file)) {
        // Refused rather than declared with a guess. It is reached only when a digest is wanted; a
        // declaration of paths alone goes through.
        if (req.AgentModelReconcile)
          return Errorf("claude-code emitter: agent {} is reconciled with its installed copy, "
                        "so its bytes are not known before the write",
                        Q(file));
        AgentModelStep holder;
        const AgentModelStep& step = StepOf(opts, &holder);
        if (step.apply) {
          // Dropped on purpose: the write runs the step again and reports the same warnings as
          // notices.
          std::vector<std::string> ignored;
          agent_data = step.apply(agent, data, req, &ignored);
          data = agent_data;
          // The hash from ReadScrubbed belongs to the text before the model step. Cleared, it is
          // computed anew below over the final bytes.
          hash.clear();
        }
      }
      std::string body;
      if (opts.nativeRoot) {
        body = RewriteNativeBodyPluginRoot(*opts.nativeRoot, category, file, data);
        if (body != data) {
          data = body;
          hash.clear();
        }
      }
      // Reuses the kept hash when no step changed the text, which spares hashing a large skill
      // file again.
      d.SHA256 = hash.empty() ? framework::HashBytes(data) : std::move(hash);
      d.Size = static_cast<int64_t>(data.size());
    }
    out->push_back(std::move(d));
    return {};
  };
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  for (const ExportEntry& e : entries) {
    if (SkillDisabled(req, kit, category, e)) continue;
    if (IsFolderEntry(e.path)) {
      if (!walker) continue;
      if (skills) {
        std::string skill = SkillNameFromExportEntry(e.name, e.path);
        if (!skill.empty() && !SafeRuntimeComponent(skill))
          return Errorf("claude-code emitter: unsafe skill name {} for entry {}", Q(skill),
                        Q(e.path));
      }
      const std::string walked = KitToWalk(ctx, *req.Source, kit, ParentKit(req), e.path);
      ZV_TRY_STATUS(walker->WalkDir(ctx, walked, e.path, [&](const std::string& file) -> Error {
        if (ShouldSkipPluginDirFile(file)) return {};
        std::string rel = PluginRelPathForEntry(category, e.name, e.path, file);
        ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, rel));
        return declare(dest, walked, file, ClaudeAgentName("", file),
                       [&] { return req.Source->Read(ctx, walked, file); });
      }));
      continue;
    }
    ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, e.path));
    ZV_TRY_STATUS(declare(dest, kit, e.path, ClaudeAgentName(e.name, e.path),
                          [&] { return ReadFromChain(ctx, kit, e.path, req); }));
  }
  return {};
}

// Lists only the runnable copies, by path and without reading any script. The rule for the
// relative path must stay the same as in CollectScriptFiles, or a declared path would not be the
// one written.
Result<std::vector<std::string>> DeclaredScriptCopies(const ctx::Context& ctx,
                                                      const std::string& runtime_root,
                                                      const std::vector<ExportEntry>& entries,
                                                      const framework::EmitRequest& req) {
  ZV_TRY_STATUS(RequireSource(req));
  const std::string kit = KitName(req);
  const std::string scripts = pathx::Join({runtime_root, "scripts"});
  std::vector<std::string> out;
  auto declare = [&](const std::string& path) -> Error {
    std::string clean = pathx::Clean(path);
    // The 8 is the length of "scripts/": "scripts/ci/run.sh" becomes "ci/run.sh" and lands at
    // scripts/ci/run.sh again, while "tools/run.sh" lands at scripts/tools/run.sh.
    std::string rel = strutil::HasPrefix(clean, "scripts/") ? clean.substr(8) : clean;
    if (Error err = kitsource::ValidateRelPath(rel))
      return Errorf("claude-code scripts: unsafe kit path {}: {}", Q(path), err);
    ZV_ASSIGN_OR_RETURN(std::string runnable, JoinKitPath(scripts, rel));
    out.push_back(std::move(runnable));
    return {};
  };
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  for (const ExportEntry& e : entries) {
    if (!IsFolderEntry(e.path)) {
      ZV_TRY_STATUS(declare(e.path));
      continue;
    }
    if (!walker) continue;
    const std::string walked = KitToWalk(ctx, *req.Source, kit, ParentKit(req), e.path);
    if (Error err = walker->WalkDir(ctx, walked, e.path, declare))
      return Errorf("claude-code scripts: walk {} in kit {}: {}", Q(e.path), Q(walked), err);
  }
  return out;
}

// Names every file of the plan, also those that CopyCoreInheritedHooks later leaves alone because
// an earlier step wrote them.
Result<std::vector<std::string>> DeclaredHookPlanFiles(const std::string& runtime_root,
                                                       const framework::EmitRequest& req) {
  if (!req.HookPlan) return Error::New("claude-code emitter: prepared hook plan is missing");
  std::vector<std::string> out;
  for (const hookrefs::File& f : req.HookPlan->Files) {
    ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, f.Path));
    out.push_back(std::move(dest));
  }
  return out;
}

// --- Sidecars ---------------------------------------------------------------------

Status WriteSidecarEntries(const ctx::Context& ctx, const std::string& lifecycle_root,
                           const std::string& category, NativeWritePolicy& policy,
                           const framework::EmitRequest& req,
                           const std::vector<ExportEntry>& entries, TreeWriteResult* out,
                           const TreeWriteOptions& opts) {
  // Sidecars are read straight from the source. They neither use nor fill opts.reads, and disabled
  // skills are not filtered out here.
  ZV_TRY_STATUS(RequireSource(req));
  const std::string kit = KitName(req);
  const std::string parent = ParentKit(req);
  for (const ExportEntry& e : entries) {
    if (IsFolderEntry(e.path)) {
      ZV_TRY_STATUS(WriteSidecarDirectory(ctx, lifecycle_root, *req.Source, kit, policy, parent,
                                          e.path, category, out, opts));
      continue;
    }
    ZV_ASSIGN_OR_RETURN(SidecarWrite w, WriteSidecarEntry(ctx, lifecycle_root, *req.Source, kit,
                                                          policy, e.path, category, parent, opts));
    if (w.wrote) ++out->filesWritten;
    if (!w.notice.empty()) out->notices.push_back(w.notice);
    // WriteSidecarEntry leaves the path empty when the policy did not accept the file, so an empty
    // path must not enter the list.
    if (!w.path.empty()) out->writtenPaths.push_back(w.path);
  }
  return {};
}

namespace {

// One sidecar as the kit gives it: where it goes and its scrubbed bytes.
struct SidecarFile {
  std::string KitPath;
  std::string Dest;
  std::string Content;
};

// Shared by the writer and the declaration, so both see the same destination and the same scrubbed
// bytes.
Result<SidecarFile> ReadSidecarEntry(const ctx::Context& ctx, const std::string& lifecycle_root,
                                     const kitsource::Source& source, const std::string& kit_name,
                                     const std::string& entry_path, const std::string& category,
                                     const std::string& parent_kit, const TreeWriteOptions& opts) {
  if (Error err = kitsource::ValidateRelPath(entry_path))
    return Errorf("sidecar: unsafe kit path {}: {}", Q(entry_path), err);
  auto data = source.Read(ctx, kit_name, entry_path);
  // The parent's result replaces the first only when it succeeds; otherwise the first kit's error
  // is still there to be reported.
  if (!data.ok() && kitsource::IsValidKitID(parent_kit)) {
    auto from_parent = source.Read(ctx, parent_kit, entry_path);
    if (from_parent.ok()) data = std::move(from_parent);
  }
  if (!data.ok())
    return Errorf("sidecar: read {} from kit {}: {}", Q(entry_path), Q(kit_name), data.error());
  return SidecarFile{entry_path, SidecarPath(lifecycle_root, category, pathx::Clean(entry_path)),
                     Scrub(std::move(*data), entry_path, opts)};
}

// Each file of a folder entry, in the walk's order.
Status WalkSidecarDirectory(const ctx::Context& ctx, const std::string& lifecycle_root,
                            const kitsource::Source& source, const std::string& kit_name,
                            const std::string& parent_kit, const std::string& entry_path,
                            const std::string& category, const TreeWriteOptions& opts,
                            const std::function<Error(SidecarFile)>& each) {
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(source);
  // Without a walker the folder yields no files and no notice, for the writer as for the
  // declaration.
  if (!walker) return {};
  // Checked again here because KitToWalk takes any non-empty parent as usable, and
  // WriteSidecarDirectory can be called with an id nobody has tested.
  const std::string parent = kitsource::IsValidKitID(parent_kit) ? parent_kit : std::string();
  const std::string walked = KitToWalk(ctx, source, kit_name, parent, entry_path);
  return walker->WalkDir(ctx, walked, entry_path, [&](const std::string& file) -> Error {
    if (Error err = kitsource::ValidateRelPath(file))
      return Errorf("sidecar: unsafe kit path {}: {}", Q(file), err);
    ZV_ASSIGN_OR_RETURN(std::string data, source.Read(ctx, walked, file));
    return each(SidecarFile{file, SidecarPath(lifecycle_root, category, pathx::Clean(file)),
                            Scrub(std::move(data), file, opts)});
  });
}

}  // namespace

Result<SidecarWrite> WriteSidecarEntry(const ctx::Context& ctx, const std::string& lifecycle_root,
                                       const kitsource::Source& source, const std::string& kit_name,
                                       NativeWritePolicy& policy, const std::string& entry_path,
                                       const std::string& category, const std::string& parent_kit,
                                       const TreeWriteOptions& opts) {
  ZV_ASSIGN_OR_RETURN(SidecarFile f, ReadSidecarEntry(ctx, lifecycle_root, source, kit_name,
                                                      entry_path, category, parent_kit, opts));
  if (Error err = policy.MkdirParent(f.Dest))
    return Errorf("sidecar: mkdir {}: {}", Q(pathx::Dir(f.Dest)), err);
  // Sidecars are readable and writable by the owner only and not executable, whatever mode the
  // kit's copy has.
  auto w = policy.Write(f.Dest, entry_path, f.Content, 0600);
  if (!w.ok()) return Errorf("sidecar: write {}: {}", Q(f.Dest), w.error());
  return SidecarWrite{w->accepted ? f.Dest : std::string(), w->wrote, w->notice};
}

Status WriteSidecarDirectory(const ctx::Context& ctx, const std::string& lifecycle_root,
                             const kitsource::Source& source, const std::string& kit_name,
                             NativeWritePolicy& policy, const std::string& parent_kit,
                             const std::string& entry_path, const std::string& category,
                             TreeWriteResult* out, const TreeWriteOptions& opts) {
  // Writes each file as the walk delivers it, so an error midway leaves the earlier ones in place
  // and already entered in out.
  return WalkSidecarDirectory(
      ctx, lifecycle_root, source, kit_name, parent_kit, entry_path, category, opts,
      [&](SidecarFile f) -> Error {
        ZV_TRY_STATUS(policy.MkdirParent(f.Dest));
        ZV_ASSIGN_OR_RETURN(PolicyWrite w, policy.Write(f.Dest, f.KitPath, f.Content, 0600));
        AddWrite(w, f.Dest, out);
        return {};
      });
}

Status DeclareSidecarEntries(const ctx::Context& ctx, const std::string& lifecycle_root,
                             const std::string& category, const framework::EmitRequest& req,
                             const std::vector<ExportEntry>& entries,
                             std::vector<DeclaredTreeFile>* out, const TreeWriteOptions& opts) {
  ZV_TRY_STATUS(RequireSource(req));
  const std::string kit = KitName(req);
  const std::string parent = ParentKit(req);
  // Hash and size are taken from the scrubbed text, the same bytes WriteSidecarDirectory hands to
  // the policy.
  auto take = [&](SidecarFile f) -> Error {
    out->push_back(DeclaredTreeFile{f.Dest, category, framework::HashBytes(f.Content),
                                    static_cast<int64_t>(f.Content.size())});
    return {};
  };
  for (const ExportEntry& e : entries) {
    if (IsFolderEntry(e.path)) {
      ZV_TRY_STATUS(WalkSidecarDirectory(ctx, lifecycle_root, *req.Source, kit, parent, e.path,
                                         category, opts, take));
      continue;
    }
    ZV_ASSIGN_OR_RETURN(SidecarFile f, ReadSidecarEntry(ctx, lifecycle_root, *req.Source, kit,
                                                        e.path, category, parent, opts));
    ZV_TRY_STATUS(take(std::move(f)));
  }
  return {};
}

// --- Script export ------------------------------------------------------------------

Result<std::vector<PlannedScriptFile>> CollectScriptFiles(const ctx::Context& ctx,
                                                          const std::vector<ExportEntry>& entries,
                                                          const framework::EmitRequest& req) {
  // Gathers all scripts in memory before WriteScriptExport writes any, so a script that cannot be
  // read stops the export with nothing written. The data is still unscrubbed; the export scrubs
  // it.
  ZV_TRY_STATUS(RequireSource(req));
  const std::string kit = KitName(req);
  const std::string parent = ParentKit(req);
  std::vector<PlannedScriptFile> out;
  auto plan = [&](const std::string& path, std::string data) -> Error {
    std::string clean = pathx::Clean(path);
    std::string rel = strutil::HasPrefix(clean, "scripts/") ? clean.substr(8) : clean;
    if (Error err = kitsource::ValidateRelPath(rel))
      return Errorf("claude-code scripts: unsafe kit path {}: {}", Q(path), err);
    // Keeps both paths: the entry path for messages and the policy, the relative one for placing
    // the runnable copy and its sidecar.
    out.push_back(PlannedScriptFile{path, rel, std::move(data)});
    return {};
  };
  for (const ExportEntry& e : entries) {
    if (IsFolderEntry(e.path)) {
      const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
      if (!walker) continue;
      const std::string walked = KitToWalk(ctx, *req.Source, kit, parent, e.path);
      // Remembers the callback's own error, so that it can be returned as it is, while a failure
      // of the walk itself gets the folder and kit added. A successful plan sets it back to no
      // error.
      Error inner;
      Error err = walker->WalkDir(ctx, walked, e.path, [&](const std::string& file) -> Error {
        auto data = req.Source->Read(ctx, walked, file);
        if (!data.ok()) {
          inner = data.error();
          return inner;
        }
        inner = plan(file, std::move(data).value());
        return inner;
      });
      if (inner) return inner;
      if (err)
        return Errorf("claude-code scripts: walk {} in kit {}: {}", Q(e.path), Q(walked), err);
      continue;
    }
    auto data = req.Source->Read(ctx, kit, e.path);
    if (!data.ok() && !parent.empty()) {
      auto from_parent = req.Source->Read(ctx, parent, e.path);
      if (from_parent.ok()) data = std::move(from_parent);
    }
    if (!data.ok())
      return Errorf("claude-code scripts: read {} from kit {}: {}", Q(e.path), Q(kit),
                    data.error());
    ZV_TRY_STATUS(plan(e.path, std::move(data).value()));
  }
  return out;
}

Status WriteScriptExport(const ctx::Context&, const std::string& runtime_root,
                         const std::string& lifecycle_root, NativeWritePolicy& policy,
                         const std::vector<PlannedScriptFile>& files, ScriptExportResult* out,
                         const TreeWriteOptions& opts) {
  for (const PlannedScriptFile& f : files) {
    std::string content = Scrub(f.data, f.entryPath, opts);
    // Both destinations are worked out before either is written, so a path refused for one leaves
    // no half of the pair behind.
    ZV_ASSIGN_OR_RETURN(std::string runnable,
                        JoinKitPath(pathx::Join({runtime_root, "scripts"}), f.relPath));
    ZV_ASSIGN_OR_RETURN(std::string sidecar,
                        JoinKitPath(pathx::Join({lifecycle_root, ".zolvane", "scripts"}),
                                    f.relPath));
    if (Error err = policy.MkdirParent(runnable))
      return Errorf("claude-code scripts: mkdir {}: {}", Q(pathx::Dir(runnable)), err);
    // Scripts are runnable regardless of the kit copy's mode, in contrast to tree files, where
    // TreeFileMode looks at it.
    auto w = policy.Write(runnable, f.entryPath, content, 0750);
    if (!w.ok()) return Errorf("claude-code scripts: write {}: {}", Q(runnable), w.error());
    if (w->wrote) ++out->filesWritten;
    if (!w->notice.empty()) out->notices.push_back(w->notice);
    if (w->accepted) out->runnableCopies.push_back(runnable);

    // A Node script gets a stub that loads the runnable copy, so its code exists once:
    // scripts/ci/a.js is required from .zolvane/scripts/ci/a.js as "../../../scripts/ci/a.js" when
    // both roots are the same. Another kind, such as a shell script, cannot be forwarded this way
    // and is stored in full.
    std::string side = IsNodeScriptRel(f.relPath)
                           ? NodeScriptSidecarStub(SidecarStubRequirePath(sidecar, runnable))
                           : content;
    if (Error err = policy.MkdirParent(sidecar))
      return Errorf("claude-code scripts: mkdir {}: {}", Q(pathx::Dir(sidecar)), err);
    auto s = policy.Write(sidecar, f.entryPath, side, 0600);
    if (!s.ok()) return Errorf("claude-code scripts: write {}: {}", Q(sidecar), s.error());
    if (s->wrote) ++out->filesWritten;
    if (!s->notice.empty()) out->notices.push_back(s->notice);
    if (s->accepted) out->sidecarFiles.push_back(sidecar);
  }
  return {};
}

// --- Hook plan files ---------------------------------------------------------------

Status CopyCoreInheritedHooks(const ctx::Context&, const std::string& runtime_root,
                              NativeWritePolicy& policy,
                              const std::vector<std::string>& already_written,
                              const framework::EmitRequest& req, TreeWriteResult* out,
                              const TreeWriteOptions& opts) {
  if (!req.HookPlan) return Error::New("claude-code emitter: prepared hook plan is missing");
  // Both sides are compared in cleaned form, so a different spelling of the same path does not
  // cause a second write over a file that an earlier step adapted.
  std::set<std::string> skip;
  for (const auto& p : already_written) skip.insert(pathx::Clean(p));
  for (const hookrefs::File& f : req.HookPlan->Files) {
    ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, f.Path));
    if (skip.count(pathx::Clean(dest))) continue;
    std::string content = Scrub(f.Data, f.Path, opts);
    if (Error err = policy.MkdirParent(dest))
      return Errorf("claude-code emitter: mkdir prepared hook {}: {}", Q(dest), err);
    // No executable flag is at hand for a plan file; its path alone makes a hook script runnable.
    auto w = policy.Write(dest, f.Path, content, TreeFileMode(f.Path));
    if (!w.ok())
      return Errorf("claude-code emitter: write prepared hook {}: {}", Q(dest), w.error());
    AddWrite(*w, dest, out);
  }
  return {};
}

// Asks the policy about each supporting file of the hook plan before the hooks are written, and
// writes nothing itself. A file that would be preserved instead of replaced ends the run with a
// collision error, since the hooks would then run beside a dependency that is not the kit's.
Status PreflightNativeHookRuntimeClosure(const std::string& runtime_root, NativeWritePolicy& policy,
                                         const framework::EmitRequest& req) {
  if (!req.HookPlan) return Error::New("claude-code emitter: prepared hook plan is missing");
  for (const hookrefs::File& f : req.HookPlan->Files) {
    // Only files under the support folders are tested; the other plan files are left to the normal
    // write.
    bool support = false;
    for (std::string_view dir : hookrefs::kSupportDirs)
      if (strutil::HasPrefix(f.Path, dir)) support = true;
    if (!support) continue;
    ZV_ASSIGN_OR_RETURN(std::string dest, JoinKitPath(runtime_root, f.Path));
    // The writes report what the filter removes; the preflight stays quiet.
    auto d = policy.NativePreservationKind(dest, f.Path,
                                           ScrubEmitContent(f.Data, f.Path, &io::Discard()));
    if (!d.ok())
      return Errorf("claude-code emitter: preflight native hook runtime dependency {}: {}",
                    Q(f.Path), d.error());
    if (d->preserve) {
      framework::HookRuntimeCollisionError e;
      e.Target = std::string(kTarget);
      e.Kit = policy.kitName;
      e.Kind = d->kind;
      e.RelPath = f.Path;
      e.Global = policy.global;
      // Adoption by cloning counts only when the runtime marker is owned as well; a refresh
      // adoption counts by itself.
      e.RefreshAdoption =
          policy.refreshAdoption || (policy.cloneAdoption && policy.runtimeMarkerOwned);
      return framework::NewHookRuntimeCollisionError(std::move(e));
    }
    // Recorded under the cleaned destination with the kit path as value, once the file has passed.
    // A collision on a later file leaves the earlier ones recorded.
    policy.protectedPaths[pathx::Clean(dest)] = f.Path;
  }
  return {};
}

// --- Plugin manifest --------------------------------------------------------------

Result<PluginJSONResult> WritePluginJSON(const std::string& plugin_root, NativeWritePolicy& policy,
                                         const framework::EmitRequest& req) {
  // The manifest carries a digest of the tree's content, so a file written after this call would
  // not be covered by it.
  auto tree = PluginTree::Open(plugin_root);
  if (!tree.ok()) return Errorf("claude-code emitter: {}", tree.error());
  // A file this emission wrote and nothing touched since is not read back:
  // its hash was taken at the write.
  const std::string root = tree->LifecycleRoot();
  auto digest = tree->ContentDigest(
      policy.writtenPaths, policy.preservedPaths,
      [&](const std::string& rel, const fsutil::FileInfo& now) {
        return policy.HashOfUnchangedWrite(pathx::Join({root, rel}), now);
      });
  // Closed before the digest is checked, so the tree is released on the error path too and is no
  // longer open when the manifest is written.
  tree->Close();
  if (!digest.ok()) return Errorf("claude-code emitter: {}", digest.error());
  if (!req.Kit) return Error::New("claude-code emitter: build plugin.json: the request has no kit");
  auto bytes = BuildPluginManifestWithContentDigest(*req.Kit, *digest);
  if (!bytes.ok()) return Errorf("claude-code emitter: build plugin.json: {}", bytes.error());
  const std::string path = pathx::Join({plugin_root, std::string(kPluginManifestRel)});
  if (Error err = policy.MkdirParent(path))
    return Errorf("claude-code emitter: mkdir .claude-plugin: {}", err);
  auto w = policy.Write(path, std::string(kPluginManifestRel), *bytes, 0600);
  if (!w.ok()) return Errorf("claude-code emitter: write plugin.json: {}", w.error());
  PluginJSONResult r;
  r.filesWritten = w->wrote ? 1 : 0;
  // Left empty when the policy did not accept the manifest, so the caller can tell that from an
  // accepted file that needed no write, where only filesWritten is 0.
  if (w->accepted) r.path = path;
  r.notice = w->notice;
  return r;
}

}  // namespace zv::claude_code
