"""A writer killed at a random point leaves every file of a local store
whole: each holds its previous content or its complete new one, and no
half-written or temporary file shows up in a listing, nor stays on disk
once the store has been listed (a listing takes away what a killed
writer left under its hidden temporary name).

A child process writes, appends and renames files for a moment before it
is killed with SIGKILL, twenty times over on the same store. Every file is
a sequence of records that each carry their length and checksum, so any
cut, tear or mix of two versions is detected."""
import os
import random
import signal
import struct
import subprocess
import sys
import time
import zlib

import pyorvik

NAMES = ["f%d" % i for i in range(4)]
MAGIC = b"OVKR"
HEADER = struct.Struct(">4sII")  # magic, payload length, crc32 of the payload

WRITER = r"""
import os, random, struct, sys, zlib
import pyorvik

MAGIC = b"OVKR"
HEADER = struct.Struct(">4sII")
NAMES = %(names)r
fs = pyorvik.connect("file://" + %(root)r)
rng = random.Random(int(sys.argv[1]))

def records():
    out = []
    for _ in range(rng.randint(1, 3)):
        payload = os.urandom(rng.randint(0, 200000))
        out.append(HEADER.pack(MAGIC, len(payload), zlib.crc32(payload)) + payload)
    return b"".join(out)

def put(path, mode):
    data = records()
    with fs.open(path, mode) as f:
        for at in range(0, len(data), 65536):
            f.write(data[at:at + 65536])

print("ready", flush=True)
while True:
    path = "/" + rng.choice(NAMES)
    op = rng.random()
    if op < 0.4 or not fs.exists(path):
        put(path, "wb")
    elif op < 0.8:
        if fs.get_file_info(path).size > 4 << 20:
            put(path, "wb")
        else:
            put(path, "ab")
    else:
        fs.rename(path, "/" + rng.choice(NAMES))
"""


def records_of(data):
    """The number of whole records in data; raises AssertionError on any
    cut or damaged record."""
    at = count = 0
    while at < len(data):
        assert at + HEADER.size <= len(data), "a header cut short at %d" % at
        magic, length, crc = HEADER.unpack_from(data, at)
        assert magic == MAGIC, "no record starts at %d" % at
        payload = data[at + HEADER.size:at + HEADER.size + length]
        assert len(payload) == length, "a payload cut short at %d" % at
        assert zlib.crc32(payload) == crc, "a damaged payload at %d" % at
        at += HEADER.size + length
        count += 1
    return count


def test_a_killed_writer_leaves_whole_files_and_no_debris(tmp_path):
    root = tmp_path / "store"
    root.mkdir()
    fs = pyorvik.connect("file://" + str(root))
    rng = random.Random(20261211)
    script = WRITER % {"names": NAMES, "root": str(root)}
    # The child imports the same build: the staged package's folder comes
    # first on its path.
    staged = os.path.dirname(os.path.dirname(pyorvik.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([staged] + sys.path))
    for trial in range(20):
        child = subprocess.Popen(
            [sys.executable, "-c", script, str(trial)],
            env=env, cwd=staged,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"ready\n", child.stderr.read()
            time.sleep(rng.uniform(0.0, 0.12))
            assert child.poll() is None, child.stderr.read()
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
            child.stderr.close()
        listed = fs.listdir("/")
        names = sorted(info.path.rsplit("/", 1)[1] for info in listed)
        assert set(names) <= set(NAMES), "trial %d left %r" % (trial, names)
        # The listing hides temporary names; the disk must hold none either.
        on_disk = [os.path.relpath(os.path.join(top, name), root)
                   for top, dirs, files in os.walk(root) for name in dirs + files]
        assert sorted(on_disk) == names, "trial %d left on disk %r" % (trial, on_disk)
        for info in listed:
            assert info.is_file
            with fs.open(info.path) as f:
                data = f.read()
            assert len(data) == info.size
            try:
                records_of(data)
            except AssertionError as err:
                raise AssertionError("trial %d, %s: %s" % (trial, info.path, err))
    assert fs.listdir("/"), "the writer never published anything"
