/*
 * Adapts a kit's hook manifest for the bridge and checks the written file, both against one
 * built-in table of event, handler id, failure mode and widest matchers. AdaptManifest derives
 * each handler's id and its group's Pi matchers, then keeps, defers, drops or refuses the handler.
 * Its result goes to EncodeAdaptedManifest for writing and to MissingSecurityCoverage, which
 * compares it with the floor derived from the table's closed rows. ValidateHooksConfig starts
 * again from the bytes on disk and shares only the tables and matcher helpers with the adaptation.
 * The tables are built on first use and only read afterwards.
 */
#include "adapters/pi/hookpolicy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"

namespace zv::pi {
namespace {

using strutil::Quote;

// Compared as literal text; nothing here expands the variable. In
// "${CLAUDE_PLUGIN_ROOT}/hooks/tidy-check.cjs" the rest after the prefix is "tidy-check.cjs",
// which is also the handler's id.
constexpr std::string_view kHookPrefix = "${CLAUDE_PLUGIN_ROOT}/hooks/";

// A constant, not a vector of strings every run would build at start-up.
constexpr std::string_view kPiTools[] = {"read", "write", "edit", "bash"};

// A handler known by name that has no row in the reviewed table for its event, kept apart so that
// the report can give a reason instead of counting it as dropped.
struct Unsupported {
  const char* event;
  const char* id;
  const char* reason;
};

// The event is part of the key: growth-hint.cjs on SessionStart is deferred with this reason,
// while the same script on Stop matches nothing here and is dropped as unreviewed.
const Unsupported kUnsupported[] = {
    {"PreToolUse", "credential-fill.cjs", "secret references are not resolved on Pi"},
    {"PostToolUse", "edit-tidy-hint.cjs", "the simplify reminder is not reviewed for Pi"},
    {"SessionStart", "growth-hint.cjs", "the self-improve nudge supports Claude Code and Codex only"},
};

// On these events "*" is the only matcher with a meaning: Expand leaves it as it is,
// NormalizeMatcher gives up on anything narrower, and the check of the written file demands
// exactly one "*".
bool IsLifecycleWildcardEvent(std::string_view e) {
  return e == "PreCompact" || e == "UserPromptSubmit" || e == "SessionStart" || e == "Stop";
}

const ReviewedPolicy* PolicyFor(const std::string& event, const std::string& id) {
  for (const ReviewedPolicy& p : ReviewedHookPolicies())
    if (p.Event == event && p.ID == id) return &p;
  return nullptr;
}

// An event counts as supported as soon as the table has one row for it, so a new row is enough to
// open a new event to both the adaptation and the check.
bool EventSupported(const std::string& event) {
  for (const ReviewedPolicy& p : ReviewedHookPolicies())
    if (p.Event == event) return true;
  return false;
}

const char* UnsupportedReason(const std::string& event, const std::string& id) {
  for (const Unsupported& u : kUnsupported)
    if (event == u.event && id == u.id) return u.reason;
  return nullptr;
}

// The tools a matcher list stands for on an event.
std::set<std::string> Expand(const std::string& event, const std::vector<std::string>& matchers) {
  std::set<std::string> out;
  for (const std::string& m : matchers) {
    // Spelling "*" out on tool events makes it comparable with named tools: {"*"} and the four
    // names give the same set. On a lifecycle event it stays the single element "*", which then
    // matches only another "*".
    if (!IsLifecycleWildcardEvent(event) && m == "*") {
      for (std::string_view t : kPiTools) out.emplace(t);
    } else {
      out.insert(m);
    }
  }
  return out;
}

std::string PathBase(std::string_view p) { return pathx::Base(p); }

// Looks at code points, not bytes, so that a space encoded in several bytes is found as well as an
// ASCII one.
bool HasUnicodeSpaceOrNul(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\0') return true;
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // Where the decoder consumes nothing, one byte is skipped, so the loop always moves forward.
    if (n == 0) {
      ++i;
      continue;
    }
    if (strutil::IsSpace(cp)) return true;
    i += n;
  }
  return false;
}

std::string JoinBar(const std::vector<std::string>& v) { return strutil::Join(v, "|"); }

// A contradiction in the built-in table leaves no floor to compare with, so the process ends
// instead of going on with an incomplete one. The static makes this happen once, on the first
// request for the coverage.
const std::map<std::string, std::vector<std::string>>& CoverageOrDie() {
  static const std::map<std::string, std::vector<std::string>> k = [] {
    auto c = DeriveSecurityCoverage(ReviewedHookPolicies());
    if (!c.ok()) {
      std::fprintf(stderr, "%s\n", c.error().Message().c_str());
      std::abort();
    }
    return *c;
  }();
  return k;
}

// Decoding of a written hooks.json, members the check does not read ignored.
struct DecodedHandler {
  // Members missing from the file stay empty here and are refused later by the policy checks, for
  // example an empty ID because no row matches it.
  std::string ID, Command, FailureMode;
  std::vector<std::string> Args;
};
struct DecodedGroup {
  std::vector<std::string> Matcher;
  std::vector<DecodedHandler> Handlers;
};

// An absent or null member is no error and leaves the target as it was; only a value of another
// type fails.
Error StringField(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    return Errorf("json: cannot unmarshal into field {} of type string", std::string(key));
  *out = v->as_string();
  return {};
}

// Elements are appended as they are read, so after an error the list may be partly filled; the
// callers give up on the whole file then.
Error StringList(const json::Value* v, std::string_view key, std::vector<std::string>* out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array())
    return Errorf("json: cannot unmarshal into field {} of type []string", std::string(key));
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string())
      return Errorf("json: cannot unmarshal into field {} of type string", std::string(key));
    out->push_back(e.as_string());
  }
  return {};
}

}  // namespace

