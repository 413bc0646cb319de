// A whole move judged by the real compiler and runtime: a small project (a tsconfig alias, a barrel,
// a package, the destination already importing the symbol, the source still using it) type-checks
// with tsc and prints the same under node before and after every file's answer is applied.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "move_symbol/rewrite.h"
#include "storage_test_support.h"
#include "support/process.h"
#include "test_paths.h"

namespace qor::move_symbol {
namespace {

namespace fs = std::filesystem;

// The compiler comes from this directory and not from the temporary project, whose own
// node_modules holds nothing but the tiny-date stub.
const fs::path kTools = ::qor::test::tools_node_modules();

// When ok is false, out says why: either the message of a process that gave no result, or the
// output of a tool that ran and failed.
struct ToolRun {
  bool ok;
  std::string out;
};

ToolRun run(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args) {
  process::Options options;
  options.cwd = cwd;
  // The limit holds for one tool call, so a full check_and_run, with two tsc runs and one node
  // run, may take three times as long.
  options.timeout = std::chrono::seconds(120);
  auto out = process::run(program, args, options);
  if (!out) return {false, out.error().message};
  // Standard error follows standard output. A warning that node prints on a successful run would
  // therefore become part of the text that the test compares exactly.
  return {out->success(), out->out + out->err};
}

// Type-checks the project, then compiles it to out/ and runs main.js, the "@/" alias mapped onto
// out/ the way the tsconfig maps it onto src/.
ToolRun check_and_run(const fs::path& root) {
  ToolRun tsc = run(root, (kTools / "typescript/bin/tsc").native(), {"--noEmit", "-p", "."});
  if (!tsc.ok) return {false, "tsc --noEmit: " + tsc.out};
  // Output of the earlier run would otherwise stay behind, and a require could be met by a stale
  // module that the moved sources no longer produce. On the first run there is no out/ and
  // remove_all does nothing.
  fs::remove_all(root / "out");
  ToolRun build = run(root, (kTools / "typescript/bin/tsc").native(), {"-p", ".", "--outDir", "out"});
  if (!build.ok) return {false, "tsc: " + build.out};
  // tsc leaves '@/util' as written in the emitted require calls, so alias.js has to be loaded with
  // -r before main.js asks for its first module.
  return run(root, "/usr/bin/node", {"-r", "./alias.js", "out/main.js"});
}

void write(const fs::path& root, const std::string& rel, const std::string& text) {
  fs::create_directories((root / rel).parent_path());
  test::write_file(root / rel, text);
}

TEST(MoveSymbolFixtureRun, MovedProjectChecksAndRunsTheSame) {
  ASSERT_TRUE(fs::exists(kTools / "typescript/bin/tsc")) << "run scripts/bootstrap to install the checkers";
  test::TempDir dir;
  const fs::path root = dir.path();
  // With commonjs output each import becomes a require call, which is what alias.js hooks into.
  // The empty types list keeps ambient @types packages out of the check; console is still known
  // from the default libraries.
  write(root, "tsconfig.json",
        R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true, "baseUrl": ".",
            "paths": {"@/*": ["src/*"]}, "types": []}, "include": ["src"]})");
  // The file lies in the project root, so __dirname is that root: '@/util' loses its first two
  // characters and becomes out/util.
  write(root, "alias.js",
        "const Module = require('module');\nconst path = require('path');\n"
        "const original = Module._resolveFilename;\n"
        "Module._resolveFilename = function (request, ...rest) {\n"
        "  if (request.startsWith('@/')) request = path.join(__dirname, 'out', request.slice(2));\n"
        "  return original.call(this, request, ...rest);\n};\n");
  write(root, "node_modules/tiny-date/package.json",
        R"({"name": "tiny-date", "main": "index.js", "types": "index.d.ts"})");
  write(root, "node_modules/tiny-date/index.js", "exports.stamp = (s) => '<' + s + '>';\n");
  write(root, "node_modules/tiny-date/index.d.ts", "export declare function stamp(s: string): string;\n");

