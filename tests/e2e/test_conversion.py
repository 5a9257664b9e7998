#!/usr/bin/env python3
"""Conversions on real files, and how typed names find and create host files."""

import os

import e2e_common as e2e


def table_entries():
    """What each code of the 94 x 94 square converts to, read from AllChar.txt on its own terms:
    one CR LF line per code, its first three bytes, blanks at the end removed."""
    lines = e2e.read_bytes(e2e.ALLCHAR).split(b"\r\n")
    assert lines[-1] == b"" and len(lines) - 1 == 94 * 94, "AllChar.txt: 8836 lines ending CR LF"
    assert not any(b"\r" in line or b"\n" in line or b"\0" in line for line in lines)
    return [line[:3].rstrip(b" ") for line in lines[:-1]]


class Conversion(e2e.ScratchTest):
    def test_sample_converts_to_its_expected_output(self):
        self.put("sample.txt", e2e.sample())
        run = self.run_program("sample.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())

    def test_every_code_of_the_square_and_bad_pairs(self):
        codes = [bytes([lead, trail]) for lead in range(0xA1, 0xFF) for trail in range(0xA1, 0xFF)]
        entries = table_entries()
        # Each code alone on a line, then pairs outside the range and a lead byte dropped before
        # an ASCII byte; the output spans many 512-byte buffers.
        data = b"".join(code + b"\r\n" for code in codes) + b"\x80\xff\xa1\xa0\xb0A\xfe\xfe\xb0"
        expected = b"".join(entry + b"\r\n" for entry in entries) + b"(80FF)(A1A0)A" + entries[-1]
        self.put("IN.TXT", data)
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), expected)

    def test_input_ends_at_its_first_end_of_file_byte(self):
        self.put("IN.TXT", b"ab\xb0\xa1\x1acd\xb0\xa1")
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), b"ab" + table_entries()[1410])

    def test_empty_input_gives_an_empty_output(self):
        self.put("IN.TXT", b"")
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), b"")

    def test_existing_output_is_replaced_exactly(self):
        # Outputs that are written at the close, and one longer than the program holds back
        # (its first bytes reach the file while the old content is still there).
        cases = ((b"z" * 5000, e2e.sample(), e2e.sample_expected()),
                 (b"old content", b"", b""),
                 (b"z" * 1_500_000, e2e.sample() * 1000, e2e.sample_expected() * 1000),
                 (b"z" * 100, e2e.sample() * 1000, e2e.sample_expected() * 1000))
        for old, new_input, expected in cases:
            with self.subTest(old_length=len(old), input_length=len(new_input)):
                self.put("IN.TXT", new_input)
                self.put("OUT.TXT", old)
                run = self.run_program("in.txt", "out.txt", changes=["OUT.TXT"])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get("OUT.TXT"), expected)

    def test_output_name_forms(self):
        # (arguments, the entry they create)
        cases = (
            (["in.txt", "out.txt"], "OUT.TXT"),
            (["in.txt out.txt"], "OUT.TXT"),
            (["   in.txt", "out.txt"], "OUT.TXT"),
            (["in.txt", "out.txt "], "OUT.TXT"),
            (["in.txt", "longoutputname"], "LONGOUTP.UTN"),
            (["in.txt", "a.text"], "A.TEX"),
            (["in.txt", "b", "c"], "B C"),
            (["in.txt", ".\\sub\\..\\out.txt"], "OUT.TXT"),
        )
        self.put("IN.TXT", e2e.sample())
        os.mkdir(self.path("sub"))
        for args, created in cases:
            with self.subTest(args=args):
                run = self.run_program(*args, creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
                os.remove(self.path(created))


class Lookup(e2e.ScratchTest):
    def test_input_found_whatever_its_case(self):
        self.put("Input.Txt", e2e.sample())
        run = self.run_program("input.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())

    def test_existing_output_replaced_under_its_own_spelling(self):
        self.put("IN.TXT", e2e.sample())
        self.put("Out.Txt", b"older and longer " * 100)
        run = self.run_program("in.txt", "out.txt", changes=["Out.Txt"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("Out.Txt"), e2e.sample_expected())

    def test_long_directory_reached_by_its_whole_name_only(self):
        os.mkdir(self.path("Documents"))
        self.put(os.path.join("Documents", "in"), e2e.sample())
        for typed_input, typed_output in (("documents\\in", "out.txt"),
                                          ("Documents/in", "out.txt"),
                                          ("in.txt", "documents\\out.txt")):
            with self.subTest(input=typed_input, output=typed_output):
                created = "OUT.TXT" if typed_output == "out.txt" else os.path.join("Documents",
                                                                                 "OUT.TXT")
                if typed_input == "in.txt":
                    self.put("IN.TXT", e2e.sample())
                run = self.run_program(typed_input, typed_output, creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
                os.remove(self.path(created))
        # Its 8.3 abbreviation names no directory.
        run = self.run_program("DOCUMENT.S/in", "out.txt")
        self.assert_error(run, 76, e2e.AT_INPUT)

    def test_full_paths_through_the_host_directories(self):
        self.put("Input.Txt", e2e.sample())
        real = os.path.realpath(self.dir)
        for typed in ("c:" + real.replace("/", "\\") + "\\input.txt", real + "/input.txt"):
            with self.subTest(typed=typed):
                run = self.run_program(typed, "out.txt", creates=["OUT.TXT"])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())
                os.remove(self.path("OUT.TXT"))

    def test_whole_names_that_meet_take_the_first_entry_in_byte_order(self):
        self.put("abcdefghijk", b"second")
        self.put("Abcdefghijk", b"first")
        run = self.run_program("abcdefghijk", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), b"first")
        # The abbreviation reaches neither.
        os.remove(self.path("OUT.TXT"))
        run = self.run_program("abcdefgh.ijk", "out.txt")
        self.assert_error(run, 53, e2e.AT_INPUT)

    def test_host_name_without_a_short_form_is_not_found(self):
        # "report.final.txt" holds two dots, so no typed name reaches it.
        self.put("report.final.txt", e2e.sample())
        run = self.run_program("report.fin", "out.txt")
        self.assert_error(run, 53, e2e.AT_INPUT)

    def test_null_device_as_output_writes_nothing(self):
        self.put("IN.TXT", e2e.sample())
        for output in ("nul", "nul.txt", "NUL", "c:\\nul"):
            with self.subTest(output=output):
                run = self.run_program("in.txt", output)
                self.assertEqual((run.status, run.output), (0, b""))

    def test_null_device_as_input_gives_an_empty_output(self):
        for typed in ("/dev/null", "nul"):
            with self.subTest(input=typed):
                run = self.run_program(typed, "out.txt", creates=["OUT.TXT"])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get("OUT.TXT"), b"")
                os.remove(self.path("OUT.TXT"))

    def test_full_device_as_output_is_a_device_error(self):
        self.put("IN.TXT", e2e.sample())
        run = self.run_program("in.txt", "/dev/full")
        self.assert_error(run, 57, e2e.AT_CONVERT)

    def test_screen_and_console_show_the_converted_text(self):
        self.put("IN.TXT", e2e.sample())
        for output in ("scrn:", "cons:", "con", "con.txt"):
            with self.subTest(output=output):
                run = self.run_program("in.txt", output)
                self.assertEqual((run.status, run.output), (0, e2e.sample_expected()))

    def test_control_bytes_reach_the_screen_unchanged(self):
        text = b"\x00\x01\x7f\r\n\t" + bytes(range(0x20, 0x7f))
        self.put("IN.TXT", text)
        run = self.run_program("in.txt", "scrn:")
        self.assertEqual((run.status, run.output), (0, text))

if __name__ == "__main__":
    e2e.main()
