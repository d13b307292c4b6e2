"""An fsspec file system over pyorvik: ``quoll://bucket/key`` URLs for
fsspec, pandas, pyarrow and dask (``s3://`` and ``s3a://`` too, after
``register_s3()``), and any store URI (``file:///root``) through
``OrvikFileSystem(store=...)``. It takes s3fs's storage options
(pyorvik._fsspec_options), and with universal_pathlib installed
``UPath("quoll://bucket/key")`` works over it (pyorvik._upath).

The layer is thin: each method makes one call of a connected
``pyorvik.FileSystem`` (whose native calls release the GIL) and fsspec
supplies the rest (glob, caching, text mode, compression). Bulk transfers
(put, get, copy) run their per-file native calls on a bounded thread pool.

Thread safety: an instance may be shared between threads; its connections
are made under a lock and the native client is thread-safe.

Processes: an instance made before ``os.fork()`` (multiprocessing's "fork"
start method, DataLoader workers) works in the child as it is: its
connections are the SDK's stores, which carry over a fork, and the lock
that guards new connections is made anew in a child. fsspec's own instance
cache hands a child a new instance of its own.
"""
import errno
import os

import fsspec
from fsspec.spec import AbstractFileSystem
from fsspec.utils import tokenize

import pyorvik
from pyorvik import _fsspec_options
from pyorvik._fsspec_errors import errors
from pyorvik._fsspec_files import OrvikReadFile, OrvikWriteFile
from pyorvik._fsspec_objects import ObjectMethods, check_version
from pyorvik._fsspec_ranges import (is_plain_range, plain_span, ranges_by_file,
                                    read_range, read_ranges)
from pyorvik._fsspec_stores import Stores
from pyorvik._fsspec_transfers import TransferMethods
from pyorvik._fsspec_walk import walk_listing, within_depth

try:
    from pyorvik import _upath
except ImportError:
    # universal_pathlib is not installed: UPath is not served, the rest is.
    _upath = None

__all__ = ["OrvikFileSystem", "OrvikS3FileSystem", "register_s3"]

# fsspec's keywords for its listings cache.
_LISTINGS_CACHE = ("use_listings_cache", "listings_expiry_time", "max_paths")