// Adaptation, check and security floor all read these rows, so a change to one moves all three. A
// closed id that gets a second event must keep the same tools there, or deriving the floor fails.
// The order of the matchers shows in messages only, since comparisons go through sets.
const std::vector<ReviewedPolicy>& ReviewedHookPolicies() {
  static const std::vector<ReviewedPolicy> k = {
      {"PreCompact", "conduct-review.cjs", "open", {"*"}},
      {"PreCompact", "memory-harvest.cjs", "open", {"*"}},
      {"PreToolUse", "input-screen.cjs", "open", {"bash", "read"}},
      {"PreToolUse", "title-advisor.cjs", "open", {"write"}},
      {"PreToolUse", "sensitive-file-gate.cjs", "closed", {"read", "write", "edit", "bash"}},
      {"PreToolUse", "bulk-dir-gate.cjs", "closed", {"bash", "read"}},
      {"PostToolUse", "conduct-review.cjs", "open", {"*"}},
      {"PostToolUse", "standards-prompt.cjs", "open", {"write", "edit"}},
      {"PostToolUse", "machine-load-notice.cjs", "open", {"bash"}},
      {"PostToolUse", "board-layout-check.cjs", "open", {"edit", "write"}},
      {"PostToolUse", "allowance-tally.cjs", "open", {"*"}},
      {"UserPromptSubmit", "standards-prompt.cjs", "open", {"*"}},
      {"UserPromptSubmit", "machine-load-notice.cjs", "open", {"*"}},
      {"UserPromptSubmit", "leak-watch.cjs", "open", {"*"}},
      {"UserPromptSubmit", "pulse-beacon.cjs", "open", {"*"}},
      {"UserPromptSubmit", "tidy-check.cjs", "open", {"*"}},
      {"UserPromptSubmit", "allowance-tally.cjs", "open", {"*"}},
      {"SessionStart", "pulse-beacon.cjs", "open", {"*"}},
      {"SessionStart", "startup-brief.cjs", "open", {"*"}},
      {"Stop", "conduct-review.cjs", "open", {"*"}},
      {"Stop", "build-followup.cjs", "open", {"*"}},
      {"Stop", "pulse-beacon.cjs", "open", {"*"}},
      {"Stop", "progress-ledger.cjs", "open", {"*"}},
      {"Stop", "allowance-tally.cjs", "open", {"*"}},
  };
  return k;
}

// Collects the tools of the closed rows by id, expanded and sorted: the row {"bash", "read"} of
// bulk-dir-gate.cjs becomes bash, read, and that of sensitive-file-gate.cjs becomes bash, edit,
// read, write.
Result<std::map<std::string, std::vector<std::string>>> DeriveSecurityCoverage(
    const std::vector<ReviewedPolicy>& policies) {
  std::map<std::string, std::vector<std::string>> out;
  for (const ReviewedPolicy& p : policies) {
    if (p.FailureMode != "closed") continue;
    std::set<std::string> tools = Expand(p.Event, p.Matchers);
    std::vector<std::string> sorted(tools.begin(), tools.end());
    // The first row of an id stays in the map; a later one may only repeat it. The event is not
    // part of the key, so differing lists could not both be kept, and merging them would hide
    // which event needs which tool.
    auto [it, inserted] = out.emplace(p.ID, sorted);
    if (!inserted && it->second != sorted)
      return Error::New("pi hook policy: failure-closed handler " + p.ID +
                        " is reviewed for different matchers on two events; the security floor "
                        "cannot be keyed by ID");
  }
  return out;
}

