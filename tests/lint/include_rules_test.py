#!/usr/bin/env python3
"""The include-rules check over small trees written to a temporary folder: each row is a tree and
the forbidden includes the check must report in it, no more and no fewer."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "lint.d" / "include_rules.py"
sys.path.insert(0, str(SCRIPT.parent))
import include_rules  # noqa: E402

# A tree that keeps every rule: each folder includes what it may, in each spelling we use.
CLEAN = {
    "engine/plugin_registrar.h": '#include "engine/service_registry.h"\n#include <QString>\n',
    "engine/service_registry.h": "#include <memory>\n",
    "engine/method_channel.cpp": '#include "engine/plugin_registrar.h"\n#include "method_channel.moc"\n',
    "app/platform/media_room.h": '#include "app/platform/failure.h"\n#include "engine/service_registry.h"\n',
    "app/platform/failure.h": "#include <stdexcept>\n",
    "app/verification/player_identity.h": '#include "app/platform/failure.h"\n',
    "app/verification/token_service_client.h": '#include "app/platform/failure.h"\n',
    "app/proximity/proximity_mixer.cpp": (
        '#include "app/proximity/proximity_mixer.h"\n'
        '#include "app/verification/player_identity.h" // player identity rules\n'
        '#include "app/platform/media_room.h"\n'
    ),
    "app/proximity/proximity_mixer.h": "#include <QHash>\n",
    "app/hotkeys/hot_key_binding.h": '#include "app/platform/failure.h"\n',
    "app/connection/state.cpp": (
        '#include "app/proximity/proximity_mixer.h"\n'
        '#include "app/verification/token_service_client.h"\n'
        '#include "app/hotkeys/hot_key_binding.h"\n'
        '#include "engine/method_channel.h"\n'
    ),
    "app/screens/app_main.cpp": '#include "app/connection/state.h"\n#include "engine/module_api.h"\n',
    "plugins/room/room.cpp": (
        '#include "room.h"\n'
        '#include "plugins/room/ffi_client.h"\n'
        '#include "livekit_ffi.pb.h"\n'
        '#include "app/platform/media_room.h"\n'
        '#include "engine/plugin_registrar.h"\n'
        "#include <QTimer>\n#include <google/protobuf/message.h>\n"
    ),
    "plugins/room/room.h": "",
    "plugins/room/ffi_client.h": "",
    "plugins/room/room_plugin.h": '#include "engine/plugin_registrar.h"\n',
    "plugins/store/store_plugin.h": "",
    "plugins/plugin_list.cpp.in": '#include "host/plugin_list.h"\n#include "plugins/room/room_plugin.h"\n',
    "host/plugin_list.h": '#include "engine/plugin_registrar.h"\n',
    "host/linux/main.cpp": (
        '#include "host/plugin_list.h"\n#include "plugins/room/room_plugin.h"\n#include "plugins/store/store_plugin.h"\n'
    ),
    # Outside the table: tests may reach into anything.
    "tests/room_test.cpp": '#include "plugins/room/ffi_client.h"\n#include "app/connection/state.h"\n',
    # An include that is commented out is not an include.
    "app/platform/secure_store.h": '// #include "app/connection/state.h" used to be here\n',
}


def tree(changes):
    """The clean tree with some files added (or replaced)."""
    return {**CLEAN, **changes}


# (name, files, forbidden includes as (file, line, spelling))
CASES = [
    ("clean tree", CLEAN, []),
    (
        "a plug-in including another plug-in, and the platform including a flow",
        tree({
            "plugins/store/store.cpp": '#include "engine/plugin_registrar.h"\n#include "plugins/room/room.h"\n',
            "app/platform/audio_engine.h": '#include "app/platform/failure.h"\n\n#include "app/connection/state.h"\n',
        }),
        [
            ("plugins/store/store.cpp", 2, '"plugins/room/room.h"'),
            ("app/platform/audio_engine.h", 3, '"app/connection/state.h"'),
        ],
    ),
    (
        "a plug-in reaching a sibling through ..",
        tree({"plugins/store/store.cpp": '#include "../room/ffi_client.h"\n'}),
        [("plugins/store/store.cpp", 1, '"../room/ffi_client.h"')],
    ),
    (
        "a plug-in including the application beyond its platform contracts",
        tree({
            "plugins/room/extra.cpp": '#include "app/verification/token_service_client.h"\n#include "host/plugin_list.h"\n',
        }),
        [
            ("plugins/room/extra.cpp", 1, '"app/verification/token_service_client.h"'),
            ("plugins/room/extra.cpp", 2, '"host/plugin_list.h"'),
        ],
    ),
    (
        "arrows inside app/ pointing back up",
        tree({
            "app/proximity/feed.cpp": '#include "app/connection/state.h"\n',
            "app/proximity/keys.cpp": '#include "app/verification/token_service_client.h"\n',
            "app/verification/store.cpp": '#include "app/proximity/proximity_mixer.h"\n',
            "app/hotkeys/dialog.cpp": '#include "app/screens/app_main.h"\n',
            "app/connection/flows.cpp": '#include "app/screens/app_main.h"\n',
            "app/platform/keys.h": '#include "app/hotkeys/hot_key_binding.h"\n',
        }),
        [
            ("app/proximity/feed.cpp", 1, '"app/connection/state.h"'),
            ("app/proximity/keys.cpp", 1, '"app/verification/token_service_client.h"'),
            ("app/verification/store.cpp", 1, '"app/proximity/proximity_mixer.h"'),
            ("app/hotkeys/dialog.cpp", 1, '"app/screens/app_main.h"'),
            ("app/connection/flows.cpp", 1, '"app/screens/app_main.h"'),
            ("app/platform/keys.h", 1, '"app/hotkeys/hot_key_binding.h"'),
        ],
    ),
    (
        "the application including a plug-in or the host",
        tree({
            "app/screens/services.cpp": '#include "plugins/room/room_plugin.h"\n',
            "app/connection/host.cpp": '#include "host/plugin_list.h"\n',
        }),
        [
            ("app/screens/services.cpp", 1, '"plugins/room/room_plugin.h"'),
            ("app/connection/host.cpp", 1, '"host/plugin_list.h"'),
        ],
    ),
    (
        "the engine including the application or a plug-in",
        tree({
            "engine/engine.cpp": (
                '#include "engine/plugin_registrar.h"\n#include "app/platform/failure.h"\n#  include <plugins/room/room.h>\n'
            ),
        }),
        [
            ("engine/engine.cpp", 2, '"app/platform/failure.h"'),
            ("engine/engine.cpp", 3, "<plugins/room/room.h>"),
        ],
    ),
    (
        "the host including a plug-in's insides or the application",
        tree({"host/linux/window.cpp": '#include "plugins/room/ffi_client.h"\n#include "app/platform/failure.h"\n'}),
        [
            ("host/linux/window.cpp", 1, '"plugins/room/ffi_client.h"'),
            ("host/linux/window.cpp", 2, '"app/platform/failure.h"'),
        ],
    ),
    (
        "a new app/ folder is held to platform and engine",
        tree({
            "app/overlay/overlay.cpp": (
                '#include "app/overlay/overlay.h"\n#include "app/platform/failure.h"\n#include "app/connection/state.h"\n'
            ),
            "app/overlay/overlay.h": "",
        }),
        [("app/overlay/overlay.cpp", 3, '"app/connection/state.h"')],
    ),
]


class IncludeRules(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
                (Path(root) / path).write_text(text, encoding="utf-8")
            result = subprocess.run(
                [sys.executable, str(SCRIPT), root], capture_output=True, text=True, check=False
            )
            return result, include_rules.check(root)

    def test_each_tree(self):
        for name, files, expected in CASES:
            with self.subTest(name):
                result, found = self.run_check(files)
                self.assertEqual(sorted((f, n, s) for f, n, s, _ in found), sorted(expected))
                self.assertEqual(result.returncode, 1 if expected else 0, result.stdout + result.stderr)
                for path, line, spelled in expected:
                    self.assertIn(f"{path}:{line}: #include {spelled}", result.stdout)
                if not expected:
                    self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
