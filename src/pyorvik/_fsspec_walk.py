"""find and walk of pyorvik.fsspec over one recursive listing of a
subtree: the store lists the whole subtree in one call, and the levels
are told apart here."""

__all__ = ["within_depth", "walk_listing"]


def within_depth(root, entries, maxdepth, withdirs):
    """find's entries of the listing `entries` of `root`, by name: those at
    most `maxdepth` levels below it, directories only `withdirs`."""
    found = {}
    depth = root.rstrip("/").count("/")
    for entry in entries:
        relative = entry["name"].count("/") - depth
        if maxdepth is not None and relative > maxdepth:
            continue
        if withdirs or entry["type"] != "directory":
            found[entry["name"]] = entry
    return found


def walk_listing(root, entries, maxdepth, topdown, detail, parent_of):
    """os.walk's (root, dirs, files) triples of the listing `entries` of
    `root`; `parent_of` is the file system's parent of a name."""
    children = {}
    for entry in entries:
        children.setdefault(parent_of(entry["name"]) or "/", []).append(entry)
    return _walk_from(root, children, maxdepth, topdown, detail)


def _walk_from(root, children, maxdepth, topdown, detail):
    dirs, files = {}, {}
    for entry in children.get(root, ()):
        name = entry["name"].rsplit("/", 1)[-1]
        (dirs if entry["type"] == "directory" else files)[name] = entry
    # Top down, the caller may prune the very `dirs` it was given.
    shown_dirs = dirs if detail else list(dirs)
    shown_files = files if detail else list(files)
    if topdown:
        yield root, shown_dirs, shown_files
    if maxdepth is None or maxdepth > 1:
        below = None if maxdepth is None else maxdepth - 1
        for name in list(shown_dirs):
            yield from _walk_from(dirs[name]["name"], children, below, topdown,
                                  detail)
    if not topdown:
        yield root, shown_dirs, shown_files
