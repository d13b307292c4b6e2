"""pandas and pyarrow reading and writing through OrvikFileSystem, on the
gateway (quoll:// URLs with storage_options) and on a file:// store bound
through OrvikFileSystem(store=...) (the filesystem object, or its open
files where pandas takes no filesystem): round trips, and a
hive-partitioned Parquet dataset that pyarrow writes itself, read back with
the same rows as a local copy."""
import uuid

import pandas as pd
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.fs as pafs
import pytest

from pyorvik.fsspec import OrvikFileSystem

FRAME = pd.DataFrame({
    "city": ["Oslo", "Lima", "Pune", "Oslo", "Lima"],
    "year": [2020, 2021, 2021, 2022, 2020],
    "value": [1.5, 2.25, -3.0, 4.125, 0.0],
})


class Target:
    """Where a test writes: `fs` and its folder `base`; `options` are the
    storage_options of quoll:// URLs, None for the bound file:// store."""

    def __init__(self, fs, base, options):
        self.fs = fs
        self.base = base
        self.options = options

    def location(self, name):
        """What pandas is given for a file: a quoll:// URL, or the store
        path that goes with filesystem=."""
        if self.options is not None:
            return "quoll://%s/%s" % (self.base, name)
        return "%s/%s" % (self.base, name)

    def parquet_kwargs(self):
        if self.options is not None:
            return {"storage_options": self.options}
        return {"filesystem": self.fs}


@pytest.fixture(params=["file", "quoll"])
def target(request, tmp_path, monkeypatch):
    for name in ("QUOLL_ENDPOINT", "QUOLL_ACCESS_ID", "QUOLL_ACCESS_KEY"):
        monkeypatch.delenv(name, raising=False)
    if request.param == "file":
        root = tmp_path / "store"
        root.mkdir()
        fs = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True)
        yield Target(fs, "/frames", None)
        return
    rgw = request.getfixturevalue("rgw")
    options = {"endpoint_url": rgw.endpoint, "key": rgw.access_key,
               "secret": rgw.secret_key}
    fs = OrvikFileSystem(skip_instance_cache=True, **options)
    base = "%s/frames-%s" % (rgw.bucket, uuid.uuid4().hex[:12])
    yield Target(fs, base, options)
    fs.rm(base, recursive=True)


def test_pandas_parquet_round_trip(target):
    where = target.location("table.parquet")
    FRAME.to_parquet(where, **target.parquet_kwargs())
    back = pd.read_parquet(where, **target.parquet_kwargs())
    pd.testing.assert_frame_equal(back, FRAME)
    columns = pd.read_parquet(where, columns=["value"], **target.parquet_kwargs())
    pd.testing.assert_frame_equal(columns, FRAME[["value"]])


@pytest.mark.parametrize("compression", [None, "gzip"])
def test_pandas_csv_round_trip(target, compression):
    where = target.location("table.csv%s" % (".gz" if compression else ""))
    if target.options is not None:
        FRAME.to_csv(where, index=False, storage_options=target.options)
        back = pd.read_csv(where, storage_options=target.options)
    else:
        with target.fs.open(where, "wb") as f:
            FRAME.to_csv(f, index=False, compression=compression)
        with target.fs.open(where, "rb") as f:
            back = pd.read_csv(f, compression=compression)
    pd.testing.assert_frame_equal(back, FRAME)
    if compression:
        assert target.fs.cat_file(where.replace("quoll://", ""), 0, 2) == b"\x1f\x8b"


def sorted_rows(table):
    frame = table.to_pandas()
    frame["year"] = frame["year"].astype("int64")
    return frame.sort_values(["city", "year", "value"]).reset_index(drop=True)


def test_pyarrow_dataset_over_a_hive_partitioned_table(target, tmp_path):
    table = pa.Table.from_pandas(FRAME, preserve_index=False)
    fs, base = target.fs, target.base
    arrow_fs = pafs.PyFileSystem(pafs.FSSpecHandler(fs))
    options = dict(format="parquet", partitioning=["year"],
                   partitioning_flavor="hive")
    ds.write_dataset(table, base + "/table", filesystem=arrow_fs, **options)
    ds.write_dataset(table, str(tmp_path / "table"), **options)
    assert fs.ls(base + "/table", detail=False) == sorted(
        base + "/table/year=%d" % year for year in (2020, 2021, 2022))

    remote = ds.dataset(base + "/table", filesystem=arrow_fs, partitioning="hive")
    local = ds.dataset(str(tmp_path / "table"), partitioning="hive")
    pd.testing.assert_frame_equal(sorted_rows(remote.to_table()),
                                  sorted_rows(local.to_table()))
    picked = remote.to_table(filter=ds.field("year") == 2021)
    assert sorted(picked.column("city").to_pylist()) == ["Lima", "Pune"]
