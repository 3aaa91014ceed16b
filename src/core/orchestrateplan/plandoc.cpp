/*
 * Turns the YAML text of a plan into a checked Spec and writes a Spec back as YAML, or one job of
 * it as JSON. Decode drives the reading side: small readers copy the node tree into the structs,
 * then Validate applies the plan's rules. Validate also rewrites the Spec as it goes, filling in
 * defaults and replacing roots and job folders by their real paths, and its later checks rely on
 * those rewritten values. Closure answers which job waits for which, so that jobs with no order
 * between them can be held to separate owned paths. The writers leave out most empty fields, which
 * the readers take as unset.
 */
#include "core/orchestrateplan/plandoc.h"

#include <chrono>
#include <functional>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/orchestrateplan/paths.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/yamlx/yamlx.h"

namespace zv::orchestrateplan {

namespace {

using yamlx::Node;

// ---- strict reading of the YAML tree ------------------------------------

Error TypeError(const Node& n, std::string_view want) {
  std::string found = n.IsScalar() ? n.tag() + " `" + n.text() + "`" : n.tag();
  // An alias is reported by its name; this replaces whatever the line above composed.
  if (n.IsAlias()) found = "alias *" + n.text();
  return Errorf("yaml: line {}: cannot unmarshal {} into {}", n.line(), found, want);
}

// Takes the text of a scalar whatever its tag, so an unquoted 12 or true in a string field arrives
// as written. Null succeeds and leaves *out as it was, a rule the other readers share: `key:` with
// no value equals leaving the key out.
Error ReadString(const Node& n, std::string* out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return TypeError(n, "string");
  *out = n.text();
  return {};
}

Error ReadInt(const Node& n, int64_t* out) {
  if (n.IsNull()) return {};
  // A node that is not a scalar and a scalar that is not an integer both end up as nullopt, so one
  // test below covers the two cases.
  auto v = n.IsScalar() ? n.AsInt() : std::nullopt;
  if (!v) return TypeError(n, "int64");
  *out = *v;
  return {};
}

Error ReadBool(const Node& n, bool* out) {
  if (n.IsNull()) return {};
  auto v = n.IsScalar() ? n.AsBool() : std::nullopt;
  if (!v) return TypeError(n, "bool");
  *out = *v;
  return {};
}

// Reads a sequence by running `item` on each entry. Null keeps the current content of *out, while
// an empty sequence clears it. On a bad entry the error returns at once and *out keeps the entries
// read before it, so a caller must not use the list after a failure.
template <typename T, typename F>
Error ReadList(const Node& n, std::vector<T>* out, std::string_view want, F&& item) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return TypeError(n, want);
  out->clear();
  out->reserve(n.items().size());
  for (const Node& i : n.items()) {
    // A fresh value per entry keeps fields from leaking from one entry into the next. A null entry
    // passes `item` untouched and is still pushed: a null in a list of strings becomes an empty
    // string.
    T v{};
    if (auto err = item(i, &v)) return err;
    out->push_back(std::move(v));
  }
  return {};
}

Error ReadStrings(const Node& n, std::vector<std::string>* out) {
  return ReadList(n, out, "[]string", ReadString);
}

// Walks a mapping, handing each key to `field`; a key no field claims is
// refused, so a misspelled key never silently means nothing.
using FieldFn = std::function<Error(std::string_view key, const Node& value, bool* known)>;
// `type` serves only the error texts. A null record returns before any field is visited, so the
// target keeps its defaults.
Error ReadRecord(const Node& n, std::string_view type, const FieldFn& field) {
  if (n.IsNull()) return {};
  if (!n.IsMapping()) return TypeError(n, type);
  for (const auto& p : n.pairs()) {
    if (!p.key.IsScalar()) return TypeError(p.key, "string");
    bool known = false;
    // An error from reading the value comes first; `known` is looked at only after the field
    // callback succeeded.
    if (auto err = field(p.key.text(), p.value, &known)) return err;
    if (!known) {
      return Errorf("yaml: line {}: field {} not found in type {}", p.key.line(), p.key.text(),
                    type);
    }
  }
  return {};
}

// The pattern the record readers below repeat: *ok is set to true up front so that each matching
// key can return its reader's result directly, and is taken back only when no key matched. A new
// key must be tested before that reset, or ReadRecord refuses it.
Error ReadArtifact(const Node& n, Artifact* a) {
  return ReadRecord(n, "orchestrateplan.Artifact", [&](std::string_view k, const Node& v, bool* ok) {
    *ok = true;
    if (k == "path") return ReadString(v, &a->Path);
    if (k == "sha256") return ReadString(v, &a->SHA256);
    if (k == "from_job") return ReadString(v, &a->FromJob);
    if (k == "from_path") return ReadString(v, &a->FromPath);
    *ok = false;
    return Error{};
  });
}

Error ReadInvocation(const Node& n, Invocation* inv) {
  return ReadRecord(n, "orchestrateplan.Invocation",
                    [&](std::string_view k, const Node& v, bool* ok) {
                      *ok = true;
                      if (k == "command") return ReadString(v, &inv->Command);
                      if (k == "args") return ReadStrings(v, &inv->Args);
                      if (k == "env") return ReadStrings(v, &inv->Env);
                      *ok = false;
                      return Error{};
                    });
}

Error ReadRetry(const Node& n, Retry* r) {
  return ReadRecord(n, "orchestrateplan.Retry", [&](std::string_view k, const Node& v, bool* ok) {
    *ok = true;
    if (k == "max_attempts") return ReadInt(v, &r->MaxAttempts);
    if (k == "backoff") return ReadString(v, &r->Backoff);
    if (k == "classes") return ReadStrings(v, &r->Classes);
    *ok = false;
    return Error{};
  });
}

Error ReadDefaults(const Node& n, Defaults* d) {
  return ReadRecord(n, "orchestrateplan.Defaults", [&](std::string_view k, const Node& v, bool* ok) {
    *ok = true;
    if (k == "timeout") return ReadString(v, &d->Timeout);
    if (k == "effect") return ReadString(v, &d->Effect);
    if (k == "approval") return ReadString(v, &d->Approval);
    if (k == "capture") {
      // Capture has three states: unset, true and false. Null must return here, since going on
      // would store the false of `b` and Validate refuses an explicit false.
      if (v.IsNull()) return Error{};
      bool b = false;
      if (auto err = ReadBool(v, &b)) return err;
      d->Capture = b;
      return Error{};
    }
    *ok = false;
    return Error{};
  });
}

// Checks shapes and key names only. A missing key is no error here; which fields a job must have,
// and what an empty one falls back to, is decided in Validate.
Error ReadJob(const Node& n, Job* j) {
  return ReadRecord(n, "orchestrateplan.Job", [&](std::string_view k, const Node& v, bool* ok) {
    *ok = true;
    if (k == "id") return ReadString(v, &j->ID);
    if (k == "runtime") return ReadString(v, &j->Runtime);
    if (k == "provider") return ReadString(v, &j->Provider);
    if (k == "model") return ReadString(v, &j->Model);
    if (k == "model_family") return ReadString(v, &j->ModelFamily);
    if (k == "agent") return ReadString(v, &j->Agent);
    if (k == "task") return ReadString(v, &j->Task);
    if (k == "cwd") return ReadString(v, &j->Cwd);
    if (k == "prompt") return ReadString(v, &j->Prompt);
    if (k == "skill") return ReadString(v, &j->Skill);
    if (k == "timeout") return ReadString(v, &j->Timeout);
    if (k == "expected_output") return ReadString(v, &j->ExpectedOutput);
    if (k == "depends_on") return ReadStrings(v, &j->DependsOn);
    if (k == "owned_paths") return ReadStrings(v, &j->OwnedPaths);
    if (k == "inputs") return ReadList(v, &j->Inputs, "[]orchestrateplan.Artifact", ReadArtifact);
    if (k == "outputs") return ReadList(v, &j->Outputs, "[]orchestrateplan.Artifact", ReadArtifact);
    if (k == "invocation") {
      // Null leaves Invoke unset, whereas an empty mapping sets it with an empty command. Validate
      // sees the difference: an internal job passes with the first and is refused with the second.
      if (v.IsNull()) return Error{};
      // Filled in a local first, so Invoke becomes set only once the whole record has been read.
      Invocation inv;
      if (auto err = ReadInvocation(v, &inv)) return err;
      j->Invoke = std::move(inv);
      return Error{};
    }
    if (k == "verification") {
      return ReadList(v, &j->Verification, "[]orchestrateplan.Invocation", ReadInvocation);
    }
    if (k == "checks") return ReadStrings(v, &j->Checks);
    if (k == "effect") return ReadString(v, &j->Effect);
    if (k == "approval") return ReadString(v, &j->Approval);
    if (k == "authority") return ReadString(v, &j->Authority);
    if (k == "isolation") return ReadString(v, &j->Isolation);
    if (k == "destructive") return ReadBool(v, &j->Destructive);
    if (k == "retry") return ReadRetry(v, &j->RetryPolicy);
    if (k == "max_output_bytes") return ReadInt(v, &j->MaxOutputBytes);
    if (k == "importance") return ReadString(v, &j->Importance);
    if (k == "fallback_runtime") return ReadStrings(v, &j->FallbackRuntime);
    if (k == "allowed_tools") return ReadStrings(v, &j->AllowedTools);
    if (k == "disallowed_tools") return ReadStrings(v, &j->DisallowedTools);
    *ok = false;
    return Error{};
  });
}

Error ReadSpec(const Node& n, Spec* s) {
  return ReadRecord(n, "orchestrateplan.Spec", [&](std::string_view k, const Node& v, bool* ok) {
    *ok = true;
    if (k == "version") return ReadInt(v, &s->Version);
    if (k == "concurrency") return ReadInt(v, &s->Concurrency);
    if (k == "workspace_roots") return ReadStrings(v, &s->WorkspaceRoots);
    if (k == "defaults") {
      // As with a job's invocation, null means no defaults at all, and the Spec receives the
      // record only after it has been read without error.
      if (v.IsNull()) return Error{};
      Defaults d;
      if (auto err = ReadDefaults(v, &d)) return err;
      s->Default = std::move(d);
      return Error{};
    }
    if (k == "jobs") return ReadList(v, &s->Jobs, "[]orchestrateplan.Job", ReadJob);
    *ok = false;
    return Error{};
  });
}

// ---- validation ----------------------------------------------------------

bool InRange(const std::string& text, std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
  // Both ends belong to the range, and text that is not a duration counts as out of range, so
  // callers give one message for either case.
  auto d = timefmt::ParseDuration(text);
  return d.ok() && *d >= lo && *d <= hi;
}

// Upper-case digits are refused: Digest writes lower case, and holding declared digests to the
// same spelling lets the two be compared as plain text.
bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

// Walks with its own stack instead of recursion, so a long dependency chain cannot exhaust the
// call stack. For A -> B -> C starting at A, C finishes first with an empty row, B gets {C}, and A
// gets {B} joined with B's row, {B, C}. Rows are complete only for a graph without cycles.
Closure Closure::Of(const Spec& spec) {
  Closure c;
  size_t n = spec.Jobs.size();
  c.rows_.assign(n, {});
  // emplace keeps the first entry, so with a repeated id the name stands for the earlier job.
  for (size_t i = 0; i < n; ++i) c.index_.emplace(spec.Jobs[i].ID, i);
  // Rows in post order of a depth-first walk: a job's row is the union of
  // its dependencies' finished rows, so each edge is folded in once.
  std::vector<char> done(n, 0);
  // Each entry is a job's index and the position of the next dependency to look at, which lets the
  // walk resume where it left a job.
  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t s = 0; s < n; ++s) {
    if (done[s]) continue;
    stack.emplace_back(s, 0);
    // Marked when pushed, not when finished: a job is stacked at most once, so the walk ends even
    // if the dependencies form a cycle.
    done[s] = 1;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& deps = spec.Jobs[node].DependsOn;
      if (next < deps.size()) {
        // The position advances before anything is pushed, so on return to this job the walk looks
        // at the following dependency. Ids that name no job are skipped.
        auto it = c.index_.find(deps[next++]);
        if (it == c.index_.end() || done[it->second]) continue;
        done[it->second] = 1;
        // Pushing may move the stack's storage and leave `node` and `next` dangling; the loop must
        // start over and fetch them again before using them.
        stack.emplace_back(it->second, 0);
        continue;
      }
      for (const auto& d : deps) {
        auto it = c.index_.find(d);
        if (it == c.index_.end()) continue;
        // The dependency's own bit is set here, since its row holds only what it depends on in
        // turn, not itself.
        c.rows_[node].set(it->second);
        c.rows_[node] |= c.rows_[it->second];
      }
      stack.pop_back();
    }
  }
  return c;
}

