"""What the benchmarks that compare the two gateways of the test cluster
share: the default gateway, whose frontend holds a small body until the
client acknowledges the headers, and one started with tcp_nodelay=1
(tests/quoll/rgw.sh start-nodelay), where what is left is the clients' own
cost. Both serve the bucket ovk-bench with the test gateway's keys.
"""
import contextlib
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "quoll"))

from quoll_fixtures import ACCESS_KEY, SECRET_KEY  # noqa: E402

RGW_SH = os.path.join(HERE, "..", "tests", "quoll", "rgw.sh")
BUCKET = "ovk-bench"


def answers(endpoint):
    try:
        urllib.request.urlopen(endpoint + "/", timeout=2).close()
        return True
    except Exception:
        return False


def pyorvik_store(endpoint, prefix, **options):
    """A pyorvik store below `prefix` of the bucket, with fs.quoll.<key>
    set to each of `options`."""
    import pyorvik
    config = pyorvik.Config()
    config.set("fs.quoll.endpoint", endpoint)
    config.set("fs.quoll.accessKeyId", ACCESS_KEY)
    config.set("fs.quoll.accessKeySecret", SECRET_KEY)
    for key, value in options.items():
        config.set("fs.quoll." + key, value)
    return pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "bench", config)


def obstore_store(endpoint):
    from obstore.store import S3Store
    return S3Store(BUCKET, endpoint=endpoint, access_key_id=ACCESS_KEY,
                   secret_access_key=SECRET_KEY, region="us-east-1",
                   client_options={"allow_http": True})


def add_endpoint_arguments(parser):
    parser.add_argument("--endpoint", default="http://127.0.0.1:7480")
    parser.add_argument("--nodelay-endpoint", default="http://127.0.0.1:7481")


@contextlib.contextmanager
def both_gateways(endpoint, nodelay_endpoint):
    """Checks that the default gateway answers and holds the bucket (made
    if missing), starts the tcp_nodelay one when it does not answer yet,
    and at the end stops it only if it started it here. Yields whether the
    tcp_nodelay gateway answers."""
    if not answers(endpoint):
        sys.exit("no gateway answers on %s: start it with tests/quoll/rgw.sh start"
                 % endpoint)
    import boto3
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ACCESS_KEY,
                      aws_secret_access_key=SECRET_KEY, region_name="us-east-1")
    if BUCKET not in [bucket["Name"] for bucket in s3.list_buckets()["Buckets"]]:
        s3.create_bucket(Bucket=BUCKET)
    started = False
    if not answers(nodelay_endpoint):
        started = subprocess.run([RGW_SH, "start-nodelay"], stdout=subprocess.DEVNULL,
                                 check=False).returncode == 0
    try:
        yield answers(nodelay_endpoint)
    finally:
        if started:
            subprocess.run([RGW_SH, "stop-nodelay"], check=False)


def on_both_gateways(args, measure, report):
    """report(title, measure(endpoint)) for the default gateway, then for
    the tcp_nodelay one where it answers; args come from a parser that
    add_endpoint_arguments filled."""
    with both_gateways(args.endpoint, args.nodelay_endpoint) as nodelay:
        report("default gateway, %s" % args.endpoint, measure(args.endpoint))
        if nodelay:
            report("tcp_nodelay=1 gateway, %s" % args.nodelay_endpoint,
                   measure(args.nodelay_endpoint))
