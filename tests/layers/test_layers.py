#!/usr/bin/env python3
"""The project's includes point down the layers, and the check finds one that does not."""
import pathlib
import tempfile
import unittest

from check_layers import wrong_way_includes

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Layers(unittest.TestCase):
    def test_the_project_has_no_wrong_way_include(self):
        self.assertEqual(wrong_way_includes(ROOT), [])

    def test_a_wrong_way_include_is_named(self):
        cases = [
            ("runtime/files.cpp", "#include <sys/stat.h>"),
            ("core/exact_turn.hpp", '#include "runtime/runtime.hpp"'),
            ("core/exact_turn.hpp", "#include <unistd.h>"),
            ("platform/buffers.cpp", ' #  include "runtime/errors.hpp"'),
            ("runtime/errors.cpp", '#include "tree/tree_walk.hpp"'),
            ("tree/main.cpp", '#include "platform/services.hpp"'),
            ("converter/main.cpp", '#include "tree/folder.hpp"'),
        ]
        for file, line in cases:
            with self.subTest(file=file, line=line), tempfile.TemporaryDirectory() as scratch:
                root = pathlib.Path(scratch)
                path = root / file
                path.parent.mkdir(parents=True)
                path.write_text(f'#include "core/conversion.hpp"\n#include <cstdint>\n{line}\n')
                found = wrong_way_includes(root)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(f"{file}:3: "), found)

    def test_includes_that_point_down_pass(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            for file, line in [("converter/a.cpp", '#include "runtime/runtime.hpp"'),
                               ("runtime/a.cpp", '#include "platform/services.hpp"'),
                               ("tree/a.cpp", '#include "core/conversion.hpp"'),
                               ("tree/b.cpp", "#include <unistd.h>"),
                               ("platform/a.cpp", "#include <sys/stat.h>")]:
                (root / file).parent.mkdir(parents=True, exist_ok=True)
                (root / file).write_text(line + "\n")
            self.assertEqual(wrong_way_includes(root), [])


if __name__ == "__main__":
    unittest.main()