// True when a needs b, directly or through other jobs; the order of the arguments matters. An
// unknown id gives false rather than an error.
bool Closure::Depends(std::string_view a, std::string_view b) const {
  auto ia = index_.find(std::string(a));
  auto ib = index_.find(std::string(b));
  if (ia == index_.end() || ib == index_.end()) return false;
  return rows_[ia->second].test(ib->second);
}

// Builds the whole closure for a single answer. Code that asks about many pairs should keep one
// Closure, as Validate does.
bool Depends(std::string_view a, std::string_view b, const Spec& spec) {
  return Closure::Of(spec).Depends(a, b);
}

// The result points into spec.Jobs and is valid only until that vector is changed in a way that
// moves its elements; nullptr when no job has the id.
const Job* FindJob(const Spec& spec, std::string_view id) {
  for (const auto& j : spec.Jobs) {
    if (j.ID == id) return &j;
  }
  return nullptr;
}

// Needs job.Cwd to be absolute already, which is why Validate calls it after resolving the folder.
// It reads the file system through ContainedPath, so the result depends on links present at the
// time of the call. The job itself is not changed.
Error ValidateJobArtifacts(const Job& job) {
  if (job.Verification.size() > kMaxVerification) {
    return Error::New("at most 128 verification commands allowed");
  }
  if (job.OwnedPaths.empty()) return Errorf("job {} requires owned_paths for its outputs", job.ID);
  for (const auto& p : job.OwnedPaths) {
    auto c = ContainedPath(job.Cwd, p);
    if (!c.ok()) return c.error();
    // ContainedPath accepts the root itself, as Within counts an equal path as inside, so this
    // case needs its own test. Cleaning first also catches spellings such as `docs/..`, which
    // reduces to `.`.
    if (pathx::Clean(p) == ".") return Error::New("whole-workspace ownership is not supported");
  }
  std::vector<const Artifact*> all;
  for (const auto& a : job.Inputs) all.push_back(&a);
  for (const auto& a : job.Outputs) all.push_back(&a);
  // The keys are views into the job's own strings, which stay put because nothing here changes the
  // job. Inputs and outputs share one map, so a path cannot be declared as both.
  std::unordered_map<std::string_view, bool> seen;
  for (const Artifact* a : all) {
    auto c = ContainedPath(job.Cwd, a->Path);
    if (!c.ok()) return c.error();
    if (!seen.emplace(a->Path, true).second) {
      return Errorf("duplicate input/output path {}", a->Path);
    }
    // An empty digest is allowed and means that none was declared.
    if (!a->SHA256.empty() && !IsHexDigest(a->SHA256)) return Error::New("invalid sha256");
  }
  for (const auto& o : job.Outputs) {
    // from_job and from_path describe where an input comes from, so an output carrying either one
    // is refused even when its path is owned.
    if (!Owns(o.Path, job) || !o.FromJob.empty() || !o.FromPath.empty()) {
      return Error::New("output must belong to job ownership");
    }
  }
  // The counts must agree only when both lists are given: two commands with three checks fail,
  // while three checks without commands pass.
  if (!job.Verification.empty() && !job.Checks.empty() &&
      job.Verification.size() != job.Checks.size()) {
    return Errorf(
        "job {}: checks must match verification invocations one to one; omit verification to "
        "keep checks descriptive and harness-attested",
        job.ID);
  }
  for (const auto& v : job.Verification) {
    if (v.Command.empty()) return Error::New("empty verification command");
  }
  return {};
}