const std::map<std::string, std::vector<std::string>>& RequiredSecurityCoverage() {
  return CoverageOrDie();
}

// Always gives some id to report, but sets Contained only for the strictest form, a single
// argument that is the prefix plus a bare file name. Callers must test Contained before they treat
// the id as the script that will run.
HandlerID HookHandlerID(const hookrefs::Handler& handler) {
  HandlerID out;
  // The manifest model keeps a command and arguments only for command
  // handlers; another type's are read from its preserved members.
  std::string command = handler.Command;
  std::vector<std::string> args = handler.Args;
  if (handler.Type != "command") {
    json::Value raw;
    // The decoder returns an error value, so the negation means success. If decoding fails, the
    // command and arguments from the model are used.
    if (!handler.DecodeProviderFields(&raw) && raw.is_object()) {
      command = raw.GetString("command");
      args.clear();
      if (const json::Value* a = raw.Get("args"); a != nullptr && a->is_array())
        for (const json::Value& e : a->as_array())
          if (e.is_string()) args.push_back(e.as_string());
    }
  }
  if (args.size() == 1 && strutil::HasPrefix(args[0], kHookPrefix)) {
    std::string rest = args[0].substr(kHookPrefix.size());
    out.ID = PathBase(rest);
    // The rest must equal its own base name, which rules out subfolders: "sub/tidy-check.cjs"
    // still gets the id tidy-check.cjs but is not contained. AdaptManifest then refuses it,
    // although the id has a row.
    out.Contained = !rest.empty() && rest == PathBase(rest) && rest == pathx::Clean(rest) &&
                    rest.find('\\') == std::string::npos && rest.find('\0') == std::string::npos;
    return out;
  }
  // With more arguments, or text before the prefix, the first mention still gives the id, so that
  // a reviewed script called in another form is recognized and refused by name. Contained stays
  // false.
  for (const std::string& a : args) {
    size_t at = a.find(kHookPrefix);
    if (at == std::string::npos) continue;
    out.ID = PathBase(a.substr(at + kHookPrefix.size()));
    return out;
  }
  // Without any mention of the hooks folder the command itself names the handler: " /opt/x/run.sh
  // " becomes run.sh.
  out.ID = PathBase(strutil::TrimSpace(command));
  return out;
}

// An empty Matchers in the result means that the group has no equivalent on Pi, and callers drop
// it as a whole. It never means "all tools", which is written "*".
NormalizedMatcher NormalizeMatcher(const std::string& event, const std::string& matcher) {
  NormalizedMatcher out;
  std::string m(strutil::TrimSpace(matcher));
  if (m.empty() || m == "*") {
    out.Matchers = {"*"};
    return out;
  }
  // A lifecycle event cannot be narrowed on Pi, so "startup" on SessionStart gives no matcher;
  // answering "*" instead would run the handler more often than the kit asked for.
  if (IsLifecycleWildcardEvent(event)) {
    out.Narrowed = true;
    return out;
  }
  static const std::map<std::string, std::string> kToolMap = {
      {"Read", "read"}, {"Write", "write"}, {"Edit", "edit"}, {"Bash", "bash"}};
  // "Read|Grep|Edit|Read" becomes read, edit with Narrowed set: Grep has no counterpart, and the
  // repeated Read is skipped without counting as a loss. Names are compared with their case, so a
  // kit's "read" is not recognized.
  for (const std::string& part : strutil::Split(m, "|")) {
    auto it = kToolMap.find(std::string(strutil::TrimSpace(part)));
    if (it == kToolMap.end()) {
      out.Narrowed = true;
      continue;
    }
    if (std::find(out.Matchers.begin(), out.Matchers.end(), it->second) == out.Matchers.end())
      out.Matchers.push_back(it->second);
  }
  return out;
}

