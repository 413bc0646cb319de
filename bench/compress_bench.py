"""The compressors' shared helpers beside a memchr line split, and the git compressor on real
outputs: git log (full and --oneline), git blame, git show and a 10,000-line git diff over this
repository's own history; git status and a 50 MB git diff over the Linux sources committed once
into a scratch repository (kept under the bench cache); the captured push, pull and fetch outputs;
the captured pytest, jest, vitest and Playwright runs, and longer ones scaled up from them. Runs the release benchmark build/release/bench/qor_compress_bench
(scripts/build release builds it) with COMMAND=FILE pairs for those outputs."""
import json
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_corpus import CACHE, ROOT, linux_tree

FIXTURES = ROOT / "tests" / "fixtures" / "compress" / "git"
RUNNERS = ROOT / "tests" / "fixtures" / "compress"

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


def scaled(text: bytes, repeat_lines, lines: int) -> bytes:
    """The captured run with the lines that `repeat_lines` picks repeated, in place, until the whole
    has about `lines` lines: a longer run of the same tool."""
    rows = text.splitlines(keepends=True)
    picked = [r for r in rows if repeat_lines(r)]
    times = max(1, (lines - len(rows)) // max(1, len(picked)) + 1)
    out, done = [], False
    for r in rows:
        if repeat_lines(r) and not done:
            out.extend(picked * times)
            done = True
        elif not repeat_lines(r):
            out.append(r)
    return b"".join(out)


def scaled_json(report: bytes, key_path, copies: int) -> bytes:
    """A JSON report with the list at `key_path` repeated `copies` times."""
    doc = json.loads(report)
    node = doc
    for k in key_path[:-1]:
        node = node[k]
    node[key_path[-1]] = node[key_path[-1]] * copies
    return json.dumps(doc).encode()


def test_runner_outputs() -> dict:
    """The captured pytest, jest, vitest and Playwright runs (token savings per fixture), and runs
    scaled up from them to 10,000 lines and to JSON reports of a few MB (speed)."""
    def fx(folder, name):
        return (RUNNERS / folder / name).read_bytes()
    out = {}
    for name in sorted(p.name for p in (RUNNERS / "pytest").glob("*.txt")):
        out[f"pytest ({name})"] = fx("pytest", name)
    for name in sorted(p.name for p in (RUNNERS / "jest_vitest").glob("*")):
        if name != "VERSION":
            out[f"{'npx jest' if name.startswith('jest') else 'npx vitest'} ({name})"] = fx("jest_vitest", name)
    for name in sorted(p.name for p in (RUNNERS / "playwright").glob("*")):
        if name != "VERSION":
            out[f"npx playwright test ({name})"] = fx("playwright", name)
    out["pytest -v (10,000 lines)"] = scaled(fx("pytest", "one_failure_v.txt"), lambda r: b" PASSED " in r, 10_000)
    out["npx jest (10,000 lines)"] = scaled(fx("jest_vitest", "jest_one_file.txt"), lambda r: "\u2713".encode() in r, 10_000)
    out["npx vitest (10,000 lines)"] = scaled(fx("jest_vitest", "vitest_default.txt"), lambda r: "\u2713".encode() in r, 10_000)
    out["npx playwright test (10,000 lines)"] = scaled(fx("playwright", "list.txt"), lambda r: "\u2713".encode() in r, 10_000)
    out["npx jest (json, scaled)"] = scaled_json(fx("jest_vitest", "jest_several.json"), ["testResults"], 3000)
    out["npx playwright test (json, scaled)"] = scaled_json(fx("playwright", "report.json"), ["suites"], 3000)
    return out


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
        outputs.update(test_runner_outputs())
        pairs = []
        for i, (command, out) in enumerate(outputs.items()):
            path = Path(tmp) / f"out{i}"
            path.write_bytes(out)
            pairs.append(f"{command}={path}")
        subprocess.run([binary, *pairs], check=True)


if __name__ == "__main__":
    main()
