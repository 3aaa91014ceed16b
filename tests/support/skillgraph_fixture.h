// Three kits whose skills state workflow relations in every way the graph
// reads them, and the problems it reports: an unresolved target, an
// unparseable Workflow Position line, a target only another kit exports, a
// skill whose SKILL.md is missing and one that only the base kit "core"
// carries.
#pragma once

#include <string>

#include "support/testenv.h"

namespace zv::testing {

// Writes the kits under the folder kits. A kit's manifest lists its skills, and the SKILL.md files
// written beside it hold the relations, so a target resolves or not according to what both say
// together.
inline void WriteGraphKits(const std::string& kits) {
  auto kit = [&](const std::string& id, const std::string& skills) {
    // The skills text is pasted in as it is, so each entry needs its four-space indent and its own
    // line feed to stay valid YAML.
    WriteFile(kits + "/" + id + "/kit.yaml",
              "name: " + id + "\nversion: \"1.0.0\"\ndescription: " + id + " kit\nexports:\n  skills:\n" + skills);
  };
  // The path of build has no final slash while the other two have one, so both spellings are
  // present.
  kit("torvik",
      "    - {name: plan, path: skills/plan/}\n"
      "    - {name: build, path: skills/build}\n"
      "    - {name: review, path: skills/review/}\n");
  // The front matter and the body both state that plan precedes build, one with the bare name and
  // one with the command form. The last line makes plan follow itself.
  WriteFile(kits + "/torvik/skills/plan/SKILL.md",
            "---\n"
            "name: /zv:plan\n"
            "description: Plan the work\n"
            "category: planning\n"
            "keywords: [design, scope]\n"
            "metadata:\n"
            "  workflow:\n"
            "    precedes: [build]\n"
            "---\n"
            "## Workflow Position\n"
            "- Typically precedes: `/zv:build`\n"
            "- Typically follows: plan\n");
  WriteFile(kits + "/torvik/skills/build/SKILL.md",
            "---\n"                                                    // 1
            "name: build\n"                                            // 2
            "description: Build the thing\n"                           // 3
            "---\n"                                                    // 4
            "# Build\n"                                                // 5
            "\n"                                                       // 6
            "Run /zv-review when done, not path/zv-lint.\n"            // 7
            "\n"                                                       // 8
            "### Workflow Position\n"                                  // 9
            "- Typically follows: deep (a third-level heading)\n"      // 10
            "\n"                                                       // 11
            "## Where This Sits: WORKFLOW POSITION\n"                  // 12
            "- Typically follows: `/zv:plan` (after planning).\n"      // 13
            "- typically follows: review and **ship**; none\n"         // 14
            "- This step is typically last\n"                          // 15
            "\n"                                                       // 16
            "## Notes\n"                                               // 17
            "- typically nothing\n");                                  // 18
  // This skill has no front matter, and its position lines have no list dash. Its target lint is
  // exported by velcana and not by torvik.
  WriteFile(kits + "/torvik/skills/review/SKILL.md",
            "# Review\n"
            "## Workflow Position\n"
            "Typically follows: lint\n"
            "Typically precedes: /zv-build and /zv-plan\n");
  kit("velcana", "    - {name: lint, path: skills/lint}\n");
  // Here the relation stands in the front matter alone, and plan is exported by another kit.
  WriteFile(kits + "/velcana/skills/lint/SKILL.md",
            "---\nname: lint\nmetadata:\n  workflow:\n    follows: [plan]\n---\nLint it.\n");
  // No SKILL.md is written under ghost. The last two entries are an empty name and a plain string
  // where a map is usual.
  kit("ghost",
      "    - {name: shared, path: skills/shared}\n"
      "    - {name: missing, path: skills/missing}\n"
      "    - {name: \"\", path: skills/unnamed}\n"
      "    - just-a-string\n");
  kit("core", "    - {name: shared, path: skills/shared}\n");
  // This is the one file written for shared, and its front matter has no name.
  WriteFile(kits + "/core/skills/shared/SKILL.md", "---\ndescription: Shared by the base kit\n---\n");
}

}  // namespace zv::testing
