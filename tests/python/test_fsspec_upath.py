"""UPath's class for the adapter's URLs, on every interpreter and the
universal_pathlib each installs: what importing the adapter registers,
and bucket/key paths read as S3Path reads them (no store needed). The
whole shared suite over the gateway is in test_upath_quoll.py."""
import pytest
from upath import UPath
from upath.implementations.cloud import S3Path

import pyorvik.fsspec  # noqa: F401  (registers OrvikPath)
from pyorvik._upath import OrvikPath


def test_importing_the_adapter_serves_quoll_urls_with_an_s3_path():
    path = UPath("quoll://bucket/dir/file.txt", endpoint_url="http://127.0.0.1:9")
    assert type(path) is OrvikPath and isinstance(path, S3Path)
    assert path.protocol == "quoll"
    assert path.storage_options == {"endpoint_url": "http://127.0.0.1:9"}
    assert path.path == "bucket/dir/file.txt"


# Each lexical property as S3Path gives it for the same s3:// URL.
@pytest.mark.parametrize("query", [
    lambda p: str(p),
    lambda p: p.drive,
    lambda p: p.parts,
    lambda p: p.name,
    lambda p: p.suffix,
    lambda p: p.stem,
    lambda p: str(p.parent),
    lambda p: str(p.parent.parent.parent),
    lambda p: str(p.with_suffix(".csv")),
    lambda p: str(p.joinpath("x", "y")),
    lambda p: str(p.relative_to(p.parent.parent)),
    lambda p: p.path,
], ids=["str", "drive", "parts", "name", "suffix", "stem", "parent", "bucket",
        "with_suffix", "joinpath", "relative_to", "path"])
def test_bucket_key_paths_read_as_s3_paths_do(query):
    ours = query(UPath("quoll://bucket/dir/file.txt"))
    s3 = query(S3Path("s3://bucket/dir/file.txt"))
    if isinstance(s3, str):
        s3 = s3.replace("s3://", "quoll://")
    assert ours == s3


def test_register_s3_serves_s3_and_s3a_upaths(run_python):
    result = run_python("""
        from upath import UPath
        import pyorvik.fsspec as adapter
        from pyorvik._upath import OrvikPath
        adapter.register_s3()
        for url in ("s3://bucket/key", "s3a://bucket/key"):
            path = UPath(url, anon=True)
            assert type(path) is OrvikPath, type(path)
            assert type(path.fs) is adapter.OrvikS3FileSystem, type(path.fs)
            assert path.parts[-1] == "key" and path.drive == "bucket"
        assert type(UPath("quoll://bucket/key")) is OrvikPath
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
