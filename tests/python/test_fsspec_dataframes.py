"""pandas and pyarrow reading and writing through OrvikFileSystem: quoll://
URLs with storage_options, and a hive-partitioned Parquet dataset that
pyarrow writes itself, read back with the same rows as a local copy."""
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


@pytest.fixture
def storage_options(rgw, monkeypatch):
    for name in ("QUOLL_ENDPOINT", "QUOLL_ACCESS_ID", "QUOLL_ACCESS_KEY"):
        monkeypatch.delenv(name, raising=False)
    return {"endpoint_url": rgw.endpoint, "key": rgw.access_key,
            "secret": rgw.secret_key}


@pytest.fixture
def base(rgw, storage_options):
    path = "%s/frames-%s" % (rgw.bucket, uuid.uuid4().hex[:12])
    yield path
    OrvikFileSystem(**storage_options).rm(path, recursive=True)


def test_pandas_parquet_round_trip_through_quoll_urls(storage_options, base):
    url = "quoll://%s/table.parquet" % base
    FRAME.to_parquet(url, storage_options=storage_options)
    back = pd.read_parquet(url, storage_options=storage_options)
    pd.testing.assert_frame_equal(back, FRAME)
    columns = pd.read_parquet(url, columns=["value"], storage_options=storage_options)
    pd.testing.assert_frame_equal(columns, FRAME[["value"]])


@pytest.mark.parametrize("compression", [None, "gzip"])
def test_pandas_csv_round_trip_through_quoll_urls(storage_options, base, compression):
    url = "quoll://%s/table.csv%s" % (base, ".gz" if compression else "")
    FRAME.to_csv(url, index=False, storage_options=storage_options)
    back = pd.read_csv(url, storage_options=storage_options)
    pd.testing.assert_frame_equal(back, FRAME)


def sorted_rows(table):
    frame = table.to_pandas()
    frame["year"] = frame["year"].astype("int64")
    return frame.sort_values(["city", "year", "value"]).reset_index(drop=True)


def test_pyarrow_dataset_over_a_hive_partitioned_table(storage_options, base, tmp_path):
    table = pa.Table.from_pandas(FRAME, preserve_index=False)
    fs = OrvikFileSystem(**storage_options)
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
