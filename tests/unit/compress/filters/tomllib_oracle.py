"""Reads filter documents with Python's tomllib and prints, as one JSON array, the values each
gives for the filter records' keys: tables by key or inline arrays by position, unknown keys left
out. The unit tests compare it with what the filter reader yields for the same files."""
import json
import sys
import tomllib

RECORDS = {
    "filter": ["matches", "description"],
    "strip": ["patterns"],
    "truncate": ["line_max"],
    "cap": ["max_lines", "keep"],
    "class_cap": ["class", "max", "patterns"],
    "shortcircuit": ["when", "replacement"],
    "ansi": ["strip"],
}


def record(value, keys):
    if isinstance(value, list):
        return {k: v for k, v in zip(keys, value)}
    return {k: value[k] for k in keys if k in value}


def project(doc):
    out = {}
    for table, keys in RECORDS.items():
        if table in doc:
            out[table] = record(doc[table], keys)
    meta = out.setdefault("filter", {})
    meta.setdefault("matches", [])
    return out


result = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        result.append(project(tomllib.load(f)))
json.dump(result, sys.stdout)