// Works in place, so after an error the spec may be partly rewritten and should be dropped. The
// order matters: roots are resolved before job folders are compared with them, each job's defaults
// are filled in before the rules that read them, and the checks between jobs come last.
Error Validate(Spec& spec) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (spec.Version != 1 || spec.Jobs.empty() || spec.Jobs.size() > orchestrate::kMaxJobs) {
    return Error::New("version 1 and 1..1024 jobs required");
  }
  // Zero stands for "not given", so an explicit 0 also becomes 1; a negative number fails the
  // range test.
  if (spec.Concurrency == 0) spec.Concurrency = 1;
  if (spec.Concurrency < 1 || spec.Concurrency > orchestrate::kMaxConcurrency) {
    return Error::New("invalid concurrency");
  }
  if (spec.WorkspaceRoots.empty()) return Error::New("explicit workspace_roots required");
  for (auto& root : spec.WorkspaceRoots) {
    if (!pathx::IsAbs(root)) return Error::New("workspace roots must be absolute");
    auto real = fsutil::Realpath(root);
    if (!real.ok()) return real.error();
    // Roots and job folders must both be real paths, because Within compares text only. If /w is a
    // link to /data/w, the folder /w/a resolves to /data/w/a, which lies inside /data/w but not
    // inside /w.
    root = *real;
  }
  const Defaults defaults = spec.Default.value_or(Defaults{});
  orchestrate::JobGraph graph;
  graph.Concurrency = spec.Concurrency;
  for (auto& job : spec.Jobs) {
    // The id is quoted in this message because it may hold any characters; once it has passed, the
    // later messages print it bare.
    if (!orchestrate::IsSafeID(job.ID) || job.Runtime.empty() || job.ExpectedOutput.empty() ||
        job.Outputs.empty()) {
      return Errorf("job {} requires safe id, runtime, expected_output and outputs",
                    strutil::Quote(job.ID));
    }
    // Equal emptiness means both are missing or both are given, and either case is refused.
    if (job.Prompt.empty() == job.Skill.empty()) {
      return Errorf("job {} requires exactly one prompt or skill", job.ID);
    }
    if (!pathx::IsAbs(job.Cwd)) return Errorf("job {} cwd must be absolute", job.ID);
    auto real = fsutil::Realpath(job.Cwd);
    if (!real.ok()) return real.error();
    auto info = fsutil::Stat(*real);
    if (!info.ok() || !info->IsDir()) return Error::New("job cwd is not a directory");
    job.Cwd = *real;
    bool inside = false;
    for (const auto& root : spec.WorkspaceRoots) {
      if (Within(root, job.Cwd)) {
        inside = true;
        break;
      }
    }
    if (!inside) return Errorf("job {} cwd outside authorized roots", job.ID);
    // The job's own value wins over the plan's default. There is no built-in timeout behind them:
    // if both are empty, InRange judges the empty text.
    if (job.Timeout.empty()) job.Timeout = defaults.Timeout;
    if (!InRange(job.Timeout, milliseconds(1), hours(168))) {
      return Errorf("job {} invalid timeout", job.ID);
    }
    if (job.Effect.empty()) job.Effect = defaults.Effect;
    // The last fallback, reached when neither the job nor the defaults name an effect.
    if (job.Effect.empty()) job.Effect = "observe";
    if (!OneOf(job.Effect, {"observe", "scoped-write", "high-impact-write", "external-destructive"})) {
      return Error::New("unknown effect");
    }
    if (job.Approval.empty()) job.Approval = defaults.Approval;
    // Approval may stay empty, unlike effect, so the value checks apply only when something was
    // given.
    if (!job.Approval.empty() && !OneOf(job.Approval, {"inherit", "require"})) {
      return Error::New("unknown approval");
    }
    // Computed after the defaults were filled in, so a "require" or a high-impact effect inherited
    // from the plan asks for authority just as one written in the job does.
    bool needs_authority = job.Approval == "require" || job.Destructive ||
                           job.Effect == "external-destructive" ||
                           job.Effect == "high-impact-write";
    if (needs_authority && job.Authority.empty()) {
      return Errorf("job {} requires recorded scope authority", job.ID);
    }
    // Only an explicit false is refused; an unset capture passes like true.
    if (defaults.Capture.has_value() && !*defaults.Capture) {
      return Error::New("bounded capture is required");
    }
    if (job.MaxOutputBytes == 0) job.MaxOutputBytes = kDefaultMaxOutputBytes;
    if (job.MaxOutputBytes < 1 || job.MaxOutputBytes > kMaxOutputBytes) {
      return Error::New("invalid capture bound");
    }
    if (auto err = ValidateJobArtifacts(job)) return err;
    // Zero again means unset and becomes a single attempt; the accepted range after that is 1 to
    // 5.
    if (job.RetryPolicy.MaxAttempts == 0) job.RetryPolicy.MaxAttempts = 1;
    if (job.RetryPolicy.MaxAttempts < 1 || job.RetryPolicy.MaxAttempts > 5) {
      return Error::New("retry max_attempts must be 1..5");
    }
    if (job.RetryPolicy.Backoff.empty()) job.RetryPolicy.Backoff = "5s";
    if (!InRange(job.RetryPolicy.Backoff, seconds(1), hours(1))) {
      return Error::New("retry backoff must be 1s..1h");
    }
    for (const auto& c : job.RetryPolicy.Classes) {
      if (!OneOf(c, {"timeout", "transient", "rate-limit"})) {
        return Errorf("unsafe retry class {}", strutil::Quote(c));
      }
    }
    std::string command;
    if (job.Runtime == kInternalRuntime) {
      if (job.Invoke.has_value()) return Error::New("internal job cannot define invocation");
      // An internal job has no invocation to take a command from, so its graph entry carries the
      // runtime's name instead.
      command = std::string(kInternalRuntime);
    } else {
      if (!job.Invoke.has_value() || job.Invoke->Command.empty()) {
        return Errorf("job {} requires resolved invocation", job.ID);
      }
      command = job.Invoke->Command;
    }
    orchestrate::JobSpec entry;
    entry.Id = job.ID;
    entry.Command = std::move(command);
    entry.DependsOn = job.DependsOn;
    graph.Jobs.push_back(std::move(entry));
  }
  // Runs before the closure is built, so the checks below work on a graph that has already passed
  // the graph rules.
  if (auto err = orchestrate::Validate(graph)) return err;
  for (const auto& job : spec.Jobs) {
    for (const auto& in : job.Inputs) {
      if (in.FromJob.empty()) continue;
      bool direct = false;
      // Only a dependency the job lists itself counts. If C depends on B and B on A, C cannot take
      // an input from A until it names A in depends_on too.
      for (const auto& d : job.DependsOn) direct = direct || d == in.FromJob;
      if (!direct || in.FromPath.empty()) {
        return Error::New("handoff must name a direct dependency and from_path");
      }
      if (!Owns(in.Path, job)) return Error::New("handoff destination must be owned");
    }
  }
  const Closure closure = Closure::Of(spec);
  // Owned paths are relative to each job's folder, so they are compared in joined form: `src/a`
  // under /w and `a` under /w/src are both /w/src/a.
  std::vector<std::vector<std::string>> joined(spec.Jobs.size());
  for (size_t i = 0; i < spec.Jobs.size(); ++i) {
    for (const auto& p : spec.Jobs[i].OwnedPaths) {
      joined[i].push_back(pathx::Join({spec.Jobs[i].Cwd, p}));
    }
  }
  for (size_t a = 0; a < spec.Jobs.size(); ++a) {
    for (size_t b = a + 1; b < spec.Jobs.size(); ++b) {
      // A dependency in either direction puts the two jobs in order, so they may share paths.
      // Starting b at a + 1 visits each pair once.
      if (closure.DependsIndex(a, b) || closure.DependsIndex(b, a)) continue;
      for (const auto& pa : joined[a]) {
        for (const auto& pb : joined[b]) {
          // Tested both ways because either path may be the outer one: /w/src and /w/src/a overlap
          // whichever job owns which. /w/src and /w/srcx do not, as the relative path between them
          // begins with `../`.
          if (Within(pa, pb) || Within(pb, pa)) {
            return Errorf("concurrent ownership overlap: {} and {}", spec.Jobs[a].ID,
                          spec.Jobs[b].ID);
          }
        }
      }
    }
  }
  return {};
}

