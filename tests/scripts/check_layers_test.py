#!/usr/bin/env python3
"""scripts/check-layers.py: heavy library headers stay out of public
headers, and behaviour is not picked by naming a runtime outside the table,
the runtime's own package and the allowlist, nor is a home variable
named outside the table and the environment's packages."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from scripttree import TreeTestCase  # noqa: E402


class HeavyHeaders(TreeTestCase):
    def test_the_tree_passes(self):
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)

    def test_a_public_header_with_a_heavy_include_fails(self):
        for lib in ("sodium.h", "re2/re2.h", "openssl/evp.h", "sqlite3.h", "toml++/toml.hpp",
                    "fmt/format.h"):
            with self.subTest(lib):
                self.tree.write("src/platform/planted/planted.h", f"#pragma once\n#include <{lib}>\n")
                rc, _, err = self.tree.run("check-layers.py")
                self.assertEqual(rc, 1)
                self.assertIn(f"src/platform/planted/planted.h:2: a public header includes <{lib}>", err)

    def test_fmt_core_and_the_same_include_in_a_cpp_file_pass(self):
        self.tree.write("src/platform/planted/planted.h", "#pragma once\n#include <fmt/core.h>\n")
        self.tree.write("src/platform/planted/planted.cpp", "#include <sodium.h>\n")
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)

    def test_a_private_header_serves_only_its_own_package(self):
        self.tree.write("src/platform/planted/internal.h", "#pragma once\n#include <re2/re2.h>\n")
        self.tree.write("src/platform/planted/a.cpp", '#include "platform/planted/internal.h"\n')
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)
        self.tree.write("src/platform/other/b.cpp", '#include "platform/planted/internal.h"\n')
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1)
        self.assertIn("src/platform/other/b.cpp:1: includes platform/planted/internal.h, which is "
                      "private to src/platform/planted", err)


class Layers(TreeTestCase):
    """The areas' ranks, the kit engine's between the adapters and the
    commands among them, and the circles of packages inside an area."""

    def test_an_include_up_or_sideways_fails_and_one_down_passes(self):
        faults = {
            "src/kits/planted/up.cpp": (
                '#include "commands/table/table.h"\n',
                "src/kits/planted/up.cpp:1: kits includes commands/table/table.h from the "
                "commands layer, which is not below it"),
            "src/adapters/planted/up.cpp": (
                '#include <string>\n#include "kits/kitengine/run.h"\n',
                "src/adapters/planted/up.cpp:2: adapters includes kits/kitengine/run.h from the "
                "kits layer, which is not below it"),
            "src/core/planted/side.cpp": (
                '#include "cli/render/renderer.h"\n',
                "src/core/planted/side.cpp:1: core includes cli/render/renderer.h from the cli "
                "layer, which is not below it"),
        }
        for rel, (text, _) in faults.items():
            self.tree.write(rel, text)
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        for rel, (_, message) in faults.items():
            with self.subTest(rel):
                self.assertIn(message, err)
        self.tree.undo()
        for rel, text in {
            "src/commands/planted/down.cpp": '#include "kits/kitengine/kitengine.h"\n',
            "src/gui/planted/down.cpp": '#include "kits/kitengine/service.h"\n',
            "src/kits/planted/down.cpp": '#include "adapters/framework/runtimes.h"\n',
        }.items():
            self.tree.write(rel, text)
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)

    def test_an_area_without_a_rank_or_ranked_otherwise_in_the_map_fails(self):
        self.tree.write("src/planted/thing/thing.cpp", '#include "commands/table/table.h"\n')
        doc = "docs/ARCHITECTURE.md"
        text = self.tree.read(doc)
        row = "| `kits` | `zv_kits` | 7 | `zv_kits_tests` |"
        self.assertIn(row, text)
        self.tree.write(doc, text.replace(row, "| `kits` | `zv_kits` | 9 | `zv_kits_tests` |"))
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        self.assertIn("src/planted: an area with no rank", err)
        self.assertIn("docs/ARCHITECTURE.md: the Layers table ranks kits 9, "
                      "scripts/check-layers.py ranks it 7", err)
        self.tree.write(doc, text.replace(row + "\n", ""))
        rc, _, err = self.tree.run("check-layers.py")
        self.assertIn("the Layers table ranks kits nowhere, scripts/check-layers.py ranks it 7", err)

    def test_a_circle_fails_unless_listed_and_a_listed_circle_that_is_gone_fails(self):
        self.tree.write("src/kits/planteda/a.cpp", '#include "kits/plantedb/b.h"\n')
        self.tree.write("src/kits/plantedb/b.h", '#pragma once\n#include "kits/planteda/a.h"\n')
        self.tree.write("src/kits/planteda/a.h", "#pragma once\n")
        doc = "docs/ARCHITECTURE.md"
        text = self.tree.read(doc)
        cli = next(line for line in text.splitlines() if line.startswith("- `cli`: cmdtree"))
        self.tree.write(doc, text.replace(
            cli, cli + "\n- `commands`: kitcmd, table: a circle that is not there"))
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        self.assertIn("src/kits: packages planteda, plantedb include one another in a circle", err)
        self.assertIn("docs/ARCHITECTURE.md lists a cycle that is no longer there: "
                      "- `commands`: kitcmd, table", err)
        self.assertNotIn("cmdtree, flags, help, render: the command tree", err)
        self.tree.write(doc, text.replace(
            cli, cli + "\n- `kits`: planteda, plantedb: planted to be listed"))
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)


class RuntimePicks(TreeTestCase):
    """Planted in a copy of the tree, so the real allowlist is read with it.
    Each check reads the whole tree, so the faults are planted together and
    each is looked for by its file and line."""

    def test_a_site_outside_the_table_and_the_runtime_package_fails(self):
        allowlist = "scripts/layer-allowlist.txt"
        faults = {
            "src/commands/planted/id.cpp": (
                "bool F(std::string_view id) {\n  return id == runtimeinfo::kCodex;\n}\n",
                "src/commands/planted/id.cpp:2: id comparison with codex"),
            "src/commands/planted/qualified.cpp": (
                "bool F(std::string_view id) { return zv::runtimeinfo::kPi != id; }\n",
                "src/commands/planted/qualified.cpp:1: id comparison with pi"),
            "src/install/planted/hook.cpp": (
                "auto h = framework::BehaviourOf( runtimeinfo::kClaudeCode ).take_over_home;\n",
                "src/install/planted/hook.cpp:1: fixed-id hook call with claude-code"),
            "src/commands/planted/delivery.cpp": (
                "/* a block\n   comment */ bool P(Destination d) {\n"
                "  return d == runtimeinfo::Destination::kPluginGlobal;\n}\n",
                "src/commands/planted/delivery.cpp:3: delivery comparison with claude-code"),
            # A row's name for one of its destinations is its delivery too.
            "src/install/planted/name.cpp": (
                'bool N(std::string_view n) { return n != "claude-plugin-project"; }\n',
                "src/install/planted/name.cpp:1: delivery comparison with claude-code"),
            # A row looked up by a fixed id, bare, qualified or converted.
            "src/install/planted/row.cpp": (
                "auto f = runtimeinfo::Find(runtimeinfo::kClaudeCode)->plugin_manifest_folder;\n",
                "src/install/planted/row.cpp:1: fixed-id row lookup with claude-code"),
            "src/state/planted/behaviour.cpp": (
                "int x = 0;\nconst auto* b = framework::FindBehaviour(std::string(kCodex));\n",
                "src/state/planted/behaviour.cpp:2: fixed-id row lookup with codex"),
            # A fixed id asked for among others: the standard search (its id
            # past nested calls), a house question, a member search.
            "src/kits/planted/find.cpp": (
                "bool F(const std::vector<std::string>& t) {\n"
                "  return std::find(t.begin(), t.end(), runtimeinfo::kOmp) != t.end();\n}\n",
                "src/kits/planted/find.cpp:2: fixed-id membership test with omp"),
            # Its id on the call's next line.
            "src/kits/planted/split.cpp": (
                "bool F(const std::vector<std::string>& t) {\n"
                "  return std::find(t.begin(), t.end(),\n"
                "                   runtimeinfo::kGrok) != t.end();\n}\n",
                "src/kits/planted/split.cpp:2: fixed-id membership test with grok"),
            "src/kits/planted/contains.cpp": (
                "bool C(const Ids& ids) { return Contains(ids, runtimeinfo::kPi); }\n",
                "src/kits/planted/contains.cpp:1: fixed-id membership test with pi"),
            "src/commands/planted/has.cpp": (
                "bool H(const Req& r) { return HasTarget(r.targets, std::string(kCursor)); }\n",
                "src/commands/planted/has.cpp:1: fixed-id membership test with cursor"),
            "src/insight/planted/member.cpp": (
                "bool M(const std::set<std::string_view>& s) { return s.count(kOpenCode) > 0; }\n",
                "src/insight/planted/member.cpp:1: fixed-id membership test with opencode"),
            # A file the allowlist lists for another kind of site.
            "src/commands/kitcmd/listkits_planted.cpp": (
                "bool Q(std::string_view t) { return t == runtimeinfo::kClaudeCode; }\n",
                "src/commands/kitcmd/listkits_planted.cpp:1: id comparison with claude-code"),
            "src/adapters/cursor/planted.cpp": (
                '#include <string>\n#include "adapters/pi/paths.h"\n',
                "src/adapters/cursor/planted.cpp:2: cursor's package includes adapters/pi/, pi's"),
        }
        for rel, (text, _) in faults.items():
            self.tree.write(rel, text)
        self.tree.write(allowlist, self.tree.read(allowlist) +
                        "src/base/strutil/strutil.cpp id-comparison planted: no site there\n"
                        "src/base/strutil/strutil.cpp fixed-id-member planted: no site there\n"
                        "src/commands/kitcmd/apply.cpp fixed-id-hook\n"
                        "src/commands/kitcmd/apply.cpp sideways a kind no rule has\n")
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        for rel, (_, message) in faults.items():
            with self.subTest(rel):
                self.assertIn(message, err)
        n = len(self.tree.read(allowlist).splitlines())
        for kind in ("id-comparison", "fixed-id-member"):
            self.assertIn(f"{allowlist} lists src/base/strutil/strutil.cpp {kind}, which has no "
                          f"such site any more", err)
        self.assertIn(f"{allowlist}:{n - 1}: the entry src/commands/kitcmd/apply.cpp fixed-id-hook "
                      f"gives no reason", err)
        self.assertIn(f"{allowlist}:{n}: not \"file kind reason\"", err)

    def test_the_same_sites_in_the_table_and_the_runtime_package_pass(self):
        for rel, text in {
            "src/adapters/codexruntime/planted.cpp":
                '#include "adapters/codex/emitter.h"\n'
                "bool F(std::string_view id) { return id == runtimeinfo::kCodex; }\n",
            "src/adapters/claude_code/planted.cpp":
                "auto h = framework::BehaviourOf(runtimeinfo::kClaudeCode).take_over_home;\n"
                "bool P(Destination d) { return d == Destination::kNativeProject; }\n"
                "auto f = runtimeinfo::Find(runtimeinfo::kClaudeCode)->plugin_manifest_folder;\n",
            "src/adapters/omp/planted.cpp":
                "bool F(const Ids& t) { return std::find(t.begin(), t.end(), kOmp) != t.end(); }\n",
            "src/adapters/builtin/planted.cpp":
                "bool F(std::string_view id) { return id == runtimeinfo::kPi; }\n"
                "const auto* b = FindBehaviour(runtimeinfo::kCodex);\n",
            "src/platform/runtimeinfo/planted.cpp":
                "bool P(Destination d) { return d == Destination::kPluginProject; }\n",
            # Generic deliveries, questions about the delivery and the scope, an
            # id passed on, and sites in comments.
            "src/commands/planted/generic.cpp":
                "bool B(Destination d) { return d == Destination::kBuild || d != Destination::kNone; }\n"
                "bool S(Destination d) { return d.IsPlugin() && d.Scope == Scope::kProject; }\n"
                "bool R(Destination d) { return d == Destination{Delivery::kNative, Scope::kUser}; }\n"
                # An id passed on, a row looked up by the id in hand, a question
                # whose id is no argument of its own.
                "auto home = env::RuntimeHome(runtimeinfo::kCodex);\n"
                "auto row = runtimeinfo::Find(id);\n"
                "bool Q(const Ids& a) { return Contains(a, id) && Home(runtimeinfo::kPi).empty(); }\n"
                "bool K(const Ids& a) { return HasAll(a, b) || Find(Name(kCodex)) != nullptr; }\n"
                "// if (id == runtimeinfo::kCodex) BehaviourOf(kPi);\n"
                "/* d == Destination::kPluginGlobal */\n",
        }.items():
            self.tree.write(rel, text)
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)


    def test_the_destination_names_are_the_rows(self):
        table = "src/platform/runtimeinfo/table.cpp"
        text = self.tree.read(table)
        self.assertIn('.destination_prefix = "claude"', text)
        self.tree.write(table, text.replace('.destination_prefix = "claude"',
                                            '.destination_prefix = "planted"'))
        self.tree.write("src/install/planted/renamed.cpp",
                        'bool N(std::string_view n) { return n == "claude-native-global"; }\n'
                        'bool M(std::string_view n) { return "planted-native-global" == n; }\n')
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        self.assertIn("src/install/planted/renamed.cpp:2: delivery comparison with claude-code", err)
        self.assertNotIn("renamed.cpp:1:", err)


class HomeVariables(TreeTestCase):
    def test_a_home_variable_named_outside_the_table_and_env_fails(self):
        allowlist = "scripts/layer-allowlist.txt"
        faults = {
            "src/install/planted/home.cpp": (
                'std::string H() { return env::Get("HOME"); }\n',
                "src/install/planted/home.cpp:1: names the home variable HOME"),
            # A runtime's own package reads its home through the row too.
            "src/adapters/codex/planted.cpp": (
                '// "CODEX_HOME" in a comment is no read\nauto v = env::Trimmed("CODEX_HOME");\n',
                "src/adapters/codex/planted.cpp:2: names the home variable CODEX_HOME"),
            # A row's transcript variable, zv's own override of its home.
            "src/state/planted/claude.cpp": (
                'auto v = env::Get("ZOLVANE_CLAUDE_HOME");\n',
                "src/state/planted/claude.cpp:1: names the home variable ZOLVANE_CLAUDE_HOME"),
            # A variable of a row's checkpoint list, not its home_env.
            "src/commands/planted/omp.cpp": (
                'auto v = env::Get("ZOLVANE_OMP_HOME");\n',
                "src/commands/planted/omp.cpp:1: names the home variable ZOLVANE_OMP_HOME"),
        }
        for rel, (text, _) in faults.items():
            self.tree.write(rel, text)
        self.tree.write(allowlist, self.tree.read(allowlist) +
                        "src/base/strutil/strutil.cpp home-variable planted: names none\n")
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        for rel, (_, message) in faults.items():
            with self.subTest(rel):
                self.assertIn(message, err)
        self.assertIn(f"{allowlist} lists src/base/strutil/strutil.cpp home-variable, which names no "
                      f"home variable any more", err)

    def test_the_table_env_and_other_names_pass(self):
        for rel, text in {
            "src/platform/runtimeinfo/planted.cpp": 'auto v = "CODEX_HOME";\n',
            "src/platform/env/planted.cpp": 'auto v = Get("HOME");\n',
            "src/install/planted/names.cpp":
                'auto a = env::Get("ZOLVANE_HOME"), b = env::Get("HOMEDRIVE");\n'
                'auto c = "$CODEX_HOME/config.toml";\n',
        }.items():
            self.tree.write(rel, text)
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)


class CommandIncludes(TreeTestCase):
    """A command includes, of the other commands, only the table and the
    shared frames, and an engine package only through its declared header."""

    def test_another_command_or_an_engine_internal_fails(self):
        allowlist = "scripts/layer-allowlist.txt"
        faults = {
            "src/commands/planted/cross.cpp": (
                '#include <string>\n#include "commands/kitcmd/kitcmd.h"\n',
                "src/commands/planted/cross.cpp:2: a command includes commands/kitcmd/kitcmd.h, "
                "the kitcmd command's"),
            # A header of a command counts as much as its source.
            "src/commands/planted/cross.h": (
                '#pragma once\n#  include "commands/skillscmd/catalog.h"\n',
                "src/commands/planted/cross.h:2: a command includes commands/skillscmd/catalog.h"),
            "src/commands/planted/engine.cpp": (
                '#include "kits/kitengine/run.h"\n',
                "src/commands/planted/engine.cpp:1: a command includes kits/kitengine/run.h; reach "
                "src/kits/kitengine through its declared header kits/kitengine/kitengine.h"),
            # A file the allowlist lists for another command's package is
            # still held to the engines' declared headers.
            "src/commands/rollbackcmd/planted.cpp": (
                '#include "kits/kituninstall/runtimeplans.h"\n',
                "src/commands/rollbackcmd/planted.cpp:1: a command includes "
                "kits/kituninstall/runtimeplans.h"),
        }
        for rel, (text, _) in faults.items():
            self.tree.write(rel, text)
        self.tree.write(allowlist, self.tree.read(allowlist) +
                        "src/commands/versionscmd/versionscmd.cpp command-include planted: none\n"
                        "src/commands/kitcmd/kitcmd.cpp engine-header planted: none\n")
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1, err)
        for rel, (_, message) in faults.items():
            with self.subTest(rel):
                self.assertIn(message, err)
        for rel, kind in (("src/commands/versionscmd/versionscmd.cpp", "command-include"),
                          ("src/commands/kitcmd/kitcmd.cpp", "engine-header")):
            self.assertIn(f"{allowlist} lists {rel} {kind}, which includes no such header any "
                          f"more", err)

    def test_the_table_the_frames_and_declared_headers_pass(self):
        for rel, text in {
            "src/commands/planted/thin.cpp":
                '#include "commands/planted/thin.h"\n#include "commands/table/table.h"\n'
                '#include "commands/readframe/readframe.h"\n#include "cli/cmdtree/command.h"\n'
                '#include "kits/kitengine/kitengine.h"\n#include "kits/kitchannel/kitchannel.h"\n'
                '#include "install/skillstore/mode.h"\n'
                '// #include "commands/kitcmd/kitcmd.h" in a comment is no include\n',
            # The table names every command; an engine includes its own headers.
            "src/commands/table/planted.cpp": '#include "commands/kitcmd/kitcmd.h"\n',
            "src/kits/planted/inner.cpp": '#include "kits/kitengine/run.h"\n',
        }.items():
            self.tree.write(rel, text)
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
