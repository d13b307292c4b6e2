"""Encryption, requester pays and storage class on quoll:// stores.

SSE-C against the gateway's https endpoint (it takes customer keys over
TLS only), with boto3 as the independent reader and writer; SSE-S3,
SSE-KMS and storage classes against moto in server mode on loopback (the
shared gateway has no KMS backend it could enable without a restart),
which keeps the headers and shows them in head_object; requester pays and
the storage class header on the wire through the fault proxy's log."""
import base64
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import pyorvik

from quoll_fixtures import ACCESS_KEY, BUCKET, SECRET_KEY

TLS_ENDPOINT = "https://127.0.0.1:%s" % os.environ.get("OVK_RGW_TLS_PORT", "7443")
CA_BUNDLE = os.path.join(os.environ.get("OVK_RGW_DIR", "/tmp/ovk-rgw"), "tls.pem")
MIB = 1 << 20
# Printable, so that a test can look for the raw key in texts as well.
KEY = b"ovk-sse-c-test-key-0123456789abc"
OTHER_KEY = b"ovk-sse-c-other-key-0123456789ab"
assert len(KEY) == len(OTHER_KEY) == 32


def b64(raw):
    return base64.b64encode(raw).decode()


def assert_no_key(text):
    for key in (KEY, OTHER_KEY):
        assert key.decode() not in text and b64(key) not in text


def write(fs, path, data):
    with fs.open(path, "wb") as stream:
        stream.write(data)


def read(fs, path):
    with fs.open(path, "rb") as stream:
        return stream.read()


@pytest.fixture
def tls_s3(rgw, monkeypatch):
    """boto3 on the gateway's https endpoint."""
    monkeypatch.setenv("AWS_CA_BUNDLE", CA_BUNDLE)
    return rgw.boto3_client(endpoint=TLS_ENDPOINT)


@pytest.fixture
def sse_c(quoll_connect):
    """sse_c(key=KEY, **options) -> a store on the https endpoint that
    encrypts with `key` (raw bytes; None: no key)."""
    def connect(key=KEY, **options):
        options["tls.caBundle"] = CA_BUNDLE
        if key is not None:
            options["sse.customerKey"] = b64(key)
        return quoll_connect(endpoint=TLS_ENDPOINT, **options)
    return connect


def test_sse_c_objects_are_written_read_copied_and_renamed_with_the_key(
        sse_c, tls_s3, prefix):
    # Parts of 6 MiB for writes and 5 MiB for server-side copies, so that
    # the ETag's part count tells a copy made by the service (3 parts of
    # the 11 MiB object) from one streamed through the store (2).
    fs = sse_c(**{"part.bytes": 6 * MIB, "copy.part.bytes": 5 * MIB})
    small = os.urandom(1000)
    big = os.urandom(11 * MIB + 123)
    write(fs, "/small", small)
    write(fs, "/big", big)
    write(fs, "/empty", b"")
    fs.copy_file("/small", "/small-copy")
    fs.copy_file("/big", "/big-copy")
    fs.copy_file("/empty", "/empty-copy")
    fs.rename("/small-copy", "/small-renamed")
    expected = {"small": small, "big": big, "big-copy": big, "small-renamed": small,
                "empty-copy": b""}

    for name, data in expected.items():
        path = "/" + name
        assert read(fs, path) == data, name
        assert fs.get_file_info(path).size == len(data), name
        if data:
            with fs.open(path, "rb") as stream:
                assert stream.pread(100, len(data) - 150) == data[-150:-50], name
                assert stream.pread(10, 3) == data[3:13], name
        answer = tls_s3.get_object(Bucket=BUCKET, Key="%s/%s" % (prefix, name),
                                   SSECustomerAlgorithm="AES256", SSECustomerKey=KEY)
        assert answer["Body"].read() == data, name
        assert answer["SSECustomerAlgorithm"] == "AES256", name
        with pytest.raises(tls_s3.exceptions.ClientError):
            tls_s3.get_object(Bucket=BUCKET, Key="%s/%s" % (prefix, name))
    assert not fs.exists("/small-copy")
    # The gateway answers CopyObject of an SSE-C source with 501 and copies
    # it in parts: the small copy is one UploadPartCopy.
    parts = {"big": '-2"', "big-copy": '-3"', "small-renamed": '-1"'}
    for name, suffix in parts.items():
        etag = tls_s3.head_object(Bucket=BUCKET, Key="%s/%s" % (prefix, name),
                                  SSECustomerAlgorithm="AES256", SSECustomerKey=KEY)["ETag"]
        assert etag.endswith(suffix), (name, etag)