// Parses twice so that mistakes in the first document are reported by line and field before the
// text is judged as a whole. A failure of the second parse gives the one-document message whatever
// its cause. Without any document the Spec stays at its defaults and, having no jobs, cannot pass
// Validate.
Result<Spec> Decode(std::string_view bytes) {
  yamlx::ParseOptions first;
  first.first_document_only = true;
  first.read_only = true;
  auto doc = yamlx::Parse(bytes, first);
  if (!doc.ok()) return doc.error();
  Spec spec;
  if (doc->root.has_value()) {
    if (auto err = ReadSpec(*doc->root, &spec)) return err;
  }
  yamlx::ParseOptions whole;
  whole.read_only = true;
  if (!yamlx::Parse(bytes, whole).ok()) return Error::New("one YAML document required");
  if (auto err = Validate(spec)) return err;
  return spec;
}

// ---- writing -------------------------------------------------------------

namespace {

// Leaving out an empty value loses nothing on the way back, since the readers treat a missing key
// and an empty string alike.
void PutString(Node& m, std::string_view key, const std::string& v) {
  if (!v.empty()) m.Append(Node::String(std::string(key)), Node::String(v));
}

void PutStrings(Node& m, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  Node seq = Node::Sequence();
  for (const auto& s : v) seq.Push(Node::String(s));
  m.Append(Node::String(std::string(key)), std::move(seq));
}

Node ArtifactNode(const Artifact& a) {
  Node m = Node::Mapping();
  PutString(m, "path", a.Path);
  PutString(m, "sha256", a.SHA256);
  PutString(m, "from_job", a.FromJob);
  PutString(m, "from_path", a.FromPath);
  return m;
}

Node InvocationNode(const Invocation& inv) {
  Node m = Node::Mapping();
  PutString(m, "command", inv.Command);
  PutStrings(m, "args", inv.Args);
  PutStrings(m, "env", inv.Env);
  return m;
}

// Builds each entry with `make`, the writing counterpart of ReadList's `item`; an empty list
// produces no key.
template <typename T, typename F>
void PutList(Node& m, std::string_view key, const std::vector<T>& v, F&& make) {
  if (v.empty()) return;
  Node seq = Node::Sequence();
  for (const auto& i : v) seq.Push(make(i));
  m.Append(Node::String(std::string(key)), std::move(seq));
}

// The keys must stay the ones ReadJob accepts, because a name it does not know makes the written
// plan unreadable. Keys are appended in the order of the calls.
Node JobNode(const Job& j) {
  Node m = Node::Mapping();
  PutString(m, "id", j.ID);
  PutString(m, "runtime", j.Runtime);
  PutString(m, "provider", j.Provider);
  PutString(m, "model", j.Model);
  PutString(m, "model_family", j.ModelFamily);
  PutString(m, "agent", j.Agent);
  PutString(m, "task", j.Task);
  PutString(m, "cwd", j.Cwd);
  PutString(m, "prompt", j.Prompt);
  PutString(m, "skill", j.Skill);
  PutString(m, "timeout", j.Timeout);
  PutString(m, "expected_output", j.ExpectedOutput);
  PutStrings(m, "depends_on", j.DependsOn);
  PutStrings(m, "owned_paths", j.OwnedPaths);
  PutList(m, "inputs", j.Inputs, ArtifactNode);
  PutList(m, "outputs", j.Outputs, ArtifactNode);
  // Written whenever it is set, even if the mapping is empty, so that set and unset remain
  // distinct after reading back.
  if (j.Invoke.has_value()) m.Append(Node::String("invocation"), InvocationNode(*j.Invoke));
  PutList(m, "verification", j.Verification, InvocationNode);
  PutStrings(m, "checks", j.Checks);
  PutString(m, "effect", j.Effect);
  PutString(m, "approval", j.Approval);
  PutString(m, "authority", j.Authority);
  PutString(m, "isolation", j.Isolation);
  if (j.Destructive) m.Append(Node::String("destructive"), Node::Bool(true));
  Node retry = Node::Mapping();
  if (j.RetryPolicy.MaxAttempts != 0) {
    retry.Append(Node::String("max_attempts"), Node::Int(j.RetryPolicy.MaxAttempts));
  }
  PutString(retry, "backoff", j.RetryPolicy.Backoff);
  PutStrings(retry, "classes", j.RetryPolicy.Classes);
  // Collected first and attached only if something was put in, which avoids an empty `retry` key.
  // After Validate it has at least attempts and backoff.
  if (!retry.empty()) m.Append(Node::String("retry"), std::move(retry));
  if (j.MaxOutputBytes != 0) {
    m.Append(Node::String("max_output_bytes"), Node::Int(j.MaxOutputBytes));
  }
  PutString(m, "importance", j.Importance);
  PutStrings(m, "fallback_runtime", j.FallbackRuntime);
  PutStrings(m, "allowed_tools", j.AllowedTools);
  PutStrings(m, "disallowed_tools", j.DisallowedTools);
  return m;
}

}  // namespace

