#!/usr/bin/env python3
"""`qor warmup --only callgraph` over the C files of the Linux 6.1 sources, against `ctags -R` plus
`cscope -b -q -k` over the same files, in the same run; then a second warm-up on the built store.

Usage: bench/warmup_bench.py [path to a release qor binary] [--subset REL]   (default build/release/qor)

The C files (*.c, *.h) of the tree that scripts/linux_corpus unpacks are mirrored once as hard links
into ~/.cache/qor-bench/linux-c-files (no bytes copied), so that both sides see exactly the same
files and nothing else. --subset REL (e.g. kernel/sched) limits the run to one directory of the
mirror, for a quick check with a debug build. Each warm-up starts on an empty temporary storage root,
which is deleted afterwards. Prints the wall times, the ratio qor/(ctags+cscope) with the goal
(below 1), the time from start to exit of the second run (goal below 1 s), and the bytes on disk of
the call-graph store beside cscope's cross-reference (cscope.out, cscope.in.out, cscope.po.out).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_corpus import CACHE, ROOT, linux_tree

SUFFIXES = (".c", ".h")


def c_mirror(tree: Path) -> Path:
    dest = CACHE / "linux-c-files"
    done = dest / ".mirrored"
    if done.exists():
        return dest
    if dest.exists():
        shutil.rmtree(dest)
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if not name.endswith(SUFFIXES):
                continue
            src = Path(dirpath) / name
            out = dest / src.relative_to(tree)
            out.parent.mkdir(parents=True, exist_ok=True)
            os.link(src, out)
    done.touch()
    return dest


def c_files(root: Path):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.suffix in SUFFIXES and p.is_file())


def timed(cmd, **kw):
    start = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({r.returncode}):\n{r.stderr[-2000:]}")
    return took, r


def warmup(binary, root, storage):
    env = dict(os.environ, QOR_STORAGE_DIR=str(storage), QOR_LOG="warn", QOR_TEST_DISABLE_FILE_WATCHER="1")
    took, r = timed([binary, "warmup", "--root", str(root), "--only", "callgraph", "--force", "--quiet",
                     "--timeout", "3600000"], env=env)
    return took


def bytes_of(paths):
    return sum(p.stat().st_size for p in paths if p.is_file())


def peers(root, files, scratch):
    listing = scratch / "files.txt"
    listing.write_text("\n".join(files) + "\n")
    tags, _ = timed(["ctags", "-R", "-f", str(scratch / "tags"), "-L", str(listing)], cwd=root)
    xref, _ = timed(["cscope", "-b", "-q", "-k", "-i", str(listing), "-f", str(scratch / "cscope.out")], cwd=root)
    return tags, xref


def main():
    args = sys.argv[1:]
    subset = None
    if "--subset" in args:
        i = args.index("--subset")
        subset = args[i + 1]
        del args[i:i + 2]
    binary = args[0] if args else str(ROOT / "build" / "release" / "qor")
    root = c_mirror(linux_tree())
    if subset:
        root = root / subset
    files = c_files(root)
    scratch = Path(tempfile.mkdtemp(prefix="qor-warmup-bench-"))
    try:
        tags, xref = peers(root, files, scratch)
        storage = scratch / "store"
        cold = warmup(binary, root, storage)
        again = warmup(binary, root, storage)
        store_bytes = bytes_of(storage.rglob("*.sqlite*"))
        xref_bytes = bytes_of(scratch.glob("cscope*.out"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    peer = tags + xref
    print(f"corpus: {root} ({len(files)} C files)")
    print(f"{'case':<34} {'seconds':>9}")
    print(f"{'ctags -R':<34} {tags:9.3f}")
    print(f"{'cscope -b -q -k':<34} {xref:9.3f}")
    print(f"{'qor warmup --only callgraph':<34} {cold:9.3f}")
    print(f"ratio qor/(ctags+cscope): {cold / peer:.2f} (goal < 1: {'met' if cold < peer else 'missed'})")
    print(f"second run, start to exit: {again:.3f} s (goal < 1 s: {'met' if again < 1 else 'missed'})")
    print(f"store on disk: {store_bytes / 1e6:.1f} MB; cscope's cross-reference: {xref_bytes / 1e6:.1f} MB "
          f"(ratio {store_bytes / max(xref_bytes, 1):.2f})")


if __name__ == "__main__":
    main()
