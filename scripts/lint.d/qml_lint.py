#!/usr/bin/env python3
"""qmllint (Qt 6.4) over our QML, resolved against the QML module the build made.

Usage: qml_lint.py BUILD_DIR QML_FILE...

qmllint 6.4 cannot resolve our module on its own: the files sit in app/screens/qml/ with no qmldir
beside them, so the `Theme` singleton and the module's C++ types are unknown and every use of them
is a warning. What works is to give it the module's resources the way the program sees them:
--resource with the .qrc that qt_add_qml_module generates for the module's qmldir (the one it
pairs with the .qrc of our QML files), and -I the folder the module is written to, for
`import TesselVoice`.

Two more things it needs, done on a temporary copy of the module folder:
- The generated qmldir does not say that the module depends on QtQuick, so the C++ types (a
  QQuickItem subclass) have no base type and their properties are unknown. Adding `depends
  QtQuick` fixes that; `DEPENDENCIES QtQuick` in qt_add_qml_module would make it unnecessary.
- Deferred properties with an id inside (a control's contentItem, background) are reported as
  info: for our own controls on QtQuick.Templates they cost nothing.

What it still cannot check is left out, as the table KNOWN_UNDECIDABLE below says: it prints how
many warnings each row dropped. Everything else qmllint reports as a warning fails the check.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

QMLLINT = os.environ.get("QMLLINT", "/usr/lib/qt6/bin/qmllint")

# Context properties the module's entry sets on the root context (app/screens/app_main.cpp):
# qmllint sees no declaration of them, so an access to one is "unqualified".
CONTEXT_PROPERTIES = {"appServices"}

# (why it is left out, message pattern, test on the source text the warning points at)
KNOWN_UNDECIDABLE = [
    (
        "properties of the page state, which reaches QML typed as QObject",
        re.compile(r'^Property "\w+" not found on type "QObject"$'),
        None,
    ),
    (
        "Qt.size() bound to an Image's sourceSize (qmllint 6.4 does not know the engine converts it)",
        re.compile(r"^Cannot assign binding of type QSizeF to QSize$"),
        None,
    ),
    (
        "context properties set by the module's entry",
        re.compile(r"^Unqualified access$"),
        lambda text: text in CONTEXT_PROPERTIES,
    ),
]


def module_resources(build_dir):
    """The .qrc that qt_add_qml_module wrote for the qmldir of the module holding QML files (the
    one whose prefix is that of a .qrc of QML files), and the qmldir it names."""
    qml_qrcs, qmldir_qrcs = [], {}
    for qrc in sorted(Path(build_dir).rglob(".rcc/*.qrc")):
        try:
            root = ET.parse(qrc).getroot()
        except ET.ParseError:
            continue
        for resource in root.iter("qresource"):
            prefix = (resource.get("prefix") or "").rstrip("/")
            for entry in resource.iter("file"):
                if entry.get("alias") == "qmldir":
                    qmldir_qrcs[prefix] = (qrc, Path(entry.text.strip()))
                elif entry.text and entry.text.strip().endswith(".qml"):
                    qml_qrcs.append((prefix, qrc))
    for prefix, _ in qml_qrcs:
        if prefix in qmldir_qrcs:
            return qmldir_qrcs[prefix]
    return None


def prepare_module(qmldir, qmldir_qrc, workdir):
    """A copy of the module folder whose qmldir declares the QtQuick dependency; returns the
    import path to give -I and the .qrc that maps the module's qmldir to that copy."""
    text = qmldir.read_text(encoding="utf-8")
    uri = re.search(r"^module\s+(\S+)", text, re.M).group(1)
    import_path = Path(workdir) / "imports"
    copy = import_path.joinpath(*uri.split("."))
    copy.mkdir(parents=True)
    for entry in qmldir.parent.iterdir():
        if entry.name != "qmldir":
            (copy / entry.name).symlink_to(entry.resolve())
    if not re.search(r"^(depends|import)\s+QtQuick(\s|$)", text, re.M):
        text = re.sub(r"^(module\s+\S+\n)", r"\1depends QtQuick\n", text, count=1, flags=re.M)
    (copy / "qmldir").write_text(text, encoding="utf-8")
    qrc = Path(workdir) / "module_qmldir.qrc"
    qrc.write_text(qmldir_qrc.read_text(encoding="utf-8").replace(str(qmldir), str(copy / "qmldir")),
                   encoding="utf-8")
    return import_path, qrc


def pointed_text(path, warning):
    """The identifier a warning points at, read from the source."""
    try:
        line = Path(path).read_text(encoding="utf-8").splitlines()[warning["line"] - 1]
    except (OSError, IndexError, KeyError):
        return ""
    start = warning.get("column", 1) - 1
    return line[start:start + warning.get("length", 0)]


def main(argv):
    if len(argv) < 3:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    build_dir, files = argv[1], argv[2:]
    if not Path(QMLLINT).is_file():
        print(f"qmllint: {QMLLINT} is missing (Debian package qt6-declarative-dev-tools; scripts/setup installs it)")
        return 1
    found = module_resources(build_dir)
    if not found:
        print(f"qmllint: no QML module resources under {build_dir}; build it first")
        return 1
    qmldir_qrc, qmldir = found
    with tempfile.TemporaryDirectory() as workdir:
        import_path, module_qrc = prepare_module(qmldir, qmldir_qrc, workdir)
        run = subprocess.run(
            [QMLLINT, "--json", "-", "--deferred-property-id", "info", "-I", str(import_path),
             "--resource", str(module_qrc), *files],
            capture_output=True, text=True, check=False)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        print(f"qmllint: could not read its report (exit {run.returncode})\n{run.stdout}{run.stderr}")
        return 1

    dropped = [0] * len(KNOWN_UNDECIDABLE)
    failures = 0
    cwd = Path.cwd()
    for file in report.get("files", []):
        path = Path(file["filename"])
        shown = os.path.relpath(path, cwd)
        for warning in file.get("warnings", []):
            message = warning.get("message", "")
            for i, (_, pattern, on_text) in enumerate(KNOWN_UNDECIDABLE):
                if pattern.match(message) and (on_text is None or on_text(pointed_text(path, warning))):
                    dropped[i] += 1
                    break
            else:
                where = f"{shown}:{warning['line']}:{warning['column']}" if "line" in warning else shown
                kind = warning.get("type", "warning")
                print(f"{where}: {kind}: {message}")
                if kind != "info":
                    failures += 1
    for (why, _, _), count in zip(KNOWN_UNDECIDABLE, dropped):
        if count:
            print(f"qmllint: left out {count} warning(s) it cannot decide: {why}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
