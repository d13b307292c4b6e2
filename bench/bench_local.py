"""Small-file and stat costs of the local store against the os module.

    PYTHONPATH=build/test/python python bench/bench_local.py [--files N]

Each case runs against its os-module peer in the same run, alternating
rounds so that load from other processes hits both alike, and keeps the best
round of each. Prints our time, the peer's, and the ratio ours / peer (below
1 means faster than the peer), then PASS or FAIL against the target.

1. write + close of N new files of 4 KiB (default 10,000) against
   open/write/close. Target: ratio at most 1.4. Rewriting the same files
   is shown beside it, without a target.
2. fs.get_file_info of a nested file against os.stat. Target: at most 1.4.
3. random 4 KiB pread of an open file against os.pread. Target: at most 1.15.
"""
import argparse
import os
import random
import sys
import tempfile
import time

import pyorvik

BLOCK = b"b" * 4096
STATS = 100_000
PREADS = 100_000
READ_FILE_SIZE = 64 << 20


def best_times(rounds, ours, peer):
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, fn in enumerate((ours, peer)):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def case_write_close(fs, root, files, rewrite):
    """New files (each round in a directory of its own) or, with rewrite,
    the same files again: a rewrite replaces the file whole at close, which
    costs a rename the peer's truncation does not."""
    rounds = iter(range(1_000_000))

    def names(side):
        directory = side if rewrite else "%s-%d" % (side, next(rounds))
        os.makedirs(os.path.join(root, "w", directory), exist_ok=True)
        return directory

    def ours():
        directory = names("ours")
        for i in range(files):
            f = fs.open("/w/%s/f%06d" % (directory, i), "wb")
            f.write(BLOCK)
            f.close()

    def peer():
        directory = os.path.join(root, "w", names("peer"))
        for i in range(files):
            f = open(os.path.join(directory, "f%06d" % i), "wb")
            f.write(BLOCK)
            f.close()

    if rewrite:
        ours()
        peer()
    return best_times(3, ours, peer)


def case_stat(fs, root):
    os.makedirs(os.path.join(root, "s", "t"), exist_ok=True)
    with open(os.path.join(root, "s", "t", "f.bin"), "wb") as f:
        f.write(BLOCK)
    local = os.path.join(root, "s", "t", "f.bin")
    info = fs.get_file_info
    stat = os.stat

    def ours():
        for _ in range(STATS):
            info("/s/t/f.bin")

    def peer():
        for _ in range(STATS):
            stat(local)

    return best_times(5, ours, peer)


def case_pread(fs, root):
    local = os.path.join(root, "src.bin")
    with open(local, "wb") as f:
        f.write(os.urandom(READ_FILE_SIZE))
    rng = random.Random(7)
    offsets = [rng.randrange(0, READ_FILE_SIZE - 4096) for _ in range(PREADS)]
    stream = fs.open("/src.bin")
    fd = os.open(local, os.O_RDONLY)
    try:
        def ours():
            pread = stream.pread
            for off in offsets:
                pread(4096, off)

        def peer():
            pread = os.pread
            for off in offsets:
                pread(fd, 4096, off)

        return best_times(5, ours, peer)
    finally:
        os.close(fd)
        stream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--dir", default=None, help="where the temporary store goes")
    args = parser.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="bench-local-", dir=args.dir) as root:
        fs = pyorvik.connect("file://" + root)
        cases = [
            ("write+close %d new x 4 KiB" % args.files, 1.4,
             lambda: case_write_close(fs, root, args.files, False)),
            ("write+close %d rewrites" % args.files, None,
             lambda: case_write_close(fs, root, args.files, True)),
            ("get_file_info x %d" % STATS, 1.4, lambda: case_stat(fs, root)),
            ("random 4 KiB pread x %d" % PREADS, 1.15, lambda: case_pread(fs, root)),
        ]
        for name, target, run in cases:
            ours, peer = run()
            ratio = ours / peer
            if target is None:
                verdict = "(no target)"
            else:
                verdict = "target <= %.2f  %s" % (target, "PASS" if ratio <= target else "FAIL")
                failed |= ratio > target
            print("%-32s ours %8.3f s  peer %8.3f s  ratio %.2f  %s"
                  % (name, ours, peer, ratio, verdict))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
