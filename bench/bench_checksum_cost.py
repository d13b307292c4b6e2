"""What the integrity checks cost the client: 16 objects of 32 MiB of random
bytes uploaded (fs.upload from local files) and downloaded (fs.download to
local files) with fs.quoll.checksum=off and with each other value, in the
same run.

    PYTHONPATH=build/<dir>/python python bench/bench_checksum_cost.py \
        [--rounds N] [--modes off,auto,md5,crc32c] [--moto]

Against the RADOS Gateway that must be running already (tests/quoll/rgw.sh
start; QUOLL_ENDPOINT, QUOLL_ACCESS_ID and QUOLL_ACCESS_KEY as for
bench_quoll.py, whose helpers this uses, defaults: the test gateway's). The benchmark never stops or
restarts it; it works below a prefix of its own in the bucket ovk-bench and
deletes what it wrote when it ends. The gateway (Ceph 16) ignores the
flexible checksums, so `auto` sends Content-MD5 there. With --moto, a moto
server that this benchmark starts on loopback (and stops) stands in for a
store that takes CRC32C, where `auto` sends CRC32C alone after its first
upload.

Each mode's round runs in a fresh interpreter; its client CPU (user +
system of that process, getrusage, which holds every thread of the SDK but
none of the server's) is measured around the uploads and the downloads
apart; the best of the rounds is kept. Target: client CPU with checksums
<= 1.1x off, for upload and download together.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_quoll  # noqa: E402  (takes QUOLL_* out of the environment)
from bench_quoll import BUCKET, MIB, OBJECTS, OBJECT_BYTES, PART  # noqa: E402
from bench_quoll import cpu_seconds, delete_prefix  # noqa: E402
import quoll_fixtures  # noqa: E402
from moto_server import start_moto  # noqa: E402

TARGET = 1.1


def connect(endpoint, access_key, secret_key, prefix, mode):
    import pyorvik
    config = quoll_fixtures.quoll_config(endpoint, secret_key, **{
        "fs.quoll.accessKeyId": access_key, "fs.quoll.part.bytes": PART,
        "fs.quoll.checksum": mode})
    return pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "bench", config)


def child(mode, work_dir, prefix):
    """One round of one mode, in this fresh interpreter; prints JSON."""
    fs = connect(os.environ["BENCH_ENDPOINT"], os.environ["BENCH_ACCESS_ID"],
                 os.environ["BENCH_ACCESS_KEY"], prefix, mode)
    before = cpu_seconds()
    start = time.perf_counter()
    for i in range(OBJECTS):
        with open(os.path.join(work_dir, "src-%d" % i), "rb") as source:
            fs.upload("/obj-%d" % i, source)
    upload = (cpu_seconds() - before, time.perf_counter() - start)
    before = cpu_seconds()
    start = time.perf_counter()
    for i in range(OBJECTS):
        fs.download("/obj-%d" % i, os.path.join(work_dir, "down-%d" % i))
    download = (cpu_seconds() - before, time.perf_counter() - start)
    for i in range(OBJECTS):
        os.unlink(os.path.join(work_dir, "down-%d" % i))
    print(json.dumps({"upload": upload, "download": download}))


def boto3_client(endpoint, access_key, secret_key):
    import boto3
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access_key,
                        aws_secret_access_key=secret_key, region_name="us-east-1")


def measure(endpoint, access_key, secret_key, modes, rounds):
    client = boto3_client(endpoint, access_key, secret_key)
    try:
        client.create_bucket(Bucket=BUCKET)
    except (client.exceptions.BucketAlreadyOwnedByYou, client.exceptions.BucketAlreadyExists):
        pass
    run = "checksum-cost-%s" % uuid.uuid4().hex[:8]
    env = dict(os.environ, BENCH_ENDPOINT=endpoint, BENCH_ACCESS_ID=access_key,
               BENCH_ACCESS_KEY=secret_key)
    best = {}
    with tempfile.TemporaryDirectory() as work_dir:
        for i in range(OBJECTS):
            with open(os.path.join(work_dir, "src-%d" % i), "wb") as f:
                f.write(os.urandom(OBJECT_BYTES))
        try:
            for _ in range(rounds):
                # Modes take turns within a round, so that a slower stretch
                # of the machine falls on all of them alike.
                for mode in modes:
                    prefix = "%s/%s-%s" % (run, mode, uuid.uuid4().hex[:6])
                    out = subprocess.run(
                        [sys.executable, __file__, "--child", mode, work_dir, prefix],
                        check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
                    result = json.loads(out.strip().splitlines()[-1])
                    delete_prefix(client, prefix + "/")
                    kept = best.setdefault(mode, {})
                    for kind in ("upload", "download"):
                        if kind not in kept or result[kind][0] < kept[kind][0]:
                            kept[kind] = result[kind]
        finally:
            delete_prefix(client, run + "/")
    return best


def report(title, best, modes):
    off = best["off"]
    total_off = off["upload"][0] + off["download"][0]
    print(title)
    print("%-8s %12s %12s %12s %12s %10s %10s" % (
        "mode", "upload cpu s", "upload s", "download cpu", "download s", "cpu ratio",
        "target"))
    for mode in modes:
        row = best[mode]
        total = row["upload"][0] + row["download"][0]
        ratio = total / total_off if total_off else float("nan")
        verdict = "" if mode == "off" else ("ok" if ratio <= TARGET else "over %.1fx" % TARGET)
        print("%-8s %12.3f %12.2f %12.3f %12.2f %10.2f %10s" % (
            mode, row["upload"][0], row["upload"][1], row["download"][0], row["download"][1],
            ratio, verdict))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--modes", default="off,auto,md5,crc32c")
    parser.add_argument("--moto", action="store_true",
                        help="also against a moto server started here")
    parser.add_argument("--child", nargs=3)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    modes = args.modes.split(",")
    if "off" not in modes:
        modes.insert(0, "off")
    gateway = bench_quoll.GATEWAY
    endpoint, access_key, secret_key = (gateway.endpoint, gateway.access_key,
                                        gateway.secret_key)
    if not bench_quoll.gateway_running():
        sys.exit("no gateway answers at %s: start one (tests/quoll/rgw.sh start) or set "
                 "QUOLL_ENDPOINT" % endpoint)
    report("RADOS Gateway at %s, %d x %d MiB, best of %d" % (
        endpoint, OBJECTS, OBJECT_BYTES // MIB, args.rounds),
        measure(endpoint, access_key, secret_key, modes, args.rounds), modes)
    if args.moto:
        server, moto = start_moto()
        try:
            report("moto at %s (takes CRC32C), %d x %d MiB, best of %d" % (
                moto, OBJECTS, OBJECT_BYTES // MIB, args.rounds),
                measure(moto, "moto", "moto", modes, args.rounds), modes)
        finally:
            server.kill()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
