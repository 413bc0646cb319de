"""git through the real bridge with output compression on: a task's completion shows the git
compressor's text, a long log cut to twenty commits, a commit refused by a pre-commit hook with
everything the hook printed, and the same commit let through as its header and summary."""

import os
import subprocess

from test_bash_background import bash, started
from test_bash_completions import completed_frame

GIT_ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", GIT_AUTHOR_NAME="A",
               GIT_AUTHOR_EMAIL="a@example.com", GIT_COMMITTER_NAME="A", GIT_COMMITTER_EMAIL="a@example.com")


def git(repo, *args):
    subprocess.run(["git", *args], cwd=repo, env=GIT_ENV, check=True, capture_output=True)


def test_log_and_a_refused_commit(project, storage):
    repo = project / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    for i in range(25):
        (repo / "f.txt").write_text(f"{i}\n")
        git(repo, "add", "f.txt")
        git(repo, "commit", "-q", "-m", f"change {i}")
    hook = repo / ".git" / "hooks" / "pre-commit"
    hook.write_text("#!/bin/sh\necho '[INFO] Initializing environment for hooks.'\n"
                    "echo 'trailing-whitespace.....Failed'\necho '- hook id: trailing-whitespace'\nexit 1\n")
    hook.chmod(0o755)
    (repo / "f.txt").write_text("new \n")
    git(repo, "add", "f.txt")

    b = started(project, storage, experimental_bash_compress=True)
    try:
        env = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com " \
              "GIT_COMMITTER_NAME=A GIT_COMMITTER_EMAIL=a@example.com"
        log = completed_frame(b, bash(b, "cd repo && git --no-pager log --oneline")["task_id"])
        lines = log["output_preview"].splitlines()
        assert len(lines) == 22 and lines[0].endswith(" change 24") and lines[19].endswith(" change 5"), lines
        assert lines[20] == "... 5 more commits"
        # The commits left out are said to be, with the capture that holds them.
        assert lines[21].startswith("[omitted output; full output: read ") and log["output_truncated"], lines

        refused = completed_frame(b, bash(b, f"cd repo && {env} git commit -m 'Add f'")["task_id"])
        assert refused["exit_code"] == 1
        assert refused["output_preview"].splitlines() == [
            "[INFO] Initializing environment for hooks.", "trailing-whitespace.....Failed",
            "- hook id: trailing-whitespace"]
        # The same command line once the hook lets it through: git's header and summary alone.
        hook.unlink()
        done = completed_frame(b, bash(b, f"cd repo && {env} git commit -m 'Add f'")["task_id"])
        header, summary = done["output_preview"].splitlines()
        assert header.startswith("[main ") and header.endswith("] Add f"), header
        assert summary == "1 file changed, 1 insertion(+), 1 deletion(-)"
    finally:
        b.kill()


def test_a_diff_cut_in_its_middle_says_so(project, storage):
    repo = project / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    for f in range(10):
        (repo / f"f{f}.txt").write_text("".join(f"line {i} of file {f}, as it was written at first\n" for i in range(300)))
    git(repo, "add", ".")
    git(repo, "commit", "-q", "-m", "base")
    for f in range(10):
        (repo / f"f{f}.txt").write_text("".join(
            f"line {i} of file {f}, {'changed ' * 20 if i % 10 == 0 else 'as it was written at first'}\n"
            for i in range(300)))
    raw = subprocess.run(["git", "diff"], cwd=repo, env=GIT_ENV, check=True, capture_output=True).stdout
    assert len(raw) > 60_000

    b = started(project, storage, experimental_bash_compress=True)
    try:
        frame = completed_frame(b, bash(b, "cd repo && git --no-pager diff")["task_id"])
        assert frame["status"] == "completed"
        # The text lost the middle of the diff: the agent is told where the whole of it is.
        assert frame["output_truncated"] is True
        assert "full output: read " in frame["output_preview"], frame["output_preview"][-300:]
    finally:
        b.kill()
