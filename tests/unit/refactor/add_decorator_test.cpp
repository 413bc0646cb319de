// add_decorator's search: which definition is decorated, where the line goes for each position,
// and which names are offered when none matches.

#include "refactor/add_decorator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parser/file_parser.h"

namespace qor::refactor::add_decorator {
namespace {

// The file with "@dec" added at the position, or the names offered.
std::string decorate(const std::string& text, const std::string& target, bool last) {
  // The deleter frees the parser on both ways out, the early return with the names included.
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> p(ts_parser_new(), &ts_parser_delete);
  ts_parser_set_language(p.get(), parser::grammar_for_lang(parser::LangId::Python));
  parser::Tree tree = parser::parse_text(p.get(), text);
  auto found = find_target(tree.root(), text, target);
  if (auto* names = std::get_if<std::vector<std::string>>(&found)) {
    std::string out = "names:";
    for (const auto& n : *names) out += " " + n;
    return out;
  }
  const auto& at = std::get<TargetLocation>(found);
  const std::uint32_t offset = last ? at.last : at.first;
  // The offset is the start of a line, so the indentation is written before "@dec" while the line
  // pushed down keeps its own. For the method m without decorators the offset is 9, right behind
  // "class C:\n", and the indent is four spaces.
  return text.substr(0, offset) + at.indent + "@dec\n" + text.substr(offset);
}

TEST(FindDefinition, PlacesTheLineForEachPosition) {
  struct Case {
    const char* what;
    std::string before;
    std::string target;
    bool last;
    std::string after;
  };
  // Here the first position is offset 0 and the last is offset 6, the start of the def line.
  const std::string two = "@a\n@b\ndef f():\n    pass\n";
  // The search takes definitions in document order and enters bodies: the method f inside class C
  // beats the later top-level f, and b is offered although it is nested in a. The rows with target
  // z match no definition and so show the names.
  const Case cases[] = {
      {"first goes above every decorator", two, "f", false, "@dec\n@a\n@b\ndef f():\n    pass\n"},
      {"last goes right above the def", two, "f", true, "@a\n@b\n@dec\ndef f():\n    pass\n"},
      {"a method at its own indentation", "class C:\n    def m(self):\n        pass\n", "m", false,
       "class C:\n    @dec\n    def m(self):\n        pass\n"},
      {"a decorated method, last", "class C:\n    @property\n    def m(self):\n        pass\n", "m", true,
       "class C:\n    @property\n    @dec\n    def m(self):\n        pass\n"},
      {"the first of two same-named definitions", "class C:\n    def f(self):\n        pass\n\ndef f():\n    pass\n", "f",
       false, "class C:\n    @dec\n    def f(self):\n        pass\n\ndef f():\n    pass\n"},
      {"a class", "x = 1\nclass K:\n    pass\n", "K", true, "x = 1\n@dec\nclass K:\n    pass\n"},
      {"a CRLF file gets a bare line feed", "def f():\r\n    pass\r\n", "f", false, "@dec\ndef f():\r\n    pass\r\n"},
      {"names in document order, a decorated one once", "@d\ndef a():\n    def b():\n        pass\nclass C:\n    pass\n",
       "z", false, "names: a b C"},
      {"no definitions", "x = 1\n", "z", false, "names:"},
  };
  for (const Case& c : cases) {
    // All rows run in one test, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decorate(c.before, c.target, c.last), c.after);
  }
}

}  // namespace
}  // namespace qor::refactor::add_decorator
