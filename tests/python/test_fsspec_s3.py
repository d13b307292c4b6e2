"""OrvikFileSystem as a drop-in for s3fs: s3fs's storage options by their
s3fs names, each checked on the configuration the adapter hands to
pyorvik.connect; the errors for options it does not take or that
disagree; and register_s3(), which makes s3:// and s3a:// URLs (pandas,
UPath) reach the gateway through pyorvik."""
import json
import uuid

import pytest

import pyorvik
from pyorvik.fsspec import OrvikFileSystem

class _Connected(Exception):
    """Raised by the stand-in of pyorvik.connect once it has the config."""


@pytest.fixture
def config_of(clean_env):
    """config_of(**storage_options) -> the pyorvik.Config that the adapter
    hands to pyorvik.connect when its first call connects a bucket."""

    def build(**options):
        seen = []

        def connect(uri, user, config):
            seen.append(config)
            raise _Connected(uri)

        clean_env.setattr(pyorvik, "connect", connect)
        fs = OrvikFileSystem(skip_instance_cache=True, **options)
        with pytest.raises(_Connected):
            fs.info("bucket/key")
        return seen[0]

    return build


CA = "/etc/ssl/certs/ca-certificates.crt"

# s3fs storage options -> the configuration keys and values they must set.
OPTION_CASES = [
    ("key", {"key": "AKID"}, {"fs.quoll.accessKeyId": "AKID"}),
    ("secret", {"secret": "s3cret"}, {"fs.quoll.accessKeySecret": "s3cret"}),
    ("username-password", {"username": "AKID", "password": "s3cret"},
     {"fs.quoll.accessKeyId": "AKID", "fs.quoll.accessKeySecret": "s3cret"}),
    ("token", {"token": "T0KEN"}, {"fs.quoll.sessionToken": "T0KEN"}),
    ("anon", {"anon": True}, {"fs.quoll.anonymous": "true"}),
    ("endpoint_url", {"endpoint_url": "http://127.0.0.1:9000"},
     {"fs.quoll.endpoint": "http://127.0.0.1:9000"}),
    ("profile", {"profile": "analytics"}, {"fs.quoll.profile": "analytics"}),
    ("region", {"region": "eu-west-1"}, {"fs.quoll.region": "eu-west-1"}),
    ("client-endpoint_url", {"client_kwargs": {"endpoint_url": "http://h:1"}},
     {"fs.quoll.endpoint": "http://h:1"}),
    ("client-region_name", {"client_kwargs": {"region_name": "ap-south-1"}},
     {"fs.quoll.region": "ap-south-1"}),
    ("client-credentials", {"client_kwargs": {
        "aws_access_key_id": "AKID", "aws_secret_access_key": "s3cret",
        "aws_session_token": "T0KEN"}},
     {"fs.quoll.accessKeyId": "AKID", "fs.quoll.accessKeySecret": "s3cret",
      "fs.quoll.sessionToken": "T0KEN"}),
    ("client-verify-false", {"client_kwargs": {"verify": False}},
     {"fs.quoll.tls.verify": "false"}),
    ("client-verify-true", {"client_kwargs": {"verify": True}},
     {"fs.quoll.tls.verify": "true"}),
    ("client-verify-path", {"client_kwargs": {"verify": CA}},
     {"fs.quoll.tls.verify": "true", "fs.quoll.tls.caBundle": CA}),
    ("config-virtual", {"config_kwargs": {"s3": {"addressing_style": "virtual"}}},
     {"fs.quoll.virtualHosted": "true"}),
    ("config-path", {"config_kwargs": {"s3": {"addressing_style": "path"}}},
     {"fs.quoll.virtualHosted": "false"}),
    ("config-region_name", {"config_kwargs": {"region_name": "eu-north-1"}},
     {"fs.quoll.region": "eu-north-1"}),
    ("connect_timeout", {"config_kwargs": {"connect_timeout": 2.5}},
     {"fs.quoll.connectTimeoutMs": "2500"}),
    ("read_timeout", {"config_kwargs": {"read_timeout": 30}},
     {"fs.quoll.lowSpeed.seconds": "30"}),
    ("read_timeout-fraction", {"config_kwargs": {"read_timeout": 0.2}},
     {"fs.quoll.lowSpeed.seconds": "1"}),
    # botocore: max_attempts counts the retries after the first request.
    ("max_attempts", {"config_kwargs": {"retries": {"max_attempts": 4}}},
     {"fs.quoll.retry.attempts": "5"}),
    ("max_attempts-none", {"config_kwargs": {"retries": {"max_attempts": 0}}},
     {"fs.quoll.retry.attempts": "1"}),
    ("total_max_attempts", {"config_kwargs": {"retries": {"total_max_attempts": 4}}},
     {"fs.quoll.retry.attempts": "4"}),
    ("total-wins", {"config_kwargs": {"retries": {"total_max_attempts": 3,
                                                  "max_attempts": 9}}},
     {"fs.quoll.retry.attempts": "3"}),
    ("use_ssl-false", {"endpoint_url": "127.0.0.1:7480", "use_ssl": False},
     {"fs.quoll.endpoint": "http://127.0.0.1:7480"}),
    ("use_ssl-true", {"endpoint_url": "store.example:443", "use_ssl": True},
     {"fs.quoll.endpoint": "https://store.example:443"}),
    ("use_ssl-keeps-scheme", {"endpoint_url": "https://h:1", "use_ssl": False},
     {"fs.quoll.endpoint": "https://h:1"}),
    ("client-use_ssl-wins", {"endpoint_url": "h:1", "use_ssl": True,
                             "client_kwargs": {"use_ssl": False}},
     {"fs.quoll.endpoint": "http://h:1"}),
    ("same-value-twice", {"key": "AKID", "client_kwargs": {"aws_access_key_id": "AKID"}},
     {"fs.quoll.accessKeyId": "AKID"}),
]


