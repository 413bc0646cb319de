"""The shell permission scan over the Linux sources' shell scripts, beside the bare tree-sitter parse
of the same lines: unpacks the corpus once (scripts/linux_corpus) and runs the release benchmark
build/release/bench/qor_bash_permissions_bench on it (scripts/build release builds it)."""
import subprocess
import sys

from bench_corpus import ROOT, linux_tree


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "bench" / "qor_bash_permissions_bench")
    subprocess.run([binary, str(linux_tree())], check=True)


if __name__ == "__main__":
    main()
