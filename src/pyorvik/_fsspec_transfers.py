"""The transfers of pyorvik.fsspec: one file's put, get or copy, and the
Batch in which put, get and copy gather those calls while fsspec expands
their paths, to run them on a bounded thread pool.

A call made with a Batch is recorded in it, never run; the file system's
put_file, get_file and cp_file called without one run at once.
"""
import concurrent.futures
import errno
import os
import threading

from fsspec.callbacks import DEFAULT_CALLBACK

from pyorvik import _fs
from pyorvik._fsspec_errors import errors
from pyorvik._fsspec_files import ProgressReader, ProgressWriter

__all__ = ["Batch", "TransferMethods"]

# Chunk size of put_file and get_file: each chunk crosses between the native
# transfer and its Python-side reader or writer once, so chunks far above
# the module's 64 KiB default save most of those crossings.
_TRANSFER_CHUNK = 1 << 20

# get reads files up to this size (by the listing) together, in native
# batches (FileSystem.pread_many) of up to _SMALL_BATCH_BYTES, instead of
# opening each one: one GET a file on quoll://, many at once, and the bytes
# written here in one write each.
_SMALL_GET = 1 << 20
_SMALL_BATCH_BYTES = 64 << 20


class Batch:
    """The per-file calls of one put, get or copy: those for directories
    and those for files, the types the expansion's listings found, and the
    parent directories made so far.

    Thread safety: recorded from the thread of the bulk call; while it
    runs, the pool's threads share the parents made under a lock and only
    read and add to the types found (single dict operations)."""

    def __init__(self):
        self._directories = []
        self._pending = []
        self._small_gets = []
        self._known = {}
        self._sizes = {}
        self._parents = set()
        self._lock = threading.Lock()

    def add(self, fn, args, directory=False):
        """Records the call fn(*args, batch=self)."""
        (self._directories if directory else self._pending).append((fn, args))

    def add_small_get(self, fs, rpath, lpath, callback, size):
        """Records the download of a file of `size` bytes (as listed) for
        the native batches of small files."""
        self._small_gets.append((fs, rpath, lpath, callback, size))

    def remember(self, entries):
        """What a listing of the expansion found, so that the per-file
        calls know directories from files, and the sizes of files, without
        asking the store again."""
        for entry in entries:
            self._known[entry["name"]] = entry["type"]
            if entry["type"] == "file":
                self._sizes[entry["name"]] = entry.get("size")

    def size_of(self, fs, path):
        """The size of the file `path` as a listing found it, else None."""
        return self._sizes.get(fs._strip_protocol(path))

    def has_parent(self, store, parent):
        with self._lock:
            return (id(store), parent) in self._parents

    def add_parent(self, store, parent):
        with self._lock:
            self._parents.add((id(store), parent))

    def listed_as_dir(self, fs, path):
        """Whether the listings found `path` of `fs` to be a directory;
        False as well when they did not see it."""
        return self._known.get(fs._strip_protocol(path)) == "directory"

    def is_dir(self, fs, path):
        """Whether `path` of `fs` is a directory, from the listings when they
        found it, otherwise asked once and remembered."""
        name = fs._strip_protocol(path)
        known = self._known.get(name)
        if known is not None:
            return known == "directory"
        found = fs.isdir(path)
        self._known[name] = "directory" if found else "file"
        return found

    def run(self, callback, max_concurrency, on_missing="raise"):
        """Runs the recorded calls: the directories first, one after the
        other (so that each is made before files land in it, and on an
        object store gets the marker that keeps it once emptied), then the
        files max_concurrency at a time; the first failure cancels what has
        not started and is raised once the running calls are done."""
        callback.set_size(len(self._directories) + len(self._pending)
                          + len(self._small_gets))
        for fn, args in self._directories:
            try:
                fn(*args, batch=self)
            except FileNotFoundError:
                if on_missing == "raise":
                    raise
            callback.relative_update(1)
        get_small(self._small_gets, callback, on_missing)
        if not self._pending:
            return
        workers = min(max_concurrency, len(self._pending))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            futures = [pool.submit(fn, *args, batch=self)
                       for fn, args in self._pending]
            try:
                for future in concurrent.futures.as_completed(futures):
                    try:
                        future.result()
                    except FileNotFoundError:
                        if on_missing == "raise":
                            raise
                    callback.relative_update(1)
            except BaseException:
                for future in futures:
                    future.cancel()
                raise


