#!/usr/bin/env python3
"""Fails when a file includes a header of a folder that its target does not link,
or an internal header ("x/name_internal.h") of another folder.

Every folder under src/ is one library (quivra_<folder>), every folder under
tests/ one test binary; a header "x/name.h" belongs to folder x, whose library
is quivra_x (for tests/common: the test-support library). A file may include
the headers of its own folder and of every library its target links, directly
or through a PUBLIC dependency of a linked library (as CMake passes usage
requirements on). Everything else is reported, since the shared include
directory would let it compile while the link graph says otherwise.

A header named "*_internal.h" holds helpers that only its own folder may
use: it may be included from src/<x> and from the tests of that folder,
tests/<x>, and from nowhere else, whatever the links allow.

The links are read from the CMake files themselves, so the check follows the
build as folders are added:
  quivra_add_library(<folder> DEPS <public...> PRIVATE_DEPS <private...>)
  quivra_add_test(<folder> LIBS <libs...>)
  add_library / add_executable / Python3_add_library(<target> ...) with
  target_link_libraries(<target> [PUBLIC|PRIVATE|INTERFACE] <libs...>)

Usage: scripts/check_includes.py [repository root]   (exit status 1 on a finding)
"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
CALL = re.compile(r"\b(\w+)\s*\(([^()]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
INTERNAL = re.compile(r"_internal\.h$")


class Target:
    def __init__(self, name, directory):
        self.name = name
        self.directory = directory  # relative to the root, e.g. "src/sparse"
        self.public = []
        self.private = []


def cmake_calls(text):
    text = re.sub(r"#[^\n]*", "", text)
    for m in CALL.finditer(text):
        yield m.group(1), m.group(2).split()


def split_keywords(args, keywords):
    """{keyword: [values]} for keyword-introduced groups of args."""
    groups, current = {}, None
    for a in args:
        if a in keywords:
            current = a
            groups.setdefault(a, [])
        elif current is not None:
            groups[current].append(a)
    return groups


def read_targets(root):
    targets = {}
    for cmake in sorted(root.glob("*/**/CMakeLists.txt")):
        directory = cmake.parent.relative_to(root).as_posix()
        if not directory.startswith(("src", "tests")):
            continue
        for name, args in cmake_calls(cmake.read_text()):
            if name == "quivra_add_library" and args:
                t = targets.setdefault(f"quivra_{args[0]}", Target(f"quivra_{args[0]}", directory))
                groups = split_keywords(args[1:], {"DEPS", "PRIVATE_DEPS"})
                t.public += groups.get("DEPS", [])
                t.private += groups.get("PRIVATE_DEPS", [])
            elif name == "quivra_add_test" and args:
                t = targets.setdefault(f"quivra_{args[0]}_tests", Target(f"quivra_{args[0]}_tests", directory))
                t.private += split_keywords(args[1:], {"LIBS"}).get("LIBS", [])
            elif name in ("add_library", "add_executable", "Python3_add_library") and args:
                targets.setdefault(args[0], Target(args[0], directory))
            elif name == "target_link_libraries" and args and args[0] in targets:
                t, scope = targets[args[0]], "PRIVATE"
                for a in args[1:]:
                    if a in ("PUBLIC", "PRIVATE", "INTERFACE"):
                        scope = a
                    elif scope == "PRIVATE":
                        t.private.append(a)
                    else:
                        t.public.append(a)
    return targets


def linked(target, targets):
    """Names of the targets whose headers `target` may use."""
    out, stack = {target.name}, list(target.public) + list(target.private)
    while stack:
        name = stack.pop()
        if name in out or name not in targets:
            continue
        out.add(name)
        stack += targets[name].public
    return out


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    targets = read_targets(root)
    # Folder name -> the library that owns its headers: src/<x> -> quivra_<x>;
    # tests/<x> belongs to the same library, or to the target built in
    # tests/<x> when there is no src/<x> (tests/common).
    owner = {}
    for t in targets.values():
        top, _, folder = t.directory.partition("/")
        if top == "src" and folder and "/" not in folder:
            owner[folder] = t.name
    for t in targets.values():
        top, _, folder = t.directory.partition("/")
        if top == "tests" and folder not in owner and not t.name.endswith("_tests"):
            owner[folder] = t.name
    # Directory -> the targets built from its files.
    by_dir = {}
    for t in targets.values():
        by_dir.setdefault(t.directory, []).append(t)

    findings = []
    for path in sorted(p for p in root.glob("*/**/*") if p.suffix in SOURCE_SUFFIXES):
        rel = path.relative_to(root)
        if rel.parts[0] not in ("src", "tests") or len(rel.parts) < 3:
            continue
        directory = "/".join(rel.parts[:2])
        builders = by_dir.get(directory)
        if not builders:
            continue
        own_folder = rel.parts[1]
        allowed = set().union(*(linked(t, targets) for t in builders))
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            folder = header.split("/", 1)[0] if "/" in header else None
            if folder is None or folder == own_folder or folder not in owner:
                continue
            line = text.count("\n", 0, m.start()) + 1
            if INTERNAL.search(header):
                findings.append(f"{rel}:{line}: includes \"{header}\", an internal header of folder {folder}")
            elif owner[folder] not in allowed:
                names = " or ".join(sorted(t.name for t in builders))
                findings.append(f"{rel}:{line}: includes \"{header}\", but {names} does not link {owner[folder]}")
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} include(s) of folders whose library is not linked or of internal headers",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
