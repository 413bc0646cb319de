// Organizing a file's import block: the three families, side-effect segments, comment runs, the
// Go block, the refusals, and for every file that is organized, that a second pass changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imports/organizer.h"
#include "imports_test_support.h"

namespace qor::imports {
namespace {

using parser::LangId;

// The whole file after applying a plan.
std::string apply(const FileImports& file, const OrganizePlan& plan) {
  // The edit's offsets refer to the original source, so the replacement is made in a copy and the
  // parsed file stays as it was.
  std::string out = file.source;
  // The range is half-open: a start of 10 and an end of 30 replace 20 bytes, and the new text may
  // be longer or shorter than that. Everything outside the range is kept byte for byte.
  out.replace(plan.edit.range.start, plan.edit.range.end - plan.edit.range.start, plan.edit.text);
  return out;
}

// Lists the groups in output order as name and import count. A family may appear more than once,
// because each run of imports gets its own groups: with `import 'z'` between b and a the result is
// "external:1,external:1,external:1".
std::string groups_text(const OrganizedImports& organized) {
  std::string out;
  // An empty string marks the first entry, which gets no comma. This holds even for an empty group
  // name, since the colon and the count are always added.
  for (const OrganizedGroup& g : organized.groups)
    out += std::string(out.empty() ? "" : ",") + std::string(group_name(g.group)) + ":" +
           std::to_string(g.imports.size());
  // The counts are taken after copies are dropped and members merged: three Rust `use` lines that
  // become `std::fmt` and one `std::io` list give "stdlib:2".
  return out;
}

// One file before and after organizing. Both texts are whole files, so a row also checks that a
// docstring, package clause or script tag around the imports survives.
struct OrganizeCase {
  const char* label;
  LangId lang;
  std::string before;
  // This text must itself be in final order, since the second pass has to leave it alone.
  std::string after;
  // Counts dropped copies, not merges. Folding `std::io::Write` into `std::io::{self, Read}`
  // expects 0, while `use std::{fmt, fmt}` expects 1, because a repeated member counts like a
  // repeated statement.
  std::size_t removed = 0;
  // Null leaves the groups unchecked, whereas "" would demand that there are none.
  const char* groups = nullptr;  // "stdlib:1,external:2", when the case is about them
};

// Runs every row through planning, applying and planning again, so a row proves both the wanted
// text and that organizing it once more is harmless.
TEST(OrganizeImports, OrganizesAndIsStable) {
  const std::vector<OrganizeCase> cases = {
      // Regenerated family.
      {"names sorted, copy dropped", LangId::TypeScript, "import { b, a } from './x';\nimport { a, b } from './x';\n",
       "import { a, b } from './x';\n", 1, "internal:1"},
      {"side effect keeps its place", LangId::TypeScript, "import b from \"b\";\nimport \"z\";\nimport a from \"a\";\n",
       "import b from 'b';\nimport 'z';\nimport a from 'a';\n", 0, "external:1,external:1,external:1"},
      {"identical side effects both kept", LangId::JavaScript, "import 'p';\nimport 'p';\n", "import 'p';\nimport 'p';\n",
       0, nullptr},
      {"type and value of one module both kept", LangId::TypeScript,
       "import type { A } from 'x';\nimport { A } from 'x';\n", "import type { A } from 'x';\nimport { A } from 'x';\n",
       0, nullptr},
      {"statements of one module never merged", LangId::TypeScript, "import { b } from 'x';\nimport { a } from 'x';\n",
       "import { b } from 'x';\nimport { a } from 'x';\n", 0, nullptr},
      {"type namespace keeps type", LangId::TypeScript, "import type * as T from 'x';\nimport a from 'a';\n",
       "import a from 'a';\nimport type * as T from 'x';\n", 0, nullptr},
      {"groups apart, blank lines inside go", LangId::TypeScript,
       "import x from './x';\n\n\nimport r from 'react';\nimport b from 'b';\n",
       "import b from 'b';\nimport r from 'react';\n\nimport x from './x';\n", 0, "external:2,internal:1"},
      {"import attributes kept as written", LangId::TypeScript,
       "import data from \"./d.json\" with { type: \"json\" };\nimport a from \"a\";\n",
       "import a from 'a';\n\nimport data from \"./d.json\" with { type: \"json\" };\n", 0, nullptr},
      {"comment inside braces kept as written", LangId::TypeScript,
       "import { b /* why */, a } from 'x';\nimport c from 'c';\n",
       "import c from 'c';\nimport { b /* why */, a } from 'x';\n", 0, nullptr},
      {"note at a line's end ends a run", LangId::TypeScript,
       "import c from 'c';\nimport a from 'a'; // note\nimport b from 'b';\n",
       "import a from 'a';\nimport c from 'c'; // note\nimport b from 'b';\n", 0, "external:2,external:1"},
      {"comment line between runs", LangId::TypeScript,
       "import d from 'd';\nimport c from 'c';\n\n// keep\n\nimport b from 'b';\nimport a from 'a';\n",
       "import c from 'c';\nimport d from 'd';\n\n// keep\n\nimport a from 'a';\nimport b from 'b';\n", 0, nullptr},
      {"unrecorded statements dropped only as exact copies", LangId::TypeScript,
       "import { b /* x */ } from 'x';\nimport { b /* y */ } from 'x';\nimport { b /* x */ } from 'x';\n",
       "import { b /* x */ } from 'x';\nimport { b /* y */ } from 'x';\n", 1, nullptr},
      {"python unrecorded modules kept", LangId::Python, "import os, sys\nimport abc\n", "import abc\nimport os, sys\n",
       0, nullptr},
      {"python star kept, placed by module", LangId::Python, "import json\nfrom m import *\nimport os\n",
       "import json\nimport os\n\nfrom m import *\n", 0, "stdlib:2,external:1"},
      {"python alias list kept", LangId::Python, "from m import a as b, c\nimport json\n",
       "import json\n\nfrom m import a as b, c\n", 0, nullptr},
      {"python three groups", LangId::Python, "from . import x\nimport requests\nimport os\n",
       "import os\n\nimport requests\n\nfrom . import x\n", 0, "stdlib:1,external:1,internal:1"},
      {"python header stays", LangId::Python, "\"\"\"Doc.\"\"\"\nfrom __future__ import annotations\nimport sys\nimport os\n",
       "\"\"\"Doc.\"\"\"\nfrom __future__ import annotations\nimport os\nimport sys\n", 0, nullptr},
      {"python hash comment run", LangId::Python, "import sys\nimport os\n# vendored\nimport b\nimport a\n",
       "import os\nimport sys\n# vendored\nimport a\nimport b\n", 0, nullptr},
      {"crlf kept", LangId::Python, "import sys\r\nimport os\r\n", "import os\r\nimport sys\r\n", 0, nullptr},
      // Rust.
      {"rust merge with self", LangId::Rust, "use std::io::Write;\nuse std::fmt;\nuse std::io::{self, Read};\n",
       "use std::fmt;\nuse std::io::{Read, Write, self};\n", 0, "stdlib:2"},
      {"rust restricted visibility kept", LangId::Rust, "pub(crate) use a::b;\nuse a::c;\n",
       "pub(crate) use a::b;\nuse a::c;\n", 0, nullptr},
      {"rust spaced restricted visibility kept", LangId::Rust, "pub (crate) use a::b;\nuse a::c;\n",
       "pub (crate) use a::b;\nuse a::c;\n", 0, nullptr},
      {"rust lone self keeps braces", LangId::Rust, "use std::io::{self};\nuse std::fmt;\n",
       "use std::fmt;\nuse std::io::{self};\n", 0, nullptr},
      {"rust merge by prefix", LangId::Rust, "use std::io;\nuse std::fmt;\n", "use std::{fmt, io};\n", 0, nullptr},
      {"rust pub and private apart", LangId::Rust, "pub use a::b;\nuse a::c;\n", "pub use a::b;\nuse a::c;\n", 0,
       nullptr},
      {"rust one-member list unbraced", LangId::Rust, "use crate::a::{b};\n", "use crate::a::b;\n", 0, nullptr},
      {"rust standalone copy", LangId::Rust, "use mylib;\nuse mylib;\n", "use mylib;\n", 1, nullptr},
      {"rust member copy", LangId::Rust, "use std::{fmt, fmt};\n", "use std::fmt;\n", 1, nullptr},
      {"rust groups", LangId::Rust, "use crate::x;\nuse serde::Serialize;\nuse std::fmt;\n",
       "use std::fmt;\n\nuse serde::Serialize;\n\nuse crate::x;\n", 0, nullptr},
      {"rust comment inside kept", LangId::Rust, "use a::{b /* x */, c};\nuse a::d;\n",
       "use a::d;\nuse a::{b /* x */, c};\n", 0, nullptr},
      {"rust nested list as one member", LangId::Rust, "use a::{b::{c, d}};\nuse a::e;\n", "use a::{b::{c, d}, e};\n",
       0, nullptr},
      // Go.
      {"go single declarations", LangId::Go, "package main\n\nimport \"os\"\nimport \"fmt\"\n",
       "package main\n\nimport \"fmt\"\nimport \"os\"\n", 0, nullptr},
      {"go folds into the block", LangId::Go, "package main\n\nimport \"b\"\nimport (\n\t\"a\"\n)\n",
       "package main\n\nimport (\n\t\"a\"\n\t\"b\"\n)\n", 0, nullptr},
      {"go alias is part of the key", LangId::Go,
       "package main\n\nimport (\n\t\"github.com/x/y\"\n\tf \"fmt\"\n\t\"fmt\"\n\t\"fmt\"\n)\n",
       "package main\n\nimport (\n\tf \"fmt\"\n\t\"fmt\"\n\n\t\"github.com/x/y\"\n)\n", 1, "stdlib:2,external:1"},
      {"go cgo preamble stays above its own declaration", LangId::Go,
       "package main\n\n// #include <stdlib.h>\nimport \"C\"\nimport \"os\"\nimport \"fmt\"\n",
       "package main\n\n// #include <stdlib.h>\nimport \"C\"\nimport \"fmt\"\nimport \"os\"\n", 0, nullptr},
      // Verbatim family.
      {"solidity side effects first", LangId::Solidity,
       "import \"./b.sol\";\nimport {X} from \"./a.sol\";\nimport \"./a.sol\";\nimport \"./b.sol\";\n",
       "import \"./b.sol\";\nimport \"./a.sol\";\nimport {X} from \"./a.sol\";\n", 1, nullptr},
      {"verbatim copy with a comment kept", LangId::Vue,
       "<script>\nimport { a /* x */ } from \"./a\"\nimport { a } from \"./a\"\n</script>\n",
       "<script>\nimport { a /* x */ } from \"./a\"\nimport { a } from \"./a\"\n</script>\n", 0, nullptr},
      {"vue text kept", LangId::Vue, "<script>\nimport b from \"./b\"\nimport a from \"./a\"\n</script>\n",
       "<script>\nimport a from \"./a\"\nimport b from \"./b\"\n</script>\n", 0, nullptr},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    const FileImports file = test::in_memory(c.lang, c.before);
    auto plan = plan_organize(c.lang, file);
    // A refusal ends the whole test here, leaving later rows unrun, because the plan is
    // dereferenced below. The refusal is printed as its enum number.
    ASSERT_TRUE(plan.has_value()) << int(plan.error());
    // The real output is kept, not the expected text, so that the second pass works on what the
    // organizer produced.
    const std::string after = apply(file, *plan);
    // A mismatch does not stop the row: the counts and the second pass are still reported.
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(plan->organized.removed_duplicates, c.removed);
    if (c.groups) {
      // The left side is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(groups_text(plan->organized), c.groups);
    }
    // The output is parsed afresh because the first parse holds offsets into the old text, which
    // no longer fit once lines have moved or gone.
    const FileImports again = test::in_memory(c.lang, after);
    auto second = plan_organize(c.lang, again);
    // A file already in order must still yield a plan, not a refusal, even though its edit changes
    // nothing.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(apply(again, *second), after) << "a second pass changed the file";
  }
}

// Each source holds something a sort would separate from its import or lose. With `#[cfg(test)]`
// above `use z::a`, sorting would put `use b::c` first and the attribute would then apply to the
// wrong item. The cgo row differs from the accepted one above in having a block: folding "C" into
// it would part the preamble from its declaration.
TEST(OrganizeImports, RefusesWhatARewriteWouldMoveOrDrop) {
  const struct {
    const char* label;
    LangId lang;
    std::string source;
    // The exact reason matters, not just the failure: a Go comment between or inside single
    // declarations gives GoComments, one within the parentheses gives GoBlockComments, and code in
    // between gives MultiRegion.
    OrganizeRefusal why;
  } cases[] = {
      {"code between imports", LangId::TypeScript, "import a from 'a';\nfoo();\nimport b from 'b';\n",
       OrganizeRefusal::MultiRegion},
      {"future import between", LangId::Python, "import os\nfrom __future__ import annotations\nimport sys\n",
       OrganizeRefusal::MultiRegion},
      {"unrecorded alias import between", LangId::Python, "import os\nimport numpy as np\nimport sys\n",
       OrganizeRefusal::MultiRegion},
      {"rust attribute above the first use", LangId::Rust, "#[cfg(test)]\nuse z::a;\nuse b::c;\n",
       OrganizeRefusal::MultiRegion},
      {"rust attribute, comment, first use", LangId::Rust, "#[cfg(test)]\n// why\nuse z::a;\nuse b::c;\n",
       OrganizeRefusal::MultiRegion},
      {"rust attribute between uses", LangId::Rust, "use z::a;\n#[cfg(test)]\nuse b::c;\n",
       OrganizeRefusal::MultiRegion},
      {"go comment between declarations", LangId::Go, "package main\n\nimport \"os\"\n// why\nimport \"fmt\"\n",
       OrganizeRefusal::GoComments},
      {"go comment inside a single declaration", LangId::Go, "package main\n\nimport /* why */ \"os\"\nimport \"fmt\"\n",
       OrganizeRefusal::GoComments},
      {"go comment in the block", LangId::Go, "package main\n\nimport (\n\t\"os\" // why\n\t\"fmt\"\n)\n",
       OrganizeRefusal::GoBlockComments},
      {"go cgo preamble folded into a block", LangId::Go,
       "package main\n\n// #include <stdlib.h>\nimport \"C\"\nimport (\n\t\"fmt\"\n)\n",
       OrganizeRefusal::GoCgoPreamble},
      {"go code between declarations", LangId::Go, "package main\n\nimport \"os\"\nvar x = 1\nimport \"fmt\"\n",
       OrganizeRefusal::MultiRegion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FileImports file = test::in_memory(c.lang, c.source);
    auto plan = plan_organize(c.lang, file);
    // An unexpected plan prints the text it would have written. That message is evaluated only on
    // failure, when there is a plan to read, and stopping here keeps error() from being asked of a
    // plan that succeeded.
    ASSERT_FALSE(plan.has_value()) << plan->edit.text;
    EXPECT_EQ(plan.error(), c.why);
  }
}

// Calls the sorting and printing steps directly, without a file or a plan, to pin down what they
// do with no statements.
TEST(OrganizeImports, EmptyListGivesNothing) {
  const OrganizedImports none = organize_statements({}, LangId::Rust);
  // No statements must mean no groups at all, rather than one group with nothing in it.
  EXPECT_TRUE(none.groups.empty());
  EXPECT_EQ(none.removed_duplicates, 0u);
  // Nothing to print gives an empty string, without a stray newline or blank separator line.
  EXPECT_EQ(render_groups(none.groups, LangId::Rust), "");
}

}  // namespace
}  // namespace qor::imports
