"""Directory put/get through OrvikFileSystem against s3fs and a boto3 loop,
on the running S3 gateway.

Two trees: many small files (default 1,000 of 4 KiB) and fewer large ones
(default 64 of 8 MiB). Each peer uploads the tree to a fresh prefix and
downloads it to a fresh local folder; the best of --repeat runs counts.
ratio = peer time / our time (above 1: we are faster). The gateway is
never started or stopped here.

    PYORVIK_BUILD_DIR=build/test python bench/bench_fsspec.py \
        [--small-count 1000] [--large-count 64] [--large-mib 8] [--repeat 3]

Endpoint and keys: QUOLL_ENDPOINT / AWS_ENDPOINT_URL (default
http://127.0.0.1:7480), AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY
(default the test gateway's keys); bucket --bucket (default ovk-bench).
s3fs comes from bench/requirements-bench.txt.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import uuid

BUILD_DIR = os.environ.get("PYORVIK_BUILD_DIR")
if BUILD_DIR:
    sys.path.insert(0, os.path.join(BUILD_DIR, "python"))

import boto3  # noqa: E402
import s3fs  # noqa: E402
from botocore.config import Config as BotoConfig  # noqa: E402

from pyorvik.fsspec import OrvikFileSystem  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20
TEST_KEY = "OVKTESTACCESSKEY0001"
TEST_SECRET = "ovkTestSecretKey/0001+forLoopbackOnly"


def make_tree(root, count, size):
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(size))


class Peers:
    def __init__(self, endpoint, key, secret, bucket, concurrency):
        self.bucket = bucket
        self.ours = OrvikFileSystem(endpoint_url=endpoint, key=key, secret=secret,
                                    max_concurrency=concurrency,
                                    skip_instance_cache=True)
        self.s3fs = s3fs.S3FileSystem(
            endpoint_url=endpoint, key=key, secret=secret, skip_instance_cache=True,
            use_listings_cache=False, max_concurrency=concurrency)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small-count", type=int, default=1000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--large-count", type=int, default=64)
    parser.add_argument("--large-mib", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--concurrency", type=int, default=12)
    parser.add_argument("--bucket", default="ovk-bench")
    args = parser.parse_args()

    endpoint = (os.environ.get("QUOLL_ENDPOINT") or os.environ.get("AWS_ENDPOINT_URL")
                or "http://127.0.0.1:7480")
    key = os.environ.get("AWS_ACCESS_KEY_ID", TEST_KEY)
    secret = os.environ.get("AWS_SECRET_ACCESS_KEY", TEST_SECRET)
    peers = Peers(endpoint, key, secret, args.bucket, args.concurrency)

    trees = [("%d x %d KiB" % (args.small_count, args.small_kib),
              args.small_count, args.small_kib * KIB),
             ("%d x %d MiB" % (args.large_count, args.large_mib),
              args.large_count, args.large_mib * MIB)]
    print("endpoint %s, concurrency %d, best of %d" % (endpoint, args.concurrency,
                                                        args.repeat))
    with tempfile.TemporaryDirectory(prefix="bench-fsspec-") as scratch:
        for label, count, size in trees:
            tree = os.path.join(scratch, "tree-%d-%d" % (count, size))
            make_tree(tree, count, size)
            total = count * size
            times = {name: measure(peers, name, tree, scratch, args.repeat)
                     for name in ("pyorvik", "s3fs", "boto3")}
            ours_put, ours_get = times["pyorvik"]
            for name, (put, get) in times.items():
                line = "%-12s %-8s put %7.3f s (%7.1f MB/s)  get %7.3f s (%7.1f MB/s)" % (
                    label, name, put, total / put / 1e6, get, total / get / 1e6)
                if name != "pyorvik":
                    line += "  ratio put %.2f get %.2f" % (put / ours_put, get / ours_get)
                print(line, flush=True)
            shutil.rmtree(tree)


if __name__ == "__main__":
    main()
