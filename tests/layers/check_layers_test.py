#!/usr/bin/env python3
"""The layer check on small trees: what it refuses, with which line, and what it lets through."""

import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "cmake" / "check_layers.py"
TABLE_OF_THE_BUILD = CHECK.parent / "layers.txt"

TABLE = """\
error:
capture: error
encode: error capture
network: error capture encode
"""


def run(files, targets, table=TABLE):
    """Runs the check on a tree of `files` ({path: text}) with `targets`
    ({name: (folder, sources, links, interface links)}); returns (exit code, its errors, stamp)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for path, text in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        for folder, *_ in targets.values():
            (root / folder).mkdir(parents=True, exist_ok=True)
            (root / folder / "CMakeLists.txt").touch()
        (root / "layers.txt").write_text(table)
        lines = []
        for name, (folder, sources, links, interface) in targets.items():
            absolute = ";".join(str(root / folder / s) for s in sources)
            fields = [name, str(root / folder), absolute, ";".join(links), ";".join(interface)]
            lines.append("|".join(fields))
        (root / "targets.txt").write_text("\n".join(lines) + "\n")
        stamp = root / "checked.stamp"
        done = subprocess.run([sys.executable, CHECK, root, root / "layers.txt",
                               root / "targets.txt", stamp], capture_output=True, text=True)
        return done.returncode, done.stderr, stamp.exists()


CORE = "remote_desktop_core"


def includes(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


FRAME_HPP = f"{CORE}/capture/frame.hpp"
ERROR_HPP = f"{CORE}/error/core_error.hpp"
ENCODER_HPP = f"{CORE}/encode/encoder.hpp"
FRAME = {FRAME_HPP: includes(ERROR_HPP),
         f"{CORE}/capture/frame.cpp": includes(FRAME_HPP),
         ERROR_HPP: "#pragma once\n",
         f"{CORE}/error/core_error.cpp": includes(ERROR_HPP)}
ERROR = {"rd_error": (f"{CORE}/error", ["core_error.cpp"], [], [])}
LINKED_FRAME = ERROR | {"rd_frame": (f"{CORE}/capture", ["frame.cpp"], ["rd_error"], ["rd_error"])}


class CheckLayersTest(unittest.TestCase):
    def test_refusals(self):
        cases = [
            ("an include of a folder above",
             FRAME | {f"{CORE}/capture/frame.cpp": includes(FRAME_HPP)
                      + "#include <remote_desktop_core/network/utf8.hpp>\n"},
             LINKED_FRAME,
             f'{CORE}/capture/frame.cpp:2: capture may not include network '
             f'("remote_desktop_core/network/utf8.hpp"); capture may include: error'),
            ("the core including the app",
             FRAME | {ERROR_HPP: includes("remote_desktop_app/state.hpp")},
             LINKED_FRAME,
             f'{CORE}/error/core_error.hpp:1: error may not include app'),
            ("a link to a library of a folder above",
             FRAME | {f"{CORE}/network/utf8.cpp": "\n"},
             LINKED_FRAME | {"rd_utf8": (f"{CORE}/network", ["utf8.cpp"], [], []),
                             "rd_frame": (f"{CORE}/capture", ["frame.cpp"], ["rd_error", "rd_utf8"],
                                          ["rd_error"])},
             f"{CORE}/capture/CMakeLists.txt: rd_frame links rd_utf8 of network, which capture may "
             f"not include"),
            ("a header-only library passing on a library of a folder above",
             FRAME | {f"{CORE}/network/utf8.cpp": "\n"},
             ERROR | {"rd_utf8": (f"{CORE}/network", ["utf8.cpp"], [], []),
                      "rd_frame": (f"{CORE}/capture", [], [], ["rd_error", "rd_utf8"])},
             f"{CORE}/capture/CMakeLists.txt: rd_frame links rd_utf8 of network, which capture may "
             f"not include"),
            ("a header of another folder reached without a link",
             FRAME,
             ERROR | {"rd_frame": (f"{CORE}/capture", ["frame.cpp"], [], [])},
             f'{CORE}/capture/frame.hpp:1: rd_frame includes '
             f'"remote_desktop_core/error/core_error.hpp" but links no library of error'),
            ("a private link of a linked library, which carries no include folder",
             FRAME | {f"{CORE}/encode/encoder.cpp": includes(FRAME_HPP),
                      f"{CORE}/network/codec.cpp": includes(ENCODER_HPP, FRAME_HPP),
                      ENCODER_HPP: "#pragma once\n"},
             LINKED_FRAME | {
                 "rd_encode": (f"{CORE}/encode", ["encoder.cpp"], ["rd_frame"],
                               ["$<LINK_ONLY:rd_frame>"]),
                 "rd_codec": (f"{CORE}/network", ["codec.cpp"], ["rd_encode"], [])},
             f'{CORE}/network/codec.cpp:2: rd_codec includes '
             f'"remote_desktop_core/capture/frame.hpp" but links no library of capture'),
            ("a folder the table does not name",
             FRAME | {f"{CORE}/stream/pipeline.cpp": "\n"},
             LINKED_FRAME,
             "layers.txt: no line for the folder stream"),
        ]
        for name, files, targets, message in cases:
            with self.subTest(name):
                code, errors, stamp = run(files, targets)
                self.assertNotEqual(code, 0)
                self.assertIn(message, errors)
                self.assertFalse(stamp)

    def test_layers_as_the_table_allows(self):
        cases = [
            ("includes and links downwards", FRAME, LINKED_FRAME),
            ("a header of another folder through an interface link, transitively",
             FRAME | {f"{CORE}/encode/encoder.cpp": includes(FRAME_HPP),
                      f"{CORE}/network/codec.cpp": includes(ENCODER_HPP, ERROR_HPP),
                      ENCODER_HPP: includes(FRAME_HPP)},
             LINKED_FRAME | {
                 "rd_encode": (f"{CORE}/encode", ["encoder.cpp"], ["rd_frame"], ["rd_frame"]),
                 "rd_codec": (f"{CORE}/network", ["codec.cpp"], ["rd_encode"], [])}),
            ("a folder allowed on a line of its own",
             FRAME | {f"{CORE}/network/codec.cpp": includes(f"{CORE}/stream/pipeline.hpp"),
                      f"{CORE}/stream/pipeline.hpp": "\n"},
             LINKED_FRAME),
        ]
        table = TABLE + "stream:\n# until it moves\nnetwork: stream\n"
        for name, files, targets in cases:
            with self.subTest(name):
                code, errors, stamp = run(files, targets, table)
                self.assertEqual(code, 0, errors)
                self.assertTrue(stamp)

    def test_table_of_the_build_keeps_the_direction(self):
        spec = importlib.util.spec_from_file_location("check_layers", CHECK)
        check_layers = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(check_layers)
        table = check_layers.read_table(TABLE_OF_THE_BUILD)
        forbidden = {
            "error": set(table) - {"error"},
            "log": set(table) - {"log"},
            "runtime": set(table) - {"runtime", "error", "log"},
            "unicode": set(table) - {"unicode"},
            "json": set(table) - {"json", "error", "log", "unicode"},
            "platform": set(table) - {"platform", "error", "log"},
        }
        for media in ("capture", "encode", "decode", "input"):
            forbidden[media] = {"network", "connection", "stream", "app"}
        forbidden["decode"] |= {"encode"}
        forbidden["network"] = {"connection", "stream", "app"}
        forbidden["stream"] = {"connection", "app"}
        forbidden["connection"] = {"app"}
        for folder, never in forbidden.items():
            with self.subTest(folder):
                self.assertIn(folder, table)
                self.assertFalse(table[folder] & never, f"{folder} may include {table[folder]}")


if __name__ == "__main__":
    unittest.main()
