"""Object metadata and versions on quoll://: media types on write, user
metadata read and written (by pyorvik and by boto3 alike), copies that keep
them, and versions read, pinned and listed on a bucket that keeps them;
file:// stores refuse all of it clearly."""
import errno
import os

import pytest

import pyorvik
from pyorvik.fsspec import OrvikFileSystem

from quoll_fixtures import ACCESS_KEY, BUCKET, SECRET_KEY, quoll_config

# A bucket of its own, with versioning enabled: the session bucket of the
# other tests stays unversioned.
VERSIONED_BUCKET = "ovk-versions"


def object_path(name):
    return r"^[^?]*/%s(\?|$)" % name


@pytest.fixture(scope="module")
def versioned_bucket(rgw):
    s3 = rgw.boto3_client()
    try:
        s3.create_bucket(Bucket=VERSIONED_BUCKET)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    s3.put_bucket_versioning(Bucket=VERSIONED_BUCKET,
                             VersioningConfiguration={"Status": "Enabled"})
    return VERSIONED_BUCKET


@pytest.fixture
def versioned(rgw, versioned_bucket, prefix):
    return pyorvik.connect("quoll://%s/%s" % (versioned_bucket, prefix), "tester",
                           quoll_config(rgw.endpoint))


def adapter(rgw, **options):
    return OrvikFileSystem(endpoint_url=rgw.endpoint, key=ACCESS_KEY, secret=SECRET_KEY,
                           skip_instance_cache=True, **options)


def write(fs, path, data, **kwargs):
    with fs.open(path, "wb", **kwargs) as f:
        f.write(data)


# --- media types ---------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("table.csv", "text/csv"),
    ("doc.JSON", "application/json"),
    ("notes.txt", "text/plain"),
    ("page.html", "text/html"),
    ("image.png", "image/png"),
    ("photo.jpg", "image/jpeg"),
    ("archive.tar.gz", "application/gzip"),
    ("data.parquet", "application/vnd.apache.parquet"),
    ("no-extension", "application/octet-stream"),
    ("dir.json/plain", "application/octet-stream"),
    ("unknown.zzz", "application/octet-stream"),
])
def test_a_written_file_gets_the_type_of_its_extension(quoll_connect, s3, rgw, prefix,
                                                       name, expected):
    fs = quoll_connect()
    write(fs, "/" + name, b"x")
    head = s3.head_object(Bucket=rgw.bucket, Key="%s/%s" % (prefix, name))
    assert head["ContentType"] == expected
    assert fs.get_file_info("/" + name).content_type == expected


def test_a_given_type_wins_and_survives_appends_and_chmod(quoll_connect, s3, rgw, prefix):
    fs = quoll_connect()
    write(fs, "/a.csv", b"12345", content_type="application/x-custom")
    with fs.open("/a.csv", "ab") as f:
        f.write(b"678")
    fs.chmod("/a.csv", 0o600)
    head = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/a.csv")
    assert head["ContentType"] == "application/x-custom"
    assert head["Metadata"]["perm"] == "600"
    # Large enough for a multipart upload, which carries the type too.
    fs = quoll_connect(**{"part.bytes": 5 << 20})
    write(fs, "/big.bin", b"\0" * (6 << 20), content_type="video/x-test")
    assert s3.head_object(Bucket=rgw.bucket, Key=prefix + "/big.bin")["ContentType"] == \
        "video/x-test"


def test_the_adapter_takes_content_type_and_s3fs_content_type(rgw, s3, prefix):
    fs = adapter(rgw)
    base = "%s/%s" % (BUCKET, prefix)
    with fs.open(base + "/one", "wb", content_type="text/x-one") as f:
        f.write(b"1")
    with fs.open(base + "/two", "wb", ContentType="text/x-two") as f:
        f.write(b"2")
    assert s3.head_object(Bucket=BUCKET, Key=prefix + "/one")["ContentType"] == "text/x-one"
    assert fs.info(base + "/two")["ContentType"] == "text/x-two"


# --- user metadata -------------------------------------------------------

def test_metadata_round_trips_with_boto3_both_ways(quoll_connect, s3, rgw, prefix):
    fs = quoll_connect()
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"content",
                  ContentType="text/plain", Metadata={"from-boto": "yes"})
    info = fs.get_file_info("/f")
    assert info.metadata == {"from-boto": "yes"}
    assert info.content_type == "text/plain"
    fs.set_metadata("/f", {"Team": "ml", "from-boto": None}, "text/markdown")
    head = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/f")
    assert head["Metadata"] == {"team": "ml"}
    assert head["ContentType"] == "text/markdown"
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/f")["Body"].read() == b"content"


