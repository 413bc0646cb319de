// The symbol query's matches found by the call data's walk must be the query's own, in its order:
// the extraction reads them in that order (a variable is dropped when an earlier symbol took its
// name; a later symbol of a name replaces the earlier one's calls), so a match out of place
// changes a file's symbols. Each case runs the query and the walk over the same tree and compares
// the matches node for node, and the symbols made of each.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "parser/extract.h"
#include "parser/extract_typescript.h"
#include "parser/extract_typescript_walk.h"
#include "parser/tree_index.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using Kind = EcmaMatch::Kind;

struct WalkCase {
  const char* name;
  LangId lang;
  std::string source;
  bool walked = true;  // false: the walk must leave this tree to the query
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

std::string walk_nested_arrays(int depth) { return "const deep = " + std::string(depth, '[') + std::string(depth, ']') + ";\nfunction after() {}\n"; }

const std::vector<WalkCase>& walk_cases() {
  static const std::vector<WalkCase> all = {
      {"functions_and_exports", LangId::TypeScript,
       "export function f() {}\nfunction g() {\n  function inner() {}\n}\nexport { g, f as h };\nexport * from './x';\n"},
      {"bound_functions_in_one_declaration", LangId::TypeScript,
       "const a = () => 1, b = function () {}, c = function* () {};\nlet d = 5, e = a;\n"},
      {"variable_before_function_of_its_name", LangId::TypeScript, "const x = 1;\nfunction x() {}\nfunction y() {}\nconst y = 2;\n"},
      {"destructured_names_are_skipped", LangId::TypeScript, "const {p, q} = o, [r] = arr, s = () => p, t = 4;\n"},
      {"anonymous_default_exports", LangId::TypeScript,
       "export default function () {}\nexport default function* () {}\nexport default class {\n  m() {}\n}\n"
       "export default () => 1;\nfunction main() {}\nexport default main;\n"},
      {"classes_methods_and_nesting", LangId::TypeScript,
       "class A {\n  constructor() {}\n  run() {}\n  get v() { return 1; }\n  static s() {}\n  #p() {}\n"
       "  ['c']() {}\n  'q'() {}\n  field = () => 1;\n}\n"
       "export class Outer {\n  m() {\n    class Inner {\n      n() {\n        const k = () => 2;\n      }\n    }\n  }\n  o() {}\n}\n"},
      {"type_declarations", LangId::TypeScript,
       "export interface I { a: number }\nenum E { A, B }\nexport type T = I | string;\nabstract class Base { m() {} }\n"
       "declare function d(): void;\nfunction over(a: string): void;\nfunction over(a: any) {}\n"
       "namespace N {\n  export function f() {}\n  export const k = 1;\n  class C { z() {} }\n}\n"},
      {"declarations_nested_in_function_values", LangId::TypeScript,
       "const outer = () => {\n  const inner = () => {\n    const deep = 1;\n    let later = function () {};\n  };\n};\n"
       "export const handler = async (req) => {\n  const local = req;\n  return local;\n};\n"},
      {"tsx_components", LangId::Tsx,
       "export const C = () => <div>{x}</div>;\nexport default class Page extends Base {\n  render() { return <C />; }\n}\n"
       "interface Props { n: number }\n"},
      {"javascript", LangId::JavaScript,
       "var v = function () {};\nclass K {\n  m() {}\n  static n() {}\n}\nexport const k = () => {}, z = 3;\n"
       "export default function () {}\nmodule.exports = { v };\nexport { K as default };\n"},
      {"broken_text", LangId::TypeScript,
       "export function (\nclass { m( }\nconst = => ;\nclass Q { r() {} s( }\nlet x = \nexport { a as };\n"
       "function ok() {}\nconst w = () => { const y = 1 \n"},
      {"broken_javascript", LangId::JavaScript, "class { m() {}\nexport default function * (\nconst f = function ( { ;\nfunction g() {}\n"},
      {"deeper_than_the_walk_goes", LangId::TypeScript, walk_nested_arrays(5000), false},
  };
  return all;
}

bool same_walk_node(TSNode a, TSNode b) { return ts_node_is_null(a) ? ts_node_is_null(b) : ts_node_eq(a, b); }

std::string describe_matches(const std::vector<EcmaMatch>& matches, std::string_view text) {
  std::string out;
  for (const EcmaMatch& m : matches) {
    out += std::to_string(static_cast<int>(m.kind)) + " " +
           (ts_node_is_null(m.name) ? std::string("-") : std::string(node_text(m.name, text))) + " @" +
           std::to_string(ts_node_start_byte(m.definition)) + "\n";
  }
  return out;
}

class EcmaSymbolWalkCases : public ::testing::TestWithParam<WalkCase> {};

TEST_P(EcmaSymbolWalkCases, MatchesTheQueryInItsOrder) {
  const WalkCase& c = GetParam();
  Tree tree = test::parse_text(c.lang, c.source);
  const TSNode root = tree.root();
  const QueryResult* query = symbol_query(c.lang);
  ASSERT_TRUE(query && query->has_value());
  const std::vector<EcmaMatch> expected = ecmascript_query_matches(root, **query);

  EcmaSymbolWalk walk(c.lang);
  const TreeIndex index(root, {}, [&](TSNode node, std::uint32_t depth) { walk.visit(node, depth); });
  const auto walked = walk.take();
  ASSERT_EQ(walked.has_value(), c.walked);

  auto from_query = extract_symbols(c.source, tree.get(), c.lang);
  auto from_walk = extract_symbols(c.source, tree.get(), c.lang, index, walked ? &*walked : nullptr);
  ASSERT_TRUE(from_query && from_walk);
  EXPECT_EQ(*from_walk, *from_query);
  if (!walked) return;

  ASSERT_EQ(describe_matches(*walked, c.source), describe_matches(expected, c.source));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*walked)[i].kind, expected[i].kind) << i;
    EXPECT_TRUE(same_walk_node((*walked)[i].name, expected[i].name)) << i;
    EXPECT_TRUE(same_walk_node((*walked)[i].definition, expected[i].definition)) << i;
    EXPECT_TRUE(same_walk_node((*walked)[i].class_name, expected[i].class_name)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EcmaSymbolWalkCases, ::testing::ValuesIn(walk_cases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// The table reaches every pattern of the query, so a pattern the walk got wrong shows above.
TEST(EcmaSymbolWalk, CasesCoverEveryPattern) {
  std::set<Kind> seen;
  for (const WalkCase& c : walk_cases()) {
    if (!c.walked) continue;
    Tree tree = test::parse_text(c.lang, c.source);
    EcmaSymbolWalk walk(c.lang);
    const TreeIndex index(tree.root(), {}, [&](TSNode node, std::uint32_t depth) { walk.visit(node, depth); });
    if (auto found = walk.take()) {
      for (const EcmaMatch& m : *found) seen.insert(m.kind);
    }
  }
  for (Kind kind : {Kind::Function, Kind::BoundFunction, Kind::DefaultExport, Kind::Class, Kind::Method, Kind::Interface,
                    Kind::Enum, Kind::TypeAlias, Kind::Variable, Kind::ExportStatement}) {
    EXPECT_TRUE(seen.count(kind)) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace qor::parser
