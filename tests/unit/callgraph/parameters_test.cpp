// Parameter names from a signature's first line, one rule set per language family, receivers
// left out so that argument i meets parameter i.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callgraph/parameters.h"

namespace qor::callgraph {
namespace {

using parser::LangId;

TEST(ExtractParameters, Table) {
  struct Case {
    LangId lang;
    const char* signature;
    std::vector<std::string> names;
  } cases[] = {
      {LangId::Python, "def run(self, path, *args, retries=3, **kw):", {"path", "args", "retries", "kw"}},
      {LangId::Python, "def m(self: Self, x: int) -> None:", {"x"}},
      {LangId::Rust, "pub fn parse(&mut self, input: &str, mut limit: usize) -> R", {"input", "limit"}},
      {LangId::Rust, "fn new(self: Box<Self>)", {"self"}},
      {LangId::Rust, "fn map(f: HashMap<String, u32>, g)", {"f", "g"}},
      {LangId::TypeScript, "function f(a?: string, ...rest: number[])", {"a", "rest"}},
      {LangId::TypeScript, "function h(cb = () => 1, x)", {"cb"}},
      {LangId::TypeScript, "function k(this: Window, *x)", {"this", "*x"}},
      {LangId::C, "int f(int a, char *b)", {"int a", "char *b"}},
      {LangId::Go, "func Sum(a, b int)", {"a", "b"}},
      // A method's receiver pair is skipped: argument 0 meets `w`, not `s`.
      {LangId::Go, "func (s *Server) Handle(w Writer, r *Request) error {", {"w", "r"}},
      {LangId::Go, "func (Server) Close()", {}},
      {LangId::Go, "func(a int) error", {"a"}},
      {LangId::Go, "func (a int) (b int)", {"a"}},
      {LangId::TypeScript, "const x = 1", {}},
      {LangId::TypeScript, "f()", {}},
      {LangId::TypeScript, "f(a", {}},
      {LangId::TypeScript, "f(a, b,)", {"a", "b"}},
      {LangId::TypeScript, "f( , a, )", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_parameters(c.signature, c.lang), c.names) << c.signature;
}

}  // namespace
}  // namespace qor::callgraph
