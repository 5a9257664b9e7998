"""The classes gb2utf8-tree gives real files, against the truth: the goals on real corpora.

    test_classes.py <gb2utf8-tree> <AllChar.txt> [unittest options]

The corpora are built from installed Debian packages (see corpora.py for every source): GB2312
(and CP936) text, UTF-8 text, Big5 text, other encodings and binary files, whole and in pieces of
60 to 400 bytes. The goals: no GB2312 file given another class, no UTF-8 file and no binary file
converted (their outputs are their bytes), at most 1 % of the Big5 files converted. The table
of classes against the truth is printed.
"""

import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpora  # noqa: E402

TREE = ""
ALLCHAR = ""
CONVERTED = ("converted", "converted-with-errors")
STATUSES = ["converted", "converted-with-errors", "utf-8", "binary", "other-encoding", "failed"]


class Classes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gb2utf8-tree-classes-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_real_files_get_their_class(self):
        if shutil.which("msgunfmt") is None:
            self.skipTest("msgunfmt (gettext) is not installed")
        files = corpora.build(os.path.join(self.dir, "src"))
        truths = collections.Counter(truth for _, truth, _ in files)
        if truths["gb2312"] < 100 or truths["big5"] < 100:
            self.skipTest(f"too few zh_CN and zh_TW catalogues installed: {dict(truths)}")
        report = os.path.join(self.dir, "report.json")
        run = subprocess.run([TREE, "--table", ALLCHAR, "--report", report, "-q",
                              os.path.join(self.dir, "src"), os.path.join(self.dir, "dst")],
                             capture_output=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        with open(report, encoding="utf-8") as lines:
            status = {entry["path"]: entry["status"] for entry in map(json.loads, lines)}
        table = collections.defaultdict(collections.Counter)
        wrong = collections.defaultdict(list)
        for path, truth, source in files:
            got = status[path]
            table[truth][got] += 1
            if (truth == "gb2312") != (got in CONVERTED):
                wrong[truth].append(f"{got}: {path} ({source})")
            if got not in CONVERTED:
                with open(path, "rb") as f, open(path.replace("/src/", "/dst/", 1), "rb") as g:
                    self.assertTrue(f.read() == g.read(), f"{path} ({got}) was not copied whole")
        print("\nclasses against the truth (files):", file=sys.stderr)
        print(f"{'truth':<8}" + "".join(f"{s:>23}" for s in STATUSES), file=sys.stderr)
        for truth in ("gb2312", "utf8", "big5", "other", "binary"):
            print(f"{truth:<8}" + "".join(f"{table[truth][s]:>23}" for s in STATUSES),
                  file=sys.stderr)
        for truth, paths in wrong.items():
            print(f"{truth}, not as it should be: " + "; ".join(paths[:10]), file=sys.stderr)
        self.assertEqual(wrong["gb2312"], [])
        self.assertEqual(wrong["utf8"], [])
        self.assertEqual(wrong["binary"], [])
        self.assertLessEqual(len(wrong["big5"]), truths["big5"] // 100)
        # Japanese and Korean text in its own encodings, UTF-16: few enough taken for GB2312.
        self.assertLessEqual(len(wrong["other"]), truths["other"] * 2 // 100)


def main():
    global TREE, ALLCHAR
    TREE, ALLCHAR = (os.path.abspath(p) for p in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
