"""Fails when a folder of the library includes a header of a folder at its own level or
above it: the library's folders depend on each other one way, from the top down, as
docs/architecture.md shows them.

Usage: check_layers.py <source folder of the library>
"""
import pathlib
import re
import sys

# Top first. A folder may include headers of its own folder and of any folder on a lower
# line; folders on one line are peers and stay out of each other.
LAYERS = [
    ["entry"],
    ["indications", "mi"],
    ["registration"],
    ["frame"],
    ["wire"],
    ["platform/epm"],
    ["platform/rpc"],
    ["platform/ndr"],
    ["platform/dce"],
    ["platform"],
]

# "wire/records.h" is of wire/, "platform/rpc/pdu.h" of platform/rpc/, "platform/allocation.h"
# of platform/ itself.
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+(?:/[a-z_]+)?)/', re.MULTILINE)


def folder_of(relative):
    parts = relative.parts
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def rank_of():
    return {folder: rank for rank, line in enumerate(LAYERS) for folder in line}


def violations(source):
    ranks = rank_of()
    found = []
    for path in sorted(source.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        folder = folder_of(path.relative_to(source))
        if folder not in ranks:
            if len(path.relative_to(source).parts) > 1:
                found.append(f"{path.relative_to(source)}: folder '{folder}' has no place in the layers")
            continue
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            if included == folder or included not in ranks:
                continue
            if ranks[included] <= ranks[folder]:
                found.append(f"{path.relative_to(source)} includes {included}/, which is not below {folder}/")
    return found


def main():
    source = pathlib.Path(sys.argv[1])
    present = {p.name for p in source.iterdir() if p.is_dir()} | {
        "platform/" + p.name for p in (source / "platform").iterdir() if p.is_dir()}
    if not present & set(rank_of()):
        print(f"no folder of the library under {source}")
        return 1
    found = violations(source)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the order of the layers")
        return 1
    print("every folder includes only folders below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
