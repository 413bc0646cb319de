// The status bar's error and warning counts over the stored language-server diagnostics: under
// the project root, one count per distinct finding, files their tsconfig.json leaves out skipped.

#include "context/context.h"
#include "inspect/module.h"
#include "lsp/module.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qor::context {
namespace {

namespace fs = std::filesystem;
using lsp::diagnostics::StoredDiagnostic;
using lsp::diagnostics::StoredSeverity;
using lsp::manager::ServerKind;

StoredDiagnostic finding(const fs::path& file, StoredSeverity s, const char* message = "m") {
  StoredDiagnostic d;
  d.file = file;
  d.line = d.column = d.end_line = d.end_column = 1;
  d.severity = s;
  d.message = message;
  return d;
}

TEST(StatusBar, CountsDistinctFindingsUnderTheRootOutsideTsconfigExclusions) {
  char tmpl[] = "/tmp/qor-status-bar-XXXXXX";
  const fs::path root = fs::canonical(::mkdtemp(tmpl));
  std::ofstream(root / "tsconfig.json") << R"({"include": ["src"]})";
  fs::create_directories(root / "src");
  fs::create_directories(root / "scripts");

  AppContext ctx;
  ctx.module<inspect::Module>().counters.dead_code = ctx.module<inspect::Module>().counters.unused_exports = ctx.module<inspect::Module>().counters.duplicates = 0;
  auto& store = ctx.module<lsp::Module>().manager->diagnostics;
  const lsp::manager::ServerKey a{ServerKind::custom("a"), root}, b{ServerKind::custom("b"), root};
  const fs::path in = root / "src/a.ts", left_out = root / "scripts/b.ts", outside = "/elsewhere/c.ts";
  store.publish(a, in, {finding(in, StoredSeverity::Error), finding(in, StoredSeverity::Warning),
                        finding(in, StoredSeverity::Hint)}, std::nullopt, 1);
  store.publish(b, in, {finding(in, StoredSeverity::Error)}, std::nullopt, 1);  // the same error again
  store.publish(a, left_out, {finding(left_out, StoredSeverity::Error)}, std::nullopt, 1);
  store.publish(a, outside, {finding(outside, StoredSeverity::Error)}, std::nullopt, 1);

  ctx.project.root = root;
  auto bar = ctx.status_bar();
  ASSERT_TRUE(bar);
  EXPECT_EQ((*bar)["errors"], 1);
  EXPECT_EQ((*bar)["warnings"], 1);

  // Without a root every stored finding counts, duplicates included.
  ctx.project.root.reset();
  bar = ctx.status_bar();
  EXPECT_EQ((*bar)["errors"], 4);
  EXPECT_EQ((*bar)["warnings"], 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qor::context
