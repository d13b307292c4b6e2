"""Directory trees deeper than a call stack, on the local store.

Each case runs in a child interpreter whose calls run on a thread with a
1 MiB stack: a walk that recursed once per level would overflow within a
few thousand levels and kill the child (SIGSEGV) instead of failing
politely. The chains' paths are far longer than PATH_MAX.
"""
import pytest

SNIPPET = """
import os, sys, tempfile, threading
import pyorvik

DEPTH = {depth}
# In memory where the machine has it: tens of thousands of directories
# made and removed can take minutes on a disk that other work keeps busy.
root = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
fs = pyorvik.connect("file://" + root)
outcome = []

def body():
    fs.mkdir("/" + "/".join(["d"] * DEPTH))
    {body}
    outcome.append("done")

threading.stack_size(1 << 20)
worker = threading.Thread(target=body)
worker.start()
worker.join()
assert outcome == ["done"], outcome
assert os.listdir(root) == [], os.listdir(root)
os.rmdir(root)
print("ok")
"""


@pytest.mark.parametrize("depth, body", [
    # A listing holds every path of the chain (depth² bytes): 6,000 levels
    # are well past what the small stack held with recursion.
    (6000, """
    infos = fs.listdir("/", True)
    assert len(infos) == DEPTH, len(infos)
    deepest = max(infos, key=lambda info: len(info.path))
    assert deepest.path.endswith("/d" * DEPTH + "/"), deepest.path[-40:]
    assert deepest.is_dir
    fs.remove("/d", True)"""),
    (25000, """
    fs.remove("/d", True)
    assert not fs.exists("/d")"""),
    (25000, """
    fs.mkdir("/" + "/".join(["d"] * DEPTH) + "/more")
    fs.remove("/d", recursive=True)"""),
], ids=["listdir", "remove", "mkdir-below-existing"])
def test_deep_chain(run_python, depth, body):
    result = run_python(SNIPPET.format(depth=depth, body=body), timeout=300)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    assert result.stdout.strip() == "ok"
