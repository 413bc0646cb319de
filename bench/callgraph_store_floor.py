#!/usr/bin/env python3
"""The database's share of a call-graph cold build, with none of the build's own work: SQLite alone
copies every row of a built store into a fresh file with the same tables (INSERT ... SELECT in
rowid order, the cheapest road into its B-trees), then creates the same secondary indexes and
commits, with the settings a build file has (journal in memory, no flushes, a 512 MiB cache, four
sorting threads). Whatever a build does besides (reading, parsing, extracting, resolving) comes on
top of this, and the indexes and the commit can only start after the last row.

With --peer, cscope -b -q -k runs over the project's C files in the same run and the ratio is
printed beside it.

Usage: bench/callgraph_store_floor.py STORE.sqlite [--peer PROJECT_ROOT]
A built store is what `qor warmup --root R --only callgraph --force` leaves under
$QOR_STORAGE_DIR/*/callgraph/. The copy is written beside the store and removed afterwards.
"""
import argparse
import os
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path


def copy_rows(store, scratch):
    target = scratch / "floor.sqlite"
    with sqlite3.connect(store) as src:
        tables = src.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").fetchall()
        indexes = src.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").fetchall()
        rows = sum(src.execute(f"SELECT count(*) FROM {name}").fetchone()[0] for name, _ in tables)
    db = sqlite3.connect(target, isolation_level=None)
    db.executescript("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-524288;")
    for _, sql in tables:
        db.execute(sql)
    db.execute("ATTACH ? AS src", (str(store),))
    start = time.perf_counter()
    db.execute("BEGIN")
    for name, _ in tables:
        db.execute(f"INSERT INTO main.{name} SELECT * FROM src.{name} ORDER BY rowid")
    inserted = time.perf_counter()
    db.execute("PRAGMA threads=4")
    for _, sql in indexes:
        db.execute(sql)
    indexed = time.perf_counter()
    db.execute("COMMIT")
    committed = time.perf_counter()
    db.close()
    size = target.stat().st_size
    target.unlink()
    return {
        "rows": rows,
        "indexes": len(indexes),
        "insert_ms": 1000 * (inserted - start),
        "index_ms": 1000 * (indexed - inserted),
        "commit_ms": 1000 * (committed - indexed),
        "total_ms": 1000 * (committed - start),
        "bytes": size,
    }


def cscope_ms(root, scratch):
    files = [str(p) for p in Path(root).rglob("*") if p.suffix in (".c", ".h") and p.is_file()]
    listing = scratch / "cscope.files"
    listing.write_text("\n".join(files) + "\n")
    start = time.perf_counter()
    subprocess.run(["cscope", "-b", "-q", "-k", "-i", str(listing), "-f", str(scratch / "cscope.out")],
                   cwd=scratch, check=True, capture_output=True)
    return 1000 * (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description="SQLite's share of a call-graph cold build, alone.")
    parser.add_argument("store", type=Path)
    parser.add_argument("--peer", metavar="PROJECT_ROOT", help="time cscope -b -q -k over its C files too")
    args = parser.parse_args()
    store = args.store.resolve()
    with tempfile.TemporaryDirectory(prefix="qor-store-floor-", dir=store.parent) as tmp:
        scratch = Path(tmp)
        floor = copy_rows(store, scratch)
        print(f"rows {floor['rows']}, {floor['indexes']} indexes, {floor['bytes'] / 1e6:.1f} MB: "
              f"insert {floor['insert_ms']:.0f} ms, indexes {floor['index_ms']:.0f} ms, "
              f"commit {floor['commit_ms']:.0f} ms, total {floor['total_ms']:.0f} ms")
        if args.peer:
            took = cscope_ms(args.peer, scratch)
            print(f"cscope -b -q -k {took:.0f} ms; SQLite's share alone / cscope = {floor['total_ms'] / took:.2f}")


if __name__ == "__main__":
    os.umask(0o077)
    main()
