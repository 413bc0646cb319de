"""git_conflicts end to end against a real merge conflict."""

import subprocess

import pytest

from conftest import Bridge


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd, check=True,
                   capture_output=True)


@pytest.fixture
def b(tmp_path):
    br = Bridge(env={"HOME": str(tmp_path / "home"), "QOR_CACHE_DIR": str(tmp_path / "cache")})
    yield br
    br.kill()


def req(b, **params):
    resp = b.request({"id": "g", "command": "git_conflicts", **params})
    resp.pop("id")
    return resp


@pytest.fixture
def conflicted(tmp_path):
    """A repository where merging `other` conflicts in a.txt (two regions) and b.txt (one)."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    a = [f"a{i}" for i in range(1, 13)]
    (repo / "a.txt").write_text("\n".join(a) + "\n")
    (repo / "b.txt").write_text("same\nb\n")
    (repo / "c.txt").write_text("clean\n")
    git(repo, "add", ".")
    git(repo, "commit", "-qm", "base")
    git(repo, "checkout", "-qb", "other")
    (repo / "a.txt").write_text("\n".join(["A1-theirs", *a[1:10], "A11-theirs", a[11]]) + "\n")
    (repo / "b.txt").write_text("same\nb-theirs\n")
    git(repo, "commit", "-qam", "theirs")
    git(repo, "checkout", "-q", "main")
    (repo / "a.txt").write_text("\n".join(["A1-ours", *a[1:10], "A11-ours", a[11]]) + "\n")
    (repo / "b.txt").write_text("same\nb-ours\n")
    git(repo, "commit", "-qam", "ours")
    subprocess.run(["git", "merge", "-q", "other"], cwd=repo, capture_output=True)
    return repo


def test_report_of_a_real_conflict(b, conflicted):
    assert b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(conflicted)})["success"]
    resp = req(b, context_lines=1)
    top = str(conflicted.resolve())
    assert resp["file_count"] == 2 and resp["conflict_count"] == 3 and resp["checked_root"] == top
    assert resp["text"] == (
        f"2 files, 3 conflicts\nChecked repo root: {top}\n\n"
        "── a.txt [2 conflicts] ──\n"
        "   1: <<<<<<< HEAD\n   2: A1-ours\n   3: =======\n   4: A1-theirs\n   5: >>>>>>> other\n   6: a2\n"
        "\n"
        "  14: a10\n  15: <<<<<<< HEAD\n  16: A11-ours\n  17: =======\n  18: A11-theirs\n  19: >>>>>>> other\n  20: a12\n"
        "\n"
        "── b.txt [1 conflict] ──\n"
        "   1: same\n   2: <<<<<<< HEAD\n   3: b-ours\n   4: =======\n   5: b-theirs\n   6: >>>>>>> other\n\n")
    # Zero context shows exactly the marker-to-marker lines; a huge one shows the file once.
    zero = req(b, context_lines=0, path="  .  ")["text"]
    assert "   1: same" not in zero and "   2: <<<<<<< HEAD\n" in zero
    huge = req(b, params={"context_lines": 3, "path": str(conflicted)}, context_lines=1000)["text"]
    assert huge.count("a12") == 1 and "── a.txt [2 conflicts] ──\n   1: <<<<<<< HEAD" in huge


def test_staged_file_with_markers_and_unmerged_without_markers(b, conflicted):
    # b.txt staged with its markers still inside: git no longer lists it as unmerged, grep finds it.
    git(conflicted, "add", "b.txt")
    # a.txt resolved by hand but left unmerged in the index.
    (conflicted / "a.txt").write_text("resolved\n")
    resp = req(b, path=str(conflicted))
    assert resp["file_count"] == 1 and resp["conflict_count"] == 1
    assert "── a.txt [unmerged — no conflict markers found] ──\n\n" in resp["text"]
    assert "── b.txt [1 conflict] ──\n" in resp["text"]


def test_clean_repository_and_outside_any_repository(b, tmp_path):
    repo = tmp_path / "clean"
    repo.mkdir()
    git(repo, "init", "-q")
    top = str(repo.resolve())
    assert req(b, path=str(repo)) == {"success": True, "text": f"No merge conflicts found.\nChecked repo root: {top}",
                                      "file_count": 0, "conflict_count": 0, "checked_root": top}
    plain = tmp_path / "plain"
    plain.mkdir()
    env = {"GIT_CEILING_DIRECTORIES": str(tmp_path)}
    b2 = Bridge(env={**env, "HOME": str(tmp_path / "home")}, cwd=str(plain))
    try:
        r = b2.request({"id": "n", "command": "git_conflicts", "path": str(plain)})
        assert r == {"id": "n", "success": False, "code": "not_a_git_repository",
                     "message": f"path is not inside a git repository: {plain}"}
        r = b2.request({"id": "n", "command": "git_conflicts"})
        assert r == {"id": "n", "success": False, "code": "git_error", "message": "not a git repository"}
    finally:
        b2.kill()


def test_path_outside_the_root_is_refused(b, tmp_path, conflicted):
    other = tmp_path / "elsewhere"
    other.mkdir()
    b.request({"id": "c", "command": "configure", "harness": "pi", "project_root": str(conflicted),
               "restrict_to_project_root": True})
    assert req(b, path=str(other))["code"] == "path_outside_root"
