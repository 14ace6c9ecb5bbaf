#!/usr/bin/env python3
"""Which folder may include which: the layering of the program, checked on every #include.

Usage: include_rules.py [ROOT]   (ROOT defaults to the repository this script lives in)

Prints every include that crosses a line it may not cross, as file:line, and exits 1 when there
is one. System, Qt and third-party headers are always allowed; so is anything a folder includes
from itself. Folders outside the table (tests/, bench/, devstack/, fuzz/) may include anything.
"""

import fnmatch
import os
import re
import sys
from pathlib import Path

# The rules, most specific folder first: a source file follows the first row whose folder holds
# it. "<own>" is the folder the row matched (for plugins/*/, that one plug-in's folder). A target
# ending in "/" allows the whole folder, otherwise exactly that file; "*" is a glob within one
# path part.
RULES = [
    # (folder of the including file, what it may include besides system/Qt/third-party headers)
    ("app/screens/", ["app/", "engine/"]),
    ("app/connection/", ["<own>", "app/proximity/", "app/verification/", "app/hotkeys/", "app/platform/", "engine/"]),
    ("app/proximity/", ["<own>", "app/platform/", "app/verification/player_identity.h", "engine/"]),
    ("app/verification/", ["<own>", "app/platform/", "engine/"]),
    ("app/hotkeys/", ["<own>", "app/platform/", "engine/"]),
    ("app/platform/", ["<own>", "engine/"]),
    # A folder of app/ that has no row of its own yet is held to what a leaf unit may use.
    ("app/*/", ["<own>", "app/platform/", "engine/"]),
    ("app/", ["<own>", "app/platform/", "engine/"]),
    ("plugins/*/", ["<own>", "app/platform/", "engine/"]),
    # The registration list beside the plug-in folders is compiled into the host.
    ("plugins/", ["host/", "engine/", "plugins/*/*_plugin.h"]),
    ("engine/", ["<own>"]),
    ("host/", ["<own>", "engine/", "plugins/*/*_plugin.h"]),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".h.in", ".cpp.in")
SKIPPED_DIRS = {"build", "node_modules"}  # besides hidden ones (.git, .cache, .tools)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def _parts_match(pattern, path):
    """True when `path` (a list of parts) starts with `pattern`'s parts, each a glob of one part."""
    if len(path) < len(pattern):
        return False
    return all(fnmatch.fnmatchcase(q, p) for p, q in zip(pattern, path))


def rule_for(relpath):
    """The (folder it matched, allowed targets) row for a source file, or None when unruled."""
    parts = relpath.split("/")
    for folder, allowed in RULES:
        pattern = folder.rstrip("/").split("/")
        # A row names a folder, so the file must sit below it, not be it.
        if len(parts) > len(pattern) and _parts_match(pattern, parts):
            own = "/".join(parts[: len(pattern)]) + "/"
            return own, allowed
    return None


def allowed_target(target, own, allowed):
    parts = target.split("/")
    for entry in allowed:
        entry = own if entry == "<own>" else entry
        if entry.endswith("/"):
            pattern = entry.rstrip("/").split("/")
            if len(parts) > len(pattern) and _parts_match(pattern, parts):
                return True
        else:
            pattern = entry.split("/")
            if len(parts) == len(pattern) and _parts_match(pattern, parts):
                return True
    return False


def resolve(root, source, spelled, quoted, top_dirs):
    """The repository path an include names, or None for a system/Qt/third-party header.

    Quoted includes are looked up beside the including file, then from the root (the build adds
    the root to the include path). A quoted name found in neither place is a generated file
    (protobuf, moc) written beside its source's mirror in the build folder, so it counts as
    beside the including file. An angle include is ours only when it starts with one of our
    top-level folders and names a file there.
    """
    spelled = os.path.normpath(spelled)
    first = spelled.split("/")[0]
    if quoted:
        beside = os.path.normpath(os.path.join(os.path.dirname(source), spelled))
        if (root / beside).is_file():
            return beside
        if (root / spelled).is_file() or first in top_dirs:
            return spelled
        return beside
    if first in top_dirs and (root / spelled).is_file():
        return spelled
    return None


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(
            d for d in dirnames
            if not d.startswith(".") and not (rel_dir == "." and (d in SKIPPED_DIRS or d.startswith("build")))
        )
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_dir, name))


def check(root):
    """Every forbidden include under `root`, as (file, line, spelled include, rule folder)."""
    root = Path(root)
    top_dirs = {p.name for p in root.iterdir() if p.is_dir() and not p.name.startswith(".")}
    found = []
    for source in sources(root):
        rule = rule_for(source)
        if rule is None:
            continue
        own, allowed = rule
        try:
            text = (root / source).read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
        for number, line in enumerate(text.splitlines(), start=1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(root, source, m.group(2), m.group(1) == '"', top_dirs)
            if target is None or allowed_target(target, own, allowed):
                continue
            found.append((source, number, m.group(1) + m.group(2) + ('"' if m.group(1) == '"' else ">"), own))
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2]
    found = check(root)
    for source, number, spelled, own in found:
        print(f"{source}:{number}: #include {spelled}: {own} may not include it")
    if found:
        print(f"include rules: {len(found)} forbidden include(s); the rules are the table in {Path(__file__).name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
