#!/usr/bin/env python3
"""Holds the sources under src/ to the module graph their CMakeLists state.

Usage: module_graph.py SRC_DIR    checks the tree, lists every fault, exits 1 on any
       module_graph.py --self-test

Each folder of SRC_DIR is a module; the vizidu_* names in the
target_link_libraries of its own target are the modules it may use. The rules:

- An #include "other/..." in any file of a module names the module itself or
  one it links. Unit tests (*_test.cpp) and test helpers (*testing.h) count as
  their module's files here: they build into the one test binary, which links
  everything, so only this check keeps them to their module's side of the graph.
- A header (not a test helper) that includes another module's header exposes
  it, so that module is linked PUBLIC; one that no header includes is PRIVATE.
- A linked module is included by some source or header of the module (tests
  do not count: a module links what its own code uses).
- The modules listed in src/CMakeLists.txt come in dependency order, so the
  graph has no cycles.
"""

import os
import re
import sys
import tempfile
import unittest

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([A-Za-z0-9_]+)/', re.MULTILINE)
LINK_CALL = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.DOTALL)
MODULE_LIST = re.compile(r"set\s*\(\s*vizidu_modules\s+([^)]*)\)")
SCOPES = ("PUBLIC", "PRIVATE", "INTERFACE")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def declared_links(cmake_text):
    """{module: scope} for the vizidu_* libraries the module's own target links."""
    links = {}
    for call in LINK_CALL.finditer(strip_comments(cmake_text)):
        words = call.group(1).split()
        if not words or words[0] == "vizidu_tests":
            continue
        scope = "PUBLIC"  # what CMake assumes without a keyword
        for word in words[1:]:
            if word in SCOPES:
                scope = word
            elif word.startswith("vizidu_"):
                links[word[len("vizidu_"):]] = scope
    return links


def is_test_file(name):
    return name.endswith("_test.cpp") or name.endswith("testing.h")


def module_files(module_dir):
    for name in sorted(os.listdir(module_dir)):
        if name.endswith((".h", ".cpp", ".h.in")):
            yield name


