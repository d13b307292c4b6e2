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

from pyorvik._fsspec_errors import errors
from pyorvik._fsspec_files import ProgressReader, ProgressWriter

__all__ = ["Batch", "TransferMethods"]

# Chunk size of put_file and get_file: each chunk crosses between the native
# transfer and its Python-side reader or writer once, so chunks far above
# the module's 64 KiB default save most of those crossings.
_TRANSFER_CHUNK = 1 << 20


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
        self._known = {}
        self._parents = set()
        self._lock = threading.Lock()

    def add(self, fn, args, directory=False):
        """Records the call fn(*args, batch=self)."""
        (self._directories if directory else self._pending).append((fn, args))

    def remember(self, entries):
        """What a listing of the expansion found, so that the per-file
        calls know directories from files without asking the store again."""
        for entry in entries:
            self._known[entry["name"]] = entry["type"]

    def has_parent(self, store, parent):
        with self._lock:
            return (id(store), parent) in self._parents

    def add_parent(self, store, parent):
        with self._lock:
            self._parents.add((id(store), parent))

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
        callback.set_size(len(self._directories) + len(self._pending))
        for fn, args in self._directories:
            try:
                fn(*args, batch=self)
            except FileNotFoundError:
                if on_missing == "raise":
                    raise
            callback.relative_update(1)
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


def get_one(fs, rpath, lpath, callback=DEFAULT_CALLBACK, outfile=None,
            batch=None):
    """Downloads `rpath` of `fs` to the local path `lpath`, or into the open
    file `outfile` (or `lpath` when it is one); a directory is made
    locally."""
    if outfile is None and not isinstance(lpath, (str, os.PathLike)):
        outfile = lpath
    if outfile is None and _is_dir(fs, rpath, batch):
        os.makedirs(lpath, exist_ok=True)
        return
    store, native = fs._resolve(rpath)
    with errors(rpath, store, native):
        stream = store.native.open(native, "rb")
    with stream:
        callback.set_size(stream.size())
        if outfile is not None:
            with errors(rpath, store, native):
                stream.download(ProgressWriter(outfile, callback),
                                _TRANSFER_CHUNK)
            return
        parent = os.path.dirname(os.fspath(lpath))
        if parent:
            os.makedirs(parent, exist_ok=True)
        with open(lpath, "wb") as target:
            with errors(rpath, store, native):
                if stream.size() <= _TRANSFER_CHUNK:
                    data = stream.read()
                    target.write(data)
                    callback.relative_update(len(data))
                else:
                    stream.download(ProgressWriter(target, callback),
                                    _TRANSFER_CHUNK)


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