// A subset test on expanded tools. On PreToolUse, declared {"*"} against reviewed {"bash", "read"}
// fails because of write and edit, while declared {"read"} passes. An empty declared list would
// pass too, so AdaptManifest and ValidateHooksConfig sort out empty matchers beforehand.
bool WithinReviewedMatchers(const std::string& event, const std::vector<std::string>& reviewed,
                            const std::vector<std::string>& declared) {
  std::set<std::string> r = Expand(event, reviewed);
  for (const std::string& t : Expand(event, declared))
    if (r.count(t) == 0) return false;
  return true;
}

// Uses the same id, policy and matcher helpers as AdaptManifest, but neither looks at the command
// nor compares the matcher with the reviewed bound. True therefore does not promise that
// AdaptManifest keeps the handler.
bool RetainsHookHandler(const std::string& event, const hookrefs::Group& group,
                        const hookrefs::Handler& handler) {
  if (!EventSupported(event) || handler.Type != "command") return false;
  HandlerID id = HookHandlerID(handler);
  if (PolicyFor(event, id.ID) == nullptr || !id.Contained) return false;
  return !NormalizeMatcher(event, group.Matcher).Matchers.empty();
}

// Dropping and deferring only add to the report; a refusal ends the whole adaptation, and the part
// already built is not returned. No document gives an empty manifest and an empty report.
Result<Adaptation> AdaptManifest(const hookrefs::DocumentPtr& doc) {
  Adaptation out;
  if (!doc) return out;
  AdaptationReport& rep = out.Report;
  for (const auto& [event, groups] : doc->Events()) {
    if (!EventSupported(event)) {
      for (const hookrefs::Group& g : groups)
        if (!g.Handlers.empty())
          rep.DeferredSummaries.push_back(fmt::format(
              "{}: {} handler(s) deferred; Pi's bridge does not synthesize child lifecycle events",
              event, g.Handlers.size()));
      continue;
    }
    for (const hookrefs::Group& g : groups) {
      NormalizedMatcher nm = NormalizeMatcher(event, g.Matcher);
      // Decided before the handlers are looked at, so DroppedHandlers does not grow and a closed
      // handler is not refused here. If no other group covers that gate's tools,
      // MissingSecurityCoverage names the gap.
      if (nm.Matchers.empty()) {
        rep.DeferredSummaries.push_back(
            fmt::format("{}: {} handler(s) dropped; no Pi matcher equivalent", event,
                        g.Handlers.size()));
        continue;
      }
      std::vector<AdaptedHandler> kept;
      std::vector<std::string> deferredLines, deferredIDs, droppedIDs;
      for (const hookrefs::Handler& h : g.Handlers) {
        HandlerID id = HookHandlerID(h);
        // Must come before the policy lookup: these ids have no row and would otherwise end up
        // among the dropped handlers without their reason.
        if (const char* reason = UnsupportedReason(event, id.ID)) {
          deferredIDs.push_back(id.ID);
          deferredLines.push_back(fmt::format("{}/{}: {}", event, id.ID, reason));
          continue;
        }
        const ReviewedPolicy* policy = PolicyFor(event, id.ID);
        // Unreviewed handlers leave here, before the tests of form, so an unknown script with an
        // unusual command cannot make the adaptation fail. After this point every handler is a
        // reviewed one, and a wrong form is an error.
        if (h.Type != "command" || policy == nullptr) {
          ++rep.DroppedHandlers;
          droppedIDs.push_back(id.ID);
          continue;
        }
        if (!id.Contained)
          return Errorf(
              "pi hook bridge: handler {} must use exactly Node plus its contained hook script",
              Quote(id.ID));
        std::string trimmed(strutil::TrimSpace(h.Command));
        // The command must be a bare executable: "node --flag" is refused because of its space.
        if (trimmed.empty() || trimmed != h.Command || HasUnicodeSpaceOrNul(h.Command))
          return Errorf(
              "pi hook bridge: handler {} must use one executable command plus separate args",
              Quote(id.ID));
        // Only the comparison ignores case; the kept handler carries the command as the kit
        // spelled it.
        std::string lower = strutil::ToLower(h.Command);
        if (lower != "node" && lower != "node.exe")
          return Errorf("pi hook bridge: handler {} must use the reviewed Node interpreter tuple",
                        Quote(id.ID));
        // With an empty bound every declared matcher would fail the subset test, and an open
        // handler would quietly be dropped as out of bounds, so this case gets its own error.
        if (policy->Matchers.empty())
          return Errorf(
              "pi hook bridge: handler {} is approved on {} without a reviewed matcher bound",
              Quote(id.ID), event);
        if (WithinReviewedMatchers(event, policy->Matchers, nm.Matchers)) {
          kept.push_back({id.ID, h.Command, h.Args, policy->FailureMode});
          continue;
        }
        // A closed handler outside its bound stops everything, because leaving it out would remove
        // a gate: bulk-dir-gate.cjs on "Write" is an error. An open one is left out and noted:
        // title-advisor.cjs on "Write|Edit" is reviewed for write only and is dropped for the
        // whole group, not narrowed to write.
        if (policy->FailureMode == "closed")
          return Errorf(
              "pi hook bridge: handler {} on {} is reviewed for matcher {}, not {}; widening a "
              "failure-closed security gate needs review",
              Quote(id.ID), event, JoinBar(policy->Matchers), JoinBar(nm.Matchers));
        ++rep.DroppedHandlers;
        droppedIDs.push_back(id.ID);
        rep.MatcherBoundDrops.push_back(fmt::format("{}/{} reviewed for {}, declared on {}", event,
                                                    id.ID, JoinBar(policy->Matchers),
                                                    JoinBar(nm.Matchers)));
      }
      // The first case that applies decides how the group is reported. If any handler is kept,
      // deferred ones are listed singly and unreviewed ones show only in the DroppedHandlers
      // count; if none is kept but some were dropped, a group summary names those. A group with no
      // handlers leaves no trace.
      if (!kept.empty()) {
        // The event's entry comes into being only with a kept group, so no event is written with
        // an empty list, which the check would refuse.
        out.Manifest.Hooks[event].push_back({nm.Matchers, std::move(kept)});
        if (nm.Narrowed) ++rep.NarrowedGroups;
        for (std::string& l : deferredLines) rep.UnsupportedHandlers.push_back(std::move(l));
      } else if (!droppedIDs.empty()) {
        for (std::string& l : deferredLines) rep.UnsupportedHandlers.push_back(std::move(l));
        rep.DroppedGroupSummaries.push_back(
            fmt::format("{}: {} handler(s) dropped; not in the reviewed allowlist - {}", event,
                        droppedIDs.size(), strutil::Join(droppedIDs, ", ")));
      } else if (!deferredIDs.empty()) {
        rep.DeferredSummaries.push_back(
            fmt::format("{}: {} handler(s) deferred; not supported on Pi - {}", event,
                        deferredIDs.size(), strutil::Join(deferredIDs, ", ")));
      }
    }
  }
  return out;
}

