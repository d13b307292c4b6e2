"""quoll:// against boto3, pyarrow's S3FileSystem and s3fs (and obstore for
whole files) on the same running RADOS Gateway, in the same run.

    QUOLL_ENDPOINT=http://127.0.0.1:7480 \
    PYTHONPATH=build/<dir>/python python bench/bench_quoll.py [--rounds N] [--cases WORD]

The gateway must be running already (tests/quoll/rgw.sh start): its
endpoint, access key and secret come from QUOLL_ENDPOINT, QUOLL_ACCESS_ID
and QUOLL_ACCESS_KEY (defaults: the test gateway's). The benchmark never
stops or restarts it; it works below a prefix of its own in the bucket
ovk-bench and deletes what it wrote when it ends.

Every client gets 8 MiB parts, 4 concurrent transfers and checksums only
"when required" (AWS_REQUEST_CHECKSUM_CALCULATION=WHEN_REQUIRED, without
which pyarrow's uploads fail on this gateway with HTTP 411). Each side of
each case runs in a fresh interpreter, so that its peak memory and CPU time
are its own; the best of the rounds is kept. Ratios are ours over each
peer's (for preads: calls per second, ours over the peer's).

1. Small objects, 1,000 of 4 KiB each: write+close, stat, read, remove,
   copy_file, and remove of a directory of 1,000. Targets against boto3:
   write <= 1.3x put_object, remove <= 1.5x delete_object, copy_file
   <= 1.2x copy_object.
2. 16 objects of 32 MiB of random bytes: fs.upload / fs.download /
   fs.copy_file against upload_file / download_file / copy, and obstore's
   put / get (streamed to the file) / copy. Targets against boto3: wall
   time <= 1.0x, client CPU (user + system, getrusage) <= 0.5x, peak memory
   <= boto3's; downloads no slower than obstore's. pyorvik also runs with
   fs.quoll.checksum=off, as no peer checks what it moves: the objects are
   single PUTs, so a whole download is checked against their MD5.
3. 2,000 random 64 KiB pread calls on one 64 MiB object against get_object
   with a Range header. Targets: calls per second >= 1.0x; bytes sent by
   the server per byte requested <= 1.1 (counted at a loopback proxy).
4. 100 streams open at once on one store, each reading its object
   sequentially in 256 KiB calls, round robin: the threads and the memory
   the process holds at their peak, beside the bounds the options set
   (fs.quoll.io.threads, fs.quoll.io.memory.bytes). Ours only: the peers
   have no per-store bound to compare with.
5. Requests per operation, counted at a loopback proxy: every small-object
   case for every client; get_file_info and exists (of a file, a directory
   with and without a marker object, and a missing path); 1,000 listed
   entries. Targets for ours: write 1, remove 2, copy 2, get_file_info <= 3
   requests in <= 2 round trips, listing <= 1.
"""
import argparse
import concurrent.futures
import json
import os
import random
import resource
import shutil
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
from fault_proxy import FaultProxy  # noqa: E402

MIB = 1 << 20
OBJECTS = 16
OBJECT_BYTES = 32 * MIB
PART = 8 * MIB
CONCURRENCY = 4
# pyorvik's Python-level transfers at their default chunk size (65536; the
# writer queue holds up to 50 chunks): larger chunks cost no less CPU and
# fill more memory. The SDK still uploads and reads ahead in 8 MiB parts.
CHUNK = None
PREAD_OBJECT = 64 * MIB
PREAD_BYTES = 64 << 10
PREAD_CALLS = 2000
SMALL_COUNT = 1000
SMALL_BYTES = 4 << 10
# Operations per client whose requests the proxy counts.
COUNTED = 20
BUCKET = "ovk-bench"


class Endpoint(quoll_fixtures.Gateway):
    # pyorvik takes these variables over its configuration, which would
    # send its requests past the counting proxy: they are read and removed.
    endpoint = os.environ.pop("QUOLL_ENDPOINT", quoll_fixtures.ENDPOINT)
    access_key = os.environ.pop("QUOLL_ACCESS_ID", quoll_fixtures.ACCESS_KEY)
    secret_key = os.environ.pop("QUOLL_ACCESS_KEY", quoll_fixtures.SECRET_KEY)


