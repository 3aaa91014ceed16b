/*
 * Finds the end-to-end Go tests that were added, changed or removed between a base commit and the
 * working tree, and attaches facts about what each one calls. CollectE2EInput drives it: it lists
 * paths through git, parses both sides with ParseE2EFunctions, compares the functions by name and
 * digests the current sources. SupplementE2E may then merge a file of reviewed facts, which must
 * carry that same source digest, so it can run only after discovery is complete. The JSON readers
 * and writers carry the result in and out, keeping an unset list apart from an empty one.
 */
#include "core/testimpact/e2e.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/strutil/strutil.h"
#include "core/testimpact/git.h"
#include "core/testimpact/strict.h"
#include "platform/fsutil/errors.h"

namespace zv::testimpact {

namespace {

namespace fs = std::filesystem;
namespace sd = semanticdecision;
using SR = sd::StrictReader;

// 1 MiB, used both for text handed to the parser and for files read from disk.
constexpr size_t kSourceMax = 1048576;

// An identifier outside these four gives an empty class, which E2EScenarioJSON leaves out of the
// record.
std::string ClassOf(std::string_view ident) {
  if (ident == "parallelHermetic") return "parallel-hermetic";
  if (ident == "serialGlobal") return "serial-global";
  if (ident == "exclusiveProcess") return "exclusive-process";
  if (ident == "externalRuntime") return "external-runtime";
  return "";
}

sd::E2EFact FactsOf(const GoFunc& fn) {
  sd::E2EFact f;
  f.UnknownEffects = true;  // a syntactic scan can rule nothing out
  for (const GoCall& c : fn.Calls) {
    // Selector calls are judged by the called name alone, whatever stands before the dot, so any
    // x.Exit sets ProcessMutation. The harness test applies only to plain calls and ignores case:
    // newHarness(t) counts, pkg.NewHarness(t) does not.
    if (c.Selector) {
      if (c.Name == "Setenv" || c.Name == "Unsetenv" || c.Name == "Chdir") f.GlobalMutation = true;
      if (c.Name == "Exit" || c.Name == "Kill" || c.Name == "Signal") f.ProcessMutation = true;
      if (c.Name == "Command" || c.Name == "CommandContext") f.ExternalRuntime = true;
    } else if (strutil::ToLower(c.Name).find("harness") != std::string::npos) {
      f.HarnessCalls = true;
    }
  }
  return f;
}

}  // namespace

json::Value E2EFactJSON(const sd::E2EFact& f) {
  return json::Object{{"id", f.ID},
                      {"global_mutation", f.GlobalMutation},
                      {"process_mutation", f.ProcessMutation},
                      {"external_runtime", f.ExternalRuntime},
                      {"harness_calls", f.HarnessCalls},
                      {"unknown_effects", f.UnknownEffects}};
}

namespace {

std::vector<std::string> SplitNul(std::string_view out) {
  std::vector<std::string> v;
  // The view needs its explicit length of 1, since a plain "\0" would be taken as an empty string.
  // Git ends each name with a NUL under -z, so "a\0b\0" leaves an empty last part, which is
  // dropped.
  for (std::string_view part : strutil::Split(out, std::string_view("\0", 1))) {
    if (!part.empty()) v.emplace_back(part);
  }
  return v;
}

Error ReadScenarioRecord(const json::Value& v, const std::string& path, E2EScenario* s) {
  return SR::Object(
      v, path,
      {{"name", [s](const json::Value& x, const std::string& p) { return SR::String(x, p, &s->Name); }},
       {"path", [s](const json::Value& x, const std::string& p) { return SR::String(x, p, &s->Path); }},
       {"existing_class", [s](const json::Value& x, const std::string& p) { return SR::String(x, p, &s->ExistingClass); }},
       {"facts", [s](const json::Value& x, const std::string& p) { return sd::ReadE2EFact(x, p, &s->Facts); }}});
}

}  // namespace

Error ReadE2EScenario(const json::Value& v, const std::string& path, E2EScenario* s) {
  return ReadScenarioRecord(v, path, s);
}

Error ReadE2EInput(const json::Value& v, const std::string& path, E2EInput* in) {
  return SR::Object(
      v, path,
      {{"base", [in](const json::Value& x, const std::string& p) { return SR::String(x, p, &in->Base); }},
       {"source_digest", [in](const json::Value& x, const std::string& p) { return SR::String(x, p, &in->SourceDigest); }},
       {"facts_digest", [in](const json::Value& x, const std::string& p) { return SR::String(x, p, &in->FactsDigest); }},
       {"scenarios",
        [in](const json::Value& x, const std::string& p) -> Error {
          // Null leaves the optional unset, while [] stores an empty list; E2EInputJSON writes
          // them back as null and [] again.
          if (x.is_null()) return {};
          // Filled apart from the input, so an error in a later element leaves in->Scenarios
          // untouched.
          std::vector<E2EScenario> list;
          ZV_TRY_STATUS(SR::List(x, p, "object", [&list](const json::Value& e, const std::string& ep) {
            E2EScenario s;
            ZV_TRY_STATUS(ReadScenarioRecord(e, ep, &s));
            list.push_back(std::move(s));
            return Error();
          }));
          in->Scenarios = std::move(list);
          return {};
        }},
       {"removed", [in](const json::Value& x, const std::string& p) -> Error {
          if (x.is_null()) return {};
          std::vector<std::string> list;
          ZV_TRY_STATUS(SR::StringList(x, p, &list));
          in->Removed = std::move(list);
          return {};
        }}});
}

json::Value E2EScenarioJSON(const E2EScenario& s) {
  json::Object v{{"name", s.Name}, {"path", s.Path}};
  // Appended between path and facts to keep the member order fixed, and omitted when there is no
  // class.
  if (!s.ExistingClass.empty()) v.Append("existing_class", s.ExistingClass);
  v.Append("facts", E2EFactJSON(s.Facts));
  return v;
}

json::Value E2EInputJSON(const E2EInput& in) {
  json::Value scenarios, removed;
  if (in.Scenarios) {
    json::Array a;
    for (const E2EScenario& s : *in.Scenarios) a.push_back(E2EScenarioJSON(s));
    scenarios = std::move(a);
  }
  if (in.Removed) {
    json::Array a;
    for (const std::string& r : *in.Removed) a.emplace_back(r);
    removed = std::move(a);
  }
  return json::Object{{"base", in.Base},
                      {"source_digest", in.SourceDigest},
                      {"facts_digest", in.FactsDigest},
                      {"scenarios", std::move(scenarios)},
                      {"removed", std::move(removed)}};
}

// Accepts the form Go's own test runner looks for: a plain function with a body, no results and no
// type parameters, taking one *testing.T.
bool E2ETestSignature(const GoFunc& fn, const std::vector<std::string>& testing_names) {
  const std::string& n = fn.Name;
  if (n.rfind("Test", 0) != 0) return false;
  // TestLogin, Test_login, Test1 and a bare Test pass, while Testify is refused because a
  // lower-case letter follows the prefix.
  if (n.size() > 4 && n[4] >= 'a' && n[4] <= 'z') return false;
  if (fn.HasReceiver || !fn.HasBody || fn.HasResults || fn.HasTypeParams || fn.Params.size() != 1) return false;
  const std::vector<std::string>& type = fn.Params[0];
  const bool dot = std::find(testing_names.begin(), testing_names.end(), ".") != testing_names.end();
  // Under a dot import the type is written as the two tokens * and T; otherwise it has four, with
  // the local name of the package in second place.
  if (dot && type == std::vector<std::string>{"*", "T"}) return true;
  return type.size() == 4 && type[0] == "*" && type[2] == "." && type[3] == "T" &&
         std::find(testing_names.begin(), testing_names.end(), type[1]) != testing_names.end();
}

// Adds one file's tests to a map shared by all files of the same side, so a test name found in two
// files is an error. On failure the maps may already hold part of the file.
Error ParseE2EFunctions(std::string_view source, const std::string& path, E2EFunctions& functions,
                        std::map<std::string, std::string>* classifications) {
  if (source.size() > kSourceMax) return Error::New("E2E source exceeds limit");
  ZV_ASSIGN_OR_RETURN(GoFile file, ParseGo(source));
  // Null for the base side, since only the working tree's classes are wanted. A key repeated in a
  // later file replaces the earlier class.
  if (classifications) {
    for (const auto& [name, elements] : file.Literals) {
      if (name != "scenarioClassifications") continue;
      for (const auto& [key, ident] : elements) (*classifications)[key] = ClassOf(ident);
    }
  }
  // The names by which this file knows the package: import tt "testing" gives tt, and a dot import
  // gives ".".
  std::vector<std::string> testing_names;
  for (const GoImport& imp : file.Imports) {
    if (imp.Path == "testing") testing_names.push_back(imp.Name.empty() ? "testing" : imp.Name);
  }
  for (const GoFunc& fn : file.Funcs) {
    if (!E2ETestSignature(fn, testing_names)) continue;
    if (functions.count(fn.Name)) return Error::New("duplicate E2E scenario name");
    functions[fn.Name] = E2EFunction{path, fn.Digest, FactsOf(fn)};
  }
  return Error();
}

Result<std::string> E2ERead(const std::string& root, const std::string& path) {
  if (!RelativePath(path, false)) return Error::New("invalid E2E path");
  std::error_code ec;
  // The root is resolved first, so it may itself be reached through a link; only links below it
  // are refused.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return fsutil::NewPathError("realpath", root, fsutil::Errno(ec.value()));
  const fs::path joined = real_root / fs::path(path);
  // A missing file fails here with a path error, which CollectE2EInput tests with IsNotExist to
  // recognise a deletion.
  const fs::path real = fs::canonical(joined, ec);
  if (ec) return fsutil::NewPathError("realpath", joined.string(), fsutil::Errno(ec.value()));
  // Any link below the root makes the two paths differ: with root /r, if e2e/a_test.go points to
  // b_test.go, real is /r/e2e/b_test.go and the joined path is not.
  if (real != fs::absolute(joined).lexically_normal()) return Error::New("E2E symlinks are not accepted");
  return ReadBounded(real.string(), kSourceMax);
}

Result<E2EInput> CollectE2EInput(const ctx::Context& ctx, const std::string& root, const std::string& base,
                                 const std::string& facts_path) {
  if (base.empty()) return Error::New("E2E classification requires base");
  // The ^{commit} suffix turns a tag into its commit, and --end-of-options keeps a base that
  // starts with a dash from being read as an option. Later calls use the resolved commit, so a
  // branch that moves meanwhile changes nothing.
  ZV_ASSIGN_OR_RETURN(std::string resolved,
                      GitOutput(ctx, root, {"rev-parse", "--verify", "--end-of-options", base + "^{commit}"}));
  E2EInput in;
  in.Base = std::string(strutil::TrimSpace(resolved));
  const std::string folder(kE2EFolder);
  ZV_ASSIGN_OR_RETURN(std::string at_base, GitOutput(ctx, root, {"ls-tree", "-r", "--name-only", "-z", in.Base, "--", folder}));
  // Covers tracked files and untracked ones that are not ignored, so a new test counts before it
  // is added to the index.
  ZV_ASSIGN_OR_RETURN(std::string now,
                      GitOutput(ctx, root, {"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--", folder}));
  // A set, so a path on both sides is handled once, and in sorted order, which keeps the digest
  // input the same from run to run.
  std::set<std::string> paths;
  for (const std::string& p : SplitNul(at_base + std::string(1, '\0') + now)) {
    // The suffix has 8 characters; the size test keeps p.size() - 8 from wrapping below zero.
    if (p.rfind(folder, 0) == 0 && p.size() > 8 && p.compare(p.size() - 8, 8, "_test.go") == 0) paths.insert(p);
  }
  std::string digest_input = in.Base;
  E2EFunctions before, current;
  std::map<std::string, std::string> classes;
  for (const std::string& p : paths) {
    if (!RelativePath(p, false)) return Error::New("invalid E2E path");
    // When show fails, as it does for a path the base lacks, the path adds nothing to before and
    // its tests count as new.
    auto old = GitOutput(ctx, root, {"show", in.Base + ":" + p});
    if (old.ok()) ZV_TRY_STATUS(ParseE2EFunctions(*old, p, before, nullptr));
    // Added before the file is read, so a deleted file still puts its path into the digest,
    // without a content digest behind it.
    digest_input += p;
    auto content = E2ERead(root, p);
    if (!content.ok()) {
      if (fsutil::IsNotExist(content.error())) continue;  // deleted in the working tree
      return content.error();
    }
    digest_input += Digest(*content);
    ZV_TRY_STATUS(ParseE2EFunctions(*content, p, current, &classes));
  }
  in.SourceDigest = Digest(digest_input);
  std::vector<E2EScenario> scenarios;
  for (const auto& [name, fn] : current) {  // a std::map: ascending names
    auto was = before.find(name);
    // A test moved to another file is reported as changed even if its digest is the same.
    if (was != before.end() && was->second.Digest == fn.Digest && was->second.Path == fn.Path) continue;
    E2EScenario s;
    s.Name = name;
    s.Path = fn.Path;
    auto cls = classes.find(name);
    if (cls != classes.end()) s.ExistingClass = cls->second;
    s.Facts = fn.Facts;
    // Built from path and name only, so the ID survives edits to the body but not a move or a
    // rename. SupplementE2E compares it with the ID in the reviewed record.
    s.Facts.ID = "scenario-" + Digest(fn.Path + ":" + name).substr(0, 24);
    scenarios.push_back(std::move(s));
  }
  std::vector<std::string> removed;
  for (const auto& [name, fn] : before) {
    // A renamed test shows up twice: its old name here and its new name among the scenarios.
    if (!current.count(name)) removed.push_back(name);
  }
  // Empty results stay unset, so they are written as null, not as [].
  if (!scenarios.empty()) in.Scenarios = std::move(scenarios);
  if (!removed.empty()) in.Removed = std::move(removed);
  if (!facts_path.empty()) ZV_TRY_STATUS(SupplementE2E(root, facts_path, in));
  return in;
}

Error SupplementE2E(const std::string& root, const std::string& path, E2EInput& input) {
  std::string rel = path;
  // The conversion compares path text only, so root must be spelled as it is in the absolute path.
  if (fs::path(path).is_absolute()) rel = fs::path(path).lexically_relative(root).generic_string();
  ZV_ASSIGN_OR_RETURN(std::string data, E2ERead(root, rel));
  if (data.size() > kE2EFactsMax) return Error::New("E2E facts exceed limit");
  ZV_ASSIGN_OR_RETURN(json::Value doc, sd::DecodeStrict(data));
  std::string source_digest;
  std::vector<E2EScenario> reviewed;
  ZV_TRY_STATUS(SR::Object(
      doc, "",
      {{"source_digest", [&](const json::Value& x, const std::string& p) { return SR::String(x, p, &source_digest); }},
       {"scenarios", [&](const json::Value& x, const std::string& p) {
          return SR::List(x, p, "object", [&](const json::Value& e, const std::string& ep) {
            E2EScenario s;
            ZV_TRY_STATUS(ReadScenarioRecord(e, ep, &s));
            reviewed.push_back(std::move(s));
            return Error();
          });
        }}}));
  // Binds the review to the exact sources: a change to the base, a path or any current test file
  // alters the digest and makes the facts stale.
  if (source_digest != input.SourceDigest) return Error::New("stale E2E facts");
  std::set<std::string> seen;
  // Reviewed scenarios must be unique, discovered and identical in path, ID and class. Discovered
  // ones may go without a review and keep their scanned facts.
  for (const E2EScenario& r : reviewed) {
    if (!seen.insert(r.Name).second) return Error::New("duplicate reviewed scenario");
    E2EScenario* found = nullptr;
    if (input.Scenarios) {
      for (E2EScenario& s : *input.Scenarios) {
        if (s.Name == r.Name) found = &s;
      }
    }
    if (!found) return Error::New("reviewed scenario absent from discovery");
    if (found->Path != r.Path || found->Facts.ID != r.Facts.ID || found->ExistingClass != r.ExistingClass) {
      return Error::New("reviewed scenario identity mismatch");
    }
    sd::E2EFact& f = found->Facts;
    // A review can only raise a flag: false with a reviewed true becomes true, and true with a
    // reviewed false stays true. UnknownEffects, which FactsOf always sets, therefore cannot be
    // cleared here.
    f.GlobalMutation = f.GlobalMutation || r.Facts.GlobalMutation;
    f.ProcessMutation = f.ProcessMutation || r.Facts.ProcessMutation;
    f.ExternalRuntime = f.ExternalRuntime || r.Facts.ExternalRuntime;
    f.HarnessCalls = f.HarnessCalls || r.Facts.HarnessCalls;
    f.UnknownEffects = f.UnknownEffects || r.Facts.UnknownEffects;
  }
  // Set only after every reviewed scenario was accepted. An earlier error may leave some flags
  // merged, so the input should be dropped then, as CollectE2EInput does.
  input.FactsDigest = Digest(data);
  return Error();
}

}  // namespace zv::testimpact
