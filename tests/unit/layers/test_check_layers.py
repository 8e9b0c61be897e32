#!/usr/bin/env python3
"""Tests of tools/check_layers.py on copies of the source tree and on small
trees made here.

    test_check_layers.py <check_layers.py> <source root>
"""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = None
SOURCE_ROOT = None


def run_checker(root, *args):
    result = subprocess.run([sys.executable, str(CHECKER), "--root", str(root), *args],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stdout, result.stderr.splitlines()


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def plant(path, line):
    path.write_text(line + "\n" + path.read_text(encoding="utf-8"), encoding="utf-8")


# A small tree that keeps the order: every row includes only rows above it,
# the shell only what it may know, and the entry point the shell.
CLEAN = {
    "src/util/text.hpp": "#pragma once\n#include <string>\n",
    "src/util/text.cpp": '#include "util/text.hpp"\n',
    "src/platform/paths.hpp": '#pragma once\n#include "util/text.hpp"\n',
    "src/config/app_config.hpp": '#pragma once\n#include "util/text.hpp"\n',
    "src/x509/certificate.hpp": '#pragma once\n#include "platform/paths.hpp"\n',
    "src/net/http.h": '#pragma once\n#include "config/app_config.hpp"\n',
    "src/db/db.cpp": '#include "x509/certificate.hpp"\n#include "net/http.h"\n',
    "src/commands/dispatch.hpp": '#pragma once\n#include "db/db.hpp"\n',
    "src/shell/gtk/shell.cpp": '#include "commands/dispatch.hpp"\n#include "config/app_config.hpp"\n',
    "src/main.cpp": '#include <cstring>\n#include "shell/gtk/shell.hpp"\n',
}

CLEAN_GRAPH = """\
util ->
platform -> util
config -> util
x509 -> platform
net -> config
db -> x509, net
commands -> db
shell -> config, commands
main -> shell
"""


class RealTree(unittest.TestCase):
    def test_planted_upward_and_sibling_includes_are_reported(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            shutil.copytree(SOURCE_ROOT / "src", root / "src")
            plant(root / "src/db/settings.cpp", '#include "commands/dispatch.hpp"')
            plant(root / "src/x509/certificate.cpp", '#include "net/http.hpp"')

            status, _, lines = run_checker(root)

            self.assertEqual(status, 1)
            self.assertIn("src/db/settings.cpp:1: db (row 4) includes commands (row 10)", lines)
            self.assertIn("src/x509/certificate.cpp:1: x509 (row 3) includes net (row 3)", lines)


class SmallTrees(unittest.TestCase):
    def check(self, files, *args):
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            write_tree(root, files)
            return run_checker(root, *args)

    def test_a_clean_tree_passes_and_draws_its_graph(self):
        status, graph, lines = self.check(CLEAN, "--graph")
        self.assertEqual((status, lines), (0, []))
        self.assertEqual(graph, CLEAN_GRAPH)

    def test_each_broken_rule_is_reported(self):
        cases = [
            ("a row below", {"src/util/text.cpp": '#include "util/text.hpp"\n#include "store/folder.hpp"\n'},
             ["src/util/text.cpp:2: util (row 1) includes store (row 5)"]),
            ("a sibling", {"src/config/app_config.hpp": '#include "platform/paths.hpp"\n'},
             ["src/config/app_config.hpp:1: config (row 2) includes platform (row 2)"]),
            ("the shell beyond what it knows", {"src/shell/channel.cpp": '#include "db/db.hpp"\n'},
             ["src/shell/channel.cpp:1: shell (row 12) includes db (row 4), which shell may not include"]),
            ("an include outside every module", {"src/startup/startup.cpp": '  #  include "main.cpp"\n'},
             ['src/startup/startup.cpp:1: startup (row 11) includes "main.cpp", which names no module of the layer table']),
            ("a folder not in the table", {"src/widgets/button.cpp": '#include "util/text.hpp"\n'},
             ["src/widgets: module folder not in the layer table of docs/architecture.md"]),
            ("a cycle", {"src/store/folder.cpp": '#include "vault/key.hpp"\n',
                         "src/vault/key.hpp": '#include "store/folder.hpp"\n'},
             ["src/store/folder.cpp:1: store (row 5) includes vault (row 6)",
              "cycle between modules: store -> vault -> store"]),
        ]
        for name, planted, expected in cases:
            with self.subTest(name):
                status, _, lines = self.check({**CLEAN, **planted})
                self.assertEqual(status, 1)
                self.assertEqual(lines[:-1], expected)
                self.assertTrue(lines[-1].startswith("check_layers: "))


if __name__ == "__main__":
    CHECKER = Path(sys.argv[1]).resolve()
    SOURCE_ROOT = Path(sys.argv[2]).resolve()
    unittest.main(argv=sys.argv[:1], verbosity=2)