GATEWAY = Endpoint()
# Set by main() for its children: this run's prefix in the bucket.
RUN = os.environ.get("OVK_BENCH_RUN", "")


def memory(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def key(prefix, name=""):
    return "%s/%s/%s" % (RUN, prefix, name) if name else "%s/%s" % (RUN, prefix)


def pyorvik_fs(prefix, endpoint=None, **options):
    import pyorvik
    config = quoll_fixtures.quoll_config(endpoint or GATEWAY.endpoint, GATEWAY.secret_key, **{
        "fs.quoll.accessKeyId": GATEWAY.access_key,
        "fs.quoll.part.bytes": PART, "fs.quoll.upload.concurrency": CONCURRENCY}, **options)
    return pyorvik.connect("quoll://%s/%s" % (BUCKET, key(prefix)), "bench", config)


def boto3_parts(endpoint=None):
    from boto3.s3.transfer import TransferConfig
    client = GATEWAY.boto3_client(endpoint)
    config = TransferConfig(multipart_threshold=PART, multipart_chunksize=PART,
                            max_concurrency=CONCURRENCY, use_threads=True)
    return client, config


# The clients, each behind one interface: names are relative to a prefix
# of this run.

class Ours:
    name = "pyorvik"

    def __init__(self, prefix, endpoint=None):
        self.fs = pyorvik_fs(prefix, endpoint)

    def write(self, name, data):
        with self.fs.open("/" + name, "wb") as f:
            f.write(data)

    def stat(self, name):
        self.fs.get_file_info("/" + name)

    def read(self, name):
        with self.fs.open("/" + name, "rb") as f:
            return f.read()

    def remove(self, name):
        self.fs.remove("/" + name)

    def remove_tree(self, name):
        self.fs.remove("/" + name, True)

    def copy(self, src, dst):
        self.fs.copy_file("/" + src, "/" + dst)

    def upload(self, local, name):
        with open(local, "rb") as source:
            self.fs.upload("/" + name, source, CHUNK)

    def download(self, name, local):
        self.fs.download("/" + name, local, CHUNK)


class OursUnchecked(Ours):
    """pyorvik with its own integrity checks off, as no peer here checks:
    it shows what the checks cost (the data objects are single PUTs, whose
    ETag is the MD5 a whole-object read is checked against)."""
    name = "pyorvik, checksum off"

    def __init__(self, prefix, endpoint=None):
        self.fs = pyorvik_fs(prefix, endpoint, **{"fs.quoll.checksum": "off"})


class Boto3:
    name = "boto3"

    def __init__(self, prefix, endpoint=None):
        self.client, self.config = boto3_parts(endpoint)
        self.prefix = prefix

    def write(self, name, data):
        self.client.put_object(Bucket=BUCKET, Key=key(self.prefix, name), Body=data)

    def stat(self, name):
        self.client.head_object(Bucket=BUCKET, Key=key(self.prefix, name))

    def read(self, name):
        return self.client.get_object(Bucket=BUCKET, Key=key(self.prefix, name))["Body"].read()

    def remove(self, name):
        self.client.delete_object(Bucket=BUCKET, Key=key(self.prefix, name))

    def remove_tree(self, name):
        delete_prefix(self.client, key(self.prefix, name) + "/")

    def copy(self, src, dst):
        self.client.copy_object(Bucket=BUCKET, Key=key(self.prefix, dst),
                                CopySource={"Bucket": BUCKET, "Key": key(self.prefix, src)})

    def upload(self, local, name):
        self.client.upload_file(local, BUCKET, key(self.prefix, name), Config=self.config)

    def download(self, name, local):
        self.client.download_file(BUCKET, key(self.prefix, name), local, Config=self.config)

    def transfer_copy(self, src, dst):
        self.client.copy({"Bucket": BUCKET, "Key": key(self.prefix, src)}, BUCKET,
                         key(self.prefix, dst), Config=self.config)


class Arrow:
    name = "pyarrow"

    def __init__(self, prefix, endpoint=None):
        from urllib.parse import urlsplit
        from pyarrow import fs
        where = urlsplit(endpoint or GATEWAY.endpoint)
        self.fs = fs.S3FileSystem(
            access_key=GATEWAY.access_key, secret_key=GATEWAY.secret_key,
            endpoint_override=where.netloc, scheme=where.scheme, region="us-east-1",
            force_virtual_addressing=False)
        self.prefix = prefix

    def path(self, name):
        return BUCKET + "/" + key(self.prefix, name)

    def write(self, name, data):
        with self.fs.open_output_stream(self.path(name)) as f:
            f.write(data)

    def stat(self, name):
        self.fs.get_file_info(self.path(name))

    def read(self, name):
        with self.fs.open_input_stream(self.path(name)) as f:
            return f.read()

    def remove(self, name):
        self.fs.delete_file(self.path(name))

    def remove_tree(self, name):
        self.fs.delete_dir(self.path(name))

    def copy(self, src, dst):
        self.fs.copy_file(self.path(src), self.path(dst))

    def upload(self, local, name):
        with open(local, "rb") as source, self.fs.open_output_stream(self.path(name)) as out:
            shutil.copyfileobj(source, out, PART)

    def download(self, name, local):
        with self.fs.open_input_stream(self.path(name)) as source, open(local, "wb") as out:
            shutil.copyfileobj(source, out, PART)


class S3fs:
    name = "s3fs"

    def __init__(self, prefix, endpoint=None):
        import s3fs
        self.fs = s3fs.S3FileSystem(
            key=GATEWAY.access_key, secret=GATEWAY.secret_key, skip_instance_cache=True,
            use_listings_cache=False,
            client_kwargs={"endpoint_url": endpoint or GATEWAY.endpoint,
                           "region_name": "us-east-1"},
            config_kwargs={"s3": {"addressing_style": "path"},
                           "request_checksum_calculation": "when_required",
                           "response_checksum_validation": "when_required"})
        self.prefix = prefix

    def path(self, name):
        return BUCKET + "/" + key(self.prefix, name)

    def write(self, name, data):
        self.fs.pipe_file(self.path(name), data)

    def stat(self, name):
        self.fs.info(self.path(name))

    def read(self, name):
        return self.fs.cat_file(self.path(name))

    def remove(self, name):
        self.fs.rm_file(self.path(name))

    def remove_tree(self, name):
        self.fs.rm(self.path(name), recursive=True)

    def copy(self, src, dst):
        self.fs.copy(self.path(src), self.path(dst))

    def upload(self, local, name):
        self.fs.put_file(local, self.path(name), chunksize=PART)

    def download(self, name, local):
        self.fs.get_file(self.path(name), local)


class Obstore:
    """Whole-file transfers only: obstore's put of a file in PART-sized
    parts, CONCURRENCY at a time, and its get streamed to a local file."""
    name = "obstore"

    def __init__(self, prefix, endpoint=None):
        from obstore.store import S3Store
        self.store = S3Store(BUCKET, endpoint=endpoint or GATEWAY.endpoint,
                             access_key_id=GATEWAY.access_key,
                             secret_access_key=GATEWAY.secret_key, region="us-east-1",
                             client_options={"allow_http": True})
        self.prefix = prefix

    def upload(self, local, name):
        import obstore
        import pathlib
        obstore.put(self.store, key(self.prefix, name), pathlib.Path(local),
                    chunk_size=PART, max_concurrency=CONCURRENCY)

    def download(self, name, local):
        import obstore
        with open(local, "wb") as out:
            for chunk in obstore.get(self.store, key(self.prefix, name)).stream(
                    min_chunk_size=PART):
                out.write(chunk)

    def transfer_copy(self, src, dst):
        import obstore
        obstore.copy(self.store, key(self.prefix, src), key(self.prefix, dst))


CLIENTS = {c.name: c for c in (Ours, OursUnchecked, Boto3, Arrow, S3fs, Obstore)}
PEERS = ("boto3", "pyarrow", "s3fs")
SMALL_SIDES = ("pyorvik",) + PEERS
# The whole-file cases add obstore, and ours without checks.
TRANSFER_SIDES = ("pyorvik", "pyorvik, checksum off") + PEERS + ("obstore",)
SMALL_DATA = b"s" * SMALL_BYTES


def fill(prefix, names, data=SMALL_DATA):
    """Untimed setup: puts `names` below `prefix`, 16 at a time."""
    client = GATEWAY.boto3_client()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda n: client.put_object(Bucket=BUCKET, Key=key(prefix, n),
                                                  Body=data), names))


