"""The command line: version line, the storage-migration arguments and mode selection."""

import pytest

from conftest import run_qor

USAGE = (
    "Usage: qor migrate-storage --from <legacy_root> --to <new_root> --harness <opencode|pi> --log <log_file>\n"
    "       qor migrate-storage --status --to <new_root> --harness <opencode|pi>\n"
    "\n"
    "Blocking one-shot migration from legacy QOR storage into the Quillbern-rooted layout.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (including idempotent already-migrated/no-op; missing legacy source is a no-op)\n"
    "  1  source unreadable\n"
    "  2  insufficient disk space during preflight\n"
    "  3  migration lock contention\n"
    "  4  migration in progress / partial marker state\n"
    "  5  migration failed; inspect the log file"
)


@pytest.mark.parametrize(
    "args",
    [["--version"], ["-V"], ["migrate-storage", "--version"], ["warmup", "-V"], ["anything", "else", "-V"]],
)
def test_version_option_anywhere(args):
    r = run_qor(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"qor 0.36.1\n", b"")


@pytest.mark.parametrize("args", [["--Version"], ["--version=1"], ["-v"]])
def test_near_misses_of_the_version_option_run_the_bridge(args):
    r = run_qor(*args, input_bytes=b'{"id":"1","command":"ping"}\n')
    assert r.returncode == 0
    assert r.stdout == b'{"id":"1","success":true,"command":"pong"}\n'


@pytest.mark.parametrize(
    "args,stderr",
    [
        ([], "missing required --to\n\n" + USAGE),
        (["--help"], USAGE),
        (["-h", "--bogus"], USAGE),
        (["--to", "/n", "--harness", "claude"],
         "invalid harness: unsupported harness 'claude'; expected 'opencode' or 'pi'\n\n" + USAGE),
        (["--to", "/n", "--from"], "missing value for --from"),
        (["--to", "/n"], "missing required --harness\n\n" + USAGE),
        (["--to", "/n", "--harness", "pi", "--log", "/l"], "missing required --from\n\n" + USAGE),
        (["--to", "/n", "--harness", "pi", "--from", "/o"], "missing required --log\n\n" + USAGE),
        (["--statuss"], "unknown argument: --statuss\n\n" + USAGE),
        (["--verbose"], "unknown argument: --verbose\n\n" + USAGE),
    ],
)
def test_migrate_storage_argument_errors(args, stderr):
    r = run_qor("migrate-storage", *args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode() == stderr + "\n"


def test_warmup_only_counts_as_first_argument():
    r = run_qor("--root", "/x", "warmup", input_bytes=b'{"id":"1","command":"ping"}\n')
    assert r.returncode == 0
    assert r.stdout == b'{"id":"1","success":true,"command":"pong"}\n'
