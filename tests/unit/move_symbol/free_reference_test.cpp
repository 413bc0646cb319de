// Whether code still uses a top-level name once its declaration is gone: declarations, bindings
// and imports are no uses; local bindings shadow by their scope rules; values and types apart.

#include <gtest/gtest.h>

#include <string>

#include "move_symbol/free_reference.h"
#include "parser/fresh_parse.h"

namespace qor::move_symbol {
namespace {

using parser::LangId;

bool uses(LangId lang, const std::string& code, const std::string& name) {
  auto tree = parser::parse_with_fresh_parser(lang, code, "t");
  if (!tree || !*tree) throw std::runtime_error("no tree");
  return has_free_reference(tree->root(), code, name);
}

TEST(MoveSymbolFreeReference, ScopesAndSpaces) {
  struct Case {
    const char* code;
    bool used;
    LangId lang = LangId::TypeScript;
  };
  const Case cases[] = {
      {"fmt();", true},
      {"import { fmt } from './x';", false},
      {"export { fmt };", true},
      {"function fmt() {}", false},
      {"const fmt = 1;", false},
      {"const { a: fmt } = o;", false},
      {"const { fmt: a } = o; a();", false},
      {"o.fmt(); const x = { fmt: 1 };", false},
      // An object literal's shorthand reads the binding.
      {"const o = { fmt };", true},
      {"const o = {fmt};", true},
      // Parameters, destructured or not, and the lone parameter of an arrow function.
      {"function f(fmt) { fmt(); }", false},
      {"function f({ fmt }) { return fmt; }", false},
      {"function f([, fmt]) { return fmt; }", false},
      {"function f(...fmt) { return fmt; }", false},
      {"xs.map(fmt => fmt);", false},
      {"xs.map((fmt: number) => fmt);", false},
      // A default value is no binding: it reads the name of the enclosing scopes.
      {"function f(a = fmt) { return a; }", true},
      {"function f({ a = fmt }) { return a; }", true},
      {"function g(fmt) { function f(a = fmt) { return a; } }", false},
      // var reaches the whole function; let only its block, also before the declaration.
      {"function f() { if (x) { var fmt = 1; } return fmt; }", false},
      {"function f() { { let fmt = 1; } return fmt; }", true},
      {"{ fmt(); let fmt = 1; }", false},
      {"function f() { const h = () => { var fmt = 1; }; return fmt; }", true},
      {"switch (x) { case 1: let fmt = 2; fmt(); }", false},
      {"const f = function fmt() { return fmt; };", false},
      // catch and loop bindings.
      {"try {} catch (fmt) { fmt(); }", false},
      {"try {} catch ({ fmt }) { fmt(); }", false},
      {"try { fmt(); } catch (fmt) {}", true},
      {"for (let fmt = 0; fmt < 3; fmt++) {}", false},
      {"for (const fmt of xs) { fmt(); }", false},
      {"for (const fmt in xs) { fmt(); }", false},
      {"for (const x of fmt) {}", true},
      {"for (fmt of xs) {}", true},
      // The type space.
      {"let x: fmt;", true},
      {"{ class fmt {} let x: fmt; new fmt(); }", false},
      {"{ interface fmt {} let x: fmt; }", false},
      {"{ interface fmt {} new fmt(); }", true},
      {"{ type fmt = number; let x: fmt; }", false},
      {"{ function fmt() {} let x: fmt; }", true},
      {"function f<fmt>(a: fmt) { return a; }", false},
      {"function f<T>(a: fmt) { return a; }", true},
      {"interface fmt {}", false},
      {"type fmt = 1;", false},
      {"enum fmt { A }", false},
      // Top-level declarations never shadow: the rest of the file still sees the moved one.
      {"let fmt2 = fmt;", true},
      {"const x = <fmt />;", true, LangId::Tsx},
      {"const x = <div fmt={1} />;", false, LangId::Tsx},
      {"const o = { fmt };", true, LangId::JavaScript},
  };
  for (const Case& c : cases) EXPECT_EQ(uses(c.lang, c.code, "fmt"), c.used) << c.code;
}

TEST(MoveSymbolFreeReference, DeepTreesCostNoStack) {
  const int depth = 20000;
  std::string code = "const x = ";
  for (int i = 0; i < depth; ++i) code += "[";
  code += "fmt";
  for (int i = 0; i < depth; ++i) code += "]";
  code += ";";
  EXPECT_TRUE(uses(LangId::JavaScript, code, "fmt"));
  EXPECT_FALSE(uses(LangId::JavaScript, code, "other"));
}

}  // namespace
}  // namespace qor::move_symbol