def small_names(count):
    return ["f-%04d" % i for i in range(count)]


# Small-object cases: (setup(prefix, count), work(client, count)); the
# setup is not timed, and leaves what the work needs below the prefix.
SMALL = {
    "write+close 4 KiB": (
        lambda prefix, n: None,
        lambda c, n: [c.write(name, SMALL_DATA) for name in small_names(n)]),
    "stat": (
        lambda prefix, n: fill(prefix, small_names(n)),
        lambda c, n: [c.stat(name) for name in small_names(n)]),
    "read 4 KiB": (
        lambda prefix, n: fill(prefix, small_names(n)),
        lambda c, n: [c.read(name) for name in small_names(n)]),
    "remove": (
        lambda prefix, n: fill(prefix, small_names(n)),
        lambda c, n: [c.remove(name) for name in small_names(n)]),
    "copy_file 4 KiB": (
        lambda prefix, n: fill(prefix, small_names(n)),
        lambda c, n: [c.copy(name, "c" + name) for name in small_names(n)]),
    "remove dir of 1,000": (
        lambda prefix, n: fill(prefix, ["d/" + name for name in small_names(SMALL_COUNT)]),
        lambda c, n: c.remove_tree("d")),
}


def transfer_work(kind):
    def work(c, work_dir):
        for i in range(OBJECTS):
            if kind == "upload":
                c.upload(os.path.join(work_dir, "src-%d" % i), "obj-%d" % i)
            elif kind == "download":
                c.download("obj-%d" % i, os.path.join(work_dir, "down-%d" % i))
            elif isinstance(c, (Boto3, Obstore)):
                c.transfer_copy("obj-%d" % i, "copy-%d" % i)
            else:
                c.copy("obj-%d" % i, "copy-%d" % i)
    return work


