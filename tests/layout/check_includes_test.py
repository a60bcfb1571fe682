#!/usr/bin/env python3
"""Tests of tools/check-includes.py on small trees: one allowed layout, and one
change per case that the check must refuse, with the line it must print."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                     "check-includes.py")

STYLE = """# House style

## Modules and what each may use

| module | what it is | may use |
|---|---|---|
| `base` | the bottom | liblz4 |
| `middle` | in between | `base` |
| `top` | the top | `middle` |
"""

# The allowed tree: top -> middle -> base, each through its own link.
TREE = {
    "docs/STYLE.md": STYLE,
    "base/CMakeLists.txt": "add_library(Base STATIC src/base.cpp)\n",
    "base/include/base/base.h": "#pragma once\n",
    "base/src/base_internal.h": "#pragma once\n",
    "base/src/base.cpp": '#include "base/base.h"\n#include "base_internal.h"\n#include <lz4.h>\n',
    "middle/CMakeLists.txt": "add_library(Middle STATIC m.cpp)\n"
                             "target_link_libraries(Middle PUBLIC Base)\n",
    "middle/include/middle/middle.h": '#pragma once\n#include "base/base.h"\n',
    "middle/m.cpp": '#include "middle/middle.h"\n#include <vector>\n',
    "top/CMakeLists.txt": "add_executable(top main.cpp)\n"
                          "target_link_libraries(top PRIVATE Middle)  # (not Base)\n",
    "top/main.cpp": '#include "middle/middle.h"\nint main() {}\n',
}


# The allowed tree with a part of base: the target Parts, defined in base's
# folder with a row of its own, which top may use while base itself stays
# out of its reach.
PART_TREE = {
    **TREE,
    "docs/STYLE.md": STYLE.replace("| `base` | the bottom | liblz4 |",
                                   "| `Parts` | a part of base | nothing of ours |\n"
                                   "| `base` | the bottom | `Parts`, liblz4 |")
                          .replace("the top | `middle` |", "the top | `middle`, `Parts` |"),
    "base/CMakeLists.txt": "add_library(Base STATIC src/base.cpp)\n"
                           "target_link_libraries(Base PUBLIC Parts)\n"
                           "add_library(Parts STATIC include/base/parts.h src/parts.cpp)\n",
    "base/include/base/parts.h": "#pragma once\n",
    "base/src/parts.cpp": '#include "base/parts.h"\n',
    "base/src/base.cpp": '#include "base/base.h"\n#include "base/parts.h"\n',
    "top/CMakeLists.txt": "add_executable(top main.cpp)\n"
                          "target_link_libraries(top PRIVATE Middle Parts)\n",
    "top/main.cpp": '#include "middle/middle.h"\n#include "base/parts.h"\nint main() {}\n',
}


def run_check(changes, tree=TREE):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**tree, **changes}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return result.returncode, result.stdout


class CheckIncludes(unittest.TestCase):
    def test_the_allowed_tree_passes(self):
        code, out = run_check({})
        self.assertEqual(code, 0, out)

    def test_a_folder_kept_to_one_header_folder_may_use_it(self):
        code, out = run_check({
            "docs/STYLE.md": STYLE.replace("the bottom | liblz4 |",
                                           "the bottom | liblz4, Qt 6 (src/: QtCore only) |"),
            "base/src/base.cpp": "#include <QtCore/QObject>\n",
            "base/include/base/base.h": "#pragma once\n#include <QtWidgets/QWidget>\n",
        })
        self.assertEqual(code, 0, out)

    def test_each_offence_is_refused(self):
        cases = [
            ("an include its row does not name",
             {"top/main.cpp": '#include "base/base.h"\n'},
             "top/main.cpp:1: top includes base/base.h of base, which its row does not allow"),
            ("an include reached through a link of a link",
             {"docs/STYLE.md": STYLE.replace("the top | `middle` |",
                                             "the top | `middle`, `base` |"),
              "top/main.cpp": '#include "base/base.h"\n'},
             "top/main.cpp:1: top includes base/base.h of base without linking base itself"),
            ("another module's internal header",
             {"middle/m.cpp": '#include "base_internal.h"\n'},
             'middle/m.cpp:1: "base_internal.h" is no header of middle nor a public header'),
            ("a library its row does not name",
             {"middle/m.cpp": "#include <lz4.h>\n"},
             "middle/m.cpp:1: middle includes lz4.h of liblz4, which its row does not allow"),
            ("a link its row does not name",
             {"base/CMakeLists.txt": "add_library(Base STATIC src/base.cpp)\n"
                                     "target_link_libraries(Base PRIVATE Middle)\n"},
             "base/CMakeLists.txt: base links middle, which its row does not allow"),
            ("a module folder without a row",
             {"extra/CMakeLists.txt": "add_library(Extra STATIC e.cpp)\n", "extra/e.cpp": ""},
             "extra/: a module folder that the table of docs/STYLE.md does not name"),
            ("a header folder that the row keeps out of a folder",
             {"docs/STYLE.md": STYLE.replace("the bottom | liblz4 |",
                                             "the bottom | liblz4, Qt 6 (src/: QtCore only) |"),
              "base/src/base.cpp": "#include <QtCore/QObject>\n#include <QtWidgets/QWidget>\n"},
             "base/src/base.cpp:2: base/src/ includes QtWidgets/QWidget, but its row keeps src/ "
             "to QtCore"),
            ("rows that use each other",
             {"docs/STYLE.md": STYLE.replace("the bottom | liblz4 |", "the bottom | `top`, liblz4 |")},
             "docs/STYLE.md: rows that use each other: base -> top -> middle -> base"),
            ("product code naming the test-only seam",
             {"middle/m.cpp": "void f() { xqm_kdf_test_set_cost(nullptr); }\n"},
             "middle/m.cpp: names the test-only xqm_kdf_test_set_cost"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                code, out = run_check(changes)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_part_of_a_module_is_reached_alone(self):
        code, out = run_check({}, PART_TREE)
        self.assertEqual(code, 0, out)
        cases = [
            ("another header of the module around the part",
             {"top/main.cpp": '#include "base/parts.h"\n#include "base/base.h"\n'},
             "top/main.cpp:2: top includes base/base.h of base, which its row does not allow"),
            ("the part's header without linking the part",
             {"top/CMakeLists.txt": "add_executable(top main.cpp)\n"
                                    "target_link_libraries(top PRIVATE Middle)\n"},
             "top/main.cpp:2: top includes base/parts.h of Parts without linking Parts itself"),
            ("the part including the module around it",
             {"base/src/parts.cpp": '#include "base/parts.h"\n#include "base/base.h"\n'},
             "base/src/parts.cpp:2: Parts includes base/base.h of base, which its row does "
             "not allow"),
            ("the part including an internal header of the module around it",
             {"base/src/parts.cpp": '#include "base_internal.h"\n'},
             'base/src/parts.cpp:1: "base_internal.h" reaches into base/'),
            ("the part linking what its row does not name",
             {"base/CMakeLists.txt": PART_TREE["base/CMakeLists.txt"] +
                                     "target_link_libraries(Parts PRIVATE Base)\n"},
             "base/CMakeLists.txt: Parts links base, which its row does not allow"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                code, out = run_check(changes, PART_TREE)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