// Writes the Spec's present values: after Validate that means real paths and filled-in defaults,
// not the text the plan was read from.
std::string EncodeYAML(const Spec& spec) {
  Node root = Node::Mapping();
  root.Append(Node::String("version"), Node::Int(spec.Version));
  if (spec.Concurrency != 0) root.Append(Node::String("concurrency"), Node::Int(spec.Concurrency));
  PutStrings(root, "workspace_roots", spec.WorkspaceRoots);
  if (spec.Default.has_value()) {
    Node d = Node::Mapping();
    PutString(d, "timeout", spec.Default->Timeout);
    PutString(d, "effect", spec.Default->Effect);
    PutString(d, "approval", spec.Default->Approval);
    // An explicit false is written too, since unset and false mean different things to Validate.
    if (spec.Default->Capture.has_value()) {
      d.Append(Node::String("capture"), Node::Bool(*spec.Default->Capture));
    }
    // Defaults without any content are dropped; Validate treats an absent record and an empty one
    // the same.
    if (!d.empty()) root.Append(Node::String("defaults"), std::move(d));
  }
  PutList(root, "jobs", spec.Jobs, JobNode);
  return yamlx::EmitNode(root);
}

namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value ArtifactsJSON(const std::vector<Artifact>& list) {
  json::Array a;
  for (const auto& art : list) {
    json::Object o;
    o.Append("path", art.Path);
    o.Append("sha256", art.SHA256);  // always, possibly empty
    if (!art.FromJob.empty()) o.Append("from_job", art.FromJob);
    if (!art.FromPath.empty()) o.Append("from_path", art.FromPath);
    a.emplace_back(std::move(o));
  }
  return json::Value(std::move(a));
}

}  // namespace

