"""The compressors' shared helpers beside a memchr line split, and the built-in compressors on real
outputs: git log (full and --oneline) and git blame over this repository's own history, git
status over the Linux sources committed once into a scratch repository (kept under the bench
cache) and then touched; a 10,000-line verbose npm install log and a bun test run of about 10,000
lines; and every npm, pnpm and bun fixture, for the tokens each saves. Runs the release benchmark build/release/bench/qor_compress_bench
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


FIXTURES = ROOT / "tests" / "fixtures" / "compress"
BUN = ROOT / "tools" / "node_modules" / "@oven" / "bun-linux-x64" / "bin" / "bun"
# The package managers' fixtures and the command each was captured with.
PACKAGE_FIXTURES = [
    ("npm install local", "npm/install_local.txt"), ("npm install missing", "npm/install_missing.txt"),
    ("npm install failing-postinstall", "npm/install_postinstall_fails.txt"),
    ("npm ci without-lock", "npm/ci_without_lock.txt"),
    ("npm install --loglevel verbose", "npm/install_registry_verbose.txt"), ("npm audit refused", "npm/audit.txt"),
    ("pnpm install local", "pnpm/install_local.txt"), ("pnpm add registry", "pnpm/add_registry.txt"),
    ("pnpm add unapproved-build", "pnpm/add_unapproved_build.txt"),
    ("pnpm install failing-postinstall", "pnpm/install_postinstall_fails.txt"),
    ("bun install", "bun/install.txt"), ("bun build 41-modules", "bun/build.txt"), ("bun test passing", "bun/test_pass.txt"),
    ("bun test two-failing-files", "bun/test_fail_two_files.txt"), ("bun test 25-failures", "bun/test_fail_25.txt"),
    ("bun test unhandled-error", "bun/test_unhandled_error.txt"),
]


def verbose_install_log(lines=10_000) -> bytes:
    """The real verbose install of the npm fixtures grown to `lines` lines: its fetch and cache lines
    repeated between its opening lines and its closing ones."""
    real = (FIXTURES / "npm" / "install_registry_verbose.txt").read_bytes().splitlines(keepends=True)
    head = [l for l in real[:10] if not l.startswith(b"npm http")]
    body = [l for l in real if l.startswith(b"npm http")]
    tail = real[max(i for i, l in enumerate(real) if l.startswith(b"npm http")) + 1:]
    grown = list(head)
    while len(grown) + len(tail) < lines:
        grown.append(body[(len(grown) - len(head)) % len(body)])
    return b"".join(grown + tail)


def bun_test_log(tmp: Path) -> bytes:
    """A real bun test run: 50 files of 160 tests, three failing in each, about 10,000 lines."""
    project = Path(tmp) / "bun-tests"
    project.mkdir()
    (project / "package.json").write_text('{"name": "bench"}\n')
    for f in range(50):
        body = ['import { expect, test } from "bun:test";']
        for t in range(160):
            want = t + 1 if t % 53 == 7 else t
            body.append(f'test("case {t}", () => {{ expect({t}).toBe({want}); }});')
        (project / f"f{f:02}.test.ts").write_text("\n".join(body) + "\n")
    return subprocess.run([str(BUN), "test"], cwd=project, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env={"PATH": "/usr/bin:/bin", "HOME": str(tmp), "NO_COLOR": "1"}).stdout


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
        outputs["npm install verbose-10000-lines"] = verbose_install_log()
        outputs["bun test about-10000-lines"] = bun_test_log(Path(tmp))
        pairs = [f"{command}={FIXTURES / name}" for command, name in PACKAGE_FIXTURES]
        for i, (command, out) in enumerate(outputs.items()):
            path = Path(tmp) / f"out{i}"
            path.write_bytes(out)
            pairs.append(f"{command}={path}")
        subprocess.run([binary, *pairs], check=True)


if __name__ == "__main__":
    main()
