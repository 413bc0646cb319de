"""The compressors' shared helpers beside a memchr line split, and the git compressor on real
outputs: git log (full and --oneline) and git blame over this repository's own history, and git
status over the Linux sources committed once into a scratch repository (kept under the bench
cache) and then touched. Runs the release benchmark build/release/bench/qor_compress_bench
(scripts/build release builds it) with COMMAND=FILE pairs for those outputs."""
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_corpus import CACHE, ROOT, linux_tree

GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null", "LC_ALL": "C", "PATH": "/usr/bin:/bin",
           "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.com",
           "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.com"}


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, env=GIT_ENV, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout


def linux_status_repo() -> Path:
    """The Linux sources committed once; every run then modifies, deletes and adds a few files."""
    repo = CACHE / "linux-status-repo"
    if not (repo / ".committed").exists():
        subprocess.run(["rm", "-rf", str(repo)], check=True)
        subprocess.run(["cp", "-r", str(linux_tree()), str(repo)], check=True)
        # The unpacked corpus may carry a rule that ignores everything at its top.
        ignore = repo / ".gitignore"
        ignore.write_text("".join(l for l in ignore.read_text().splitlines(True) if l.strip() != "/*"))
        git(repo, "init", "-q", "-b", "main")
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", "Linux sources")
        (repo / ".committed").touch()
        git(repo, "add", "-f", ".committed")
        git(repo, "commit", "-q", "-m", "marker")
    git(repo, "reset", "-q", "--hard")
    git(repo, "clean", "-q", "-fd")
    drivers = sorted((repo / "drivers" / "net" / "ethernet" / "intel").rglob("*.c"))[:400]
    for f in drivers:
        with open(f, "a") as out:
            out.write("/* touched */\n")
    for f in sorted((repo / "Documentation" / "admin-guide").glob("*.rst"))[:30]:
        f.unlink()
    for i in range(60):
        (repo / f"scratch_{i:03}.txt").write_text("new\n")
    return repo


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "bench" / "qor_compress_bench")
    with tempfile.TemporaryDirectory(prefix="qor-compress-bench-") as tmp:
        outputs = {
            "git log": git(ROOT, "log"),
            "git log --oneline": git(ROOT, "log", "--oneline"),
            "git blame README.md": git(ROOT, "blame", "README.md"),
            "git blame src/CMakeLists.txt": git(ROOT, "blame", "src/CMakeLists.txt"),
            # Blame keeps 50 whole lines, so what it saves grows with the file.
            "git blame src/commands/configure.cpp": git(ROOT, "blame", "src/commands/configure.cpp"),
            "git status": git(linux_status_repo(), "status"),
        }
        pairs = []
        for i, (command, out) in enumerate(outputs.items()):
            path = Path(tmp) / f"out{i}"
            path.write_bytes(out)
            pairs.append(f"{command}={path}")
        subprocess.run([binary, *pairs], check=True)


if __name__ == "__main__":
    main()
