"""Directory put/get and find through OrvikFileSystem against s3fs, rclone
and a boto3 loop, on the running S3 gateway.

Two trees: many small files (default 1,000 of 4 KiB) and fewer large ones
(default 64 of 8 MiB). Each peer uploads the tree to a fresh prefix and
downloads it to a fresh local folder; the best of --repeat runs counts.
rclone runs as `rclone copy --transfers 16` (S3 provider "Ceph", configured
through RCLONE_CONFIG_OVKBENCH_* variables, with AWS_CA_BUNDLE unset for
it). ratio = peer time / our time (above 1: we are faster).

find: --find-count objects (default 10,000) in --find-dirs directories
(default 100) under one prefix; OrvikFileSystem.find against s3fs's find,
wall time (best of --repeat) and requests per 1,000 objects, counted at a
loopback forwarding proxy (tests/quoll/fault_proxy.py) in front of the
gateway.

The gateway is never started or stopped here: the endpoint of a running one
comes from the environment.

    PYORVIK_BUILD_DIR=build/test python bench/bench_fsspec.py \
        [--small-count 1000] [--large-count 64] [--large-mib 8] [--repeat 3] \
        [--find-count 10000] [--find-dirs 100] [--install-rclone]

Endpoint and keys: QUOLL_ENDPOINT / AWS_ENDPOINT_URL (default
http://127.0.0.1:7480), QUOLL_ACCESS_ID / AWS_ACCESS_KEY_ID and
QUOLL_ACCESS_KEY / AWS_SECRET_ACCESS_KEY (default the test gateway's keys); bucket --bucket (default ovk-bench).
s3fs comes from bench/requirements-bench.txt (in an environment of its
own). rclone is Debian's package: `apt-get install -y rclone`; without it
the bench stops and says so, unless --install-rclone lets it run that
command itself (as root).
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("PYORVIK_BUILD_DIR")
if BUILD_DIR:
    sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "quoll"))

import boto3  # noqa: E402
import s3fs  # noqa: E402
from botocore.config import Config as BotoConfig  # noqa: E402

from fault_proxy import FaultProxy  # noqa: E402
from pyorvik.fsspec import OrvikFileSystem  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20
TEST_KEY = "OVKTESTACCESSKEY0001"
TEST_SECRET = "ovkTestSecretKey/0001+forLoopbackOnly"
RCLONE_REMOTE = "OVKBENCH"
RCLONE_TRANSFERS = 16
PEERS = ("pyorvik", "s3fs", "rclone", "boto3")


def make_tree(root, count, size):
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(size))


def find_rclone(install):
    """The rclone executable; with `install`, Debian's package is installed
    when it is missing."""
    found = shutil.which("rclone")
    if found is None and install:
        subprocess.run(["apt-get", "install", "-y", "rclone"], check=True,
                       stdout=subprocess.DEVNULL)
        found = shutil.which("rclone")
    if found is None:
        sys.exit("rclone is not installed: run `apt-get install -y rclone`, or "
                 "pass --install-rclone to let the bench run it")
    return found


def rclone_env(endpoint, key, secret):
    """The environment of an rclone command: its remote configured by
    variables alone, and no CA bundle meant for the AWS SDKs."""
    env = dict(os.environ)
    env.pop("AWS_CA_BUNDLE", None)
    prefix = "RCLONE_CONFIG_%s_" % RCLONE_REMOTE
    env.update({prefix + "TYPE": "s3", prefix + "PROVIDER": "Ceph",
                prefix + "ENV_AUTH": "false", prefix + "ACCESS_KEY_ID": key,
                prefix + "SECRET_ACCESS_KEY": secret, prefix + "ENDPOINT": endpoint,
                prefix + "REGION": "us-east-1", prefix + "FORCE_PATH_STYLE": "true"})
    return env


def ours_fs(endpoint, key, secret, concurrency):
    return OrvikFileSystem(endpoint_url=endpoint, key=key, secret=secret,
                           max_concurrency=concurrency, skip_instance_cache=True)


def s3fs_fs(endpoint, key, secret, concurrency):
    return s3fs.S3FileSystem(
        endpoint_url=endpoint, key=key, secret=secret, skip_instance_cache=True,
        use_listings_cache=False, max_concurrency=concurrency)


class Peers:
    def __init__(self, endpoint, key, secret, bucket, concurrency, rclone):
        self.bucket = bucket
        self.ours = ours_fs(endpoint, key, secret, concurrency)
        self.s3fs = s3fs_fs(endpoint, key, secret, concurrency)
        self.rclone = rclone
        self.rclone_env = rclone_env(endpoint, key, secret)
        self.boto3 = boto3.client(
            "s3", endpoint_url=endpoint, aws_access_key_id=key,
            aws_secret_access_key=secret, region_name="us-east-1",
            config=BotoConfig(s3={"addressing_style": "path"},
                              request_checksum_calculation="when_required",
                              response_checksum_validation="when_required"))
        try:
            self.boto3.create_bucket(Bucket=bucket)
        except self.boto3.exceptions.BucketAlreadyOwnedByYou:
            pass

    def put(self, name, local, prefix):
        remote = "%s/%s" % (self.bucket, prefix)
        if name == "pyorvik":
            self.ours.put(local + "/", remote + "/", recursive=True)
        elif name == "s3fs":
            self.s3fs.put(local + "/", remote + "/", recursive=True)
        elif name == "rclone":
            self.run_rclone(local, "%s:%s" % (RCLONE_REMOTE, remote))
        else:
            for entry in sorted(os.listdir(local)):
                self.boto3.upload_file(os.path.join(local, entry), self.bucket,
                                       prefix + "/" + entry)

    def get(self, name, prefix, local):
        remote = "%s/%s" % (self.bucket, prefix)
        if name == "pyorvik":
            self.ours.get(remote + "/", local + "/", recursive=True)
        elif name == "s3fs":
            self.s3fs.get(remote + "/", local + "/", recursive=True)
        elif name == "rclone":
            self.run_rclone("%s:%s" % (RCLONE_REMOTE, remote), local)
        else:
            os.makedirs(local, exist_ok=True)
            listing = self.boto3.get_paginator("list_objects_v2").paginate(
                Bucket=self.bucket, Prefix=prefix + "/")
            for page in listing:
                for item in page.get("Contents", []):
                    entry = item["Key"][len(prefix) + 1:]
                    if entry and not entry.endswith("/"):
                        self.boto3.download_file(self.bucket, item["Key"],
                                                 os.path.join(local, entry))

    def run_rclone(self, source, target):
        # --config "": the remote lives in the environment alone, and no
        # configuration file is looked for.
        subprocess.run([self.rclone, "copy", "--transfers", str(RCLONE_TRANSFERS),
                        "--config", "", "-q", source, target],
                       env=self.rclone_env, check=True)

    def remove(self, prefix):
        self.ours.rm("%s/%s" % (self.bucket, prefix), recursive=True)


def check_same(source, copy):
    names = sorted(os.listdir(source))
    assert sorted(os.listdir(copy)) == names, (source, copy)
    for entry in names[:: max(1, len(names) // 8)]:
        with open(os.path.join(source, entry), "rb") as a, \
                open(os.path.join(copy, entry), "rb") as b:
            assert a.read() == b.read(), entry


def measure(peers, name, tree, scratch, repeat):
    best_put = best_get = float("inf")
    for _ in range(repeat):
        prefix = "bench-fsspec-%s" % uuid.uuid4().hex[:10]
        local = os.path.join(scratch, "back-" + prefix)
        try:
            start = time.perf_counter()
            peers.put(name, tree, prefix)
            best_put = min(best_put, time.perf_counter() - start)
            start = time.perf_counter()
            peers.get(name, prefix, local)
            best_get = min(best_get, time.perf_counter() - start)
            check_same(tree, local)
        finally:
            peers.remove(prefix)
            shutil.rmtree(local, ignore_errors=True)
    return best_put, best_get


def make_find_tree(peers, count, dirs, concurrency):
    """count empty-bodied objects spread over dirs directories under a
    fresh prefix, written by the boto3 client on a thread pool; returns the
    bucket/prefix path."""
    prefix = "bench-find-%s" % uuid.uuid4().hex[:10]
    keys = ["%s/d%03d/f%05d" % (prefix, i % dirs, i) for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        list(pool.map(lambda k: peers.boto3.put_object(
            Bucket=peers.bucket, Key=k, Body=b"x"), keys))
    return "%s/%s" % (peers.bucket, prefix), prefix


def measure_find(peers, endpoint, key, secret, args):
    """Wall time (best of --repeat, straight to the gateway) and requests
    per 1,000 objects (one run through the counting proxy) of each find."""
    root, prefix = make_find_tree(peers, args.find_count, args.find_dirs,
                                  args.concurrency)
    rows = {}
    proxy = FaultProxy(endpoint)
    try:
        for name, make in (("pyorvik", ours_fs), ("s3fs", s3fs_fs)):
            best = float("inf")
            for _ in range(args.repeat):
                fs = make(endpoint, key, secret, args.concurrency)
                # Connected before the clock starts.
                fs.exists(root)
                start = time.perf_counter()
                found = fs.find(root)
                best = min(best, time.perf_counter() - start)
                assert len(found) == args.find_count, (name, len(found))
            counted = make(proxy.endpoint, key, secret, args.concurrency)
            # The connection's own requests are not the find's.
            counted.exists(root)
            proxy.reset()
            assert len(counted.find(root)) == args.find_count
            requests = len(proxy.requests())
            rows[name] = (best, requests * 1000.0 / args.find_count)
    finally:
        proxy.stop()
        peers.remove(prefix)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small-count", type=int, default=1000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--large-count", type=int, default=64)
    parser.add_argument("--large-mib", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--concurrency", type=int, default=12)
    parser.add_argument("--bucket", default="ovk-bench")
    parser.add_argument("--find-count", type=int, default=10000)
    parser.add_argument("--find-dirs", type=int, default=100)
    parser.add_argument("--install-rclone", action="store_true",
                        help="run `apt-get install -y rclone` when rclone is missing")
    args = parser.parse_args()
    rclone = find_rclone(args.install_rclone)

    # pyorvik takes QUOLL_ENDPOINT, QUOLL_ACCESS_ID and QUOLL_ACCESS_KEY over
    # its configuration, which would send the counted find past the proxy:
    # they are read and removed.
    quoll = {name: os.environ.pop(name, None)
             for name in ("QUOLL_ENDPOINT", "QUOLL_ACCESS_ID", "QUOLL_ACCESS_KEY")}
    endpoint = (quoll["QUOLL_ENDPOINT"] or os.environ.get("AWS_ENDPOINT_URL")
                or "http://127.0.0.1:7480")
    key = quoll["QUOLL_ACCESS_ID"] or os.environ.get("AWS_ACCESS_KEY_ID", TEST_KEY)
    secret = (quoll["QUOLL_ACCESS_KEY"]
              or os.environ.get("AWS_SECRET_ACCESS_KEY", TEST_SECRET))
    peers = Peers(endpoint, key, secret, args.bucket, args.concurrency, rclone)

    trees = [("%d x %d KiB" % (args.small_count, args.small_kib),
              args.small_count, args.small_kib * KIB),
             ("%d x %d MiB" % (args.large_count, args.large_mib),
              args.large_count, args.large_mib * MIB)]
    print("endpoint %s, concurrency %d (rclone --transfers %d), best of %d"
          % (endpoint, args.concurrency, RCLONE_TRANSFERS, args.repeat))
    with tempfile.TemporaryDirectory(prefix="bench-fsspec-") as scratch:
        for label, count, size in trees:
            tree = os.path.join(scratch, "tree-%d-%d" % (count, size))
            make_tree(tree, count, size)
            total = count * size
            times = {name: measure(peers, name, tree, scratch, args.repeat)
                     for name in PEERS}
            ours_put, ours_get = times["pyorvik"]
            for name, (put, get) in times.items():
                line = "%-12s %-8s put %7.3f s (%7.1f MB/s)  get %7.3f s (%7.1f MB/s)" % (
                    label, name, put, total / put / 1e6, get, total / get / 1e6)
                if name != "pyorvik":
                    line += "  ratio put %.2f get %.2f" % (put / ours_put, get / ours_get)
                print(line, flush=True)
            shutil.rmtree(tree)

    label = "find %d in %d dirs" % (args.find_count, args.find_dirs)
    rows = measure_find(peers, endpoint, key, secret, args)
    ours_time = rows["pyorvik"][0]
    for name, (wall, per_thousand) in rows.items():
        line = "%-22s %-8s %7.3f s  %7.2f requests per 1,000 objects" % (
            label, name, wall, per_thousand)
        if name != "pyorvik":
            line += "  ratio %.2f" % (wall / ours_time)
        print(line, flush=True)


if __name__ == "__main__":
    main()
