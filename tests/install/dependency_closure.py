#!/usr/bin/env python3
"""Checks that the files an installed program uses come from its own package or from the Debian
packages its dependencies bring, so a clean system with only those installed has them all.

Usage: dependency_closure.py PACKAGE.deb ROOT < paths

Reads one absolute path a line (mapped files, ldd's resolved libraries). A path inside ROOT is
the package's own. Any other path under /usr (or /lib, /bin, /etc, /opt) must be owned by a
package that the .deb's Depends, Pre-Depends and Recommends (installed by default) reach, directly or through the dependencies of
those packages, or by an Essential package. Paths of caches, the runtime folder and memory
objects are not files of any package and are passed over. Prints each uncovered path with its
owner and exits 1 when there is one.
"""

import os
import re
import subprocess
import sys

CHECKED_PREFIXES = ("/usr/", "/lib/", "/lib64/", "/bin/", "/sbin/", "/etc/", "/opt/")


def relation_names(field):
    """Each clause of a Depends-like field as the list of its alternatives' package names."""
    clauses = []
    for clause in field.split(","):
        names = []
        for alternative in clause.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip()
            name = name.split(":")[0]
            if name:
                names.append(name)
        if names:
            clauses.append(names)
    return clauses


def installed_packages():
    out = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Status}\t${Essential}\t${Provides}\t${Depends}\t${Pre-Depends}\n"],
        check=True, capture_output=True, text=True).stdout
    depends, provides, essential = {}, {}, set()
    for line in out.splitlines():
        name, status, is_essential, provided, deps, predeps = (line.split("\t") + [""] * 6)[:6]
        if status != "installed":
            continue
        depends.setdefault(name, []).extend(relation_names(deps) + relation_names(predeps))
        for clause in relation_names(provided):
            for virtual in clause:
                provides.setdefault(virtual, set()).add(name)
        if is_essential == "yes":
            essential.add(name)
    return depends, provides, essential


def closure(start_clauses, depends, provides):
    """Every installed package reachable from the clauses; any installed alternative counts."""
    reached, todo = set(), [c for c in start_clauses]
    while todo:
        clause = todo.pop()
        for name in clause:
            for candidate in {name} | provides.get(name, set()):
                if candidate in depends and candidate not in reached:
                    reached.add(candidate)
                    todo.extend(depends[candidate])
    return reached


def owners(paths):
    """The packages owning each path; merged /usr means dpkg may know a library as /lib/..."""
    found = {}
    pending = list(paths)
    for attempt in range(2):
        if not pending:
            break
        query = pending if attempt == 0 else [re.sub(r"^/usr(?=/(lib|lib64|bin|sbin)/)", "", p) for p in pending]
        out = subprocess.run(["dpkg-query", "-S"] + query, capture_output=True, text=True).stdout
        by_query = {}
        for line in out.splitlines():
            packages, _, path = line.partition(": ")
            by_query.setdefault(path.strip(), set()).update(p.strip().split(":")[0] for p in packages.split(","))
        still = []
        for original, asked in zip(pending, query):
            if asked in by_query:
                found[original] = by_query[asked]
            else:
                still.append(original)
        pending = still
    return found


def main():
    deb, root = sys.argv[1], os.path.realpath(sys.argv[2])
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Depends", "Pre-Depends", "Recommends"], check=True,
                            capture_output=True, text=True).stdout
    field_text = " ".join(line.partition(":")[2] for line in fields.splitlines() if ":" in line)
    depends, provides, essential = installed_packages()
    reached = closure(relation_names(field_text) + [[e] for e in essential], depends, provides)

    paths = sorted({line.strip() for line in sys.stdin if line.strip()})
    outside = [p for p in paths if not (p + "/").startswith(root + "/") and p.startswith(CHECKED_PREFIXES)]
    own = [p for p in paths if (p + "/").startswith(root + "/")]
    found = owners(outside)
    uncovered = []
    for path in outside:
        packages = found.get(path)
        if not packages:
            uncovered.append(f"{path}: owned by no package")
        elif not packages & reached:
            uncovered.append(f"{path}: from {', '.join(sorted(packages))}, which the dependencies do not bring")
    for line in uncovered:
        print(line)
    print(f"dependency_closure: {len(own)} files of the package, {len(outside)} from {len(reached)} reachable "
          f"packages, {len(uncovered)} uncovered")
    return 1 if uncovered else 0


if __name__ == "__main__":
    sys.exit(main())
