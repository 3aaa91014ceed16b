// The container operations around a run: the drift check that compares the
// engine's own description of a created container with what was asked, the
// final state, removal that counts only once the engine says the container
// is gone, and the sweep of leftovers of earlier runs.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iomanip>
#include <set>
#include <sstream>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"

namespace zv::sandbox {

namespace {

using std::chrono::seconds;

// Every mismatch goes through here, so callers can recognise it as ErrNotEnforceable whichever
// detail differed.
Error Drift(const std::string& detail) {
  return Errorf("{}: the engine changed the container: {}", ErrNotEnforceable(), detail);
}

// Decoding and encoding again removes differences in spacing, so two texts of the same JSON can be
// compared as strings. On bad input the result is empty and ok is false; check ok, since two
// failures would otherwise look equal.
std::string Compact(std::string_view text, bool& ok) {
  auto v = json::Decode(text);
  ok = v.ok();
  return ok ? json::Encode(*v) : std::string();
}

// Returns nullptr when a key is missing or a step on the way is not an object, so callers need no
// checks of their own in between. The pointer leads into root and must not outlive it.
const json::Value* path(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &root;
  for (std::string_view k : keys) {
    if (!v->is_object()) return nullptr;
    v = v->Get(k);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// A missing key, a null and a value of another type all come back as an empty string. Callers
// therefore have to decide what empty means for their field, as ModeAllowed does for each kind.
std::string Str(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = path(root, keys);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool Boolean(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = path(root, keys);
  return v && v->is_bool() && v->as_bool();
}

// An element that is not a string is kept as an empty one instead of being dropped. In
// CheckCreated it then matches no variable, option or bind that was asked for and is refused,
// where a dropped one would go unnoticed.
std::vector<std::string> Strings(const json::Value& root,
                                 std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  const json::Value* v = path(root, keys);
  if (v && v->is_array()) {
    for (const json::Value& e : v->as_array()) out.push_back(e.is_string() ? e.as_string() : "");
  }
  return out;
}

size_t Length(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = path(root, keys);
  if (v && v->is_array()) return v->as_array().size();
  if (v && v->is_object()) return v->as_object().size();
  return 0;
}

// An empty mode means the engine reported none. That is accepted for pid, uts and ipc, but a
// cgroup mode must say "private" outright. The last two lines deal with the user namespace:
// rootless podman must report private or keep-id, and otherwise no mode may be set.
bool ModeAllowed(const std::string& kind, const std::string& mode, const ContainerPlan& p) {
  if (kind == "pid" || kind == "uts") return mode.empty() || mode == "private";
  if (kind == "ipc") {
    // podman 4 reads "--ipc private" back as "shareable".
    return mode.empty() || mode == "private" || mode == "none" ||
           (p.engine == "podman" && mode == "shareable");
  }
  if (kind == "cgroup") return mode == "private";
  if (p.engine == "podman" && p.rootless) return mode == "private" || mode == "keep-id";
  return mode.empty();
}

// The variables the engine sets on its own, as it likes: podman adds
// "container", HOSTNAME and TERM.
bool EngineOwnedVar(const std::string& engine, const std::string& name) {
  return engine == "podman" && (name == "container" || name == "HOSTNAME" || name == "TERM");
}

}  // namespace

// An engine may report the profile as the path it was given or as the JSON itself. The path is
// compared first; otherwise both texts must parse, and their compact forms must be equal.
bool SameSeccomp(const std::string& value, const ContainerPlan& p) {
  if (value == p.seccompPath) return true;
  bool a = false, b = false;
  const std::string x = Compact(value, a);
  const std::string y = Compact(p.seccomp, b);
  return a && b && x == y;
}

// Asks the engine to describe the container and compares that, field by field, with the plan and
// the spec. The first difference is returned as an error and an empty status means that all of it
// matched. A field the engine leaves out is judged by the defaults of the helpers above.
Status EngineCLI::CheckCreated(const ctx::Context& ctx,
                               const std::map<std::string, std::string>& expected,
                               const ContainerPlan& p, const Spec& spec) const {
  auto out = Query(ctx, seconds(15), {"container", "inspect", "--format", "{{json .}}", p.name});
  if (!out.ok())
    return Errorf("{}: inspect the created container: {}", ErrNotEnforceable(), out.error());
  json::Value c;
  // The description may arrive as an object or as an array holding one. An array of any other
  // length is refused, since it would not be clear which container is meant.
  if (auto v = json::Decode(*out); v.ok() && v->is_object()) {
    c = *v;
  } else if (v.ok() && v->is_array() && v->as_array().size() == 1 &&
             v->as_array()[0].is_object()) {
    c = v->as_array()[0];
  } else {
    return Errorf("{}: unrecognized container description", ErrNotEnforceable());
  }

  std::map<std::string, std::string> env;
  for (const std::string& e : Strings(c, {"Config", "Env"})) {
    const size_t eq = e.find('=');
    std::string name = e.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
    // A name given twice is refused outright: the map holds one value, and the program in the
    // container might see the other.
    if (!env.emplace(name, value).second)
      return Drift(fmt::format("environment variable {} is set twice", name));
  }
  // This pass finds variables that were added or changed, the next one those that are missing.
  // Values are compared here, so the second pass needs to look only at names.
  for (const auto& [name, value] : env) {
    if (EngineOwnedVar(engine, name)) continue;
    auto it = expected.find(name);
    if (it == expected.end() || it->second != value)
      return Drift(fmt::format("environment variable {} was added or changed", name));
  }
  for (const auto& [name, value] : expected) {
    if (!env.count(name)) return Drift(fmt::format("environment variable {} is missing", name));
  }

  const std::string user = Str(c, {"Config", "User"});
  if (user != p.user)
    return Drift(fmt::format("user {}, not {}", strutil::Quote(user), strutil::Quote(p.user)));
  if (Boolean(c, {"HostConfig", "Privileged"}) || Length(c, {"HostConfig", "CapAdd"}) != 0 ||
      Length(c, {"HostConfig", "Devices"}) != 0)
    return Drift("privileges, capabilities or devices were added");
  const std::string net = Str(c, {"HostConfig", "NetworkMode"});
  if (net != "none" || !Boolean(c, {"HostConfig", "ReadonlyRootfs"}))
    return Drift(fmt::format("network {} or a writable root", strutil::Quote(net)));
  // Without subprocesses the limit is 64; with them the allowed processes come on top, so
  // Limits.Processes of 7 gives 71. An absent, null or fractional value is refused as well.
  const int64_t want_pids = spec.Subprocess ? spec.Limits.Processes + 64 : 64;
  const json::Value* pids = path(c, {"HostConfig", "PidsLimit"});
  int64_t got_pids = 0;
  if (pids == nullptr || !pids->is_number() || !pids->GetInt64(&got_pids) || got_pids != want_pids)
    return Drift("the process limit differs");
  // An init process would take number 1, while the canary proves that the script itself is number
  // 1 and alone.
  if (Boolean(c, {"HostConfig", "Init"})) return Drift("an init process was added");

  const std::pair<const char*, std::string> modes[] = {
      {"pid", Str(c, {"HostConfig", "PidMode"})},
      {"uts", Str(c, {"HostConfig", "UTSMode"})},
      {"ipc", Str(c, {"HostConfig", "IpcMode"})},
      {"cgroup", Str(c, {"HostConfig", engine == "docker" ? "CgroupnsMode" : "CgroupMode"})},
      {"user", Str(c, {"HostConfig", "UsernsMode"})}};
  for (const auto& [kind, mode] : modes) {
    if (!ModeAllowed(kind, mode, p))
      return Drift(
          fmt::format("{} namespace mode {} is not a private namespace", kind, strutil::Quote(mode)));
  }

  bool nnp = false, seccomp = false;
  for (const std::string& opt : Strings(c, {"HostConfig", "SecurityOpt"})) {
    if (opt == "no-new-privileges" || opt == "no-new-privileges:true" ||
        opt == "no-new-privileges=true") {
      nnp = true;
    } else if (opt.starts_with("seccomp=") || opt.starts_with("seccomp:")) {
      // Both spellings, "seccomp=" and "seccomp:", are eight characters long, so one offset serves
      // for either. A value like "unconfined" is neither the path nor JSON and is refused here.
      if (!SameSeccomp(opt.substr(8), p)) return Drift("the seccomp profile is not the one passed");
      seccomp = true;
    } else {
      return Drift(fmt::format("security option {} was added", strutil::Quote(opt)));
    }
  }
  if (!nnp || !seccomp) return Drift("no-new-privileges or the seccomp profile is missing");

  // Only the path of each tmpfs is checked, and /tmp is the one the run has. A description without
  // this object passes.
  if (const json::Value* t = path(c, {"HostConfig", "Tmpfs"}); t && t->is_object()) {
    for (const auto& [key, _] : t->as_object()) {
      if (key != "/tmp") return Drift(fmt::format("tmpfs {} was added", key));
    }
  }

  // Container path -> (writable, host source).
  std::map<std::string, std::pair<bool, std::string>> want = {
      {"/work/pkg", {false, spec.Package}},
      {"/work/in", {false, spec.Inputs}},
      {"/work/out", {spec.OutputWritable, spec.Output}}};
  // Secrets are expected only when the spec names a folder, and then always read-only. The final
  // count of mounts depends on this entry being left out otherwise.
  if (!spec.Secrets.empty()) want["/work/secrets"] = {false, spec.Secrets};
  for (const std::string& b : Strings(c, {"HostConfig", "Binds"})) {
    bool named = false;
    // A bind reads host:container or host:container:options. In "/srv/a/pkg:/work/pkg:ro" the text
    // ":/work/pkg:" starts at 10, so the first 10 characters are the host folder. The colons
    // around the path keep /work/pkg2 from passing as /work/pkg. Whether the mount is writable is
    // decided below, from the Mounts list.
    for (const auto& [d, w] : want) {
      size_t at = std::string::npos;
      if (b.ends_with(":" + d)) at = b.size() - d.size() - 1;
      if (const size_t mid = b.find(":" + d + ":"); mid != std::string::npos) at = mid;
      // The host side must be the run's own folder too.
      if (at != std::string::npos && pathx::Clean(b.substr(0, at)) == pathx::Clean(w.second))
        named = true;
    }
    if (!named) return Drift(fmt::format("bind {} was added", strutil::Quote(b)));
  }
  std::set<std::string> seen;
  if (const json::Value* ms = path(c, {"Mounts"}); ms && ms->is_array()) {
    for (const json::Value& m : ms->as_array()) {
      const std::string type = Str(m, {"Type"});
      const std::string dest = Str(m, {"Destination"});
      if (type == "tmpfs" && dest == "/tmp") continue;
      // A mount has to match on destination, type, writability and host folder. A second mount on
      // the same destination is refused too, because it would cover the first.
      auto it = want.find(dest);
      // The source must be the run's own folder too: a swapped host folder
      // is refused like an added mount.
      const bool ok = it != want.end() && !seen.count(dest) && type == "bind" &&
                      Boolean(m, {"RW"}) == it->second.first &&
                      pathx::Clean(Str(m, {"Source"})) == pathx::Clean(it->second.second);
      if (!ok) return Drift(fmt::format("mount {} ({}) was added or changed", dest, type));
      seen.insert(dest);
    }
  }
  // Everything in seen is a distinct key of want, so equal sizes mean that each wanted folder was
  // found. This also catches a description with no Mounts list at all.
  if (seen.size() != want.size()) return Drift("a run directory is not mounted");
  return {};
}

// Reads status, exit code and start time in one query, so that the three belong to the same
// moment. The line is cut at its first two bars; with fewer than two, the answer is refused rather
// than guessed.
zv::Result<EngineCLI::ContainerState> EngineCLI::State(const ctx::Context& ctx,
                                                const std::string& name) const {
  auto out = Query(ctx, seconds(30),
                   {"container", "inspect", "--format",
                    "{{.State.Status}}|{{.State.ExitCode}}|{{.State.StartedAt}}", name});
  if (!out.ok()) return out.error();
  const std::string line = FirstLine(*out);
  std::vector<std::string> f;
  size_t start = 0;
  while (f.size() < 2) {
    const size_t bar = line.find('|', start);
    if (bar == std::string::npos) break;
    f.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  f.push_back(line.substr(start));
  if (f.size() < 3)
    return Error::New(fmt::format("sandbox: unrecognized container state {}", strutil::Quote(line)));
  // The range is checked before the value is narrowed to int, so an outsized code becomes an error
  // and not a different number.
  int64_t code = 0;
  if (!ParseDec(f[1], code) || code < INT32_MIN || code > INT32_MAX)
    return Error::New(
        fmt::format("sandbox: unrecognized container exit code {}", strutil::Quote(f[1])));
  // The engine prints year 1 as the start time of a container that was never started, so that
  // prefix, like an empty field, means not started.
  return ContainerState{f[0], static_cast<int>(code), !f[2].empty() && !f[2].starts_with("0001-01-01")};
}

// Success of "rm" is not taken as proof. The state is asked for afterwards, whatever "rm" said,
// and only a clear "no such container" answer returns an empty status. A container that was
// already gone therefore counts as removed even though "rm" failed.
Status EngineCLI::RemoveCtx(const ctx::Context& ctx, const std::string& name) const {
  // Both queries share this one limit of 30 seconds, so a slow "rm" leaves less time for the check
  // that follows.
  auto bounded = ctx::WithTimeout(ctx, seconds(30));
  auto rm = Query(bounded.ctx, seconds(30), {"rm", "--force", "--volumes", name});
  auto st = State(bounded.ctx, name);
  bounded.cancel();
  if (!st.ok() && IsNotFound(engine, name, st.error())) return {};
  // The causes are kept next to the joined text, so a caller can still find the original errors
  // inside the final one.
  std::vector<Error> causes;
  std::vector<std::string> texts;
  if (!rm.ok()) {
    causes.push_back(rm.error());
    texts.push_back(rm.error().Message());
  }
  if (!st.ok()) {
    causes.push_back(st.error());
    texts.push_back(st.error().Message());
  } else {
    texts.push_back(fmt::format("the container is still {}", strutil::Quote(st->status)));
  }
  Error joined = Error::Wrapping(strutil::Join(texts, "\n"), causes);
  return Errorf("{}: container {} was not proved removed: {}", ErrSurvivedTeardown(), name,
                joined);
}

// The answer is true only when it is certain. Zero and negative numbers are turned away first,
// because kill would take them to mean process groups. Signal 0 delivers nothing and only tests
// for existence; a process of another user gives EPERM and counts as alive.
bool ProcessGone(int64_t pid) {
  if (pid <= 0 || pid > 4294967295LL) return false;
  if (pid > INT32_MAX) return true;  // no such process id on Linux
  // ESRCH: no such process; EPERM: it exists and is someone else's.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Reads a date, a time with an optional fraction and a numeric zone offset; a zone name after that
// is ignored. Any departure from this layout gives nullopt, which Expired treats as "do not
// remove".
std::optional<std::chrono::system_clock::time_point> ParseEngineCreated(std::string_view text) {
  std::vector<std::string> f = strutil::Fields(text);
  if (f.size() < 3) return std::nullopt;
  const std::string& d = f[0];
  std::string t = f[1];
  const std::string& z = f[2];
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return std::nullopt;
  const size_t dot = t.find('.');
  std::string frac;
  if (dot != std::string::npos) {
    frac = t.substr(dot + 1);
    t = t.substr(0, dot);
    if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
  }
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  if (z.size() != 5 || (z[0] != '+' && z[0] != '-')) return std::nullopt;
  // The digit test comes first so that a sign cannot slip into a field of fixed width.
  auto num = [](std::string_view s, int64_t& out) {
    return s.find_first_not_of("0123456789") == std::string_view::npos && ParseDec(s, out);
  };
  int64_t Y, M, D, h, m, s, zh, zm;
  if (!num(d.substr(0, 4), Y) || !num(d.substr(5, 2), M) || !num(d.substr(8, 2), D) ||
      !num(t.substr(0, 2), h) || !num(t.substr(3, 2), m) || !num(t.substr(6, 2), s) ||
      !num(z.substr(1, 2), zh) || !num(z.substr(3, 2), zm))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(Y - 1900);
  tm.tm_mon = static_cast<int>(M - 1);
  tm.tm_mday = static_cast<int>(D);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(m);
  tm.tm_sec = static_cast<int>(s);
  // timegm reads the fields as UTC whatever the host's own zone is, and the offset is then taken
  // off: 12:00:00 +0200 has an offset of 7200 seconds and becomes 10:00:00 UTC.
  const time_t utc = ::timegm(&tm);
  const int64_t offset = (zh * 3600 + zm * 60) * (z[0] == '-' ? -1 : 1);
  auto tp = std::chrono::system_clock::from_time_t(utc - offset);
  if (!frac.empty()) {
    // Pads or cuts to nine digits so the number counts nanoseconds: "5" becomes 500000000, which
    // is half a second.
    frac = (frac + "000000000").substr(0, 9);
    int64_t ns = 0;
    ParseDec(frac, ns);
    tp += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(ns));
  }
  return tp;
}

// With usable labels a container is a leftover once its deadline has passed and its age exceeds
// its run time plus 190 seconds; for a wall label of 20 that is 210 seconds. Otherwise it must be
// over a day old and its owning process gone. An unreadable creation time keeps it.
bool SweepEntry::Expired(std::chrono::system_clock::time_point now,
                         const std::function<bool(int64_t)>& gone) const {
  auto made = ParseEngineCreated(created);
  if (!made) return false;
  int64_t dl = 0, w = 0;
  if (ParseDec(deadline, dl) && ParseDec(wall, w) && w >= 0 && w <= 604800) {
    const int64_t now_s =
        std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    return dl < now_s && now > *made + seconds(w) + seconds(190);
  }
  int64_t p = 0;
  return ParseDec(pid, p) && now - *made > std::chrono::hours(24) && gone(p);
}

// The doubled braces come out of fmt as the single pairs a Go template needs. Docker offers a
// Label function while podman needs an index into its label map. The field order is the one
// SweepNames relies on.
std::string SweepTemplate(const std::string& engine) {
  auto label = [&](const char* key) {
    return engine == "docker" ? fmt::format("{{{{.Label \"{}\"}}}}", key)
                              : fmt::format("{{{{index .Labels \"{}\"}}}}", key);
  };
  return fmt::format("{{{{.Names}}}}|{}|{}|{}|{{{{.CreatedAt}}}}",
                     label("zolvane.skill-exec.deadline"), label("zolvane.skill-exec.wall"),
                     label("zolvane.skill-exec.pid"));
}

// A line must split into exactly five fields and carry the name prefix, so an extra bar in a label
// makes the line be skipped. At most 16 names are returned, which bounds the work of one sweep;
// the rest wait for a later one.
std::vector<std::string> SweepNames(const std::string& listing,
                                    std::chrono::system_clock::time_point now) {
  std::vector<std::string> names;
  for (const std::string& raw : strutil::Split(listing, "\n")) {
    const std::string line(strutil::TrimSpace(raw));
    std::vector<std::string> f = strutil::Split(line, "|");
    if (f.size() != 5 || !f[0].starts_with("zv-exec-")) continue;
    SweepEntry e{f[0], f[1], f[2], f[3], f[4]};
    if (e.Expired(now)) names.push_back(e.name);
    if (names.size() == 16) break;
  }
  return names;
}

// Best effort: a failed listing gives 0 and no error. The count covers only containers that
// RemoveCtx proved gone, not those for which removal was merely tried.
int EngineCLI::Sweep(const ctx::Context& ctx, std::chrono::system_clock::time_point now) const {
  auto bounded = ctx::WithTimeout(ctx, seconds(30));
  auto list = Query(bounded.ctx, seconds(15),
                    {"ps", "--all", "--filter", "label=zolvane.skill-exec=1", "--format",
                     SweepTemplate(engine)});
  if (!list.ok()) {
    bounded.cancel();
    return 0;
  }
  std::vector<std::string> names = SweepNames(*list, now);
  std::atomic<int> removed{0};
  // Up to four removals run at once, hence the atomic counter. They all use the bounded context,
  // so it may be cancelled only after the loop has finished.
  parallel::ForEach(names.size(), 4, [&](size_t i) {
    (void)Query(bounded.ctx, seconds(30), {"kill", "--signal", "KILL", names[i]});
    if (!RemoveCtx(bounded.ctx, names[i])) removed.fetch_add(1);
  });
  bounded.cancel();
  return removed.load();
}

}  // namespace zv::sandbox
