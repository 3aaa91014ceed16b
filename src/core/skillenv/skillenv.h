// Per-skill runtime environments.
//
// A skill whose skill.yaml declares a Python or Node runtime gets one shared
// environment per distinct declaration (a uv virtual environment, a pnpm
// package folder) under <home>/cache/<hash>, so skills that declare the
// same runtime share it, and a small record under <home>/skills/<kit>/<skill>
// that binds the skill to it. Runs activate the record into the variables a
// child needs. Everything sits behind the skill_runtime switch: off, every
// operation is a successful no-op and Verify says unknown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillenv/pins.h"
#include "core/skillloader/parser.h"

namespace zv::skillenv {

const Error& ErrInstallFailed();
const Error& ErrLockBusy();
const Error& ErrRepairInProgress();
const Error& ErrToolMissing();
const Error& ErrSkillMissingKit();

struct Skill {
  std::string Kit;
  std::optional<skillloader::Skill> Loaded;
};

enum class Status { Unknown = 0, Ok = 1, Missing = 2, Corrupt = 3 };
std::string StatusName(Status s);

// The record of a skill's environment (.manifest.json).
struct Manifest {
  int Version = 1;
  std::string Kit;
  std::string Skill;
  std::string EnvKind;
  std::string RuntimeHash;
  std::string CacheDir;
  std::string PythonVersion;
  std::vector<std::string> PythonPkgs;
  std::string NodeVersion;
  std::vector<std::string> NodePkgs;
};

bool IsEnabled();
// <home>/skills and <home>/cache.
Result<std::string> EnvRoot();
Result<std::string> CacheRoot();
// "python", "node", "both" or "none".
std::string EnvKind(const skillloader::Skill& loaded);
// The record directory of the skill; "" when there is none to have.
Result<std::string> RecordPath(const Skill& skill);

Error Install(const ctx::Context& ctx, const Skill& skill);
// "NAME=value" entries for a child; the cleanup does nothing today but is
// called when the run ends so a later environment kind can hold resources.
struct Activation {
  std::vector<std::string> Env;
  std::function<void()> Cleanup = [] {};
};
Result<Activation> Activate(const ctx::Context& ctx, const Skill& skill);
Result<Status> Verify(const ctx::Context& ctx, const Skill& skill);
Error Repair(const ctx::Context& ctx, const Skill& skill);
Error Upgrade(const ctx::Context& ctx, const Skill& skill);
Error Remove(const ctx::Context& ctx, const Skill& skill);

// Internals the tests reach.
std::string SanitizeIdent(std::string_view in);
std::string HashRuntime(const skillloader::Runtime& rt);
std::string CanonicalRuntime(const skillloader::Runtime& rt);
std::vector<std::string> ScrubIndexEnv(const std::vector<std::string>& env);
std::string EncodeManifest(const Manifest& m);
Result<Manifest> ReadManifest(const std::string& record_dir);

// The public indexes the packages always come from.
inline constexpr const char* kPythonIndexURL = "https://pypi.org/simple";
inline constexpr const char* kNodeRegistryURL = "https://registry.npmjs.org/";

}  // namespace zv::skillenv
