"""What the integrity checks cost the client: 16 objects of 32 MiB of random
bytes uploaded (fs.upload from local files) and downloaded (fs.download to
local files) with fs.quoll.checksum=off and with each other value, in the
same run.

    PYTHONPATH=build/<dir>/python python bench/bench_checksum_cost.py \
        [--rounds N] [--modes off,auto,md5,crc32c] [--moto]

Against the RADOS Gateway that must be running already (tests/quoll/rgw.sh
start; QUOLL_ENDPOINT, QUOLL_ACCESS_ID and QUOLL_ACCESS_KEY as for
bench_quoll.py, defaults: the test gateway's). The benchmark never stops or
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
import resource
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "quoll"))
os.environ.setdefault("AWS_REQUEST_CHECKSUM_CALCULATION", "WHEN_REQUIRED")
os.environ.setdefault("AWS_RESPONSE_CHECKSUM_VALIDATION", "WHEN_REQUIRED")
import quoll_fixtures  # noqa: E402

MIB = 1 << 20
OBJECTS = 16
OBJECT_BYTES = 32 * MIB
PART = 8 * MIB
BUCKET = "ovk-bench"
TARGET = 1.1


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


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


def delete_prefix(client, prefix):
    paginator = client.get_paginator("list_objects_v2")
    for page in paginator.paginate(Bucket=BUCKET, Prefix=prefix):
        keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if keys:
            client.delete_objects(Bucket=BUCKET, Delete={"Objects": keys, "Quiet": True})


def answers(endpoint):
    try:
        urllib.request.urlopen(endpoint, timeout=5)
    except urllib.error.HTTPError:
        pass
    except OSError:
        return False
    return True


def start_moto():
    """A moto server on a free loopback port: (process, endpoint)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [os.path.join(os.path.dirname(sys.executable), "moto_server"), "-H", "127.0.0.1",
         "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    endpoint = "http://127.0.0.1:%d" % port
    deadline = time.monotonic() + 30
    while not answers(endpoint):
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            server.wait()
            sys.exit("moto_server did not start on 127.0.0.1:%d" % port)
        time.sleep(0.1)
    return server, endpoint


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
    endpoint = os.environ.get("QUOLL_ENDPOINT", quoll_fixtures.ENDPOINT)
    access_key = os.environ.get("QUOLL_ACCESS_ID", quoll_fixtures.ACCESS_KEY)
    secret_key = os.environ.get("QUOLL_ACCESS_KEY", quoll_fixtures.SECRET_KEY)
    if not answers(endpoint):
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
