"""The compressors' shared helpers beside a memchr line split, and the built-in compressors on real
outputs: git log (full and --oneline), git blame, git show and a 10,000-line git diff over this
repository's own history; git status and a 50 MB git diff over the Linux sources committed once
into a scratch repository (kept under the bench cache); the captured push, pull and fetch outputs;
the captured pytest, jest, vitest and Playwright runs, and longer ones scaled up from them; a
10,000-line verbose npm install log and a bun test run of about 10,000 lines; tsc on a generated
project with 10,000 errors, cargo build on a crate with 1,000 warnings, go test -v of a 5,000-case
table test, a 10,000-issue golangci-lint JSON report; and the compressors' test fixtures, for the
tokens each saves. Runs the release benchmark build/release/bench/qor_compress_bench (scripts/build
release builds it) with LABEL=FILE pairs for those outputs."""
import json
import os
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


def tsc_log(tmp: Path) -> bytes:
    """tsc's plain report on 200 files of 50 type errors each: 10,000 diagnostic lines."""
    project = tmp / "tsc-project"
    (project / "src").mkdir(parents=True)
    for f in range(200):
        (project / "src" / f"module_{f:03}.ts").write_text(
            "".join(f"export const value_{i}: number = \"{i}\";\n" for i in range(50)))
    (project / "tsconfig.json").write_text('{"compilerOptions": {"strict": true, "noEmit": true}}\n')
    tsc = ROOT / "tools" / "node_modules" / ".bin" / "tsc"
    return subprocess.run([str(tsc)], cwd=project, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout


def cargo_log(tmp: Path) -> bytes:
    """cargo build of a crate without dependencies whose one function has 1,000 unused variables."""
    crate = tmp / "cargo-crate"
    (crate / "src").mkdir(parents=True)
    (crate / "Cargo.toml").write_text('[package]\nname = "noisy"\nversion = "0.1.0"\nedition = "2021"\n')
    (crate / "src" / "lib.rs").write_text(
        "pub fn noisy() {\n" + "".join(f"    let unused_{i} = {i};\n" for i in range(1000)) + "}\n")
    env = dict(os.environ, CARGO_NET_OFFLINE="true", CARGO_TERM_COLOR="never")
    return subprocess.run(["cargo", "build"], cwd=crate, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout


def go_test_log(tmp: Path) -> bytes:
    """go test -v of a generated table test with 5,000 passing subtests: about 10,000 lines."""
    module = tmp / "go-module"
    module.mkdir()
    (module / "go.mod").write_text("module example.com/table\n\ngo 1.19\n")
    (module / "table_test.go").write_text(
        'package table\n\nimport (\n\t"fmt"\n\t"testing"\n)\n\nfunc TestTable(t *testing.T) {\n'
        '\tfor i := 0; i < 5000; i++ {\n\t\ti := i\n\t\tt.Run(fmt.Sprintf("case_%04d", i), func(t *testing.T) {\n'
        '\t\t\tif i*2 != i+i {\n\t\t\t\tt.Fatal("arithmetic")\n\t\t\t}\n\t\t})\n\t}\n}\n')
    env = dict(os.environ, GOPROXY="off", GOCACHE=str(tmp / "go-cache"), GOPATH=str(tmp / "go-path"))
    return subprocess.run(["go", "test", "-v", "-count=1", "."], cwd=module, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout


def golangci_report() -> bytes:
    """A golangci-lint JSON report of 10,000 issues over 500 files from 6 linters, in the tool's
    documented layout (golangci-lint itself is not installable here)."""
    import json
    linters = ["errcheck", "govet", "ineffassign", "staticcheck", "unused", "revive"]
    issues = []
    for i in range(10000):
        issues.append({"FromLinter": linters[i % len(linters)],
                       "Text": f"Error return value of `conn{i}.Close` is not checked",
                       "Severity": "", "SourceLines": [f"\tconn{i}.Close()"], "Replacement": None,
                       "Pos": {"Filename": f"pkg/mod{i % 500:03}/file.go", "Offset": i * 7, "Line": 1 + i % 900,
                               "Column": 2 + i % 30},
                       "ExpectNoLint": False, "ExpectedNoLintLinter": ""})
    report = {"Issues": issues, "Report": {"Linters": [{"Name": n, "Enabled": True} for n in linters]}}
    return json.dumps(report, separators=(",", ":")).encode() + b"\n"


# The fixtures of the tsc, cargo, next, go and golangci-lint compressors, with the command each answers.
FIXTURE_COMMANDS = {"tsc": "tsc --noEmit", "next": "next build"}
GO_FIXTURE_COMMANDS = {"build": "go build", "vet": "go vet", "test": "go test", "golangci": "golangci-lint run"}
CARGO_FIXTURE_COMMANDS = {"build": "cargo build", "clippy": "cargo clippy", "test": "cargo test"}


def fixture_pairs():
    pairs = []
    for tool in ("tsc", "cargo", "next", "go"):
        for path in sorted((ROOT / "tests" / "fixtures" / "compress" / tool).glob("*.txt")):
            kind = path.stem.split("_")[0]
            command = FIXTURE_COMMANDS.get(tool) or (GO_FIXTURE_COMMANDS if tool == "go" else CARGO_FIXTURE_COMMANDS)[kind]
            pairs.append(f"{command} ({path.stem})={path}")
    return pairs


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
        return (FIXTURES / folder / name).read_bytes()
    out = {}
    for name in sorted(p.name for p in (FIXTURES / "pytest").glob("*.txt")):
        out[f"pytest ({name})"] = fx("pytest", name)
    for name in sorted(p.name for p in (FIXTURES / "jest_vitest").glob("*")):
        if name != "VERSION":
            out[f"{'npx jest' if name.startswith('jest') else 'npx vitest'} ({name})"] = fx("jest_vitest", name)
    for name in sorted(p.name for p in (FIXTURES / "playwright").glob("*")):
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
            "tsc -p .": tsc_log(Path(tmp)),
            "cargo build": cargo_log(Path(tmp)),
            "go test -v ./...": go_test_log(Path(tmp)),
            "golangci-lint run --out-format json": golangci_report(),
            "git diff (10,000 lines)": diff_of_lines(10_000),
            "git diff (50 MB)": linux_diff(50 << 20),
            "git show": largest_show(),
        }
        # Remote commands print little; the captured real outputs show what is saved on them.
        for name in ["push_60_branches", "push_new_branch", "pull_fast_forward", "pull_merge", "fetch_pruned"]:
            command = "git " + name.split("_")[0]
            outputs[f"{command} ({name})"] = (FIXTURES / "git" / f"{name}.txt").read_bytes()
        outputs.update(test_runner_outputs())
        outputs["npm install verbose-10000-lines"] = verbose_install_log()
        outputs["bun test about-10000-lines"] = bun_test_log(Path(tmp))
        pairs = [f"{command}={FIXTURES / name}" for command, name in PACKAGE_FIXTURES]
        for i, (command, out) in enumerate(outputs.items()):
            path = Path(tmp) / f"out{i}"
            path.write_bytes(out)
            pairs.append(f"{command}={path}")
        pairs += fixture_pairs()
        subprocess.run([binary, *pairs], check=True)


if __name__ == "__main__":
    main()
