#!/usr/bin/env python3
"""Checks that every source folder includes only folders below it.

The order is the build's own: the add_subdirectory calls of src/CMakeLists.txt,
followed into each folder's CMakeLists.txt, list the folders bottom-up. A file
may include headers of its own folder, of the folders listed before it, and
of the folders its own folder holds or is held by (a folder and its
subfolders are one unit to the others: platform/windows and its win32/ and
sim/, the executable's main.cpp and its role folders). Test files
(*_test.cpp, *_test.h, test_*.h, *_testing.h), test support and the lab,
which composes simulated machines, may also include test support
(tests/support, cmd/talvane/testing) and the simulated Windows facilities;
no product file may.

Usage: check_imports.py <repository root>
Prints each include that climbs, and exits 1 when there is one.
"""
import pathlib
import re
import sys

TEST_SUPPORT = ("tests/support", "cmd/talvane/testing")
SIMULATED = ("platform/windows/sim",)
# Folders whose files all may compose test support.
TEST_CONSUMERS = TEST_SUPPORT + SIMULATED + ("cmd/talvane-lab",)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUBDIR = re.compile(r'^\s*add_subdirectory\(\s*([^\s)]+)', re.M)


def ordered_folders(src: pathlib.Path, folder: str = "") -> list[str]:
    """The folders under src in the order the build adds them."""
    text = (src / folder / "CMakeLists.txt").read_text()
    order = []
    for sub in SUBDIR.findall(text):
        name = f"{folder}/{sub}" if folder else sub
        order.append(name)
        if (src / name / "CMakeLists.txt").exists():
            order.extend(ordered_folders(src, name))
    return order


def owner(path: str, folders: list[str]) -> str | None:
    """The deepest listed folder that holds `path` (a path under src/)."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_test_file(path: str) -> bool:
    name = path.rsplit("/", 1)[-1]
    return bool(re.search(r"(_test\.(cpp|h)|_testing\.h)$", name) or name.startswith("test_"))


def related(a: str, b: str) -> bool:
    """Whether one folder holds the other."""
    return a.startswith(b + "/") or b.startswith(a + "/")


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    src = root / "src"
    folders = ordered_folders(src)
    rank = {folder: i for i, folder in enumerate(folders)}
    climbs = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".h"):
            continue
        rel = file.relative_to(src).as_posix()
        home = owner(rel.rsplit("/", 1)[0], folders)
        if home is None:
            continue
        testing = is_test_file(rel) or home.startswith(TEST_CONSUMERS)
        for included in INCLUDE.findall(file.read_text(errors="replace")):
            if included.startswith("tests/support/") or included.startswith(
                    tuple(f + "/" for f in TEST_SUPPORT + SIMULATED)):
                if not testing:
                    climbs.append(f"{rel}: product code includes test support {included}")
                continue
            target = owner(included.rsplit("/", 1)[0], folders)
            if target is None or target == home or related(target, home):
                continue
            if rank[target] > rank[home]:
                climbs.append(f"{rel}: {home} includes {included} from {target}, above it")
    for line in climbs:
        print(line)
    if climbs:
        return 1
    print(f"{len(folders)} folders, every include from the same folder or one below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
