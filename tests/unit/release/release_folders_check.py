"""Keeps the release folders in one direction: a file includes only headers of
its own folder or of folders before it in the order that release/README.md
gives on its "Folder order, bottom up:" line."""
import os
import re
import tempfile
import unittest

RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "system", "engine", "src",
                       "release")
ORDER_LINE = "Folder order, bottom up:"
INCLUDE = re.compile(r'^\s*#\s*include\s+"release/([^"]+)"')


def read_order(release):
    with open(os.path.join(release, "README.md")) as f:
        for line in f:
            if line.startswith(ORDER_LINE):
                return re.findall(r"`([^`]+)/`", line)
    raise AssertionError("release/README.md has no line \"%s\"" % ORDER_LINE)


def folder_of(path, order):
    """The folder of the order that holds `path` (relative to release/), the deepest one."""
    found = [f for f in order if path.startswith(f + "/")]
    return max(found, key=len) if found else None


def wrong_edges(release):
    """Each include that climbs the order, and each source file outside it, as a text."""
    order = read_order(release)
    rank = {f: i for i, f in enumerate(order)}
    wrong = []
    for top, _, files in os.walk(release):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(top, name), release)
            own = folder_of(path, order)
            if own is None:
                wrong.append("%s: in no folder of the order" % path)
                continue
            with open(os.path.join(top, name)) as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = folder_of(match.group(1), order)
                    if target is None or rank[target] > rank[own]:
                        wrong.append("%s:%d: %s includes %s" % (path, number, own, match.group(1)))
    return wrong


class Fixture:
    """A release folder of files {path: text} and a README with that order."""

    def __init__(self, order, files):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        with open(os.path.join(self.root, "README.md"), "w") as f:
            f.write("%s %s\n" % (ORDER_LINE, " < ".join("`%s/`" % o for o in order)))
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), "w") as f:
                f.write(text)

    def close(self):
        self._tmp.cleanup()


class FolderOrder(unittest.TestCase):
    def test_engine_release_folders_follow_the_order(self):
        order = read_order(RELEASE)
        self.assertGreaterEqual(len(order), 8, order)
        self.assertEqual(wrong_edges(RELEASE), [])

    def test_fixtures(self):
        order = ["a", "b", "b/c", "d"]
        cases = [
            ("down and within", {"d/x.cpp": '#include "release/a/y.h"\n#include "release/d/z.h"\n',
                                 "b/c/k.h": '#include "release/b/m.h"\n'}, []),
            ("climbs", {"a/y.cpp": '// one\n#include "release/d/z.h"\n'}, ["a/y.cpp:2: a includes d/z.h"]),
            ("parent into its sub-folder", {"b/m.cpp": '#include "release/b/c/k.h"\n'},
             ["b/m.cpp:1: b includes b/c/k.h"]),
            ("folder outside the order", {"e/q.h": ""}, ["e/q.h: in no folder of the order"]),
            ("include of a folder outside the order", {"d/x.cpp": '#  include "release/e/q.h"\n'},
             ["d/x.cpp:1: d includes e/q.h"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                fixture = Fixture(order, files)
                try:
                    self.assertEqual(wrong_edges(fixture.root), expected)
                finally:
                    fixture.close()


if __name__ == "__main__":
    unittest.main()
