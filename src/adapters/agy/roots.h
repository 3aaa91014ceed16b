// Where Antigravity keeps what a kit projects into it: the Gemini
// configuration root (skills and agents) and the Antigravity CLI root (a
// second skills root that the command-line program reads), both moved by
// environment variables for tests and unusual set-ups.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::agy {

struct Roots {
  std::string configRoot;        // canonical Gemini configuration root
  std::string cliRoot;           // canonical Antigravity CLI root
  std::string configSkills;      // <configRoot>/skills
  std::string cliSkills;         // <cliRoot>/skills
  std::string agents;            // <configRoot>/agents
};

// The roots, resolved afresh: ZOLVANE_GEMINI_CONFIG_ROOT and
// ZOLVANE_ANTIGRAVITY_CLI_ROOT, else <home>/.gemini/config and
// <home>/.gemini/antigravity-cli, with HOME then USERPROFILE as the home.
Result<Roots> ResolveRoots();

// The absolute clean path with the links of its existing part resolved and
// the missing tail kept by name; nothing is created. Refusals:
//   "no existing ancestor for managed root %q"
//   "managed root prefix is not a directory: %s"
Result<std::string> CanonicalManagedRoot(const std::string& path);

}  // namespace zv::agy
