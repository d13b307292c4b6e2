"""The file objects of pyorvik.fsspec: io-module faces of pyorvik's
FileStream, and local files that count the bytes a native transfer moves
through them."""
import contextlib
import io

from pyorvik._fsspec_errors import stream_errors

__all__ = ["OrvikReadFile", "OrvikWriteFile", "ProgressReader", "ProgressWriter"]


class RawStream(io.RawIOBase):
    """The io.RawIOBase face of a pyorvik FileStream, so that the io
    module's buffered classes (and TextIOWrapper on top of them) supply
    readline, iteration, peek and the rest. `errors()` is the context that
    turns the stream's failures into the file system's exceptions."""

    def __init__(self, stream, readable, errors=contextlib.nullcontext):
        super().__init__()
        self._stream = stream
        self._readable = readable
        self._abandoned = False
        self._errors = errors

    def abandon(self, exc_type, exc, tb):
        """Discards what was written, through the stream's own exit with
        the exception: the store keeps the file's previous content. Bytes
        still buffered above are dropped when the buffer closes."""
        self._abandoned = True
        self._stream.__exit__(exc_type, exc, tb)

    def readable(self):
        return self._readable

    def writable(self):
        return not self._readable

    def seekable(self):
        return self._readable

    def readinto(self, buffer):
        with self._errors():
            data = self._stream.read(len(buffer))
        count = len(data)
        memoryview(buffer).cast("B")[:count] = data
        return count

    def readall(self):
        with self._errors():
            return self._stream.read()

    def write(self, data):
        if not self._abandoned:
            with self._errors():
                self._stream.write(data)
        return memoryview(data).nbytes

    def seek(self, offset, whence=io.SEEK_SET):
        if not self._readable:
            raise io.UnsupportedOperation("seek")
        return self._stream.seek(offset, whence)

    def tell(self):
        return self._stream.tell()

    def close(self):
        if not self.closed:
            try:
                if not self._abandoned:
                    with self._errors():
                        self._stream.close()
            finally:
                super().close()


class OrvikReadFile(io.BufferedReader):
    """A file opened for reading: an io.BufferedReader with the file's
    `path` (fsspec name), `size` and file system `fs`."""

    def __init__(self, fs, path, stream, buffer_size):
        super().__init__(RawStream(stream, True, lambda: stream_errors(path)),
                         buffer_size)
        self.fs = fs
        self.path = path
        self.size = stream.size()

    @property
    def name(self):
        return self.path


class OrvikWriteFile(io.BufferedWriter):
    """A file opened for writing: an io.BufferedWriter whose close
    publishes the whole file at once; nothing is visible before. A `with`
    block left by an exception publishes nothing."""

    def __init__(self, fs, path, stream, buffer_size):
        super().__init__(RawStream(stream, False, lambda: stream_errors(path)),
                         buffer_size)
        self.fs = fs
        self.path = path

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and not self.closed:
            self.raw.abandon(exc_type, exc, tb)
        return super().__exit__(exc_type, exc, tb)

    @property
    def name(self):
        return self.path


class ProgressReader:
    """A local file handed to the native upload, counting what it reads."""

    def __init__(self, source, callback):
        self._source = source
        self._callback = callback

    def read(self, size=-1):
        data = self._source.read(size)
        self._callback.relative_update(len(data))
        return data


class ProgressWriter(io.RawIOBase):
    """A local file handed to the native download, counting what it gets
    (an io object, which download takes for a stream, not a path)."""

    def __init__(self, target, callback):
        super().__init__()
        self._target = target
        self._callback = callback

    def writable(self):
        return True

    def write(self, data):
        written = self._target.write(data)
        self._callback.relative_update(len(data))
        return written
