"""Where the suite finds the build: QUILMAR_BUILD, else build/ of the source tree."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QUILMAR_BUILD", ROOT / "build")).resolve()
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("QUILMAR_LIBRARY", str(BUILD / "libquilmarapi.so"))
# Programs the tests start find the package too.
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), os.environ.get("PYTHONPATH")]))
# The tools the tests start keep their slot locks in a directory of this run:
# each has a simulated rig of its own, not the machine's slots.
import tempfile  # noqa: E402

os.environ["QUILMAR_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="quilmar-run-")
# Only detail messages reach the error stream: failures the tests provoke stay quiet.
import quilmar  # noqa: E402

quilmar.lib().dbg_setlevel(5)


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return BUILD


@pytest.fixture(scope="session")
def tool(build_dir) -> Path:
    path = build_dir / "quilmar"
    if not path.exists():
        pytest.fail(f"the tool is not built: {path}")
    return path


@pytest.fixture(scope="session")
def root() -> Path:
    return ROOT
