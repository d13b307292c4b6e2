"""Small answers on two gateways of one cluster: the default one, whose
frontend holds a small body until the client acknowledges the headers
(Nagle's algorithm meeting a delayed ACK, ~40 ms), and one started with
tcp_nodelay=1, where what is left is the clients' own cost.

    PYTHONPATH=build/<dir>/python python bench/bench_small_answers.py [--ops N]

The cluster must be running (tests/quoll/rgw.sh start); the benchmark
starts the second gateway (rgw.sh start-nodelay) when it does not answer
yet and stops it at the end only if it started it. It works below a
prefix of its own in the bucket ovk-bench and deletes what it wrote.

Clients: pyorvik with fs.quoll.quickAck on (the default) and off, boto3,
and obstore. Cases, N operations each, one at a time: read a 4 KiB object
whole (pyorvik: open + read + close), its status (HEAD), a copy of it, and
a write of 4 KiB. Printed: milliseconds per operation, and pyorvik's (with
quick ACKs) over the best peer's.
"""
import argparse
import os
import time
import uuid

os.environ.setdefault("AWS_REQUEST_CHECKSUM_CALCULATION", "WHEN_REQUIRED")
os.environ.setdefault("AWS_RESPONSE_CHECKSUM_VALIDATION", "WHEN_REQUIRED")

from two_gateways import (ACCESS_KEY, BUCKET, SECRET_KEY,  # noqa: E402
                          add_endpoint_arguments, obstore_store, on_both_gateways,
                          pyorvik_store)

DATA = b"s" * 4096
CASES = ["read 4 KiB", "stat", "copy 4 KiB", "write 4 KiB"]


def boto3_client(endpoint):
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ACCESS_KEY,
                        aws_secret_access_key=SECRET_KEY, region_name="us-east-1",
                        config=Config(retries={"max_attempts": 1}))


def pyorvik_cases(endpoint, prefix, quick_ack):
    fs = pyorvik_store(endpoint, prefix, quickAck="true" if quick_ack else "false")
    with fs.open("/src", "wb") as f:
        f.write(DATA)

    def read():
        with fs.open("/src", "rb") as f:
            assert f.read() == DATA

    def write():
        with fs.open("/dst", "wb") as f:
            f.write(DATA)

    return {"read 4 KiB": read, "stat": lambda: fs.get_file_info("/src"),
            "copy 4 KiB": lambda: fs.copy_file("/src", "/copy"), "write 4 KiB": write}


def boto3_cases(endpoint, prefix):
    s3 = boto3_client(endpoint)
    s3.put_object(Bucket=BUCKET, Key=prefix + "/src", Body=DATA)
    return {
        "read 4 KiB": lambda: s3.get_object(Bucket=BUCKET, Key=prefix + "/src")["Body"].read(),
        "stat": lambda: s3.head_object(Bucket=BUCKET, Key=prefix + "/src"),
        "copy 4 KiB": lambda: s3.copy_object(Bucket=BUCKET, Key=prefix + "/copy",
                                             CopySource={"Bucket": BUCKET,
                                                         "Key": prefix + "/src"}),
        "write 4 KiB": lambda: s3.put_object(Bucket=BUCKET, Key=prefix + "/dst", Body=DATA),
    }


def obstore_cases(endpoint, prefix):
    import obstore
    store = obstore_store(endpoint)
    obstore.put(store, prefix + "/src", DATA)
    return {
        "read 4 KiB": lambda: obstore.get(store, prefix + "/src").bytes(),
        "stat": lambda: obstore.head(store, prefix + "/src"),
        "copy 4 KiB": lambda: obstore.copy(store, prefix + "/src", prefix + "/copy"),
        "write 4 KiB": lambda: obstore.put(store, prefix + "/dst", DATA),
    }


def timed(operation, ops):
    operation()
    start = time.perf_counter()
    for _ in range(ops):
        operation()
    return (time.perf_counter() - start) / ops * 1000


def measure(endpoint, ops):
    clients = {
        "pyorvik": lambda p: pyorvik_cases(endpoint, p, True),
        "pyorvik, quickAck off": lambda p: pyorvik_cases(endpoint, p, False),
        "boto3": lambda p: boto3_cases(endpoint, p),
        "obstore": lambda p: obstore_cases(endpoint, p),
    }
    results = {}
    s3 = boto3_client(endpoint)
    for name, make in clients.items():
        prefix = "small-answers-" + uuid.uuid4().hex[:8]
        try:
            cases = make(prefix)
            results[name] = {case: timed(cases[case], ops) for case in CASES}
        finally:
            listed = s3.list_objects_v2(Bucket=BUCKET, Prefix=prefix + "/")
            for entry in listed.get("Contents", []):
                s3.delete_object(Bucket=BUCKET, Key=entry["Key"])
    return results


def report(title, results):
    names = list(results)
    print("\n%s (ms per operation)" % title)
    print("%-12s" % "case" + "".join("%24s" % n for n in names) + "%18s" % "ours / best peer")
    for case in CASES:
        peers = [results[n][case] for n in names if not n.startswith("pyorvik")]
        row = "".join("%24.2f" % results[n][case] for n in names)
        print("%-12s%s%18.2f" % (case, row, results["pyorvik"][case] / min(peers)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", type=int, default=100)
    add_endpoint_arguments(parser)
    args = parser.parse_args()
    on_both_gateways(args, lambda endpoint: measure(endpoint, args.ops), report)


if __name__ == "__main__":
    main()