// Joins what a gate covers over all its groups and events: one group on read and write plus
// another on edit and bash together satisfy a gate that needs all four.
std::vector<std::string> MissingSecurityCoverage(const AdaptedManifest& m) {
  std::map<std::string, std::set<std::string>> covered;
  for (const auto& [event, groups] : m.Hooks)
    for (const AdaptedGroup& g : groups)
      for (const AdaptedHandler& h : g.Handlers)
        if (h.FailureMode == "closed") {
          std::set<std::string> tools = Expand(event, g.Matcher);
          covered[h.ID].insert(tools.begin(), tools.end());
        }
  std::vector<std::string> gaps;
  for (const auto& [id, tools] : RequiredSecurityCoverage())
    for (const std::string& t : tools)
      if (covered[id].count(t) == 0) gaps.push_back(id + " on " + t);
  std::sort(gaps.begin(), gaps.end());
  return gaps;
}

// The member names must stay those that ValidateHooksConfig reads: a renamed "args", for instance,
// would read back as no argument and be refused. Groups, handlers and arguments keep their order
// from the manifest.
std::string EncodeAdaptedManifest(const AdaptedManifest& m) {
  json::Object hooks;
  for (const auto& [event, groups] : m.Hooks) {
    json::Array gs;
    for (const AdaptedGroup& g : groups) {
      json::Array matcher(g.Matcher.begin(), g.Matcher.end());
      json::Array handlers;
      for (const AdaptedHandler& h : g.Handlers) {
        json::Array args(h.Args.begin(), h.Args.end());
        handlers.push_back(json::Object{{"id", h.ID},
                                        {"command", h.Command},
                                        {"args", json::Value(std::move(args))},
                                        {"failureMode", h.FailureMode}});
      }
      gs.push_back(json::Object{{"matcher", json::Value(std::move(matcher))},
                                {"handlers", json::Value(std::move(handlers))}});
    }
    hooks.Set(event, json::Value(std::move(gs)));
  }
  json::Object doc{{"version", m.Version}, {"hooks", json::Value(std::move(hooks))}};
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(doc)), opts);
}