def test_sse_c_objects_of_boto3_are_read_with_the_same_key(sse_c, tls_s3, prefix):
    data = os.urandom(300000)
    tls_s3.put_object(Bucket=BUCKET, Key=prefix + "/from-boto3", Body=data,
                      SSECustomerAlgorithm="AES256", SSECustomerKey=KEY)
    fs = sse_c()
    assert read(fs, "/from-boto3") == data
    with fs.open("/from-boto3", "rb") as stream:
        assert stream.pread(1000, 200000) == data[200000:201000]


def test_a_copy_between_stores_of_two_keys_reencrypts_with_the_destinations(
        sse_c, tls_s3, prefix):
    # The service could not copy it: the source's key is not the
    # destination store's, so the bytes go through the store.
    source, destination = sse_c(key=KEY), sse_c(key=OTHER_KEY)
    data = os.urandom(100000)
    write(source, "/a", data)
    with source.open("/a", "rb") as reader, destination.open("/b", "wb") as writer:
        reader.download(writer)
    assert read(destination, "/b") == data
    with pytest.raises(OSError):
        read(source, "/b")
    answer = tls_s3.get_object(Bucket=BUCKET, Key=prefix + "/b",
                               SSECustomerAlgorithm="AES256", SSECustomerKey=OTHER_KEY)
    assert answer["Body"].read() == data


@pytest.mark.parametrize("key", [OTHER_KEY, None], ids=["wrong-key", "no-key"])
def test_reading_with_another_key_or_none_fails_naming_the_object(sse_c, prefix, key):
    write(sse_c(), "/secret", b"encrypted bytes")
    fs = sse_c(key=key)
    for attempt in (lambda: read(fs, "/secret"), lambda: fs.get_file_info("/secret")):
        with pytest.raises(OSError) as raised:
            attempt()
        message = raised.value.args[0].decode()
        assert "%s/%s/secret" % (BUCKET, prefix) in message and "HTTP 4" in message
        assert "customer key" in message and "fs.quoll.sse.customerKey" in message
        assert_no_key(message)


def test_the_customer_key_reaches_no_message_and_no_log_line(
        rgw, fault_proxy, prefix, tmp_path):
    # Through the proxy the gateway gets plain http, where it refuses
    # customer keys: one retried failure (503 from the proxy) and one
    # final refusal, with the key on every request.
    config = pyorvik.Config.from_dict({
        "fs.quoll.endpoint": fault_proxy.endpoint, "fs.quoll.accessKeyId": ACCESS_KEY,
        "fs.quoll.accessKeySecret": SECRET_KEY, "fs.quoll.sse.customerKey": b64(KEY),
        "fs.quoll.retry.baseMs": "1", "logger.appender": "file",
        "logger.dir": str(tmp_path / "log")})
    fs = pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)
    fault_proxy.arm("PUT", prefix + "/f", "status", status=503, code="SlowDown")
    with pytest.raises(OSError) as raised:
        write(fs, "/f", b"data")
    message = raised.value.args[0].decode()
    log = (tmp_path / "log" / "orviksdk.log").read_text()
    assert "SlowDown" in log and "attempt 2" in log
    assert "HTTP 400" in message
    sent = [headers for method, _, headers in fault_proxy.requests_with_headers()
            if method == "PUT"]
    # The retry after the throttle, then the refusal's: each carries the key.
    keys = [h.get("x-amz-server-side-encryption-customer-key") for h in sent]
    assert len(keys) >= 2 and keys == [b64(KEY)] * len(keys)
    for text in (message, log, repr(fs), repr(config)):
        assert_no_key(text)


@pytest.mark.parametrize("options", [
    {"sse.customerKey": b64(KEY)[:-4] + "AA=="},
    {"sse.customerKey": KEY.decode()},
    {"sse.customerKey": b64(KEY), "sse": "AES256"},
    {"sse.customerKey": b64(KEY), "sse.kmsKeyId": "alias/k"},
    {"sse": "AES-256"},
    {"requestPayer": "me"},
    {"storageClass": "STANDARD\r\nx-amz-acl: public-read"},
], ids=["short-key", "raw-key", "with-sse", "with-kms", "sse", "payer", "storage-class"])
def test_bad_settings_fail_the_connection_naming_the_option(quoll_connect, options):
    with pytest.raises(ValueError) as raised:
        quoll_connect(**options)
    message = raised.value.args[0].decode()
    assert raised.value.cause_code == pyorvik.ErrorCode.INVALID_ARGUMENT
    assert "option fs.quoll." in message
    assert_no_key(message)


