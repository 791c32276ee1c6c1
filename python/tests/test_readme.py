"""The README's Python example runs as written."""
import re
import subprocess
import sys


def test_readme_python_example_runs(root, tmp_path):
    text = (root / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    example = next(b for b in blocks if "BaseStation" in b)
    assert len([line for line in example.splitlines() if line.strip()]) <= 10
    done = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "19000000201 QPR-960-384-S2P1" in done.stdout, done.stdout
    shape = re.search(r"\((\d+), 384\) \[[\d ]+\]", done.stdout)
    assert shape, done.stdout
    # One second of AP packets; the real-time simulated rig drops some when the machine is busy.
    assert 10000 < int(shape.group(1)) <= 30001, done.stdout
    assert (tmp_path / "demo.png").stat().st_size > 10000
