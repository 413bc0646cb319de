#!/usr/bin/env python3
"""Reads a semantic.bin (version 6) with nothing but `struct` and prints it as JSON: an independent
reader for the writer's tests. Usage: decode_semantic_bin.py FILE"""
import json
import struct
import sys


def main() -> None:
    data = open(sys.argv[1], "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def string():
        nonlocal pos
        n = take("I")
        s = data[pos:pos + n].decode("utf-8")
        pos += n
        return s

    version, dimension, entry_count, fp_len = take("BIII")
    fingerprint = data[pos:pos + fp_len].decode("utf-8")
    pos += fp_len
    files = []
    for _ in range(take("I")):
        path = string()
        secs, nanos, size = take("QIQ")
        digest = data[pos:pos + 32].hex()
        pos += 32
        files.append({"path": path, "secs": secs, "nanos": nanos, "size": size, "hash": digest})
    entries = []
    for _ in range(entry_count):
        entry = {"file": string(), "name": string()}
        entry["kind"], entry["start"], entry["end"], entry["exported"] = take("BIIB")
        entry["snippet"] = string()
        entry["embed_text"] = string()
        entry["vector"] = list(struct.unpack_from("<%df" % dimension, data, pos))
        pos += 4 * dimension
        entries.append(entry)
    print(json.dumps({"version": version, "dimension": dimension, "fingerprint": fingerprint, "files": files,
                      "entries": entries, "trailing": len(data) - pos}, sort_keys=True))


main()