TRANSFERS = {
    "upload 16 x 32 MiB": "upload",
    "download 16 x 32 MiB": "download",
    "copy 16 x 32 MiB": "copy",
}


def offsets():
    rng = random.Random(7)
    return [rng.randrange(0, PREAD_OBJECT - PREAD_BYTES) for _ in range(PREAD_CALLS)]


def pread_ours(work_dir):
    fs = pyorvik_fs("data")
    with fs.open("/pread.bin", "rb") as f:
        for offset in offsets():
            assert len(f.pread(PREAD_BYTES, offset)) == PREAD_BYTES


def pread_peer(work_dir):
    client = GATEWAY.boto3_client()
    for offset in offsets():
        body = client.get_object(Bucket=BUCKET, Key=key("data", "pread.bin"),
                                 Range="bytes=%d-%d" % (offset, offset + PREAD_BYTES - 1))
        assert len(body["Body"].read()) == PREAD_BYTES


STREAMS = 100
STREAM_READ = 256 << 10
STREAM_BYTES = 4 * MIB
STREAM_IO_THREADS = 16
STREAM_IO_MEMORY = 256 * MIB


def threads():
    return len(os.listdir("/proc/self/task"))


def many_streams():
    """Opens STREAMS readers at once over the 16 data objects and reads
    STREAM_BYTES of each, a call per stream in turn; prints the peak thread
    count and memory beside the bounds the options set."""
    import pyorvik
    config = quoll_fixtures.quoll_config(GATEWAY.endpoint, GATEWAY.secret_key, **{
        "fs.quoll.accessKeyId": GATEWAY.access_key,
        "fs.quoll.io.threads": STREAM_IO_THREADS,
        "fs.quoll.io.memory.bytes": STREAM_IO_MEMORY})
    fs = pyorvik.connect("quoll://%s/%s" % (BUCKET, key("data")), "bench", config)
    base_threads, base_rss = threads(), memory("VmRSS")
    start = time.perf_counter()
    files = [fs.open("/obj-%d" % (i % OBJECTS), "rb", buffer_size=0) for i in range(STREAMS)]
    most_threads, most_rss = base_threads, base_rss
    for _ in range(STREAM_BYTES // STREAM_READ):
        for f in files:
            assert len(f.read(STREAM_READ)) == STREAM_READ
        most_threads = max(most_threads, threads())
        most_rss = max(most_rss, memory("VmRSS"))
    for f in files:
        f.close()
    wall = time.perf_counter() - start
    print("%d streams reading %d MiB each: %.2f s, %.0f MiB/s" % (
        STREAMS, STREAM_BYTES // MIB, wall, STREAMS * STREAM_BYTES / MIB / wall))
    print("  threads: %d more at the peak (fs.quoll.io.threads = %d, plus the store's "
          "pool for asynchronous calls)" % (most_threads - base_threads, STREAM_IO_THREADS))
    print("  memory: %.1f MiB more at the peak (fs.quoll.io.memory.bytes = %d MiB)" % (
        (most_rss - base_rss) / MIB, STREAM_IO_MEMORY // MIB))
    sys.stdout.flush()


def child(case, side, work_dir):
    """Runs one side of one case in this fresh interpreter; prints JSON."""
    prefix = "run-%s" % uuid.uuid4().hex[:8]
    if case in SMALL:
        setup, work = SMALL[case]
        setup(prefix, SMALL_COUNT)
        client = CLIENTS[side](prefix)
        timed = lambda: work(client, SMALL_COUNT)  # noqa: E731
    elif case in TRANSFERS:
        kind = TRANSFERS[case]
        data_prefix = "data" if kind != "upload" else prefix
        client = CLIENTS[side](data_prefix)
        timed = lambda: transfer_work(kind)(client, work_dir)  # noqa: E731
    else:
        fn = pread_ours if side == "pyorvik" else pread_peer
        timed = lambda: fn(work_dir)  # noqa: E731
    baseline = memory("VmRSS")
    cpu = cpu_seconds()
    start = time.perf_counter()
    timed()
    wall = time.perf_counter() - start
    print(json.dumps({"wall": wall, "cpu": cpu_seconds() - cpu,
                      "peak": max(0, memory("VmHWM") - baseline)}))


def delete_prefix(client, prefix):
    paginator = client.get_paginator("list_objects_v2")
    for page in paginator.paginate(Bucket=BUCKET, Prefix=prefix):
        keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if keys:
            client.delete_objects(Bucket=BUCKET, Delete={"Objects": keys, "Quiet": True})


def child_env():
    """The environment of a child: this run's prefix and the gateway's
    endpoint and keys, which Endpoint() took out of this process's."""
    return dict(os.environ, OVK_BENCH_RUN=RUN, QUOLL_ENDPOINT=GATEWAY.endpoint,
                QUOLL_ACCESS_ID=GATEWAY.access_key, QUOLL_ACCESS_KEY=GATEWAY.secret_key)


def run_side(case, side, work_dir):
    out = subprocess.run([sys.executable, __file__, "--child", case, side, work_dir],
                         check=True, stdout=subprocess.PIPE, text=True,
                         env=child_env()).stdout
    # What the side wrote goes away: the gateway may keep objects in memory.
    client = GATEWAY.boto3_client()
    delete_prefix(client, key("run-"))
    delete_prefix(client, key("data", "copy-"))
    return json.loads(out.strip().splitlines()[-1])


def prepare(work_dir, transfers):
    client = GATEWAY.boto3_client()
    try:
        client.create_bucket(Bucket=BUCKET)
    except (client.exceptions.BucketAlreadyOwnedByYou, client.exceptions.BucketAlreadyExists):
        pass
    client.put_object(Bucket=BUCKET, Key=key("meta", "dir/"), Body=b"")
    client.put_object(Bucket=BUCKET, Key=key("meta", "file"), Body=b"x")
    client.put_object(Bucket=BUCKET, Key=key("meta", "implicit/child"), Body=b"x")
    fill("list", ["entry-%05d" % i for i in range(3000)], b"")
    if not transfers:
        return
    for i in range(OBJECTS):
        data = os.urandom(OBJECT_BYTES)
        with open(os.path.join(work_dir, "src-%d" % i), "wb") as f:
            f.write(data)
        client.put_object(Bucket=BUCKET, Key=key("data", "obj-%d" % i), Body=data)
    client.put_object(Bucket=BUCKET, Key=key("data", "pread.bin"), Body=os.urandom(PREAD_OBJECT))


def ratios(cases, sides, rounds, work_dir):
    """Best-of-rounds results per case and side, printed as a table."""
    print("%-26s %-21s %9s %9s %9s %9s" % ("case", "client", "wall s", "ours/it",
                                           "cpu s", "peak MiB"))
    for case in cases:
        best = {}
        for _ in range(rounds):
            for side in sides(case):
                result = run_side(case, side, work_dir)
                mine = best.setdefault(side, dict(result))
                for k, value in result.items():
                    mine[k] = min(mine[k], value)
        ours = best["pyorvik"]
        for side, result in best.items():
            if case.startswith("2,000"):
                ratio = result["wall"] / ours["wall"]
            else:
                ratio = ours["wall"] / result["wall"]
            print("%-26s %-21s %9.3f %8.2fx %9.2f %9.1f" % (
                case, side, result["wall"], ratio, result["cpu"], result["peak"] / MIB))
        sys.stdout.flush()
    print("ours/it: our wall time over this client's (for preads: our calls per second "
          "over its)")


def info_or_none(fs, path):
    try:
        return fs.get_file_info(path)
    except FileNotFoundError:
        return None


def request_counts(small, pread):
    proxy = FaultProxy(GATEWAY.endpoint)
    try:
        rows = []

        def count(label, fn, per=1):
            proxy.reset()
            fn()
            rows.append((label, len(proxy.requests()) / per))

        for case in small:
            setup, work = SMALL[case]
            for name in SMALL_SIDES:
                cls = CLIENTS[name]
                prefix = "count-%s" % uuid.uuid4().hex[:8]
                n = COUNTED if "dir" not in case else 1
                setup(prefix, n)
                client = cls(prefix, proxy.endpoint)
                count("%s: %s" % (case, name), lambda: work(client, n), per=n)

        fs = pyorvik_fs("meta", proxy.endpoint)
        count("get_file_info(file)", lambda: fs.get_file_info("/file"))
        count("get_file_info(dir)", lambda: fs.get_file_info("/dir"))
        count("get_file_info(dir, no marker)", lambda: fs.get_file_info("/implicit"))
        count("get_file_info(missing)", lambda: info_or_none(fs, "/missing"))
        count("exists(file)", lambda: fs.exists("/file"))
        count("exists(dir)", lambda: fs.exists("/dir"))
        count("exists(missing)", lambda: fs.exists("/missing"))
        listing = pyorvik_fs("list", proxy.endpoint)
        count("listdir per 1,000 entries", lambda: listing.listdir("/"), per=3.0)

        if pread:
            data = pyorvik_fs("data", proxy.endpoint)
            with data.open("/pread.bin", "rb") as f:
                proxy.reset()
                for offset in offsets()[:200]:
                    f.pread(PREAD_BYTES, offset)
                fetched = proxy.bytes_out()
            rows.append(("pread bytes fetched/requested", fetched / (200.0 * PREAD_BYTES)))
    finally:
        proxy.stop()
        delete_prefix(GATEWAY.boto3_client(), key("count-"))
    print("%-40s %8s" % ("requests per operation (at the proxy)", ""))
    for label, value in rows:
        print("%-40s %8.2f" % (label, value))
    sys.stdout.flush()


def gateway_running():
    try:
        urllib.request.urlopen(GATEWAY.endpoint, timeout=5)
    except urllib.error.HTTPError:
        pass
    except OSError:
        return False
    return True


def main():
    global RUN
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cases", default="", help="only cases whose name holds this")
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--streams", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    if args.streams:
        return many_streams()
    if not gateway_running():
        sys.exit("no gateway answers at %s: start one (tests/quoll/rgw.sh start) or set "
                 "QUOLL_ENDPOINT" % GATEWAY.endpoint)
    RUN = "bench-%s" % uuid.uuid4().hex[:8]
    small = [c for c in SMALL if args.cases in c]
    big = [c for c in TRANSFERS if args.cases in c]
    pread = [c for c in ("2,000 random 64 KiB preads",) if args.cases in c]
    streams = args.cases in "100 streams"
    with tempfile.TemporaryDirectory() as work_dir:
        try:
            prepare(work_dir, bool(big or pread or streams))
            request_counts(small, bool(pread))
            ratios(small + big,
                   lambda case: TRANSFER_SIDES if case in TRANSFERS else SMALL_SIDES,
                   args.rounds, work_dir)
            ratios(pread, lambda case: ("pyorvik", "boto3"), args.rounds, work_dir)
            if streams:
                subprocess.run([sys.executable, __file__, "--streams"], check=True,
                               env=child_env())
        finally:
            delete_prefix(GATEWAY.boto3_client(), RUN + "/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
