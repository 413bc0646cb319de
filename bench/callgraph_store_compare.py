#!/usr/bin/env python3
"""Compares two call-graph stores: their schema, every table in full, ignoring only the write times
(files.indexed_at, backend_file_state.updated_at), plus the order in which the references were
written (their rowid order, which queries use to break ties). A change to the build must leave
both identical.

With --per-file-order the write order is compared file by file instead: each file's references
(by caller_file) and nodes (by file_path) in rowid order, which is all the queries read it by. A
refresh that leaves a file's unchanged leading rows in place keeps that order but not the order
across files.

Usage: bench/callgraph_store_compare.py [--per-file-order] STORE_A.sqlite STORE_B.sqlite
Exits 0 when equal, 1 with the first differences otherwise.
"""
import sqlite3
import sys

TABLES = {
    "files": "path, content_hash, mtime_ns, size, lang, is_dead_code_root, is_public_api, surface_fingerprint",
    "nodes": "*",
    "refs": "*",
    "file_dependencies": "*",
    "edges": "*",
    "dispatch_hints": "*",
    "type_ref_names": "*",
    "backend_file_state": "backend, workspace_root, file_path, content_hash, status",
    "meta": "*",
}


def rows(db, sql):
    return db.execute(sql).fetchall()


def main():
    args = sys.argv[1:]
    per_file = "--per-file-order" in args
    args = [a for a in args if a != "--per-file-order"]
    if len(args) != 2:
        raise SystemExit(__doc__)
    a, b = (sqlite3.connect(f"file:{p}?mode=ro", uri=True) for p in args)
    differ = False
    for table, columns in TABLES.items():
        sql = f"SELECT {columns} FROM {table} ORDER BY 1, 2, 3" if columns != "*" else f"SELECT * FROM {table}"
        ra, rb = sorted(rows(a, sql), key=repr), sorted(rows(b, sql), key=repr)
        same = ra == rb
        print(f"{table:<20} {len(ra):>10} {len(rb):>10} {'equal' if same else 'DIFFERENT'}")
        if not same:
            differ = True
            sa, sb = set(ra), set(rb)
            for r in sorted(sa - sb, key=repr)[:3]:
                print("  only in A:", r)
            for r in sorted(sb - sa, key=repr)[:3]:
                print("  only in B:", r)
    schema = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"
    same_schema = rows(a, schema) == rows(b, schema)
    print(f"{'schema':<20} {'equal' if same_schema else 'DIFFERENT'}")
    differ = differ or not same_schema
    if per_file:
        same_order = True
        for name, sql in (("refs", "SELECT caller_file, ref_id FROM refs ORDER BY caller_file, rowid"),
                          ("nodes", "SELECT file_path, id FROM nodes ORDER BY file_path, rowid")):
            same = rows(a, sql) == rows(b, sql)
            print(f"{name + ' order by file':<20} {'equal' if same else 'DIFFERENT'}")
            same_order = same_order and same
    else:
        order_a = [r[0] for r in rows(a, "SELECT ref_id FROM refs ORDER BY rowid")]
        order_b = [r[0] for r in rows(b, "SELECT ref_id FROM refs ORDER BY rowid")]
        same_order = order_a == order_b
        print(f"{'refs write order':<20} {'equal' if same_order else 'DIFFERENT'}")
    sys.exit(1 if differ or not same_order else 0)


if __name__ == "__main__":
    main()