def test_requester_pays_goes_on_every_request_and_storage_class_on_new_objects(
        quoll_connect, fault_proxy, prefix):
    fs = quoll_connect(endpoint=fault_proxy.endpoint, requestPayer="requester",
                       storageClass="STANDARD", **{"part.bytes": 5 * MIB})
    write(fs, "/small", b"x" * 100)
    write(fs, "/big", os.urandom(6 * MIB))
    fs.copy_file("/small", "/copy")
    fs.rename("/copy", "/renamed")
    assert read(fs, "/big")[:10]
    fs.get_file_info("/small")
    assert sorted(info.path.rsplit("/", 1)[-1] for info in fs.listdir("/")) == [
        "big", "renamed", "small"]
    fs.remove("/small")

    requests = fault_proxy.requests_with_headers()
    kinds = set()
    for method, target, headers in requests:
        assert headers.get("x-amz-request-payer") == "requester", (method, target)
        makes_object = ((method == "PUT" and "partNumber=" not in target)
                        or (method == "POST" and "uploads" in target))
        if makes_object:
            kinds.add("copy" if "x-amz-copy-source" in headers else method)
        assert headers.get("x-amz-storage-class") == (
            "STANDARD" if makes_object else None), (method, target)
        assert not any(name.startswith("x-amz-server-side-encryption") for name in headers)
    assert kinds == {"PUT", "POST", "copy"}
    assert {method for method, _, _ in requests} >= {"GET", "HEAD", "PUT", "POST", "DELETE"}


# SSE-S3, SSE-KMS and storage classes, as moto keeps them.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def moto():
    """moto's S3 in server mode on a loopback port of its own, with the
    bucket made; stopped after the module."""
    port = free_port()
    endpoint = "http://127.0.0.1:%d" % port
    env = dict(os.environ, AWS_EC2_METADATA_DISABLED="true")
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1",
                               "-p", str(port)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(endpoint + "/moto-api/", timeout=2).close()
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if server.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("moto's server did not start on %s" % endpoint)
                time.sleep(0.2)
        import boto3
        client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="moto",
                              aws_secret_access_key="moto", region_name="us-east-1")
        client.create_bucket(Bucket=BUCKET)
        yield endpoint, client
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)


@pytest.mark.parametrize("options, expected", [
    ({"fs.quoll.sse": "AES256"}, {"ServerSideEncryption": "AES256"}),
    ({"fs.quoll.sse": "aws:kms"}, {"ServerSideEncryption": "aws:kms"}),
    ({"fs.quoll.sse.kmsKeyId": "ovk-test-key"},
     {"ServerSideEncryption": "aws:kms", "SSEKMSKeyId": "ovk-test-key"}),
    ({"fs.quoll.storageClass": "STANDARD_IA"}, {"StorageClass": "STANDARD_IA"}),
    ({"fs.quoll.sse": "aws:kms", "fs.quoll.sse.kmsKeyId": "ovk-test-key",
      "fs.quoll.storageClass": "GLACIER_IR"},
     {"ServerSideEncryption": "aws:kms", "SSEKMSKeyId": "ovk-test-key",
      "StorageClass": "GLACIER_IR"}),
], ids=["sse-s3", "sse-kms-default-key", "sse-kms-key", "storage-class", "all"])
def test_new_objects_get_the_encryption_and_storage_class(moto, prefix, options, expected):
    endpoint, client = moto
    config = pyorvik.Config.from_dict(dict(
        options, **{"fs.quoll.endpoint": endpoint, "fs.quoll.accessKeyId": "moto",
                    "fs.quoll.accessKeySecret": "moto", "fs.quoll.part.bytes": str(5 * MIB),
                    "logger.appender": "none"}))
    fs = pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)
    data = {"/small": b"small object", "/big": os.urandom(6 * MIB)}
    for path, content in data.items():
        write(fs, path, content)
    fs.copy_file("/small", "/copy")
    data["/copy"] = data["/small"]
    for path, content in data.items():
        key = prefix + path
        head = client.head_object(Bucket=BUCKET, Key=key)
        shown = {name: head.get(name) for name in expected}
        if "SSEKMSKeyId" in shown:
            # moto may give the key id as given or as its ARN.
            shown["SSEKMSKeyId"] = shown["SSEKMSKeyId"].rsplit("/", 1)[-1]
        assert shown == expected, path
        assert read(fs, path) == content, path