def test_set_metadata_keeps_content_permission_and_other_names(quoll_connect, s3, rgw,
                                                                prefix):
    fs = quoll_connect()
    write(fs, "/f.json", b"{}")
    fs.chmod("/f.json", 0o640)
    fs.set_metadata("/f.json", {"a": "1", "b": "2"})
    fs.set_metadata("/f.json", {"b": "3"})
    info = fs.get_file_info("/f.json")
    assert info.metadata == {"a": "1", "b": "3"}
    assert (info.perm, info.user, info.content_type) == (0o640, "tester", "application/json")
    with fs.open("/f.json") as f:
        assert f.read() == b"{}"
    # The store's own names stay out of the caller's view.
    assert set(s3.head_object(Bucket=rgw.bucket, Key=prefix + "/f.json")["Metadata"]) == \
        {"a", "b", "perm", "owner", "group"}


@pytest.mark.parametrize("changes, content_type, words", [
    ({"perm": "777"}, None, "perm"),
    ({"Owner": "root"}, None, "owner"),
    ({"group": None}, None, "group"),
    ({"writer": "x"}, None, "writer"),
    ({"bad name": "x"}, None, "bad name"),
    ({"": "x"}, None, "metadata name"),
    ({"ok": "line\r\nx-amz-acl: public-read"}, None, "printable ASCII"),
    ({"ok": "caf\u00e9"}, None, "printable ASCII"),
    ({}, "text/plain\r\nx: y", "printable ASCII"),
])
def test_reserved_and_malformed_metadata_is_refused(quoll_connect, s3, rgw, prefix,
                                                    changes, content_type, words):
    fs = quoll_connect()
    write(fs, "/f", b"x")
    before = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/f")
    with pytest.raises(OSError) as refused:
        fs.set_metadata("/f", changes, content_type)
    assert refused.value.code == pyorvik.ErrorCode.INVALID_ARGUMENT
    assert words in str(refused.value) and "/f" in str(refused.value)
    after = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/f")
    assert (after["ETag"], after["Metadata"]) == (before["ETag"], before["Metadata"])


def test_set_metadata_on_a_missing_file_or_a_directory(quoll_connect, rgw, prefix):
    fs = quoll_connect()
    fs.mkdir("/d")
    with pytest.raises(FileNotFoundError):
        fs.set_metadata("/missing", {"a": "1"})
    with pytest.raises(OSError) as refused:
        fs.set_metadata("/d", {"a": "1"})
    assert refused.value.code == pyorvik.ErrorCode.ALREADY_EXISTS
    afs = adapter(rgw)
    with pytest.raises(FileNotFoundError):
        afs.setxattr("%s/%s/missing" % (BUCKET, prefix), a="1")


def test_the_adapter_reads_and_writes_metadata_as_s3fs_does(rgw, s3, prefix):
    fs = adapter(rgw)
    path = "%s/%s/f.csv" % (BUCKET, prefix)
    fs.pipe_file(path, b"a,b\n")
    fs.setxattr(path, color="red", size="L")
    fs.setxattr(path, copy_kwargs={"ContentType": "text/x-csv"}, size=None)
    assert fs.getxattr(path, "color") == "red"
    assert fs.getxattr(path, "size") is None
    assert fs.metadata(path) == {"color": "red"}
    info = fs.info(path)
    assert (info["ContentType"], info["Metadata"]) == ("text/x-csv", {"color": "red"})
    assert s3.head_object(Bucket=BUCKET, Key=prefix + "/f.csv")["Metadata"]["color"] == "red"
    with pytest.raises(TypeError, match="ACL"):
        fs.setxattr(path, copy_kwargs={"ACL": "public-read"})


def test_a_failed_set_metadata_leaves_content_and_metadata(quoll_connect, fault_proxy, s3,
                                                            rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"old bytes",
                  ContentType="text/plain", Metadata={"keep": "me"})
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"retry.attempts": 2})
    rule = fault_proxy.arm("PUT", object_path("f"), "status", status=500,
                           code="InternalError", times=10)
    with pytest.raises(OSError) as failed:
        fs.set_metadata("/f", {"keep": None, "new": "x"}, "text/html")
    assert "500" in str(failed.value)
    assert fault_proxy.rule(rule)["fired"] == 2
    head = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/f")
    assert (head["Metadata"], head["ContentType"]) == ({"keep": "me"}, "text/plain")
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/f")["Body"].read() == b"old bytes"


def test_copies_keep_type_and_metadata(quoll_connect, s3, rgw, prefix):
    """In the bucket the service copies; across buckets the bytes pass
    through the client, and the metadata goes with them."""
    fs = quoll_connect()
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/src.bin", Body=b"payload",
                  ContentType="text/x-src", Metadata={"origin": "boto"})
    fs.copy_file("/src.bin", "/copy.txt")
    head = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/copy.txt")
    assert (head["ContentType"], head["Metadata"]["origin"]) == ("text/x-src", "boto")
    assert head["Metadata"]["owner"] == "tester"
    other = "ovk-meta-copies"
    try:
        s3.create_bucket(Bucket=other)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    afs = adapter(rgw)
    afs.cp_file("%s/%s/src.bin" % (BUCKET, prefix), "%s/%s/copy" % (other, prefix))
    head = s3.head_object(Bucket=other, Key=prefix + "/copy")
    assert (head["ContentType"], head["Metadata"]["origin"]) == ("text/x-src", "boto")
    assert s3.get_object(Bucket=other, Key=prefix + "/copy")["Body"].read() == b"payload"


