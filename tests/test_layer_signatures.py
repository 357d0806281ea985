"""Every function object of every module, and every class's constructor,
against the committed snapshot tests/signatures.json: names, signature,
defaults (with their types), annotations and the first line of the
docstring. A changed declaration shows here as the lines it changed."""

import json
from pathlib import Path

from support import MODULES, run_python

ROOT = Path(__file__).resolve().parents[1]
TOOL = ROOT / "tools" / "gen_signatures.py"
SNAPSHOT = ROOT / "tests" / "signatures.json"
REGENERATE = "PYTHONPATH=src python tools/gen_signatures.py"


def test_snapshot_covers_every_module():
    assert sorted(json.loads(SNAPSHOT.read_text())) == sorted(module.name for module in MODULES)


def test_signatures_match_the_snapshot():
    # In a fresh interpreter: tests that replace a module attribute and put it
    # back move it within the module's namespace.
    done = run_python(args=[TOOL, "--check"], check=False)
    assert done.returncode == 0, (
        f"{done.stdout}{done.stderr}\nThe function objects differ from tests/signatures.json (diff above). "
        f"If the change is meant, regenerate the snapshot: {REGENERATE}")
