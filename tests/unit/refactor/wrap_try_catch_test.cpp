// wrap_try_catch's pieces: which function the search finds and which names it offers instead, and
// the shape of the wrapped body.

#include "refactor/wrap_try_catch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parser/file_parser.h"

namespace qor::refactor::wrap_try_catch {
namespace {

using parser::LangId;

// The deleter frees the parser however this returns. The tree may outlive it, since a tree-sitter
// tree does not depend on the parser that built it.
parser::Tree parse(LangId lang, const std::string& text) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> p(ts_parser_new(), &ts_parser_delete);
  ts_parser_set_language(p.get(), parser::grammar_for_lang(lang));
  return parser::parse_text(p.get(), text);
}

// What one search gave, copied out of the tree so that it stays valid once the tree is gone.
struct Search {
  std::optional<std::string> body;  // the text of the body found
  // The names met by the walk, in order and with repeats kept. They are filled on a miss as well
  // as on a hit.
  std::vector<std::string> names;
};

Search search(const std::string& text, const std::string& target, LangId lang = LangId::TypeScript) {
  parser::Tree tree = parse(lang, text);
  Search out;
  // The span is half open and takes in both braces, so a hit on `a` gives "{ return 1; }".
  if (auto found = find_function_body(tree.root(), text, target, out.names))
    out.body = text.substr(found->body_start, found->body_end - found->body_start);
  return out;
}

// The expected name lists also show how far the walk went. A hit stops it, so `b` reports only `a`
// and `b`, while a miss reports every candidate up to the end.
TEST(FindFunctionBody, FindsDeclarationsMethodsExportsAndDeclaredArrows) {
  struct Case {
    const char* what;
    std::string code;
    std::string target;
    std::optional<std::string> body;
    std::vector<std::string> names;
  };
  // The order of the declarations here fixes the order of the expected names. `d` and `inner` are
  // in none of the lists, and `outer` shows up only when the search runs through to the end.
  const std::string file =
      "function a() { return 1; }\n"
      "export function b() { return 2; }\n"
      "class K {\n  m() { return 3; }\n}\n"
      "const c = () => { return 4; };\n"
      "let d = function () { return 5; };\n"
      "var e = (x) => { return x; };\n"
      "function outer() {\n  function inner() { return 6; }\n}\n";
  // In the arrow cases `f` is recorded as a name although it has no block body. At the top level
  // that ends the search, so the method `f` of `K` is never reached. Inside a block only that
  // block is given up: `g` is skipped, the walk goes on to the later function, and the names read
  // `f` twice.
  const Case cases[] = {
      {"a plain declaration", file, "a", "{ return 1; }", {"a"}},
      {"inside an export statement", file, "b", "{ return 2; }", {"a", "b"}},
      {"a method of a class", file, "m", "{ return 3; }", {"a", "b", "m"}},
      {"const arrow", file, "c", "{ return 4; }", {"a", "b", "m", "c"}},
      {"var arrow", file, "e", "{ return x; }", {"a", "b", "m", "c", "e"}},
      {"a function expression is no candidate", file, "d", std::nullopt, {"a", "b", "m", "c", "e", "outer"}},
      {"a nested function is not searched", file, "inner", std::nullopt, {"a", "b", "m", "c", "e", "outer"}},
      {"an expression-bodied arrow of the name ends the search at the top",
       "function a() {}\nconst f = () => 1;\nclass K { f() { return 2; } }\n", "f", std::nullopt, {"a", "f"}},
      {"inside a block it ends only that block's walk",
       "{ const f = () => 1; function g() {} }\nfunction f() { return 2; }\n", "f", "{ return 2; }", {"f", "f"}},
      {"no functions at all", "const x = 1;\n", "f", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Search s = search(c.code, c.target);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.names, c.names);
  }
}

// `deep` sits under 5000 open blocks, more than the walk will descend. Passing that depth must
// cost only the nested part, not the whole search.
TEST(FindFunctionBody, DeepNestingIsBoundedNotRecursed) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{";
  text += "function deep() { return 1; }";
  for (int i = 0; i < 5000; ++i) text += "}";
  text += "\nfunction top() { return 2; }\n";
  // `top` comes after the nest, so finding it shows that the walk carries on with the next
  // sibling.
  EXPECT_EQ(search(text, "top", LangId::JavaScript).body, "{ return 2; }");
  // The function below the limit is reported as an ordinary miss.
  EXPECT_EQ(search(text, "deep", LangId::JavaScript).body, std::nullopt);
}

// The file with its function `target` wrapped, as the handler rewrites it.
std::string wrap(const std::string& text, const std::string& target, const std::string& catch_body = "throw error;",
                 const std::string& unit = "  ") {
  parser::Tree tree = parse(LangId::TypeScript, text);
  std::vector<std::string> names;
  const auto found = find_function_body(tree.root(), text, target, names);
  // A marker text makes a miss show up as a readable mismatch, and keeps the empty optional from
  // being dereferenced below.
  if (!found) return "<not found>";
  // These are taken from the whole tree before anything is rewritten, because their positions
  // refer to the original text.
  const auto verbatim = multiline_literals(tree.root(), text);
  // Finds the start of the line that holds the declaration. In "class K {\n  m() {" the line break
  // is at 9 and `m` at 12, so the line starts at 10 and the indentation is two blanks. Without an
  // earlier line break the line starts at 0.
  std::size_t line = text.rfind('\n', found->decl_start);
  line = line == std::string::npos ? 0 : line + 1;
  std::string indent;
  // The first test keeps the index below the declaration, so the loop cannot run past it even when
  // the line holds nothing but blanks before it.
  while (line + indent.size() < found->decl_start && (text[line + indent.size()] == ' ' || text[line + indent.size()] == '\t'))
    indent += text[line + indent.size()];
  // Only the body's span is replaced. The header and everything after the closing brace are copied
  // byte for byte, which is why the CRLF case keeps its outer line ends.
  return text.substr(0, found->body_start) + wrapped_body(text, *found, indent, unit, catch_body, verbatim) +
         text.substr(found->body_end);
}

TEST(WrappedBody, KeepsTheBodysShapeAndItsLiterals) {
  struct Case {
    const char* what;
    std::string before;
    std::string catch_body;
    std::string after;
  };
  // With no outer indentation and a unit of two blanks, `try` goes to column 2 and the body to
  // column 4, so `y();` moves from 4 to 6. The catch body loses its own common indentation first:
  // "  log(error);" ends up at 4 and its inner `throw` goes from 4 to 6.
  const Case cases[] = {
      {"nested blocks keep their relative indentation", "function f(x) {\n  if (x) {\n    y();\n  }\n}\n",
       "throw error;",
       "function f(x) {\n  try {\n    if (x) {\n      y();\n    }\n  } catch (error) {\n    throw error;\n  }\n}\n"},
      {"a template literal's later lines are left alone",
       "function f() {\n  const s = `a\n    b\nc`;\n  return s;\n}\n", "throw error;",
       "function f() {\n  try {\n    const s = `a\n    b\nc`;\n    return s;\n  } catch (error) {\n    throw error;\n  }\n}\n"},
      {"a block comment and a continued string too",
       "function f() {\n  /* one\n     two */\n  return 'a\\\n  b';\n}\n", "throw error;",
       "function f() {\n  try {\n    /* one\n     two */\n    return 'a\\\n  b';\n  } catch (error) {\n    throw error;\n  "
       "}\n}\n"},
      {"an empty body and an empty catch body give empty lines", "function f() {}\n", "",
       "function f() {\n  try {\n\n  } catch (error) {\n\n  }\n}\n"},
      {"a catch body of several lines keeps its own shape", "function f() { g(); }\n",
       "  log(error);\n  if (x) {\n    throw error;\n  }",
       "function f() {\n  try {\n    g(); \n  } catch (error) {\n    log(error);\n    if (x) {\n      throw error;\n    }\n  "
       "}\n}\n"},
      // The blanks before an indented closing brace are its own, not a last line of the body.
      {"a method takes its line's indentation", "class K {\n  m() {\n    a();\n\n    b();\n  }\n}\n", "throw error;",
       "class K {\n  m() {\n    try {\n      a();\n\n      b();\n    } catch (error) {\n      throw error;\n    }\n  }\n}\n"},
      // The new body's own line ends become CRLF after this step.
      {"a CRLF method", "class K {\r\n  m() {\r\n    a();\r\n  }\r\n}\r\n", "throw error;",
       "class K {\r\n  m() {\n    try {\n      a();\n    } catch (error) {\n      throw error;\n    }\n  }\r\n}\r\n"},
      {"blanks after the opening brace", "function f() {  \n  g();\n}\n", "throw error;",
       "function f() {\n  try {\n    g();\n  } catch (error) {\n    throw error;\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: sources that begin with a class wrap the method `m`, the others `f`.
    const std::string target = c.before.rfind("class", 0) == 0 ? "m" : "f";
    EXPECT_EQ(wrap(c.before, target, c.catch_body), c.after);
  }
}

TEST(WrappedBody, TabsAreTheUnitOfATabbedFile) {
  // The function is one tab in, so `try` gets two tabs and `g();` goes from two to three.
  EXPECT_EQ(wrap("\tfunction f() {\n\t\tg();\n\t}\n", "f", "throw error;", "\t"),
            "\tfunction f() {\n\t\ttry {\n\t\t\tg();\n\t\t} catch (error) {\n\t\t\tthrow error;\n\t\t}\n\t}\n");
}

}  // namespace
}  // namespace qor::refactor::wrap_try_catch