def includes(path, modules):
    """(line number, included module) for each include of a module's header."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in INCLUDE.finditer(text):
        if m.group(1) in modules:
            yield text.count("\n", 0, m.start()) + 1, m.group(1)


def check(src):
    """Every fault found under src, one line each."""
    modules = sorted(d for d in os.listdir(src) if os.path.isfile(os.path.join(src, d, "CMakeLists.txt")))
    faults = []
    order = []
    top = os.path.join(src, "CMakeLists.txt")
    if os.path.isfile(top):
        with open(top, encoding="utf-8") as f:
            listed = MODULE_LIST.search(strip_comments(f.read()))
        order = listed.group(1).split() if listed else []
    for module in modules:
        where = os.path.join(src, module)
        with open(os.path.join(where, "CMakeLists.txt"), encoding="utf-8") as f:
            links = declared_links(f.read())
        used, exposed = set(), set()
        for name in module_files(where):
            rel = "%s/%s" % (module, name)
            test = is_test_file(name)
            header = name.endswith((".h", ".h.in")) and not test
            for line, other in includes(os.path.join(where, name), modules):
                if other == module:
                    continue
                if other not in links:
                    faults.append('%s:%d: includes "%s/..." but %s does not link vizidu_%s'
                                  % (rel, line, other, module, other))
                    continue
                if not test:
                    used.add(other)
                if header:
                    exposed.add(other)
                    if links[other] == "PRIVATE":
                        faults.append('%s:%d: a header includes "%s/...", so %s links vizidu_%s PUBLIC'
                                      % (rel, line, other, module, other))
        for other, scope in sorted(links.items()):
            cmake = "%s/CMakeLists.txt" % module
            if other not in modules:
                faults.append("%s: links vizidu_%s, which is no module" % (cmake, other))
            elif other not in used:
                faults.append("%s: links vizidu_%s, which no source of %s includes" % (cmake, other, module))
            elif scope != "PRIVATE" and other not in exposed:
                faults.append("%s: links vizidu_%s %s, but no header of %s includes it: make it PRIVATE"
                              % (cmake, other, scope, module))
            if module in order and other in order and order.index(other) > order.index(module):
                faults.append("%s: links vizidu_%s, which src/CMakeLists.txt lists after %s"
                              % (cmake, other, module))
    return faults


class SelfTest(unittest.TestCase):
    """The rules on a tiny tree: a sound one, then one fault planted at a time."""

    def tree(self, files):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        sound = {
            "CMakeLists.txt": "set(vizidu_modules base low high)\n",
            "base/CMakeLists.txt": "add_library(vizidu_base STATIC b.cpp)\n",
            "base/b.h": "#include <sys/types.h>\n",
            "low/CMakeLists.txt": "target_link_libraries(vizidu_low PUBLIC vizidu_base)\n"
                                  "target_link_libraries(vizidu_tests PRIVATE vizidu_low)\n",
            "low/l.h": '#include "base/b.h"\n',
            "high/CMakeLists.txt": "target_link_libraries(vizidu_high\n  PUBLIC vizidu_low # what h.h shows\n"
                                   "  PRIVATE vizidu_base)\n",
            "high/h.h": '#include "low/l.h"\n',
            "high/h.cpp": '#include "high/h.h"\n#include "base/b.h"\n',
            "high/h_test.cpp": '#include "low/l.h"\n',
        }
        sound.update(files)
        for rel, text in sound.items():
            if text is None:
                continue
            path = os.path.join(root.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return root.name

    def test_rules(self):
        cases = [
            ("sound", {}, []),
            ("include across the graph", {"low/l.cpp": '#include "base/b.h"\n\n#include "high/h.h"\n'},
             ['low/l.cpp:3: includes "high/..." but low does not link vizidu_high']),
            ("test across the graph", {"low/l_test.cpp": '#include <high/h.h>\n'},
             ['low/l_test.cpp:1: includes "high/..." but low does not link vizidu_high']),
            ("test helper across the graph", {"base/testing.h": '#include "low/l.h"\n'},
             ['base/testing.h:1: includes "low/..." but base does not link vizidu_low']),
            ("header exposes a private link",
             {"high/CMakeLists.txt": "target_link_libraries(vizidu_high PRIVATE vizidu_low vizidu_base)\n"},
             ['high/h.h:1: a header includes "low/...", so high links vizidu_low PUBLIC']),
            ("public link no header needs",
             {"high/CMakeLists.txt": "target_link_libraries(vizidu_high PUBLIC vizidu_low vizidu_base)\n"},
             ["high/CMakeLists.txt: links vizidu_base PUBLIC, but no header of high includes it: make it PRIVATE"]),
            ("link only a test uses", {"high/h.h": "", "high/h.cpp": '#include "base/b.h"\n'},
             ["high/CMakeLists.txt: links vizidu_low, which no source of high includes"]),
            ("link to no module",
             {"low/CMakeLists.txt": "target_link_libraries(vizidu_low PUBLIC vizidu_base PRIVATE vizidu_gone)\n"},
             ["low/CMakeLists.txt: links vizidu_gone, which is no module"]),
            ("listed out of order", {"CMakeLists.txt": "set(vizidu_modules base high low)\n"},
             ["high/CMakeLists.txt: links vizidu_low, which src/CMakeLists.txt lists after high"]),
            ("unknown folders and system headers pass", {"high/x.cpp": '#include "gtest/gtest.h"\n#include <sys/un.h>\n'},
             []),
        ]
        for name, files, faults in cases:
            with self.subTest(name):
                self.assertEqual(check(self.tree(files)), faults)


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if unittest.main(argv=argv[:1], exit=False).result.wasSuccessful() else 1
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print("%d include(s) or link(s) break the module graph" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