  // The body needs one name from a package and one exported by the old file, so the destination
  // must gain both kinds of import. The same string is used to find, cut and append the
  // declaration.
  const std::string declaration =
      "export function fmt(n: number): string {\n"
      "  return stamp(pad(String(n)));\n"
      "}\n";
  // registry keeps using fmt after the move, so util.ts and lib/format.ts end up importing each
  // other. That works at run time because a.ts loads util.ts first, and fmt reads pad only when it
  // is called.
  const std::string source_text =
      "import { stamp } from 'tiny-date';\n"
      "\n"
      "export function pad(s: string): string {\n"
      "  return s.length < 2 ? '0' + s : s;\n"
      "}\n"
      "\n" +
      declaration +
      "\n"
      "export const registry = { fmt };\n";
  // Once fmt is declared here, the import of fmt would clash with it and has to go.
  const std::string dest_text =
      "import { fmt } from '../util';\n"
      "\n"
      "export function twice(n: number): string {\n"
      "  return fmt(n) + fmt(n);\n"
      "}\n";
  write(root, "src/util.ts", source_text);
  write(root, "src/lib/format.ts", dest_text);
  write(root, "src/app/a.ts",
        "import { fmt, pad } from '@/util';\n\nexport function a(): string {\n  return fmt(3) + pad('4');\n}\n");
  write(root, "src/index.ts", "export * from './util';\n");
  write(root, "src/main.ts",
        "import { a } from './app/a';\n"
        "import { fmt } from './index';\n"
        "import { twice } from './lib/format';\n"
        "import { registry } from './util';\n"
        "\n"
        "console.log(a(), fmt(7), registry.fmt(8), twice(12));\n");

  const ToolRun before = check_and_run(root);
  ASSERT_TRUE(before.ok) << before.out;
  // fmt(3) pads to 03 and stamps it as <03>, and pad('4') adds 04 with no space between. 12
  // already has two characters, so twice(12) gives <12><12>.
  EXPECT_EQ(before.out, "<03>04 <07> <08> <12><12>\n");

  // The move as the command makes it: cut, append, then every file's answer.
  const Move move{(root / "src/util.ts").native(), (root / "src/lib/format.ts").native(), "fmt",
                  parser::LangId::TypeScript, false};
  const std::size_t start = source_text.find(declaration);
  // The extra character is the blank line after the declaration; without it two blank lines would
  // be left before registry.
  const std::string cut = source_text.substr(0, start) + source_text.substr(start + declaration.size() + 1);
  const std::string appended = dest_text + "\n" + declaration;
  // The declaration's range and the imports it relies on are read from the source before the cut.
  // The range ends before the declaration's last newline.
  const FileAnswer dest =
      rewrite_destination_imports(source_text, {start, start + declaration.size() - 1}, appended, move);
  ASSERT_EQ(dest.kind, FileAnswer::Kind::Rewritten) << dest.reason;
  // The cut text goes in under the source's own path, which makes the call import fmt back instead
  // of redirecting an import.
  const FileAnswer source = rewrite_consumer_imports(cut, move.source, move);
  ASSERT_EQ(source.kind, FileAnswer::Kind::Rewritten) << source.reason;
  std::vector<std::pair<std::string, FileAnswer>> consumers;
  // The answers are all computed while the disk still shows the project before the move.
  for (const char* rel : {"src/app/a.ts", "src/index.ts", "src/main.ts"})
    consumers.emplace_back(rel, rewrite_consumer_imports(test::read_file(root / rel), (root / rel).native(), move));

  test::write_file(root / "src/util.ts", source.text);
  test::write_file(root / "src/lib/format.ts", dest.text);
  for (const auto& [rel, answer] : consumers) {
    ASSERT_NE(answer.kind, FileAnswer::Kind::CannotRewrite) << rel << ": " << answer.reason;
    if (answer.kind == FileAnswer::Kind::Rewritten) test::write_file(root / rel, answer.text);
  }
  // Index 2 is main.ts in the list above. It takes fmt from './index', whose own answer must keep
  // exporting it, and registry stays in util.ts.
  EXPECT_EQ(consumers[2].second.kind, FileAnswer::Kind::Unchanged) << "main.ts imports through the barrel";
  EXPECT_EQ(test::read_file(root / "src/lib/format.ts"),
            "import { stamp } from 'tiny-date';\n"
            "\n"
            "import { pad } from '../util';\n"
            "\n"
            "export function twice(n: number): string {\n"
            "  return fmt(n) + fmt(n);\n"
            "}\n"
            "\n" +
                declaration);

  const ToolRun after = check_and_run(root);
  ASSERT_TRUE(after.ok) << after.out;
  EXPECT_EQ(after.out, before.out);
}

}  // namespace
}  // namespace qor::move_symbol