// Some keys appear even when empty, among them id, cwd, timeout, effect and retry, so a consumer
// can count on them; those going through `text` and `list` appear only with content. Unlike
// JobNode, it writes no key for the invocation or the verification commands.
json::Value JobJSON(const Job& j) {
  json::Object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.Append(key, v);
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o.Append(key, Strings(v));
  };
  o.Append("id", j.ID);
  o.Append("runtime", j.Runtime);
  text("provider", j.Provider);
  text("model", j.Model);
  text("model_family", j.ModelFamily);
  text("agent", j.Agent);
  text("task", j.Task);
  o.Append("cwd", j.Cwd);
  text("prompt", j.Prompt);
  text("skill", j.Skill);
  o.Append("timeout", j.Timeout);
  o.Append("expected_output", j.ExpectedOutput);
  list("depends_on", j.DependsOn);
  list("owned_paths", j.OwnedPaths);
  if (!j.Inputs.empty()) o.Append("inputs", ArtifactsJSON(j.Inputs));
  // No outputs gives null, not an empty array, and the key itself is present either way.
  o.Append("outputs", j.Outputs.empty() ? json::Value(nullptr) : ArtifactsJSON(j.Outputs));
  list("checks", j.Checks);
  o.Append("effect", j.Effect);
  text("approval", j.Approval);
  text("authority", j.Authority);
  text("isolation", j.Isolation);
  if (j.Destructive) o.Append("destructive", true);
  json::Object retry;
  // int64_t is long on some platforms and long long on others; the cast gives the JSON value the
  // same type on each.
  retry.Append("max_attempts", static_cast<long long>(j.RetryPolicy.MaxAttempts));
  retry.Append("backoff", j.RetryPolicy.Backoff);
  if (!j.RetryPolicy.Classes.empty()) retry.Append("classes", Strings(j.RetryPolicy.Classes));
  o.Append("retry", json::Value(std::move(retry)));
  o.Append("max_output_bytes", static_cast<long long>(j.MaxOutputBytes));
  text("importance", j.Importance);
  list("fallback_runtime", j.FallbackRuntime);
  list("allowed_tools", j.AllowedTools);
  list("disallowed_tools", j.DisallowedTools);
  return json::Value(std::move(o));
}

}  // namespace zv::orchestrateplan