// Works in two stages, first decoding the whole file into plain structures, then applying the
// policy, so a wrong JSON type anywhere is reported before any policy violation.
Error ValidateHooksConfig(const std::string& hooks_path, const std::string& extension_root) {
  auto data = fsutil::ReadFile(hooks_path);
  if (!data.ok()) return Errorf("read hooks.json: {}", data.error());
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("parse hooks.json: {}", doc.error());
  if (!doc->is_object())
    return Error::New("parse hooks.json: json: cannot unmarshal into a hook config object");
  // A missing or null version stays 0 and is refused below as "invalid version 0, expected 1".
  int64_t version = 0;
  if (const json::Value* v = doc->Get("version"); v != nullptr && !v->is_null()) {
    if (!v->GetInt64(&version))
      return Error::New("parse hooks.json: json: cannot unmarshal version into an integer");
  }
  const json::Value* hooks = doc->Get("hooks");
  if (hooks != nullptr && !hooks->is_null() && !hooks->is_object())
    return Error::New("parse hooks.json: json: cannot unmarshal hooks into an object");
  std::map<std::string, std::vector<DecodedGroup>> events;
  if (hooks != nullptr && hooks->is_object()) {
    for (const auto& [event, gv] : hooks->as_object()) {
      // The entry is made before the null test, so an event with a null value is still seen by the
      // policy stage and refused for its empty groups instead of vanishing.
      std::vector<DecodedGroup>& groups = events[event];
      if (gv.is_null()) continue;
      if (!gv.is_array())
        return Error::New("parse hooks.json: json: cannot unmarshal groups into an array");
      for (const json::Value& g : gv.as_array()) {
        if (!g.is_object())
          return Error::New("parse hooks.json: json: cannot unmarshal a group into an object");
        DecodedGroup dg;
        if (Error e = StringList(g.Get("matcher"), "matcher", &dg.Matcher))
          return Errorf("parse hooks.json: {}", e);
        const json::Value* hs = g.Get("handlers");
        if (hs != nullptr && !hs->is_null()) {
          if (!hs->is_array())
            return Error::New("parse hooks.json: json: cannot unmarshal handlers into an array");
          for (const json::Value& h : hs->as_array()) {
            if (!h.is_object())
              return Error::New(
                  "parse hooks.json: json: cannot unmarshal a handler into an object");
            DecodedHandler dh;
            for (auto [key, dst] : {std::pair{"id", &dh.ID}, std::pair{"command", &dh.Command},
                                    std::pair{"failureMode", &dh.FailureMode}})
              if (Error e = StringField(h, key, dst)) return Errorf("parse hooks.json: {}", e);
            if (Error e = StringList(h.Get("args"), "args", &dh.Args))
              return Errorf("parse hooks.json: {}", e);
            dg.Handlers.push_back(std::move(dh));
          }
        }
        groups.push_back(std::move(dg));
      }
    }
  }

  // Stops at the first violation, going through the events in sorted order; the caller puts one
  // common prefix on whatever it returns.
  auto structure = [&]() -> Error {
    if (version != 1) return Errorf("invalid version {}, expected 1", version);
    if (hooks == nullptr || hooks->is_null()) return Error::New("hooks field is required");
    // An empty hooks object passes, as nothing is left to check. Whether the closed gates are
    // present is not asked here; MissingSecurityCoverage answers that for the manifest.
    for (const auto& [event, groups] : events) {
      if (!EventSupported(event)) return Errorf("unknown event {} in hooks.json", Quote(event));
      if (groups.empty()) return Errorf("event {} has empty groups array", Quote(event));
      for (size_t gi = 0; gi < groups.size(); ++gi) {
        const DecodedGroup& g = groups[gi];
        if (g.Matcher.empty()) return Errorf("event {} group {} has empty matcher", Quote(event), gi);
        if (IsLifecycleWildcardEvent(event)) {
          if (g.Matcher != std::vector<std::string>{"*"})
            return Errorf("event {} group {} requires the reviewed wildcard matcher", Quote(event),
                          gi);
        } else {
          // "*" is a legal name at this point even on tool events; whether a handler may use it is
          // settled by its reviewed bound below.
          for (const std::string& m : g.Matcher)
            if (m != "*" &&
                std::find(std::begin(kPiTools), std::end(kPiTools), m) == std::end(kPiTools))
              return Errorf("event {} group {} has unknown matcher {}", Quote(event), gi, Quote(m));
        }
        if (g.Handlers.empty())
          return Errorf("event {} group {} has empty handlers", Quote(event), gi);
        for (size_t hi = 0; hi < g.Handlers.size(); ++hi) {
          const DecodedHandler& h = g.Handlers[hi];
          const std::string at = fmt::format("event {} group {} handler {}: ", Quote(event), gi, hi);
          const ReviewedPolicy* p = PolicyFor(event, h.ID);
          if (p == nullptr)
            return Error::New(at + fmt::format("handler ID {} is not in the reviewed allowlist",
                                               Quote(h.ID)));
          if (h.FailureMode != p->FailureMode)
            return Error::New(at + fmt::format("handler {} has failure mode {}, expected {}",
                                               Quote(h.ID), Quote(h.FailureMode),
                                               Quote(p->FailureMode)));
          if (p->Matchers.empty())
            return Error::New(at +
                              fmt::format("handler {} has no reviewed matcher bound", Quote(h.ID)));
          // Stricter than the adaptation: a written file that exceeds the bound is refused for
          // open handlers too, not just for closed ones.
          if (!WithinReviewedMatchers(event, p->Matchers, g.Matcher))
            return Error::New(at + fmt::format("handler {} is reviewed for matcher {}, not {}",
                                               Quote(h.ID), JoinBar(p->Matchers),
                                               JoinBar(g.Matcher)));
          // The steps up to the Node comparison go from general to exact. A command such as "node
          // x" would fail that comparison anyway, but stopping earlier gives a message that tells
          // what is wrong with it.
          std::string trimmed(strutil::TrimSpace(h.Command));
          if (trimmed.empty())
            return Error::New(at + fmt::format("handler {} has empty command", Quote(h.ID)));
          if (trimmed != h.Command)
            return Error::New(
                at + fmt::format("handler {} command has leading/trailing whitespace", Quote(h.ID)));
          if (h.Command.find_first_of(" \t\r\n") != std::string::npos)
            return Error::New(at + fmt::format(
                                       "handler {} command contains whitespace (possible shell "
                                       "flattening)",
                                       Quote(h.ID)));
          if (h.Command.find('\0') != std::string::npos)
            return Error::New(at +
                              fmt::format("handler {} command contains null byte", Quote(h.ID)));
          std::string lower = strutil::ToLower(h.Command);
          if (lower != "node" && lower != "node.exe")
            return Error::New(at + fmt::format("handler {} uses non-Node command {}", Quote(h.ID),
                                               Quote(h.Command)));
          if (h.Args.size() != 1)
            return Error::New(at + fmt::format("handler {} must have exactly one argument, got {}",
                                               Quote(h.ID), h.Args.size()));
          if (!strutil::HasPrefix(h.Args[0], kHookPrefix))
            return Error::New(at + fmt::format("handler {} arg must start with {}, got {}",
                                               Quote(h.ID), Quote(kHookPrefix), Quote(h.Args[0])));
          std::string rest = h.Args[0].substr(kHookPrefix.size());
          // With the allowlist lookup above, this leaves one permitted argument per handler: for
          // leak-watch.cjs, the prefix followed by "leak-watch.cjs" and nothing else.
          if (rest != h.ID)
            return Error::New(at + fmt::format("handler {} script path {} does not match handler ID",
                                               Quote(h.ID), Quote(rest)));
          if (rest.find('\\') != std::string::npos || rest.find('\0') != std::string::npos)
            return Error::New(
                at + fmt::format("handler {} script path contains invalid characters", Quote(h.ID)));
          if (!extension_root.empty()) {
            std::string hooksDir = pathx::Join({extension_root, "hooks"});
            auto rel = pathx::Rel(hooksDir, pathx::Join({hooksDir, h.ID}));
            // A relative path of ".." or one starting with "../" leads out of the hooks folder.
            // The slash is part of the test so that a name which merely begins with two dots is
            // not taken for an escape.
            if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0)
              return Error::New(
                  at + fmt::format("handler {} script path escapes hooks directory", Quote(h.ID)));
          }
        }
      }
    }
    return {};
  };
  if (Error e = structure()) return Errorf("validate manifest structure: {}", e);
  return {};
}

}  // namespace zv::pi