# --- versions ------------------------------------------------------------

def test_a_version_reads_and_stats_as_it_was(versioned):
    # Past the bytes that opening a file fetches, so that the reads after
    # the open (read-ahead, positional, scatter) must ask for the version.
    one = os.urandom(300 << 10)
    two = os.urandom(200 << 10)
    write(versioned, "/f.txt", one)
    first = versioned.get_file_info("/f.txt").version_id
    write(versioned, "/f.txt", two)
    latest = versioned.get_file_info("/f.txt")
    assert first and latest.version_id and first != latest.version_id
    with versioned.open("/f.txt", version_id=first) as f:
        assert f.read() == one
        assert f.pread(1000, 250000) == one[250000:251000]
        assert f.pread_ranges([(100000, 10), (290000, 20)]) == \
            [one[100000:100010], one[290000:290020]]
    old = versioned.get_file_info("/f.txt", version_id=first)
    assert (old.size, old.version_id, old.content_type) == (len(one), first, "text/plain")
    with versioned.open("/f.txt") as f:
        assert f.read() == two


def test_a_copy_of_an_older_version_keeps_its_bytes_and_metadata(versioned):
    """The service copies only the current version: an older one goes
    through the client, with its own media type and metadata."""
    write(versioned, "/f", b"old", content_type="text/x-old")
    versioned.set_metadata("/f", {"era": "old"})
    old = versioned.get_file_info("/f").version_id
    write(versioned, "/f", b"new")
    with versioned.open("/f", version_id=old) as reader:
        with versioned.open("/copy.bin", "wb") as writer:
            reader.download(writer)
    copy = versioned.get_file_info("/copy.bin")
    assert (copy.content_type, copy.metadata) == ("text/x-old", {"era": "old"})
    with versioned.open("/copy.bin") as f:
        assert f.read() == b"old"


def test_versions_are_listed_newest_first(versioned):
    for data in (b"1", b"22", b"333"):
        write(versioned, "/f", data)
    write(versioned, "/f.bak", b"other key, same prefix")
    versions = versioned.list_versions("/f")
    assert [v.size for v in versions] == [3, 2, 1]
    assert [v.is_latest for v in versions] == [True, False, False]
    assert len({v.version_id for v in versions}) == 3
    assert versions[0].version_id == versioned.get_file_info("/f").version_id
    with pytest.raises(FileNotFoundError):
        versioned.list_versions("/missing")


def test_a_bogus_version_is_a_clear_error(versioned):
    write(versioned, "/f", b"x")
    for call in (lambda: versioned.open("/f", version_id="no-such-version"),
                 lambda: versioned.get_file_info("/f", version_id="no-such-version")):
        with pytest.raises(OSError) as missing:
            call()
        assert "no-such-version" in str(missing.value) and "/f" in str(missing.value)


def test_the_adapter_is_version_aware_as_s3fs(rgw, versioned_bucket, prefix):
    fs = adapter(rgw, version_aware=True)
    path = "%s/%s/f" % (versioned_bucket, prefix)
    fs.pipe_file(path, b"v1")
    v1 = fs.info(path)["VersionId"]
    fs.pipe_file(path, b"v2")
    assert fs.cat_file(path, version_id=v1) == b"v1"
    assert fs.cat_file(path) == b"v2"
    with fs.open(path, "rb", version_id=v1) as f:
        assert f.read() == b"v1"
    assert fs.info(path, version_id=v1)["size"] == 2
    listed = fs.object_version_info(path)
    assert [(v["VersionId"] == v1, v["IsLatest"]) for v in listed] == \
        [(False, True), (True, False)]
    assert listed[0]["Key"] == prefix + "/f"
    plain = adapter(rgw)
    with pytest.raises(ValueError, match="version aware"):
        plain.cat_file(path, version_id=v1)
    with pytest.raises(ValueError, match="version aware"):
        plain.object_version_info(path)


# --- file:// -------------------------------------------------------------

def test_a_local_store_refuses_metadata_and_versions(tmp_path):
    fs = pyorvik.connect("file://" + str(tmp_path), "me")
    write(fs, "/f.json", b"{}")
    info = fs.get_file_info("/f.json")
    assert (info.content_type, info.version_id, info.metadata) == (None, None, {})
    for call in (lambda: fs.set_metadata("/f.json", {"a": "1"}),
                 lambda: fs.list_versions("/f.json"),
                 lambda: fs.open("/f.json", version_id="v"),
                 lambda: fs.get_file_info("/f.json", version_id="v"),
                 lambda: fs.open("/g", "wb", content_type="text/plain")):
        with pytest.raises(OSError) as refused:
            call()
        assert refused.value.code == pyorvik.ErrorCode.NOT_SUPPORTED
    assert not (tmp_path / "g").exists()
    afs = OrvikFileSystem(store="file://" + str(tmp_path), skip_instance_cache=True)
    with pytest.raises(OSError) as refused:
        afs.setxattr("/f.json", a="1")
    assert refused.value.errno == errno.ENOTSUP
