#!/usr/bin/env python3
"""Prints the sanitizer runtime options of a test preset in CMakePresets.json
as shell export lines, so that the scripts run with the options the presets
define (the one place they are written):

    eval "$(python3 scripts/sanitizers/preset-env.py asan-ubsan)"

Only the *SAN_OPTIONS variables are printed; ${sourceDir} is expanded to the
folder that holds CMakePresets.json."""

import json
import os
import shlex
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: preset-env.py TEST_PRESET", file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
        presets = {p["name"]: p for p in json.load(f).get("testPresets", [])}

    environment = {}
    seen = set()

    def collect(name: str) -> None:
        if name not in presets:
            raise SystemExit(f"preset-env.py: no test preset \"{name}\" in CMakePresets.json")
        if name in seen:
            return
        seen.add(name)
        preset = presets[name]
        inherits = preset.get("inherits", [])
        # The first preset named wins over later ones, the preset's own
        # variables over all of them.
        for parent in reversed([inherits] if isinstance(inherits, str) else inherits):
            collect(parent)
        environment.update(preset.get("environment", {}))

    collect(sys.argv[1])
    for key, value in sorted(environment.items()):
        if key.endswith("SAN_OPTIONS") and value is not None:
            print(f"export {key}={shlex.quote(value.replace('${sourceDir}', root))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