@pytest.mark.parametrize("options, expected", [case[1:] for case in OPTION_CASES],
                         ids=[case[0] for case in OPTION_CASES])
def test_s3fs_option_sets_its_configuration_key(config_of, options, expected):
    config = config_of(**options)
    for key, value in expected.items():
        assert config.get(key) == value, key


def test_anon_sends_no_credentials_from_options_or_environment(config_of, clean_env):
    clean_env.setenv("AWS_ACCESS_KEY_ID", "from-env")
    clean_env.setenv("AWS_SECRET_ACCESS_KEY", "from-env")
    config = config_of(anon=True, key="AKID", token="T0KEN")
    assert config.get("fs.quoll.anonymous") == "true"
    for key in ("fs.quoll.accessKeyId", "fs.quoll.accessKeySecret",
                "fs.quoll.sessionToken"):
        assert not config.contains(key), key


def test_fsspec_keywords_stay_accepted(config_of):
    config = config_of(use_listings_cache=False, listings_expiry_time=10,
                       max_paths=5, asynchronous=False, loop=None,
                       endpoint_url="http://h:1")
    assert config.get("fs.quoll.endpoint") == "http://h:1"


@pytest.mark.parametrize("options, named", [
    ({"requester_pays": True}, ["requester_pays"]),
    ({"s3_additional_kwargs": {}, "cache_regions": True},
     ["s3_additional_kwargs", "cache_regions"]),
    ({"client_kwargs": {"proxies": {}}}, ["client_kwargs", "proxies"]),
    ({"config_kwargs": {"max_pool_connections": 4}},
     ["config_kwargs", "max_pool_connections"]),
    ({"config_kwargs": {"retries": {"mode": "standard"}}}, ["retries", "mode"]),
    ({"config_kwargs": {"s3": {"use_accelerate_endpoint": True}}},
     ["s3", "use_accelerate_endpoint"]),
    ({"client_kwargs": "endpoint"}, ["client_kwargs", "dict"]),
], ids=["one", "several", "client_kwargs", "config_kwargs", "retries", "s3", "not-dict"])
def test_options_it_does_not_take_raise_type_error_naming_them(
        clean_env, options, named):
    with pytest.raises(TypeError) as caught:
        OrvikFileSystem(skip_instance_cache=True, **options)
    for name in named:
        assert name in str(caught.value)


@pytest.mark.parametrize("options, named", [
    ({"key": "A", "client_kwargs": {"aws_access_key_id": "B"}},
     ["key", "aws_access_key_id"]),
    ({"endpoint_url": "http://a", "client_kwargs": {"endpoint_url": "http://b"}},
     ["endpoint_url"]),
    ({"region": "eu-west-1", "client_kwargs": {"region_name": "us-east-1"}},
     ["region", "region_name"]),
    ({"token": "A", "client_kwargs": {"aws_session_token": "B"}},
     ["token", "aws_session_token"]),
    ({"endpoint_url": "http://a", "config": {"fs.quoll.endpoint": "http://b"}},
     ["endpoint_url", "fs.quoll.endpoint"]),
    ({"client_kwargs": {"verify": False}, "config": {"fs.quoll.tls.verify": True}},
     ["verify", "fs.quoll.tls.verify"]),
    ({"key": "A", "username": "A"}, ["key", "username"]),
], ids=["key", "endpoint", "region", "token", "config-dict", "verify", "alias"])
def test_options_that_disagree_raise_value_error_naming_both(clean_env, options, named):
    with pytest.raises(ValueError) as caught:
        OrvikFileSystem(skip_instance_cache=True, **options)
    for name in named:
        assert name in str(caught.value)