def _is_dir(fs, path, batch):
    return batch.is_dir(fs, path) if batch is not None else fs.isdir(path)


def put_one(fs, lpath, rpath, callback=DEFAULT_CALLBACK, mode="overwrite",
            batch=None):
    """Uploads the local file `lpath` to `rpath` of `fs` (a local directory:
    makes the directory)."""
    if mode == "create" and fs.exists(rpath):
        raise FileExistsError(errno.EEXIST, "the file exists", rpath)
    if os.path.isdir(lpath):
        fs.makedirs(rpath, exist_ok=True)
        return
    store, native = fs._resolve(rpath)
    store.make_parent(native, rpath, batch)
    with open(lpath, "rb") as source:
        size = os.fstat(source.fileno()).st_size
        callback.set_size(size)
        if size <= _TRANSFER_CHUNK:
            # One chunk: a single native write, without the transfer's
            # background thread, which costs more than the bytes here.
            data = source.read()
            with errors(rpath, store, native):
                with store.native.open(native, "wb") as target:
                    target.write(data)
            callback.relative_update(len(data))
            return
        with errors(rpath, store, native):
            store.native.upload(native, ProgressReader(source, callback),
                                _TRANSFER_CHUNK)


def _increments(callback):
    """A native transfer's callback, which gets the bytes moved so far,
    turned into fsspec's relative updates, which callers' callbacks count."""
    moved = 0

    def report(total):
        nonlocal moved
        callback.relative_update(total - moved)
        moved = total
    return report


def get_one(fs, rpath, lpath, callback=DEFAULT_CALLBACK, outfile=None,
            batch=None):
    """Downloads `rpath` of `fs` to the local path `lpath`, or into the open
    file `outfile` (or `lpath` when it is one); a directory is made
    locally. The local path is replaced only once the whole file arrived."""
    if outfile is None and not isinstance(lpath, (str, os.PathLike)):
        outfile = lpath
    if outfile is None and batch is not None and batch.listed_as_dir(fs, rpath):
        os.makedirs(lpath, exist_ok=True)
        return
    store, native = fs._resolve(rpath)
    try:
        with errors(rpath, store, native):
            stream = store.native.open(native, "rb")
    except (FileNotFoundError, IsADirectoryError):
        # Opening first spares the usual case, a file, a probe for a
        # directory: a request per file on an object store (older fsspec
        # lists nothing into the batch: every path comes here).
        if outfile is None and _is_dir(fs, rpath, batch):
            os.makedirs(lpath, exist_ok=True)
            return
        raise
    with stream:
        callback.set_size(stream.size())
        if outfile is not None:
            with errors(rpath, store, native):
                stream.download(ProgressWriter(outfile, callback),
                                _TRANSFER_CHUNK)
            return
        _make_local_parent(lpath)
        with errors(rpath, store, native):
            stream.download(os.fspath(lpath), _TRANSFER_CHUNK,
                            callback=_increments(callback))


def get_small(items, callback, on_missing):
    """Downloads small files, each (fs, rpath, lpath, file callback, listed
    size), by native batches of one store at a time: each file is asked for
    one byte more than it was listed with, so that a file that grew since is
    seen (it is then downloaded alone, as is every file of a batch that
    failed: the batch stops at its first failure, and each file gets its
    own outcome)."""
    groups = {}
    for item in items:
        fs, rpath = item[0], item[1]
        store, native = fs._resolve(rpath)
        groups.setdefault(id(store), (store, []))[1].append((item, native))
    for store, members in groups.values():
        for chunk in _chunks(members):
            try:
                contents = store.native.pread_many(
                    [(native, 0, item[4] + 1) for item, native in chunk])
            except Exception:
                contents = [None] * len(chunk)
            for (item, _), data in zip(chunk, contents):
                fs, rpath, lpath, file_callback, size = item
                try:
                    if data is None or len(data) > size:
                        get_one(fs, rpath, lpath, file_callback)
                    else:
                        _write_local(lpath, data, file_callback)
                except FileNotFoundError:
                    if on_missing == "raise":
                        raise
                callback.relative_update(1)


