#!/usr/bin/env python3
"""The QML lint against a small module laid out the way qt_add_qml_module lays ours out: QML files
in a source folder with no qmldir, a build folder with the module's qmldir and type information,
and the two generated .qrc files that map them. Each row is the text of one QML file of that
module and what the lint must say about it."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "lint.d" / "qml_lint.py"
QMLLINT = os.environ.get("QMLLINT", "/usr/lib/qt6/bin/qmllint")

THEME = """pragma Singleton
import QtQuick

QtObject {
    readonly property color accent: "#41E6B0"
    readonly property int radius: 14
}
"""

# A C++ type of the module, as qmltyperegistrar describes it: a QQuickItem with one property.
QMLTYPES = """import QtQuick.tooling 1.2
Module {
    Component {
        file: "page.h"
        name: "fixture::Page"
        accessSemantics: "reference"
        defaultProperty: "data"
        parentProperty: "parent"
        prototype: "QQuickItem"
        exports: ["Fixture/Page 1.0"]
        exportMetaObjectRevisions: [256]
        Property { name: "pageState"; type: "QObject"; isPointer: true; read: "pageState"; index: 0; isReadonly: true }
    }
}
"""

CLEAN_CARD = """import QtQuick

Rectangle {
    id: card
    property QtObject pageState: null
    color: Theme.accent
    radius: Theme.radius
    Text {
        text: card.pageState ? card.pageState.statusText : ""
    }
}
"""

CLEAN_ROOT = """import QtQuick
import Fixture

Item {
    id: root
    Page {
        id: page
        anchors.fill: root
        objectName: "page"
        Card {
            anchors.fill: parent
            pageState: page.pageState
            property QtObject services: appServices
        }
    }
}
"""


def card(old, new):
    assert old in CLEAN_CARD
    return CLEAN_CARD.replace(old, new)


# (name, Card.qml, Root.qml, lines the report must have, texts it must not have, exit code)
CASES = [
    (
        "a clean module, with what qmllint cannot decide left out and counted",
        CLEAN_CARD, CLEAN_ROOT,
        ["left out 1 warning(s) it cannot decide: properties of the page state",
         "left out 1 warning(s) it cannot decide: context properties"],
        ["warning:"], 0,
    ),
    (
        "a property the singleton does not have",
        card("color: Theme.accent", "color: Theme.acent"), CLEAN_ROOT,
        ['qml/Card.qml:6:18: warning: Property "acent" not found on type "Theme"'], [], 1,
    ),
    (
        "a binding to a property the element does not have",
        card("radius: Theme.radius", "radious: Theme.radius"), CLEAN_ROOT,
        ['qml/Card.qml:7:5: warning: Binding assigned to "radious"'], [], 1,
    ),
    (
        "a name that is neither an id, a property nor a context property",
        card('text: card.pageState ? card.pageState.statusText : ""', "text: cardTitle"), CLEAN_ROOT,
        ["qml/Card.qml:9:15: warning: Unqualified access"], [], 1,
    ),
    (
        "an unused import is information, not a failure",
        "import QtQuick.Layouts\n" + CLEAN_CARD, CLEAN_ROOT,
        ["qml/Card.qml:1:1: info: Unused import"], ["warning:"], 0,
    ),
    (
        "a wrong property on the module's C++ type",
        CLEAN_CARD, CLEAN_ROOT.replace('objectName: "page"', 'objectNaem: "page"'),
        ['qml/Root.qml:9:9: warning: Binding assigned to "objectNaem"'], [], 1,
    ),
]


def write_module(root, card_text, root_text):
    """The module "Fixture" as the build leaves it; returns the build folder."""
    src = root / "src" / "qml"
    src.mkdir(parents=True)
    files = {"Theme.qml": THEME, "Card.qml": card_text, "Root.qml": root_text}
    for name, text in files.items():
        (src / name).write_text(text, encoding="utf-8")
    build = root / "build"
    module = build / "screens" / "Fixture"
    module.mkdir(parents=True)
    (module / "qmldir").write_text(
        "module Fixture\ntypeinfo fixture.qmltypes\nprefer :/qt/qml/Fixture/\n"
        "singleton Theme 1.0 Theme.qml\nCard 1.0 Card.qml\nRoot 1.0 Root.qml\n", encoding="utf-8")
    (module / "fixture.qmltypes").write_text(QMLTYPES, encoding="utf-8")
    for name, text in files.items():
        (module / name).write_text(text, encoding="utf-8")  # the build's copies
    rcc = build / "screens" / ".rcc"
    rcc.mkdir()
    entries = "".join(f'    <file alias="{name}">{src / name}</file>\n' for name in files)
    (rcc / "fixture_raw_qml_0.qrc").write_text(
        f'<RCC>\n  <qresource prefix="/qt/qml/Fixture/">\n{entries}  </qresource>\n</RCC>\n', encoding="utf-8")
    (rcc / "qmake_Fixture.qrc").write_text(
        f'<RCC>\n  <qresource prefix="/qt/qml/Fixture">\n    <file alias="qmldir">{module / "qmldir"}</file>\n'
        "  </qresource>\n</RCC>\n", encoding="utf-8")
    return build, sorted(str(src / name) for name in files)


@unittest.skipUnless(Path(QMLLINT).is_file(), f"{QMLLINT} is not installed (scripts/setup installs it)")
class QmlLint(unittest.TestCase):
    def test_each_file(self):
        for name, card_text, root_text, expected, absent, code in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                build, files = write_module(Path(tmp), card_text, root_text)
                result = subprocess.run([sys.executable, str(SCRIPT), str(build), *files],
                                        cwd=Path(tmp) / "src", capture_output=True, text=True, check=False)
                report = result.stdout + result.stderr
                for line in expected:
                    self.assertIn(line, report)
                for text in absent:
                    self.assertNotIn(text, report)
                self.assertEqual(result.returncode, code, report)

    def test_no_module_in_the_build(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = subprocess.run([sys.executable, str(SCRIPT), tmp, "Card.qml"],
                                    capture_output=True, text=True, check=False)
            self.assertEqual(result.returncode, 1)
            self.assertIn("no QML module resources", result.stdout)


if __name__ == "__main__":
    unittest.main()