@pytest.mark.parametrize("options", [
    {"config_kwargs": {"s3": {"addressing_style": "auto"}}},
    {"config_kwargs": {"connect_timeout": 0}},
    {"config_kwargs": {"read_timeout": "30"}},
    {"config_kwargs": {"retries": {"max_attempts": -1}}},
    {"config_kwargs": {"retries": {"total_max_attempts": 0}}},
    {"anon": "maybe"},
    {"use_ssl": "sometimes", "endpoint_url": "https://h:1"},
    {"default_block_size": 0},
    {"default_cache_type": "nonesuch"},
    {"asynchronous": True},
], ids=["addressing_style", "connect_timeout", "read_timeout", "max_attempts",
        "total_max_attempts", "anon", "use_ssl", "default_block_size",
        "default_cache_type", "asynchronous"])
def test_values_out_of_range_raise_value_error(clean_env, options):
    with pytest.raises(ValueError, match=next(iter(options))):
        OrvikFileSystem(skip_instance_cache=True, **options)


@pytest.fixture
def local_fs(tmp_path, clean_env):
    def make(**options):
        root = tmp_path / "store"
        root.mkdir(exist_ok=True)
        fs = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True,
                             **options)
        fs.pipe_file("/f", bytes(range(256)) * 64)
        return fs
    return make


def test_default_block_size_is_the_buffer_of_open(local_fs):
    # peek fills the read buffer once: as many bytes as the buffer holds.
    fs = local_fs(default_block_size=4096)
    with fs.open("/f", "rb") as f:
        assert len(f.peek(1)) == 4096
    with fs.open("/f", "rb", block_size=1024) as f:
        assert len(f.peek(1)) == 1024


def test_cache_type_is_checked_and_reads_stay_whole(local_fs):
    fs = local_fs(default_cache_type="none")
    with fs.open("/f", "rb") as f:
        assert f.read() == bytes(range(256)) * 64
    with fs.open("/f", "rb", cache_type="bytes") as f:
        assert f.read(3) == b"\x00\x01\x02"
    with pytest.raises(ValueError, match="cache_type"):
        fs.open("/f", "rb", cache_type="nonesuch")


def test_s3fs_style_options_reach_the_quoll_gateway(rgw, clean_env):
    options = {"client_kwargs": {"endpoint_url": rgw.endpoint,
                                 "region_name": "us-east-1"},
               "key": rgw.access_key, "secret": rgw.secret_key,
               "config_kwargs": {"s3": {"addressing_style": "path"},
                                 "connect_timeout": 5, "read_timeout": 30,
                                 "retries": {"max_attempts": 2}}}
    fs = OrvikFileSystem(skip_instance_cache=True, **options)
    base = "%s/s3fs-options-%s" % (rgw.bucket, uuid.uuid4().hex[:12])
    fs.pipe_file(base + "/a.txt", b"through s3fs options")
    assert fs.cat_file(base + "/a.txt") == b"through s3fs options"
    fs.rm(base, recursive=True)


REGISTER_S3_SNIPPET = r"""
import json
import fsspec, pandas as pd
from upath import UPath
from upath.implementations.cloud import S3Path
import pyorvik.fsspec as adapter

options, base = json.loads(%r)
adapter.register_s3()
for protocol in ("s3", "s3a"):
    assert fsspec.get_filesystem_class(protocol) is adapter.OrvikS3FileSystem

frame = pd.DataFrame({"city": ["Oslo", "Lima"], "value": [1.5, -3.0]})
frame.to_parquet("s3://%%s/t.parquet" %% base, storage_options=options)
back = pd.read_parquet("s3a://%%s/t.parquet" %% base, storage_options=options)
pd.testing.assert_frame_equal(back, frame)

fs = fsspec.filesystem("s3", **options)
assert fs.ls("s3://" + base, detail=False) == [base + "/t.parquet"]
assert fs.unstrip_protocol(base + "/t.parquet") == "s3://%%s/t.parquet" %% base

path = UPath("s3://%%s/notes.txt" %% base, **options)
assert isinstance(path, S3Path) and isinstance(path.fs, adapter.OrvikS3FileSystem)
path.write_text("hello")
assert [p.name for p in path.parent.iterdir()] == ["notes.txt", "t.parquet"]
assert path.read_text() == "hello"
fs.rm(base, recursive=True)
print("ok")
"""


def test_register_s3_serves_s3_urls_for_pandas_and_upath_on_quoll_gateway(
        rgw, clean_env, run_python):
    options = {"client_kwargs": {"endpoint_url": rgw.endpoint},
               "key": rgw.access_key, "secret": rgw.secret_key}
    base = "%s/register-s3-%s" % (rgw.bucket, uuid.uuid4().hex[:12])
    # register_s3 changes the whole process: it runs in a child of its own.
    result = run_python(REGISTER_S3_SNIPPET % json.dumps([options, base]))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
