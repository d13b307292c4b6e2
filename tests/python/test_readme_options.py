"""The README's table of options lists exactly the keys the code reads,
with the defaults the code uses."""
import os
import re

import pytest

REPO = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCE_DIRS = ("orviksdk", "client", "extension")
KEY_LITERAL = re.compile(r'"((?:fs|logger)\.[A-Za-z0-9_.]+)"')
TABLE_ROW = re.compile(r"^\| `((?:fs|logger)\.[A-Za-z0-9_.]+)` \| ([^|]*) \|", re.M)
# options.getInt64("key", default, ...) and options.getBool("key", default, ...)
TYPED_READ = re.compile(r'get(Int64|Bool)\(\s*"(fs\.quoll\.[A-Za-z0-9_.]+)",\s*([^,]+),')


def read(path):
    with open(os.path.join(REPO, path), encoding="utf-8") as f:
        return f.read()


def source_files():
    for folder in SOURCE_DIRS:
        for directory, _, names in os.walk(os.path.join(REPO, folder)):
            for name in names:
                if name.endswith((".cc", ".cpp", ".h")):
                    yield os.path.relpath(os.path.join(directory, name), REPO)


def readme_table():
    return {key: default.strip() for key, default in TABLE_ROW.findall(read("README.md"))}


def test_readme_lists_every_option_key_of_the_code_and_no_other():
    in_code = set()
    for path in source_files():
        in_code.update(KEY_LITERAL.findall(read(path)))
    documented = set(readme_table())
    assert in_code, "no option keys found in " + ", ".join(SOURCE_DIRS)
    assert sorted(in_code - documented) == [], "keys missing from the README table"
    assert sorted(documented - in_code) == [], "README keys the code never reads"


def code_default(kind, literal):
    literal = re.sub(r"int64_t\{(\d+)\}", r"\1", literal.strip())
    if kind == "Bool":
        return literal
    if not re.fullmatch(r"[\d\s<]+", literal):
        pytest.fail("cannot evaluate the default %r" % literal)
    parts = [int(p) for p in literal.split("<<")]
    number = parts[0]
    for shift in parts[1:]:
        number <<= shift
    return str(number)


@pytest.mark.parametrize("kind, key, literal", TYPED_READ.findall(
    read("orviksdk/quoll/QuollOptions.cpp")))
def test_readme_defaults_of_quoll_options_match_the_code(kind, key, literal):
    documented = readme_table()[key].strip("`").split()[0]
    assert documented == code_default(kind, literal), key
