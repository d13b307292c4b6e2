"""Many small reads at once: pyorvik's native batches (FileSystem.read_many,
pread_many; one call, the interpreter lock released once) against obstore's
asyncio calls (get_async, get_range_async under asyncio.gather), and one
scatter read of many ranges (FileStream.pread_ranges against obstore's
get_ranges_async), on the test gateway and, when it answers or can be
started, the tcp_nodelay one.

    PYTHONPATH=build/<dir>/python python bench/bench_concurrent_reads.py [--rounds N]

The cluster must be running (tests/quoll/rgw.sh start); the second gateway
is started (rgw.sh start-nodelay) when it does not answer and stopped at
the end only if this run started it. Objects go below a prefix of its own
in the bucket ovk-bench and are deleted at the end.

Cases, both clients with 32 requests in flight (pyorvik:
fs.quoll.io.threads = 32):
  1,000 x 4 KiB       1,000 objects of 4 KiB, each read whole
  2,000 x 64 KiB      2,000 random 64 KiB ranges over 50 objects of 4 MiB
  scatter 200         200 random 64 KiB ranges of one 64 MiB object in one
                      call; the requests each client sends are counted at
                      the loopback proxy of the tests (tests/quoll/fault_proxy.py)
Printed: requests (reads) per second, best of the rounds, and ours over
obstore's from the same run; for the scatter read, milliseconds and the
requests sent.
"""
import argparse
import asyncio
import os
import random
import time
import uuid

from two_gateways import (add_endpoint_arguments, obstore_store,  # noqa: E402
                          on_both_gateways, pyorvik_store)

KiB, MiB = 1 << 10, 1 << 20
IN_FLIGHT = 32
SMALL_COUNT, SMALL_SIZE = 1000, 4 * KiB
RANGE_OBJECTS, RANGE_OBJECT_SIZE, RANGE_COUNT, RANGE_SIZE = 50, 4 * MiB, 2000, 64 * KiB
SCATTER_SIZE, SCATTER_COUNT = 64 * MiB, 200


async def bounded(calls):
    """Awaits the coroutine factories of `calls`, IN_FLIGHT at a time."""
    gate = asyncio.Semaphore(IN_FLIGHT)

    async def one(call):
        async with gate:
            return await call()

    return await asyncio.gather(*(one(call) for call in calls))


def upload(store, prefix, objects):
    """Writes {name: bytes} below prefix, IN_FLIGHT at a time."""
    import obstore

    def put(name, data):
        return lambda: obstore.put_async(store, prefix + "/" + name, data)

    asyncio.run(bounded([put(name, data) for name, data in objects.items()]))


def cleanup(store, prefix):
    import obstore
    names = [entry["path"] for batch in obstore.list(store, prefix + "/") for entry in batch]
    for start in range(0, len(names), 1000):
        obstore.delete(store, names[start:start + 1000])


def best_rate(run, count, rounds):
    """Reads per second of the fastest of `rounds` runs (after one to warm up)."""
    run()
    best = min(timed(run) for _ in range(rounds))
    return count / best


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def measure(endpoint, rounds):
    import obstore
    prefix = "concurrent-reads-" + uuid.uuid4().hex[:8]
    store = obstore_store(endpoint)
    rng = random.Random(7)
    small = {"small/%04d" % i: os.urandom(SMALL_SIZE) for i in range(SMALL_COUNT)}
    big = {"ranges/%02d" % i: os.urandom(RANGE_OBJECT_SIZE) for i in range(RANGE_OBJECTS)}
    scatter = os.urandom(SCATTER_SIZE)
    results = {}
    try:
        upload(store, prefix, dict(small, **big, scatter=scatter))
        fs = pyorvik_store(endpoint, prefix, **{"io.threads": str(IN_FLIGHT)})

        names = sorted(small)
        expected = [small[name] for name in names]

        def ours_small():
            assert fs.read_many(["/" + name for name in names]) == expected

        def obstore_small():
            async def get(name):
                return await (await obstore.get_async(store, prefix + "/" + name)).bytes_async()

            got = asyncio.run(bounded([lambda name=name: get(name) for name in names]))
            assert [bytes(data) for data in got] == expected

        results["1,000 x 4 KiB"] = (best_rate(ours_small, SMALL_COUNT, rounds),
                                    best_rate(obstore_small, SMALL_COUNT, rounds))

        ranges = []
        for _ in range(RANGE_COUNT):
            name = rng.choice(sorted(big))
            ranges.append((name, rng.randrange(RANGE_OBJECT_SIZE - RANGE_SIZE)))
        expected = [big[name][start:start + RANGE_SIZE] for name, start in ranges]

        def ours_ranges():
            got = fs.pread_many([("/" + name, start, RANGE_SIZE) for name, start in ranges])
            assert got == expected

        def obstore_ranges():
            def get(name, start):
                return lambda: obstore.get_range_async(store, prefix + "/" + name,
                                                       start=start, length=RANGE_SIZE)

            got = asyncio.run(bounded([get(name, start) for name, start in ranges]))
            assert [bytes(data) for data in got] == expected

        results["2,000 x 64 KiB"] = (best_rate(ours_ranges, RANGE_COUNT, rounds),
                                     best_rate(obstore_ranges, RANGE_COUNT, rounds))

        starts = sorted(rng.randrange(SCATTER_SIZE - RANGE_SIZE) for _ in range(SCATTER_COUNT))
        expected = [scatter[start:start + RANGE_SIZE] for start in starts]

        def ours_scatter(target=fs):
            with target.open("/scatter", "rb") as f:
                assert f.pread_ranges([(start, RANGE_SIZE) for start in starts]) == expected

        def obstore_scatter(target=store):
            async def get():
                return await obstore.get_ranges_async(
                    target, prefix + "/scatter", starts=starts,
                    lengths=[RANGE_SIZE] * len(starts))

            got = asyncio.run(get())
            assert [bytes(data) for data in got] == expected

        scatter_ms = (1000 / best_rate(ours_scatter, 1, rounds),
                      1000 / best_rate(obstore_scatter, 1, rounds))
        from fault_proxy import FaultProxy
        proxy = FaultProxy(endpoint)
        try:
            proxy.reset()
            ours_scatter(pyorvik_store(proxy.endpoint, prefix, **{"io.threads": str(IN_FLIGHT)}))
            ours_requests = len(proxy.requests())
            proxy.reset()
            obstore_scatter(obstore_store(proxy.endpoint))
            obstore_requests = len(proxy.requests())
        finally:
            proxy.stop()
        results["scatter 200"] = scatter_ms + (ours_requests, obstore_requests)
    finally:
        cleanup(store, prefix)
    return results


def report(title, results):
    print("\n%s" % title)
    print("%-16s%16s%16s%14s" % ("case", "pyorvik /s", "obstore /s", "ours / theirs"))
    for case in ("1,000 x 4 KiB", "2,000 x 64 KiB"):
        ours, theirs = results[case]
        print("%-16s%16.0f%16.0f%14.2f" % (case, ours, theirs, ours / theirs))
    ours_ms, theirs_ms, ours_requests, theirs_requests = results["scatter 200"]
    print("%-16s%13.1f ms%13.1f ms%14.2f   requests: pyorvik %d (with its open), "
          "obstore %d" % ("scatter 200", ours_ms, theirs_ms, theirs_ms / ours_ms,
                          ours_requests, theirs_requests))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    add_endpoint_arguments(parser)
    args = parser.parse_args()
    on_both_gateways(args, lambda endpoint: measure(endpoint, args.rounds), report)


if __name__ == "__main__":
    main()
