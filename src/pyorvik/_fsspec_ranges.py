"""The byte ranges of pyorvik.fsspec's cat_file and cat_ranges: fsspec's
[start, end) bounds, negative ones counted from the end, held within the
file and read from an open FileStream."""

__all__ = ["is_plain_range", "plain_span", "ranges_by_file", "read_range",
           "read_ranges"]


def read_range(stream, start, end):
    """cat_file's bytes [start, end) of the open `stream`; the whole file
    when neither bound is given."""
    if start is None and end is None:
        return stream.read()
    start, end = _clamp(start, end, stream.size())
    parts = []
    while start < end:
        part = stream.pread(end - start, start)
        if not part:
            break
        parts.append(part)
        start += len(part)
    return b"".join(parts)


def read_ranges(stream, bounds):
    """The (start, end) `bounds` of the open `stream`, each clipped as
    read_range clips it, in one native scatter read."""
    size = stream.size()
    spans = [_clamp(start, end, size) for start, end in bounds]
    return stream.pread_ranges([(start, end - start) for start, end in spans])


def is_plain_range(start, end):
    """Whether [start, end) can be read without the file's size: no bound
    counted from the end, and an end given."""
    return (start is None or start >= 0) and end is not None and end >= 0


def plain_span(start, end):
    """(offset, length) of a plain range; a reversed one is empty. Reading
    it clips it at the end of the file, as _clamp would."""
    start = start or 0
    return start, max(end - start, 0)


def ranges_by_file(paths, starts, ends, name_of):
    """cat_ranges' arguments checked and grouped: (starts, ends, and the
    indices of the ranges of each file by its name_of(path)); a single
    start or end stands for every path."""
    if not isinstance(paths, list):
        raise TypeError("paths must be a list, not %s" % type(paths).__name__)
    if not isinstance(starts, list):
        starts = [starts] * len(paths)
    if not isinstance(ends, list):
        ends = [ends] * len(paths)
    if len(starts) != len(paths) or len(ends) != len(paths):
        raise ValueError("%d paths, %d starts and %d ends; the lists must "
                         "have the same length"
                         % (len(paths), len(starts), len(ends)))
    indices = {}
    for index, path in enumerate(paths):
        indices.setdefault(name_of(path), []).append(index)
    return starts, ends, indices


def _clamp(start, end, size):
    """[start, end) with negative positions counted from the end and both
    bounds held within the file."""
    start = 0 if start is None else start
    end = size if end is None else end
    if start < 0:
        start = max(size + start, 0)
    if end < 0:
        end = size + end
    return min(start, size), max(min(end, size), min(start, size))
