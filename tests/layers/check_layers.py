#!/usr/bin/env python3
"""Refuses an include that points the wrong way between the layers.

Each layer is a folder; its files may include the project's own headers only from the folders
it is allowed to use, and only the platform layer (and gb2utf8-tree, which is a program of its
own on the host) may include the host's headers. Run with the project's folder; prints every
wrong-way include as FILE:LINE and exits 1 when there is one.
"""
import pathlib
import re
import sys

# The project's folders a layer's files must not include from.
REFUSED = {
    "core": {"runtime", "platform", "tree", "converter"},
    "platform": {"runtime", "converter", "tree"},
    "runtime": {"converter", "tree"},
    "converter": {"tree"},
    "tree": {"runtime", "platform", "converter"},
}
# Nothing above the platform calls the host.
NO_HOST_HEADERS = {"core", "runtime", "converter"}
HOST_HEADER = re.compile(
    r"^(unistd|fcntl|dirent|signal|termios|pthread|windows|winbase|io|direct)\.h$|^sys/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def wrong_way_includes(root):
    found = []
    for layer, refused in REFUSED.items():
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in {".hpp", ".cpp", ".in"}:
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                where = f"{path.relative_to(root)}:{number}"
                if kind == '"' and name.split("/")[0] in refused:
                    found.append(f"{where}: {layer}/ includes {name}")
                elif kind == "<" and layer in NO_HOST_HEADERS and HOST_HEADER.search(name):
                    found.append(f"{where}: {layer}/ includes the host's {name}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = wrong_way_includes(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
