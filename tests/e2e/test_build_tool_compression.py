"""Real tsc, go vet and cargo through the real bridge with output compression on: a task's
completion shows the compressor's text, with a route group's diagnostic kept beside another file's,
a vet finding kept instead of a false "go vet: clean", and a cargo summary that left out what a test
printed pointing to the capture."""

import shutil
from pathlib import Path

from test_bash_background import TIMEOUT, bash, session_dir, started
from test_bash_completions import completed_frame

ROOT = Path(__file__).resolve().parents[2]
TOOLS_BIN = ROOT / "tools" / "node_modules" / ".bin"
GO_PROJECTS = ROOT / "tests" / "fixtures" / "compress" / "projects" / "go"


def test_tsc_and_go_vet(project, storage):
    app = project / "app"
    (app / "app" / "(shop)").mkdir(parents=True)
    (app / "app" / "(shop)" / "page.tsx").write_text("export default function Page() {\n  return missingName;\n}\n")
    (app / "app" / "layout.tsx").write_text("export const title: number = \"shop\";\n")
    (app / "tsconfig.json").write_text('{"compilerOptions": {"strict": true, "noEmit": true, "jsx": "preserve"}}\n')
    shutil.copytree(GO_PROJECTS / "vetfind", project / "vetfind")

    b = started(project, storage, experimental_bash_compress=True)
    try:
        checked = completed_frame(b, bash(b, f"cd app && PATH={TOOLS_BIN}:$PATH tsc")["task_id"])
        assert checked["exit_code"] == 2
        assert checked["output_preview"].splitlines() == [
            "app/(shop)/page.tsx(2,10): error TS2304: Cannot find name 'missingName'.",
            "app/layout.tsx(1,14): error TS2322: Type 'string' is not assignable to type 'number'."]

        vetted = completed_frame(b, bash(b, "cd vetfind && GOPROXY=off go vet ./...")["task_id"])
        assert vetted["exit_code"] == 2
        assert vetted["output_preview"] == "./main.go:7:2: fmt.Printf format %d has arg s of wrong type string"
    finally:
        b.kill()


def test_a_silent_failure_or_time_out_says_how_it_ended(project, storage):
    shutil.copytree(GO_PROJECTS / "vetfind", project / "vetfind")
    (project / "app").mkdir()
    (project / "app" / "a.ts").write_text("export const n: number = 'one';\n")
    (project / "app" / "tsconfig.json").write_text('{"compilerOptions": {"strict": true, "noEmit": true}}\n')

    b = started(project, storage, experimental_bash_compress=True)
    try:
        vetted = completed_frame(b, bash(b, "cd vetfind && GOPROXY=off go vet ./... 2>/dev/null")["task_id"])
        assert vetted["exit_code"] == 2
        assert vetted["output_preview"] == "no output; exit 2"

        checked = completed_frame(b, bash(b, f"cd app && PATH={TOOLS_BIN}:$PATH tsc -p . > /dev/null")["task_id"])
        assert checked["exit_code"] == 2
        assert checked["output_preview"] == "no output; exit 2"

        late = completed_frame(b, bash(b, f"sleep 5; cd app && PATH={TOOLS_BIN}:$PATH tsc -p .", timeout=1000)["task_id"])
        assert late["status"] == "timed_out"
        assert late["output_preview"] == "no output; timed out after 1 s"
    finally:
        b.kill()


def test_a_passing_cargo_test_whose_test_printed_a_long_line_points_to_the_capture(project, storage):
    """The summary of a passing run leaves out the 5 MB line a test printed: the completion and
    bash_status say the preview is cut and name the capture that holds the line."""
    crate = project / "printing"
    (crate / "src").mkdir(parents=True)
    (crate / "Cargo.toml").write_text('[package]\nname = "printing"\nversion = "0.1.0"\nedition = "2021"\n')
    (crate / "src" / "lib.rs").write_text(
        "#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() {\n        assert_eq!(1 + 1, 2);\n    }\n"
        "    #[test]\n    fn prints() {\n        println!(\"{}\", \"x\".repeat(5_000_000));\n    }\n}\n")

    b = started(project, storage, experimental_bash_compress=True)
    try:
        task = bash(b, "cd printing && CARGO_NET_OFFLINE=true CARGO_TERM_COLOR=never "
                       "cargo test -- --nocapture --test-threads=1")["task_id"]
        capture = session_dir(storage) / f"{task}.stdout"
        note = f'[omitted output; full output: read "{capture}"'
        # cargo builds the crate first: minutes on two starved cores.
        frame = completed_frame(b, task, timeout=600)
        assert frame["exit_code"] == 0, frame
        assert "test result: ok. 2 passed" in frame["output_preview"], frame["output_preview"]
        assert "xxxx" not in frame["output_preview"]
        assert frame["output_truncated"] is True and frame["output_path"] == str(capture), frame
        assert note in frame["output_preview"], frame["output_preview"]
        assert "x" * 5_000_000 in capture.read_text()

        status = b.request({"id": "s", "command": "bash_status", "params": {"task_id": task}}, timeout=TIMEOUT)
        assert status["output_truncated"] is True and note in status["output_preview"], status
    finally:
        b.kill()