class OrvikFileSystem(ObjectMethods, TransferMethods, AbstractFileSystem):
    """fsspec file system of pyorvik stores.

    Without `store`, paths are ``bucket/key`` (``quoll://`` stripped) and
    one connection is kept per bucket. With ``store="file:///abs/root"``
    (or any store URI) the instance is bound to that one store and paths
    are store-absolute (``/dir/file``).

    Options: endpoint_url (else QUOLL_ENDPOINT, AWS_ENDPOINT_URL_S3,
    AWS_ENDPOINT_URL), key, secret, region (else the store's credential
    chain: QUOLL_ACCESS_ID and QUOLL_ACCESS_KEY, AWS_ACCESS_KEY_ID with
    AWS_SESSION_TOKEN, web identity, profiles, metadata services),
    s3fs's options by their s3fs names (token, anon, profile, use_ssl,
    client_kwargs, config_kwargs, default_block_size, default_cache_type,
    requester_pays, s3_additional_kwargs; README.md lists what each sets), user (the user name the store is
    connected as), config (a dict of further configuration keys),
    max_concurrency (files in flight in put, get and copy; default 12),
    version_aware (open, info and cat_file take a version_id, and
    object_version_info lists versions, as in s3fs). An option it does not
    know raises TypeError.

    The storage SDK's log lines go to the logger "pyorvik" (option
    ``logger.forward`` = ``python``) unless `config` sets that key.
    """

    protocol = ("quoll",)
    root_marker = ""

    def __init__(self, endpoint_url=None, key=None, secret=None, region=None,
                 user=None, config=None, store=None, max_concurrency=12,
                 version_aware=False, asynchronous=False, loop=None, **options):
        # fsspec's listings cache takes these; the adapter lists afresh.
        super().__init__(**{name: options.pop(name) for name in _LISTINGS_CACHE
                            if name in options})
        if max_concurrency < 1:
            raise ValueError("max_concurrency must be at least 1, got %r"
                             % (max_concurrency,))
        if asynchronous:
            raise ValueError("OrvikFileSystem is synchronous: asynchronous=True "
                             "is not supported")
        options.update(endpoint_url=endpoint_url, key=key, secret=secret,
                       region=region)
        resolved = _fsspec_options.resolve(options, config)
        connect_options = dict(resolved.config)
        connect_options.setdefault("logger.forward", "python")
        self.default_block_size = resolved.block_size
        self.default_cache_type = resolved.cache_type
        self.user = user
        self.store_uri = store
        self.max_concurrency = max_concurrency
        self.version_aware = bool(version_aware)
        self._stores = Stores(connect_options, user, store)

    def __repr__(self):
        where = self.store_uri or self.protocol[0] + "://"
        return "<%s %s user=%r>" % (type(self).__name__, where, self.user or "")

    # --- paths and connections ------------------------------------------

    @classmethod
    def _strip_protocol(cls, path):
        if isinstance(path, list):
            return [cls._strip_protocol(p) for p in path]
        path = os.fspath(path)
        for protocol in cls.protocol:
            if path.startswith(protocol + "://"):
                path = path[len(protocol) + 3:]
                break
        stripped = path.rstrip("/")
        return stripped or ("/" if path.startswith("/") else "")

    @staticmethod
    def _get_kwargs_from_urls(path):
        return {}

    def _resolve(self, path):
        """(store, native path) of an fsspec path."""
        return self._stores.resolve(self._strip_protocol(path))

    # --- namespace ------------------------------------------------------

    def info(self, path, version_id=None, **kwargs):
        """fsspec's info, with the file's ContentType, its VersionId where
        the bucket keeps versions, and its user metadata in Metadata (on
        stores that keep them); with version_id, of that version."""
        check_version(self, version_id)
        store, native = self._resolve(path)
        with errors(path):
            found = store.native.get_file_info(native, version_id=version_id)
        entry = store.entry(found)
        if found.content_type is not None:
            entry["Metadata"] = found.metadata
        return entry

    def modified(self, path):
        info = self.info(path)
        if "mtime" not in info:
            exc_type, number = ((IsADirectoryError, errno.EISDIR)
                                if info["type"] == "directory"
                                else (OSError, errno.ENODATA))
            raise exc_type(number, "the store keeps no modification time here",
                           path)
        return info["mtime"]

    def ukey(self, path):
        """The file's ETag where the store tags content versions: unlike a
        hash of the whole info, it changes with the content alone (and
        always does, even within the modification time's resolution).
        Elsewhere fsspec's hash of the info."""
        etag = self.info(path).get("ETag")
        return etag if etag is not None else super().ukey(path)

    def checksum(self, path):
        """An int that stays the same while the content does: from the ETag
        where there is one, otherwise fsspec's token of the info."""
        etag = self.info(path).get("ETag")
        return int(tokenize(etag), 16) if etag is not None else super().checksum(path)

    def exists(self, path, **kwargs):
        if self.store_uri is None and not self._strip_protocol(path).lstrip("/"):
            return False
        try:
            store, native = self._resolve(path)
        except FileNotFoundError:
            # No such bucket.
            return False
        try:
            with errors(path, store, native):
                return store.native.exists(native)
        except NotADirectoryError:
            # A file stands where a parent directory would be.
            return False

    def _listing(self, path, recursive):
        store, native = self._resolve(path)
        with errors(path, store, native):
            entries = store.native.listdir(native, recursive)
        return [store.entry(e) for e in entries]

    def ls(self, path, detail=True, **kwargs):
        try:
            entries = self._listing(path, False)
        except NotADirectoryError:
            entries = [self.info(path)]
        if not entries and self.isfile(path):
            entries = [self.info(path)]
        return entries if detail else [e["name"] for e in entries]

    def _tree(self, path):
        """The whole subtree of `path` in one recursive listing, as
        (root name, its entries); [] for a file or a missing path."""
        try:
            return self._listing(path, True)
        except (FileNotFoundError, NotADirectoryError):
            return []

    def find(self, path, maxdepth=None, withdirs=False, detail=False, batch=None,
             **kwargs):
        """fsspec's find, from one recursive listing. Within put, get or
        copy (which hand their `batch` down through fsspec's expansion),
        what it finds is remembered in the batch."""
        if maxdepth is not None and maxdepth < 1:
            raise ValueError("maxdepth must be at least 1")
        path = self._strip_protocol(path)
        found = {}
        entries = self._tree(path)
        if entries and withdirs:
            found[path] = self.info(path)
        found.update(within_depth(path, entries, maxdepth, withdirs))
        if not entries:
            try:
                info = self.info(path)
            except FileNotFoundError:
                info = None
            if info is not None and info["type"] != "directory":
                found[path] = info
            elif info is not None and withdirs:
                found[path] = info
        if batch is not None:
            batch.remember(found.values())
        names = sorted(found)
        return {name: found[name] for name in names} if detail else names

    def walk(self, path, maxdepth=None, topdown=True, on_error="omit", **kwargs):
        if maxdepth is not None and maxdepth < 1:
            raise ValueError("maxdepth must be at least 1")
        detail = kwargs.pop("detail", False)
        path = self._strip_protocol(path)
        try:
            entries = self._listing(path, True)
        except (FileNotFoundError, NotADirectoryError) as exc:
            if callable(on_error):
                on_error(exc)
            elif on_error == "raise":
                raise
            return
        yield from walk_listing(path, entries, maxdepth, topdown, detail,
                                self._parent)

    def mkdir(self, path, create_parents=True, **kwargs):
        """Makes one directory, and its missing parents with
        `create_parents`; as fsspec's local file system does, a path that
        exists already (directory or file) raises FileExistsError."""
        if self.exists(path):
            raise FileExistsError(errno.EEXIST, "the path exists", path)
        if not create_parents and not self.exists(self._parent(path) or "/"):
            raise FileNotFoundError(errno.ENOENT, "no parent directory", path)
        self._make_dirs(path)

    def makedirs(self, path, exist_ok=False):
        if not exist_ok and self.exists(path):
            raise FileExistsError(errno.EEXIST, "the path exists", path)
        self._make_dirs(path)

    def _make_dirs(self, path):
        """The directory and its parents; one that exists already is kept."""
        store, native = self._resolve(path)
        if native == "/":
            return
        with errors(path, store, native, wrong_type_on_file=FileExistsError):
            store.native.mkdir(native)

    def rmdir(self, path):
        store, native = self._resolve(path)
        with errors(path, store, native):
            if not store.native.get_file_info(native).is_dir:
                raise NotADirectoryError(errno.ENOTDIR, "not a directory", path)
            store.native.remove(native, False)

    def rm_file(self, path):
        store, native = self._resolve(path)
        with errors(path, store, native):
            store.native.remove(native, False)

    def rm(self, path, recursive=False, maxdepth=None):
        if isinstance(path, str) and maxdepth is None and not _has_magic(path):
            store, native = self._resolve(path)
            with errors(path, store, native):
                store.native.remove(native, recursive)
            return
        paths = self.expand_path(path, recursive=recursive, maxdepth=maxdepth)
        parents = {self._parent(p) for p in paths}
        for name in reversed(paths):
            try:
                self.rm_file(name)
            except FileNotFoundError:
                # On an object store a directory that only its files
                # implied went with the last of them, removed just before.
                if name not in parents:
                    raise

    def mv(self, path1, path2, recursive=False, maxdepth=None, **kwargs):
        if (isinstance(path1, str) and isinstance(path2, str) and maxdepth is None
                and not _has_magic(path1)):
            source, native1 = self._resolve(path1)
            target, native2 = self._resolve(path2)
            if source is target:
                if self.isdir(path2):
                    base = self._strip_protocol(path1).rsplit("/", 1)[-1]
                    native2 = native2.rstrip("/") + "/" + base
                with errors(path1, source, native1):
                    source.native.rename(native1, native2)
                return
        super().mv(path1, path2, recursive=recursive, maxdepth=maxdepth, **kwargs)

    # --- file contents --------------------------------------------------

    def _open(self, path, mode="rb", block_size=None, autocommit=True,
              cache_options=None, cache_type=None, **kwargs):
        """The file `path` as an io object. `block_size` is the size of its
        buffer (default: default_block_size, else the module's 64 KiB).
        `cache_type` must be one of fsspec's names; whichever it is, reads
        go through the store's own read-ahead, which starts only for
        sequential reads. `version_id` (version_aware instances) reads that
        version; `content_type` (or s3fs's `ContentType`) is the media type
        of a written file, which quoll:// otherwise guesses from its name."""
        if not autocommit:
            raise NotImplementedError("OrvikFileSystem has no transactions")
        _fsspec_options.check_cache_type(cache_type, "cache_type")
        buffer_size = (block_size or self.default_block_size
                       or pyorvik.DEFAULT_BUFFER_SIZE)
        native_mode = {"rb": "rb", "wb": "wb", "ab": "ab", "xb": "wb"}.get(mode)
        if native_mode is None:
            raise ValueError("mode %r is not supported; use 'rb', 'wb', 'ab' "
                             "or 'xb'" % (mode,))
        if mode == "xb" and self.exists(path):
            raise FileExistsError(errno.EEXIST, "the file exists", path)
        version_id = kwargs.get("version_id")
        check_version(self, version_id)
        content_type = kwargs.get("content_type", kwargs.get("ContentType"))
        store, native = self._resolve(path)
        name = self._strip_protocol(path)
        if native_mode != "rb":
            store.make_parent(native, path)
        with errors(path, store, native):
            stream = store.native.open(native, native_mode, version_id=version_id,
                                       content_type=content_type)
        if native_mode == "rb":
            return OrvikReadFile(self, name, stream, buffer_size)
        return OrvikWriteFile(self, name, stream, buffer_size)

    def sign(self, path, expiration=100, **kwargs):
        """A URL with which anyone may read the file for `expiration`
        seconds (method="PUT": write it), as s3fs's sign gives; quoll://
        stores only."""
        store, native = self._resolve(path)
        with errors(path, store, native):
            return store.native.sign(native, int(expiration), kwargs.pop("method", "GET"))

    def cat_file(self, path, start=None, end=None, version_id=None, **kwargs):
        check_version(self, version_id)
        store, native = self._resolve(path)
        with errors(path, store, native):
            with store.native.open(native, "rb", version_id=version_id) as stream:
                return read_range(stream, start, end)

    def cat(self, path, recursive=False, on_error="raise", **kwargs):
        """fsspec's cat: the bytes of one file, or a dict of them for a list,
        a glob or a recursive path. Many files are read by one native batch
        per store (FileSystem.read_many: several at once, on quoll:// each
        small file one GET), with the same errors as cat_file."""
        paths = self.expand_path(path, recursive=recursive)
        single = (len(paths) == 1 and not isinstance(path, list)
                  and paths[0] == self._strip_protocol(path))
        if single:
            return self.cat_file(paths[0], **kwargs)
        if kwargs.get("start") is not None or kwargs.get("end") is not None:
            return super().cat(paths, on_error=on_error, **kwargs)
        out = {}
        for group in self._by_store(paths):
            store = group[0][2]
            try:
                contents = store.native.read_many([item[3] for item in group])
            except Exception:
                # The batch stops at its first failure: each file is read
                # again alone, so that every one gets its own outcome.
                for _, name, _, _ in group:
                    try:
                        out[name] = self.cat_file(name)
                    except Exception as exc:
                        if on_error == "raise":
                            raise
                        if on_error == "return":
                            out[name] = exc
                continue
            for (_, name, _, _), data in zip(group, contents):
                out[name] = data
        return {name: out[name] for name in paths if name in out}

    def _by_store(self, paths):
        """The paths as lists of (position in paths, path, store, native
        path), one list per store, each in the order of paths."""
        groups = {}
        for position, name in enumerate(paths):
            store, native = self._resolve(name)
            groups.setdefault(id(store), []).append((position, name, store, native))
        return list(groups.values())

    def cat_ranges(self, paths, starts, ends, max_gap=None, on_error="return",
                   **kwargs):
        """The byte ranges [starts[i], ends[i]) of paths[i], each clipped
        as cat_file clips it. A file with one range given by plain bounds
        (start None or from 0, end from 0) is read with all such files in
        one native batch per store (FileSystem.pread_many: one GET each on
        quoll://, several at once). A file with several ranges (or bounds
        counted from its end) is opened once and its ranges are read in one
        native scatter read (on quoll:// nearby ranges share one GET, by
        the store's own weighing of a request against the bytes between,
        so `max_gap` is accepted and left to it). With on_error="return" a
        file's failure takes the place of each of its ranges; otherwise it
        is raised."""
        starts, ends, files = ranges_by_file(paths, starts, ends, self._strip_protocol)
        out = [None] * len(paths)
        scattered = []
        batched = []
        for indices in files.values():
            index = indices[0]
            if len(indices) == 1 and is_plain_range(starts[index], ends[index]):
                batched.append(index)
            else:
                scattered.append(indices)
        for group in self._by_store([paths[i] for i in batched]):
            members = [batched[item[0]] for item in group]
            store = group[0][2]
            spans = [plain_span(starts[i], ends[i]) for i in members]
            try:
                contents = store.native.pread_many(
                    [(item[3], start, length)
                     for item, (start, length) in zip(group, spans)])
            except Exception:
                # Each file is read again alone for its own outcome.
                scattered.extend([i] for i in members)
                continue
            for index, data in zip(members, contents):
                out[index] = data
        for indices in scattered:
            try:
                results = self._read_ranges(
                    paths[indices[0]], [(starts[i], ends[i]) for i in indices])
            except Exception as exc:
                if on_error != "return":
                    raise
                results = [exc] * len(indices)
            for index, result in zip(indices, results):
                out[index] = result
        return out

    def _read_ranges(self, path, bounds):
        store, native = self._resolve(path)
        with errors(path, store, native):
            with store.native.open(native, "rb") as stream:
                return read_ranges(stream, bounds)

    def pipe_file(self, path, value, mode="overwrite", **kwargs):
        if mode == "create" and self.exists(path):
            raise FileExistsError(errno.EEXIST, "the file exists", path)
        store, native = self._resolve(path)
        store.make_parent(native, path)
        with errors(path, store, native):
            with store.native.open(native, "wb") as stream:
                stream.write(value)

    def touch(self, path, truncate=True, **kwargs):
        if not truncate and self.exists(path):
            raise NotImplementedError("touch cannot update the time of %s" % path)
        self.pipe_file(path, b"")


class OrvikS3FileSystem(OrvikFileSystem):
    """OrvikFileSystem under s3fs's protocols: ``s3://bucket/key`` and
    ``s3a://bucket/key`` URLs, and fsspec names written back as ``s3://``.
    register_s3() makes fsspec use it for those URLs."""

    protocol = ("s3", "s3a")


def register_s3():
    """Makes pyorvik serve ``s3://`` and ``s3a://`` URLs in this process,
    in place of s3fs, for fsspec and all that use it (pandas, pyarrow
    through fsspec, dask), and for universal_pathlib's UPath when it is
    installed. The storage options keep their s3fs names."""
    for protocol in OrvikS3FileSystem.protocol:
        fsspec.register_implementation(protocol, OrvikS3FileSystem, clobber=True)
    if _upath is not None:
        _upath.register(OrvikS3FileSystem)


def _has_magic(path):
    return any(c in path for c in "*?[")


# UPath("quoll://bucket/key") once the adapter is imported; an installed
# pyorvik also names the class in universal_pathlib's entry points.
if _upath is not None:
    _upath.register(OrvikFileSystem)