def _chunks(members):
    """members cut into runs of at most _SMALL_BATCH_BYTES listed bytes."""
    chunk, total = [], 0
    for member in members:
        size = member[0][4]
        if chunk and total + size > _SMALL_BATCH_BYTES:
            yield chunk
            chunk, total = [], 0
        chunk.append(member)
        total += size
    if chunk:
        yield chunk


def _write_local(lpath, data, callback):
    """Writes the bytes of a small file to the local path `lpath`, as a
    download to a path does: a failure leaves the old file as it was."""
    callback.set_size(len(data))
    _make_local_parent(lpath)
    _fs.write_local_file(lpath, data)
    callback.relative_update(len(data))


def _make_local_parent(lpath):
    """Makes the local directory that `lpath` is to be written in."""
    parent = os.path.dirname(os.fspath(lpath))
    if parent:
        os.makedirs(parent, exist_ok=True)


def copy_one(fs, path1, path2, batch=None):
    """Copies `path1` of `fs` to `path2`: within one store by the store's
    own copy, between two stores through a native download (a directory is
    made at `path2`)."""
    if _is_dir(fs, path1, batch):
        fs.makedirs(path2, exist_ok=True)
        return
    source, native1 = fs._resolve(path1)
    target, native2 = fs._resolve(path2)
    target.make_parent(native2, path2, batch)
    if source is target:
        with errors(path1, source, native1):
            source.native.copy_file(native1, native2)
        return
    with errors(path1, source, native1):
        with source.native.open(native1, "rb") as reader:
            with target.native.open(native2, "wb") as writer:
                reader.download(writer)


class TransferMethods:
    """put_file, get_file, cp_file, put, get and copy of a file system
    (mixed in before fsspec's AbstractFileSystem, whose put, get and copy
    expand the paths). The bulk calls hand a Batch of their own down
    through fsspec's expansion, which passes its keywords on to find and
    to the per-file calls: those record their call in it, and the bulk
    call runs them all at the end. Called without a batch, put_file,
    get_file and cp_file run at once."""

    def put_file(self, lpath, rpath, callback=DEFAULT_CALLBACK, mode="overwrite",
                 batch=None, **kwargs):
        if batch is not None:
            batch.add(put_one, (self, lpath, rpath, callback, mode),
                      directory=os.path.isdir(lpath))
            return
        put_one(self, lpath, rpath, callback, mode)

    def get_file(self, rpath, lpath, callback=DEFAULT_CALLBACK, outfile=None,
                 batch=None, **kwargs):
        if batch is not None and outfile is None:
            size = batch.size_of(self, rpath)
            if (size is not None and size <= _SMALL_GET
                    and isinstance(lpath, (str, os.PathLike))):
                batch.add_small_get(self, rpath, lpath, callback, size)
            else:
                batch.add(get_one, (self, rpath, lpath, callback, None))
            return
        get_one(self, rpath, lpath, callback, outfile)

    def cp_file(self, path1, path2, batch=None, **kwargs):
        if batch is not None:
            batch.add(copy_one, (self, path1, path2),
                      directory=batch.is_dir(self, path1))
            return
        copy_one(self, path1, path2)

    def put(self, lpath, rpath, recursive=False, callback=DEFAULT_CALLBACK,
            maxdepth=None, **kwargs):
        batch = Batch()
        super().put(lpath, rpath, recursive=recursive, maxdepth=maxdepth,
                    batch=batch, **kwargs)
        batch.run(callback, self.max_concurrency)

    def get(self, rpath, lpath, recursive=False, callback=DEFAULT_CALLBACK,
            maxdepth=None, **kwargs):
        batch = Batch()
        super().get(rpath, lpath, recursive=recursive, maxdepth=maxdepth,
                    batch=batch, **kwargs)
        batch.run(callback, self.max_concurrency)

    def copy(self, path1, path2, recursive=False, maxdepth=None, on_error=None,
             callback=DEFAULT_CALLBACK, **kwargs):
        if on_error is None:
            on_error = "ignore" if recursive else "raise"
        batch = Batch()
        super().copy(path1, path2, recursive=recursive, maxdepth=maxdepth,
                     on_error=on_error, batch=batch, **kwargs)
        batch.run(callback, self.max_concurrency, on_missing=on_error)
