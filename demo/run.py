"""Runs each module's demo in turn (demo/<module>.py, function main)."""
import importlib
import os
import sys

MODULES = ["qelvoria", "wendrith", "pellucor", "ostravel", "kimbrask", "drasmund"]


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    for name in MODULES:
        if not os.path.exists(os.path.join(here, name + ".py")):
            continue
        print(f"===== {name} =====")
        importlib.import_module(name).main()
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
