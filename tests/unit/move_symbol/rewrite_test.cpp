// The import rewriting of a symbol move, file by file: consumers pointed at the new file, the old
// file importing the symbol back, the new file importing what the declaration uses, and the uses
// no import edit can redirect answered "cannot rewrite".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "move_symbol/rewrite.h"
#include "storage_test_support.h"

namespace qor::move_symbol {
namespace {

namespace fs = std::filesystem;
using Kind = FileAnswer::Kind;

// The paths are absolute, under the test's own directory. The destination file itself is not
// created by the fixture, only its folder.
Move fmt_move(const fs::path& root, bool is_default = false) {
  return Move{(root / "src/util.ts").native(), (root / "src/lib/format.ts").native(), "fmt", parser::LangId::TypeScript,
              is_default};
}

// Folding the kind and the text into one string lets a table row expect either new text or a
// marker. The reason is dropped, so tests that care about it read the answer directly.
std::string describe(const FileAnswer& a) {
  switch (a.kind) {
    case Kind::Unchanged:
      return "<unchanged>";
    case Kind::Rewritten:
      return a.text;
    case Kind::CannotRewrite:
      return "<cannot rewrite>";
  }
  return "";
}

// The issue's table: moving fmt from src/util.ts to src/lib/format.ts in a project with a tsconfig
// alias and a barrel.
class MoveFmt : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    fs::create_directories(root / "src/app");
    fs::create_directories(root / "src/lib");
    // The alias rows need this file: '@/util' can be matched to src/util.ts only through the paths
    // entry. util.ts below is written without fmt, as it stands after the cut.
    test::write_file(root / "tsconfig.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"@/*": ["src/*"]}}})");
    test::write_file(root / "src/util.ts", "export function pad() {}\n");
  }
  // The text is judged as if it stood at rel, but it is not written there. Passing "src/util.ts"
  // as rel makes the file the source of the move, which is answered differently from a consumer.
  FileAnswer consumer(const std::string& rel, const std::string& text, bool is_default = false) {
    return rewrite_consumer_imports(text, (root / rel).native(), fmt_move(root, is_default));
  }
  test::TempDir dir;
  fs::path root;
};

TEST_F(MoveFmt, IssueTable) {
  // pad keeps the alias it was imported with, while the new import is written as a relative path
  // from src/app.
  EXPECT_EQ(describe(consumer("src/app/a.ts", "import { fmt, pad } from '@/util';\n")),
            "import { pad } from '@/util';\nimport { fmt } from '../lib/format';\n");
  // The star has to stay for the names still in util.ts. The named export is added straight after
  // it, so the barrel keeps offering fmt.
  EXPECT_EQ(describe(consumer("src/index.ts", "export * from './util';\nexport * from './other';\n")),
            "export * from './util';\nexport { fmt } from './lib/format';\nexport * from './other';\n");
  // The shorthand property {fmt} counts as a use, so the old file imports the symbol from its new
  // home.
  EXPECT_EQ(describe(consumer("src/util.ts", "export function pad() {}\n\nconst o = {fmt};\n")),
            "import { fmt } from './lib/format';\n\nexport function pad() {}\n\nconst o = {fmt};\n");
  const FileAnswer c = consumer("src/c.ts", "import * as u from './util';\nu.fmt();\n");
  EXPECT_EQ(c.kind, Kind::CannotRewrite);
  EXPECT_NE(c.reason.find("namespace import 'u'"), std::string::npos) << c.reason;

  // The dot in user.service belongs to the file's name and is not an extension. Neither file
  // exists on disk, so the relative specifier is matched by its path alone.
  const Move service{(root / "src/user.service.ts").native(), (root / "src/services/user.ts").native(), "UserService",
                     parser::LangId::TypeScript, false};
  EXPECT_EQ(describe(rewrite_consumer_imports("import { UserService } from './user.service';\n",
                                              (root / "src/b.ts").native(), service)),
            "import { UserService } from './services/user';\n");
}

TEST_F(MoveFmt, ConsumerImportsAndReexports) {
  struct Case {
    const char* before;
    const char* after;
    bool is_default = false;
  };
  // A specifier matches on either side of `as`, so both `fmt as f` and `format as fmt` move. New
  // import lines use single quotes and no extension, while a re-export edited in place keeps its
  // double quotes. './' names the folder's index and 'util' is a bare name, so neither is
  // src/util.ts. A star never passes on a default export, which leaves the star row with
  // is_default unchanged.
  const Case cases[] = {
      {"import { a, fmt, b } from './util';", "import { a, b } from './util';\nimport { fmt } from './lib/format';"},
      {"import { fmt } from \"./util\";\nfmt();", "import { fmt } from './lib/format';\nfmt();"},
      {"import { fmt as f } from './util';", "import { fmt as f } from './lib/format';"},
      {"import { format as fmt } from './util';", "import { format as fmt } from './lib/format';"},
      {"import type { fmt, T } from './util';",
       "import type { T } from './util';\nimport type { fmt } from './lib/format';"},
      {"import d, { fmt } from './util';", "import d from './util';\nimport { fmt } from './lib/format';"},
      {"import { fmt } from './util.js';", "import { fmt } from './lib/format';"},
      {"import { fmt } from './';", "<unchanged>"},
      {"import { fmt } from 'util';", "<unchanged>"},
      {"import { fmt } from './other';", "<unchanged>"},
      {"import * as u from './util';\nu.pad();", "<unchanged>"},
      {"import { pad } from './util';\npad();", "<unchanged>"},
      // For a default export only the default import moves.
      {"import fmt, { pad } from './util';", "import { pad } from './util';\nimport fmt from './lib/format';", true},
      {"import { fmt } from './util';", "<unchanged>", true},
      {"import { default as f, pad } from './util';",
       "import { pad } from './util';\nimport { default as f } from './lib/format';", true},
      // Re-exports: split, in place, left alone.
      {"export { fmt, pad } from './util';", "export { pad } from './util';\nexport { fmt } from './lib/format';"},
      {"export { type fmt as f } from './util';", "export { type fmt as f } from './lib/format';"},
      {"export { fmt } from \"./util\";", "export { fmt } from \"./lib/format\";"},
      {"export { pad } from './util';", "<unchanged>"},
      {"export * as u from './util';", "<unchanged>"},
      {"export * from './other';", "<unchanged>"},
      {"export * from './util';", "<unchanged>", true},
      {"export * from './util';\nexport { fmt } from './lib/format';", "<unchanged>"},
      // A named re-export rewritten in the same pass already carries the name past the star.
      {"export { fmt, pad } from './util';\nexport * from './util';",
       "export { pad } from './util';\nexport { fmt } from './lib/format';\nexport * from './util';"},
      {"export * from './util';\nexport { fmt } from './util';", "export * from './util';\nexport { fmt } from './lib/format';"},
      // Under another name it does not.
      {"export { fmt as f } from './util';\nexport * from './util';",
       "export { fmt as f } from './lib/format';\nexport * from './util';\nexport { fmt } from './lib/format';"},
      // A default export's re-exports name `default`.
      {"export { default as Fmt } from './util';", "export { default as Fmt } from './lib/format';", true},
      {"export { default, pad } from './util';", "export { pad } from './util';\nexport { default } from './lib/format';",
       true},
      {"export { fmt } from './util';", "<unchanged>", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(consumer("src/a.ts", c.before, c.is_default)), c.after) << c.before;
}

TEST_F(MoveFmt, UsesNoImportEditCanRedirect) {
  // In each row the symbol is reached through an object standing for the whole module. Pointing
  // that object at the new file would lose its other names, so the answer is a refusal and not an
  // edit.
  const char* refused[] = {
      "import * as u from './util';\nu.fmt();",
      "import * as u from './util';\nconst { fmt } = u;",
      "import * as u from './util';\nlet x: u.fmt;",
      "import u = require('./util');\nu.fmt();",
      "const u = require('./util');\nu.fmt();",
      "const { fmt } = require('./util');",
      "require('./util').fmt();",
      "import('./util').then((m) => m.fmt());",
      "async function f() { const m = await import('./util'); return m.fmt(); }",
      "async function f() { const { fmt: g } = await import('./util'); return g; }",
  };
  for (const char* text : refused) {
    const FileAnswer a = consumer("src/a.ts", text);
    EXPECT_EQ(a.kind, Kind::CannotRewrite) << text;
    // The reason has to name the file and the symbol, so that whoever runs the move can find the
    // use.
    EXPECT_NE(a.reason.find("src/a.ts uses 'fmt' through"), std::string::npos) << a.reason;
  }
  // Here the module object is not used to reach fmt, or it stands for another module. In the first
  // row fmt is an unrelated local constant.
  const char* accepted[] = {
      "const u = require('./util');\nu.pad();\nconst fmt = 1;",
      "const u = require('./other');\nu.fmt();",
      "import * as u from 'util';\nu.fmt();",
  };
  for (const char* text : accepted) EXPECT_EQ(consumer("src/a.ts", text).kind, Kind::Unchanged) << text;
  // A default export is read as `default` through a module object.
  EXPECT_EQ(consumer("src/a.ts", "const u = require('./util');\nu.default();", true).kind, Kind::CannotRewrite);
}

TEST_F(MoveFmt, SourceImportsTheSymbolBackWhileItUsesIt) {
  struct Case {
    const char* before;
    const char* after;
  };
  // In a file without imports the new line goes on top, followed by a blank line; above an
  // existing import no blank line is added. An import from the destination is extended instead of
  // repeated, giving { fmt, other }. A parameter called fmt hides the moved symbol and is no use
  // of it, while `export { fmt }` is one.
  const Case cases[] = {
      {"export function other() {\n  return fmt(1);\n}\n",
       "import { fmt } from './lib/format';\n\nexport function other() {\n  return fmt(1);\n}\n"},
      {"import { x } from './x';\n\nfmt();\n",
       "import { fmt } from './lib/format';\nimport { x } from './x';\n\nfmt();\n"},
      {"import { other } from './lib/format';\nfmt();\n", "import { fmt, other } from './lib/format';\nfmt();\n"},
      {"import { fmt } from './lib/format';\nfmt();\n", "<unchanged>"},
      {"export const y = 1;\n", "<unchanged>"},
      {"function g(fmt) { return fmt; }\n", "<unchanged>"},
      {"export { fmt };\n", "import { fmt } from './lib/format';\n\nexport { fmt };\n"},
  };
  // Passing the source's own path selects the import-back behaviour for each row.
  for (const Case& c : cases) EXPECT_EQ(describe(consumer("src/util.ts", c.before)), c.after) << c.before;
  // The source is found by path equality, not by spelling.
  EXPECT_EQ(describe(rewrite_consumer_imports("fmt();\n", (root / "src/x/../util.ts").native(), fmt_move(root))),
            "import { fmt } from './lib/format';\n\nfmt();\n");
}

// The declaration itself is left out of expected, because the test strips it from the answer
// before comparing.
struct DestinationCase {
  const char* name;
  const char* source;       // before the cut; the declaration is the text from "export function fmt"
  const char* destination;  // before the declaration is appended
  const char* expected;     // the import lines expected above the declaration, or a refusal marker
};

TEST_F(MoveFmt, DestinationImportsWhatTheDeclarationUses) {
  // The body uses two outside names, dayjs and pad. The rows vary where the source gets them and
  // what the destination already holds.
  const std::string decl_uses_pad = "export function fmt() {\n  return dayjs(pad(1));\n}\n";
  // An import of the source is carried over with its path re-based, and an exported name of the
  // source is imported from '../util' under the name the body uses, as in `padLeft as pad`. A
  // helper that is not exported cannot be imported, and a destination that already binds pad to
  // something else would clash, so both are refused. Where pad comes from the destination itself,
  // no import is needed. In "own re-export" the second statement disappears once fmt is gone, and
  // pad is still imported because a re-export binds no local name.
  const DestinationCase cases[] = {
      {"issue table", "import dayjs from 'dayjs';\nexport function pad(n) {}\n", "import { fmt } from '../util';\n",
       "import dayjs from 'dayjs';\n\nimport { pad } from '../util';\n\n"},
      {"own import keeps the rest", "import dayjs from 'dayjs';\nexport function pad(n) {}\n",
       "import { fmt, pad } from '../util.js';\n", "import dayjs from 'dayjs';\n\nimport { pad } from '../util.js';\n"},
      {"relative re-based", "import dayjs from './dates.js';\nimport { padStart as pad } from './pad';\n", "",
       "import dayjs from '../dates.js';\nimport { padStart as pad } from '../pad';\n\n"},
      {"export list", "import dayjs from 'dayjs';\nfunction pad() {}\nexport { pad };\n", "",
       "import dayjs from 'dayjs';\n\nimport { pad } from '../util';\n\n"},
      {"exported under another name", "import dayjs from 'dayjs';\nfunction pad() {}\nexport { pad as padLeft };\n", "",
       "import dayjs from 'dayjs';\n\nimport { padLeft as pad } from '../util';\n\n"},
      {"default export by name", "import * as dayjs from 'dayjs';\nfunction pad() {}\nexport default pad;\n", "",
       "import * as dayjs from 'dayjs';\n\nimport pad from '../util';\n\n"},
      {"unexported helper", "import dayjs from 'dayjs';\nfunction pad() {}\n", "", "<cannot rewrite>"},
      {"already bound", "import dayjs from 'dayjs';\nexport function pad() {}\n", "const pad = 2;\n",
       "<cannot rewrite>"},
      {"taken from the destination", "import dayjs from 'dayjs';\nimport { pad } from './lib/format';\n",
       "export function pad() {}\n", "import dayjs from 'dayjs';\n\nexport function pad() {}\n"},
      {"own re-export", "import dayjs from 'dayjs';\nexport function pad() {}\n",
       "export { fmt, pad } from '../util';\nexport { fmt } from '../util';\n",
       "import dayjs from 'dayjs';\n\nimport { pad } from '../util';\n\nexport { pad } from '../util';\n"},
      {"aliased own re-export", "export function pad() {}\n", "export { fmt as f } from '../util';\n",
       "<cannot rewrite>"},
      {"aliased own import", "import dayjs from 'dayjs';\nexport function pad() {}\n",
       "import { fmt as f } from '../util';\n", "<cannot rewrite>"},
  };
  for (const DestinationCase& c : cases) {
    const std::string source = std::string(c.source) + decl_uses_pad;
    // None of the prefixes in the table contains this text, so the first match is where the
    // declaration begins.
    const std::size_t start = source.find("export function fmt");
    const std::string dest = std::string(c.destination) + decl_uses_pad;
    // source is the text before the cut and dest already ends with the declaration. The range
    // stops one character early, leaving out the final newline.
    const FileAnswer a =
        rewrite_destination_imports(source, {start, source.size() - 1}, dest, fmt_move(root));
    std::string got = describe(a);
    // The declaration is cut off only if it stands unchanged at the end. An answer that altered it
    // keeps its full text and fails the comparison.
    if (a.kind == Kind::Rewritten && got.ends_with(decl_uses_pad)) got.resize(got.size() - decl_uses_pad.size());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(MoveFmt, DestinationOwnReExportOfAMovedDefault) {
  // The declaration is the whole source here, so its range starts at 0.
  const std::string decl = "export default function fmt() {\n  return 1;\n}\n";
  struct Case {
    const char* destination;  // before the declaration is appended
    const char* expected;     // what stands above the declaration, or a refusal marker
  };
  // After the move the destination has its own `export default`, and a second default export from
  // '../util' would be a duplicate. A statement left without names vanishes with its newline,
  // which gives the empty string. `default as F` offers the symbol under another name and is
  // refused.
  const Case cases[] = {
      {"export { default } from '../util';\n", ""},
      {"export { default, pad } from '../util';\n", "export { pad } from '../util';\n"},
      {"export { default as F } from '../util';\n", "<cannot rewrite>"},
  };
  for (const Case& c : cases) {
    // The last argument of fmt_move marks a default export, so the re-exports are searched for
    // `default` and not for fmt.
    const FileAnswer a = rewrite_destination_imports(decl, {0, decl.size() - 1}, std::string(c.destination) + decl,
                                                     fmt_move(root, true));
    std::string got = describe(a);
    if (a.kind == Kind::Rewritten && got.ends_with(decl)) got.resize(got.size() - decl.size());
    EXPECT_EQ(got, c.expected) << c.destination;
  }
}

TEST_F(MoveFmt, DestinationTypeAndLocalNames) {
  // Only Opts and Shape need an import. pad is declared inside the body, and String and JSON are
  // globals that the source does not bind, so they neither add an import nor cause a refusal.
  const std::string source =
      "import type { Opts } from './opts';\n"
      "export interface Shape { a: number }\n"
      "export function fmt(o: Opts, s: Shape): string {\n"
      "  const pad = 1;\n"
      "  return String(pad + s.a) + JSON.stringify(o);\n"
      "}\n";
  const std::size_t start = source.find("export function fmt");
  // The destination is the declaration alone, as when the symbol moves into a new file.
  const FileAnswer a = rewrite_destination_imports(source, {start, source.size() - 1}, source.substr(start),
                                                   fmt_move(root));
  // Opts keeps its `import type` form and is re-based from src to src/lib, while Shape, declared
  // in the old file, gets a plain import. Both paths are relative, so no blank line separates them
  // as it does after a package import.
  EXPECT_EQ(describe(a), "import type { Opts } from '../opts';\nimport { Shape } from '../util';\n\n" +
                             source.substr(start));
}

}  // namespace
}  // namespace qor::move_symbol
