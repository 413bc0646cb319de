// Ordinary lines an agent runs in its project (builds, tests, git, searches, redirects to the
// null device, directories made and removed in the project) touch nothing outside it. Each that
// still asks for a directory, the unresolved path or the default request is an ask the user must
// answer for nothing; a few are unavoidable (code given as text), so the table bounds their share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bash_permissions/scan.h"
#include "bash_permissions/scan_box.h"

namespace qor::bash_permissions::scan_cases {
namespace {

// The project the lines run in.
const std::vector<std::string> kProject = {
    "d:p/src",          "d:p/tests",          "d:p/build",       "d:p/scripts",        "d:p/docs",
    "d:p/cmd/server",   "f:p/src/app.py",     "f:p/src/util.py", "f:p/src/main.c",     "f:p/src/index.js",
    "f:p/tests/test_app.py", "f:p/build.sh",  "f:p/scripts/test.sh", "f:p/Makefile",   "f:p/package.json",
    "f:p/README.md",    "f:p/go.mod",         "f:p/Cargo.toml",  "f:p/manage.py",      "f:p/gradlew",
    "f:p/requirements.txt", "f:p/build/log.txt", "f:p/src/data.txt", "f:p/CMakeLists.txt",
};

// The test below passes these to scan_command and does not run them in bash, so cargo, npm or a
// network need not be there. Nor does a line see what an earlier one would have done: after "rm
// -rf build" the directory still exists for the next. The number of entries is also the base of
// the permitted share, so adding lines raises the number that may ask: 100 lines allow 5, 120
// allow 6. A new entry should therefore be a line that really stays in the project.
const std::vector<std::string> kLines = {
    // Builds.
    "make", "make -j4", "make -j$(nproc)", "make test", "make -C build", "make clean && make",
    "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release", "cmake --build build -j 8", "cmake --build build --target app",
    "cd build && cmake .. && make -j8", "ninja -C build", "cargo build", "cargo build --release", "cargo test --all",
    "cargo clippy -- -D warnings", "cargo fmt --check", "cargo run -- --input src/data.txt", "go build ./...",
    "go test ./... -run TestParse -v", "go vet ./...", "go mod tidy", "go run ./cmd/server", "npm install", "npm ci",
    "npm run build", "npm test -- --watch=false", "npx tsc --noEmit", "npx eslint src --fix", "yarn test",
    "pnpm install", "pip install -e .", "pip install -r requirements.txt", "mvn -q package -DskipTests",
    "./gradlew test", "gradle build", "./build.sh", "bash scripts/test.sh", "sh ./build.sh --release",
    "node src/index.js", "tsc -p .",
    // Tests.
    "python3 -m pytest -q", "python3 -m pytest tests/test_app.py -k \"not slow\" -x", "pytest -q tests",
    "pytest tests/test_app.py::test_parse -vv", "python3 src/app.py --help", "python3 manage.py migrate",
    "python -m unittest discover -s tests", "npm test 2>&1 | tail -20", "go test ./... 2>&1 | grep FAIL",
    "python3 -m pytest -q > build/test.log 2>&1; tail -5 build/test.log",
    // Git.
    "git status", "git status --short", "git diff", "git diff --stat HEAD~1", "git log --oneline -20",
    "git log -p -- src/app.py", "git add -A", "git add src/app.py tests/test_app.py",
    "git commit -m \"Fix the path check for /tmp and /var paths\"", "git commit -am \"wip\"",
    "git checkout -b feature/x", "git switch -c fix-1", "git branch -a", "git show HEAD:src/app.py",
    "git stash list", "git fetch origin", "git push -u origin feature/x", "git log --format=%H -n1",
    "git blame src/app.py", "git grep -n \"TODO\" -- src", "git rev-parse HEAD", "git remote -v",
    "git diff main...HEAD -- src/", "git log --since=\"2 weeks ago\" --author=me", "git diff --name-only | head",
    // Searches and reads.
    "grep -rn \"TODO\" src", "grep -rn \"def main\" --include=*.py .", "rg \"fn main\" src", "rg -l \"foo\" | head",
    "grep -E \"^import\" src/app.py", "grep -rn \"/api/v1\" src", "find . -name \"*.py\" -not -path \"./node_modules/*\"",
    "find src -type f | wc -l", "find . -name \"*.pyc\" -delete", "ls -la", "ls src tests", "cat README.md",
    "head -50 src/app.py", "tail -n 20 build/log.txt", "wc -l src/*.py", "sed -n '1,40p' src/app.py",
    "sed -i 's/foo/bar/g' src/app.py", "awk '{print $1}' README.md", "awk -F: '/^name/ {print $2}' README.md",
    "sort README.md | uniq -c | sort -rn | head", "diff -u src/app.py src/util.py", "cut -d: -f1 README.md",
    "jq '.scripts' package.json", "find . -name '*.py' | xargs grep -l \"import os\"", "git ls-files | xargs wc -l",
    "tree -L 2 src", "du -sh build", "file build.sh", "stat src/app.py", "cat src/app.py | grep -n import",
    // Redirects.
    "make > build/make.log 2>&1", "./build.sh 2>/dev/null", "npm test > /dev/null 2>&1 && echo ok",
    "command -v node >/dev/null || echo missing", "python3 src/app.py < /dev/null", "cat /dev/null > build/empty",
    "echo done >&2", "ls nothere 2>/dev/null || true", "make 2>&1 | tee build/make.log",
    "grep -q x README.md && echo yes", "head -c 16 /dev/urandom | od -x", "yes | head -3 > /dev/stdout",
    "echo ok > /dev/tty", "dd if=/dev/zero of=build/blank bs=1k count=4 status=none",
    // Files and directories in the project.
    "mkdir -p build/out", "mkdir -p \"build/$(date +%Y)\"", "mkdir -p build/$(date +%Y-%m-%d)", "rm -rf build",
    "rm -f src/*.pyc", "rm -rf node_modules dist", "cp src/app.py src/app.py.bak", "mv src/util.py src/helpers.py",
    "touch src/__init__.py", "chmod +x build.sh", "F=build; rm -rf \"$F\"",
    "OUT=build/out; mkdir -p \"$OUT\" && cp src/app.py \"$OUT/\"", "tar -czf build/src.tgz src",
    "zip -qr build/src.zip src", "cp -r src build/src-copy", "ln -sf ../README.md docs/README.md",
    "cat > docs/notes.md <<'EOF'\n# Notes\n\n```sh\nmake `nproc`\n```\nEOF",
    "cat <<EOF > build/config.txt\nname=app\nEOF", "printf '%s\\n' a b > build/list.txt",
    // The shell itself.
    "cd src && ls", "(cd tests && pytest -q)", "pushd src >/dev/null && ls && popd >/dev/null", "echo \"hello\"",
    "pwd", "date", "which python3", "env | grep PATH", "export NODE_ENV=test && npm test", "sleep 1",
    "for f in src/*.py; do echo \"$f\"; done", "test -f build.sh && echo yes", "[ -d build ] || mkdir build",
    "ps aux | grep node", "curl -s http://localhost:8080/health", "curl -sSf https://example.com -o build/page.html",
    "python3 -c \"import sys; print(sys.version)\"", "timeout 60 npm test",
};

// Counts lines, not requests. A bash request with a pattern of its own is the normal answer to a
// command and is left out; a directory request, whether it names a path or holds the unresolved
// "*", counts, and so does the default request.
TEST(BashPermissionsOverAsk, OrdinaryLinesRarelyAskOutsideTheProject) {
  Box box;
  // One box serves the whole list. The directories and files have to exist before the scan,
  // because it resolves path components against the disk.
  box.make(kProject);
  scan::TaskEnv env;
  // The home directory is set to a place in the box, which keeps the result independent of the
  // account that runs the tests. CDPATH stays unset, so "cd src" and "cd build" can only mean the
  // project's own directories.
  env.home = box.fill("{H}");
  std::vector<std::string> over;
  for (const std::string& line : kLines) {
    // Project root and start directory are the same here, so a relative path such as
    // build/make.log lies inside unless the line moves away first.
    for (const scan::PermissionRequest& r : scan::scan_command(line, box.path("p").string(), box.path("p").string(), env)) {
      // Comparing with the complete default request is needed because it is told apart by its
      // value here, not by a kind of its own.
      if (r.kind == scan::PermissionKind::ExternalDirectory || r == scan::default_permission_request()) {
        // The text of the request is stored next to the line, so that a failure shows what was
        // asked and not just which line asked.
        over.push_back(line + "  →  " + ask_text(r));
        // One entry per line is enough. Without the break a line with two such requests would
        // count twice, and the size of the list would no longer be a number of lines.
        break;
      }
    }
  }
  std::string listing;
  for (const std::string& o : over) listing += "  " + o + "\n";
  // At most five in a hundred lines may ask. Multiplying both sides avoids the rounding of an
  // integer division: with 150 lines the limit is 750, so 7 lines (700) pass and 8 (800) fail.
  EXPECT_LE(over.size() * 100, kLines.size() * 5) << over.size() << " of " << kLines.size() << " lines ask:\n" << listing;
  // Printed on success as well, so that a rise that still fits under the limit can be seen in the
  // test log.
  std::printf("over-asking lines: %zu of %zu\n%s", over.size(), kLines.size(), listing.c_str());
}

}  // namespace
}  // namespace qor::bash_permissions::scan_cases
