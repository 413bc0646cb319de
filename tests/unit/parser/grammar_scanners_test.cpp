// The external scanners of the vendored grammars on the inputs that used to corrupt memory: Perl
// heredocs (a queue that outgrew its block) and deeply nested string delimiters (one stack frame
// per level), YAML and Markdown nested deeper than the runtime's 1,024-byte serialisation buffer
// holds, and Swift's "!" operators (a 32-bit shift by 31 and 32).
// Each file must parse and keep the definition that follows the hostile part; the sanitizer build
// stops on any stray read or write.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "parser_test_support.h"

namespace qor::parser {
namespace {

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// `levels` lines, each one level deeper than the last: indent i times, then `opener`, then `tail`.
std::string staircase(int levels, std::string_view indent, std::string_view opener, std::string_view tail) {
  std::string out;
  for (int i = 0; i < levels; ++i) {
    out += repeat(indent, i);
    out += opener;
    out += tail;
    out += '\n';
  }
  return out;
}

// A scanner's state must fit the runtime's 1,024-byte serialisation buffer: about 254 open blocks
// of YAML or Markdown. Nesting a little below that keeps its full meaning; past it the scanner
// resumes with fewer levels than it opened, the parse goes wrong, but memory stays intact.
constexpr int kFits = 240;
constexpr int kTooDeep = 300;

std::string yaml_mappings(int levels) { return "top:\n" + staircase(levels, "  ", "  k", ":") + "  leaf: 1\nafter: 2\n"; }
std::string yaml_sequences(int levels) {
  return "top:\n" + staircase(levels, "  ", "  -", "") + repeat("  ", levels + 1) + "x\nafter: 2\n";
}
std::string yaml_compact_sequences(int levels) { return "top:\n  " + repeat("- ", levels) + "x\nafter: 2\n"; }
std::string markdown_quotes(int levels) { return "# Before\n\n" + repeat("> ", levels) + "deep\n\n# After\n"; }
std::string markdown_quote_lines(int levels) { return "# Before\n\n" + staircase(levels, ">", ">", " q") + "\n# After\n"; }
std::string markdown_list_items(int levels) {
  return "# Before\n\n" + staircase(levels, "  ", "- ", "item") + "\n# After\n";
}
std::string markdown_compact_list_items(int levels) { return "# Before\n\n" + repeat("- ", levels) + "x\n\n# After\n"; }

struct ScannerCase {
  const char* name;
  const char* file;  // its extension picks the grammar
  std::function<std::string()> source;
  const char* survivor;  // a definition after the hostile part; none where the parse cannot hold
};

void PrintTo(const ScannerCase& c, std::ostream* os) { *os << c.name; }

const ScannerCase kCases[] = {
    {"perl_one_heredoc", "a.pl", [] { return std::string("print <<EOF;\nhello\nEOF\nsub after { }\n"); }, "after"},
    {"perl_many_heredocs", "a.pl",
     [] {
       // Two on one line make the queue wrap around; forty more make it grow.
       return std::string("print <<E . <<F;\ne\nE\nf\nF\nmy $c = <<'C';\nc\nC\n") +
              repeat("print <<G;\ng $x\nG\n", 40) + "sub after { }\n";
     },
     "after"},
    {"perl_deeply_nested_delimiters", "a.pl",
     [] { return "my $x = qq{" + repeat("{", 300000) + repeat("}", 300000) + "};\nsub after { }\n"; }, "after"},
    {"perl_unterminated_heredoc", "a.pl", [] { return std::string("sub before { }\nprint <<EOF;\nno end\n"); },
     "before"},
    {"yaml_nested_mappings_that_fit", "a.yaml", [] { return yaml_mappings(kFits); }, "after"},
    {"yaml_nested_mappings_too_deep", "a.yaml", [] { return yaml_mappings(kTooDeep); }, nullptr},
    {"yaml_nested_sequences_that_fit", "a.yaml", [] { return yaml_sequences(kFits); }, "after"},
    {"yaml_nested_sequences_too_deep", "a.yaml", [] { return yaml_sequences(kTooDeep); }, nullptr},
    {"yaml_compact_sequences_that_fit", "a.yaml", [] { return yaml_compact_sequences(kFits); }, "after"},
    {"yaml_compact_sequences_too_deep", "a.yaml", [] { return yaml_compact_sequences(kTooDeep); }, nullptr},
    {"markdown_block_quotes_that_fit", "a.md", [] { return markdown_quotes(kFits); }, "After"},
    {"markdown_block_quotes_too_deep", "a.md", [] { return markdown_quotes(kTooDeep); }, nullptr},
    {"markdown_quote_lines_that_fit", "a.md", [] { return markdown_quote_lines(kFits); }, "After"},
    {"markdown_quote_lines_too_deep", "a.md", [] { return markdown_quote_lines(kTooDeep); }, nullptr},
    {"markdown_list_items_that_fit", "a.md", [] { return markdown_list_items(kFits); }, "After"},
    {"markdown_list_items_too_deep", "a.md", [] { return markdown_list_items(kTooDeep); }, nullptr},
    {"markdown_compact_list_items_that_fit", "a.md", [] { return markdown_compact_list_items(kFits); }, "After"},
    {"markdown_compact_list_items_too_deep", "a.md", [] { return markdown_compact_list_items(kTooDeep); }, nullptr},
    {"swift_bang_operators", "a.swift",
     [] {
       return std::string(
           "let a = try! load()\nlet b = !ok\nlet c = x! + y!\nif !a && !(b != c) { f(try! g()) }\n"
           "func after() {}\n");
     },
     "after"},
};

class GrammarScanners : public ::testing::TestWithParam<ScannerCase> {};

TEST_P(GrammarScanners, HostileInputParsesAndKeepsLaterDefinitions) {
  const ScannerCase& c = GetParam();
  std::string text = c.source();
  auto symbols = test::extract_text(c.file, text);
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message();
  if (!c.survivor) return;
  bool found = std::any_of(symbols->begin(), symbols->end(), [&](const Symbol& s) { return s.name == c.survivor; });
  EXPECT_TRUE(found) << c.survivor << " missing among " << symbols->size() << " symbols";
}

INSTANTIATE_TEST_SUITE_P(Cases, GrammarScanners, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::parser
