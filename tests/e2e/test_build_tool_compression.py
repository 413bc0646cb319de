"""Real tsc and go vet through the real bridge with output compression on: a task's completion
shows the compressor's text, with a route group's diagnostic kept beside another file's and a vet
finding kept instead of a false "go vet: clean"."""

import shutil
from pathlib import Path

from test_bash_background import bash, started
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
