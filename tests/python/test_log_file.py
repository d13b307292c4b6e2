"""The SDK's log file, which the client turns on for every connection: a
FIFO planted where the log goes must neither hang nor fail a call."""
import os
import stat

import pytest

SNIPPET = """
import pyorvik
fs = pyorvik.connect("file://" + {root!r})
try:
    fs.open("/missing")
except FileNotFoundError:
    print("missing")
"""


@pytest.mark.parametrize("env_name, log_dir", [
    ("XDG_STATE_HOME", "orviksdk"),
    ("HOME", ".local/state/orviksdk"),
])
def test_a_fifo_at_the_log_path_neither_hangs_nor_fails_a_call(
        run_python, tmp_path, env_name, log_dir):
    # The old fixed name in the shared temporary folder, and the folder of
    # the user's own that the log now goes to.
    shared = tmp_path / "tmp"
    shared.mkdir()
    base = tmp_path / "base"
    (base / log_dir).mkdir(parents=True)
    fifos = [shared / "orviksdk.log", base / log_dir / "orviksdk.log"]
    for fifo in fifos:
        os.mkfifo(fifo)
    root = tmp_path / "store"
    root.mkdir()
    env = {"TMPDIR": str(shared), env_name: str(base)}
    if env_name == "HOME":
        env["XDG_STATE_HOME"] = ""
    result = run_python(SNIPPET.format(root=str(root)), env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["missing"]
    assert result.stderr == "orviksdk: not logging to %s: it is a FIFO or a device\n" % fifos[1]
    for fifo in fifos:
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
