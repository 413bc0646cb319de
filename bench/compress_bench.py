"""The compressors' shared helpers beside a memchr line split, and the git compressor on real
outputs: git log (full and --oneline), git blame, git show and a 10,000-line git diff over this
repository's own history; git status and a 50 MB git diff over the Linux sources committed once
into a scratch repository (kept under the bench cache); the captured push, pull and fetch outputs. Runs the release benchmark build/release/bench/qor_compress_bench
(scripts/build release builds it) with COMMAND=FILE pairs for those outputs."""
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_corpus import CACHE, ROOT, linux_tree

FIXTURES = ROOT / "tests" / "fixtures" / "compress" / "git"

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


def diff_of_lines(count: int) -> bytes:
    """The first `count` lines of a diff over this repository's history, reaching back as far as
    needed."""
    commits = git(ROOT, "rev-list", "--first-parent", "HEAD").split()
    for back in (50, 100, 200, 400, len(commits) - 1):
        out = git(ROOT, "diff", "--no-color", commits[min(back, len(commits) - 1)].decode(), "HEAD")
        lines = out.splitlines(keepends=True)
        if len(lines) >= count:
            return b"".join(lines[:count])
    return out


def linux_diff(size: int) -> bytes:
    """The first `size` bytes (to a line's end) of the Linux sources as one diff against nothing."""
    repo = linux_status_repo()
    empty = git(repo, "hash-object", "-t", "tree", "/dev/null").strip().decode()
    p = subprocess.Popen(["git", "diff", "--no-color", empty, "HEAD"], cwd=repo, env=GIT_ENV, stdout=subprocess.PIPE)
    data = p.stdout.read(size)
    p.kill()
    p.wait()
    return data[:data.rfind(b"\n") + 1]


def largest_show() -> bytes:
    """git show of the commit among the last 200 of this repository that changed most lines."""
    best, best_size = None, -1
    for line in git(ROOT, "log", "-200", "--format=%H", "--shortstat").decode().splitlines():
        if len(line) == 40:
            commit = line
        elif "changed" in line:
            size = sum(int(w) for w in line.replace(",", " ").split() if w.isdigit())
            if size > best_size:
                best, best_size = commit, size
    return git(ROOT, "show", "--no-color", best)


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
            "git diff (10,000 lines)": diff_of_lines(10_000),
            "git diff (50 MB)": linux_diff(50 << 20),
            "git show": largest_show(),
        }
        # Remote commands print little; the captured real outputs show what is saved on them.
        for name in ["push_60_branches", "push_new_branch", "pull_fast_forward", "pull_merge", "fetch_pruned"]:
            command = "git " + name.split("_")[0]
            outputs[f"{command} ({name})"] = (FIXTURES / f"{name}.txt").read_bytes()
        pairs = []
        for i, (command, out) in enumerate(outputs.items()):
            path = Path(tmp) / f"out{i}"
            path.write_bytes(out)
            pairs.append(f"{command}={path}")
        subprocess.run([binary, *pairs], check=True)


if __name__ == "__main__":
    main()
