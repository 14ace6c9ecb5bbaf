"""What scripts/run builds: everything devstack/run_world.sh starts and the files the program loads
at run time, and no other program or library (no test, no benchmark).

    run_target_test.py REPO BUILD_DIR   (BUILD_DIR a Ninja build)"""

import os
import re
import subprocess
import sys

REPO, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)


run = open(os.path.join(REPO, "scripts/run")).read()
builds = [line for line in run.splitlines() if re.match(r"\s*cmake --build\b", line)]
# A build without --target builds "all".
targets = [t for line in builds for t in (re.findall(r"--target\s+(\S+)", line) or ["all"])]
check(builds, "scripts/run builds nothing")

# The build folder's products that the world's script starts, as "$build/NAME".
world = open(os.path.join(REPO, "devstack/run_world.sh")).read()
started = set(re.findall(r'"\$build/([A-Za-z0-9_./-]+)"', world))
check({"tessel_voice", "devstack_world", "tv_sim_player"} <= started, f"run_world.sh starts {sorted(started)}")
# What the program loads from its data folder: its module and the engine library.
needed = started | {"data/app.so", "data/liblivekit_ffi.so"}

inputs = set()
for target in targets:
    # Every file the target's build makes or reads, order-only dependencies (a utility target's)
    # included: the nodes of its graph.
    graph = subprocess.run(["ninja", "-C", BUILD, "-t", "graph", target], capture_output=True, text=True)
    check(graph.returncode == 0, f"ninja knows no target {target}: {graph.stderr.strip()}")
    inputs |= {os.path.relpath(os.path.join(BUILD, path), BUILD)
               for path in re.findall(r'label="([^"]*)"', graph.stdout)}

for name in sorted(needed):
    check(name in inputs, f"scripts/run does not build {name}")

# Every program and shared library the build links; none but those needed may be in the run's.
linked = set()
for line in subprocess.run(["ninja", "-C", BUILD, "-t", "targets", "all"], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    path, _, rule = line.rpartition(": ")
    if re.match(r"CXX_(EXECUTABLE|SHARED_LIBRARY|MODULE)_LINKER", rule):
        linked.add(path)
check(len(linked) > 20, f"only {len(linked)} linked files in {BUILD}")
# lib/libtv_engine.so: the UI engine layer the program and its module link.
extra = sorted((linked & inputs) - needed - {"lib/libtv_engine.so"})
check(not extra, f"scripts/run builds {len(extra)} programs and libraries it does not run: {extra[:10]}")

if failures:
    sys.exit(1)
print(f"scripts/run builds {len(linked & inputs)} of the {len(linked)} programs and libraries the build links")
