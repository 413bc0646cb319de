// The Swift, PHP, Ruby, Lua and Perl handlers: one table per language of source -> statements,
// one of spec -> printed line, and the walks over deeply nested files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imports/php/php.h"
#include "imports/swift/swift.h"
#include "support/text.h"
#include "imports_test_support.h"
#include "test_paths.h"

namespace qor::imports::test {
namespace {

using parser::LangId;
// Short names for the table columns. There is none for the Internal group, because no row in this
// file expects it.
constexpr auto V = ImportKind::Value;
constexpr auto SE = ImportKind::SideEffect;
constexpr auto Std = ImportGroup::Stdlib;
constexpr auto Ext = ImportGroup::External;
constexpr std::nullopt_t none = std::nullopt;
using Strings = std::vector<std::string>;

// A statement with its Structured detail, as the tables write it.
struct SWant {
  // The path as the handler records it. It is not normalised: a leading PHP backslash, Lua escapes
  // and the brackets of a leveled Lua string all stay.
  std::string module;
  // Its meaning depends on the language. For Lua it is the local variable that receives the
  // module; for Swift, Ruby and Perl it is a marker string that encodes how the statement was
  // written, from which the printers can rebuild it.
  std::optional<std::string> default_import;
  // Holds attributes for Swift, "group" for PHP, the quote style for Ruby, the call form for Lua
  // and the argument text for Perl.
  Strings modifiers;
  // The keyword that selects the form, such as struct, function, require_relative or no. Empty for
  // a plain Swift or PHP import and in the Lua rows.
  std::optional<std::string> import_kind;
  // From here on the fields have defaults, so a row can stop early. Because rows are positional, a
  // new field belongs at the end, or the existing rows would shift.
  std::optional<std::string> alias = std::nullopt;
  ImportKind kind = V;
  ImportGroup group = Ext;
  std::string raw = "";  // empty: the source trimmed
  Strings names = {};
  // False when the statement contains something the record does not hold, such as a comment or a
  // second PHP clause.
  bool fully_recorded = true;
  // Compares every field, so an empty raw text must be filled in before the comparison.
  bool operator==(const SWant&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. An absent
// optional prints as "-", which keeps it apart from one that holds an empty string.
void PrintTo(const SWant& w, std::ostream* os) {
  *os << "{module='" << w.module << "', default=" << w.default_import.value_or("-") << ", modifiers=[";
  for (const auto& m : w.modifiers) *os << "'" << m << "' ";
  *os << "], import_kind=" << w.import_kind.value_or("-") << ", alias=" << w.alias.value_or("-")
      << ", kind=" << int(w.kind) << ", group=" << group_name(w.group) << ", raw='" << w.raw << "', names=[";
  for (const auto& n : w.names) *os << "'" << n << "' ";
  *os << "], full=" << w.fully_recorded << "}";
}

// One source and the statements it must give, in source order. An empty list means that no
// statement may be found.
struct SCase {
  const char* name;
  LangId lang;
  std::string source;
  std::vector<SWant> want;
};

// Prints just the name; otherwise GoogleTest would fall back to dumping the bytes of the struct.
void PrintTo(const SCase& c, std::ostream* os) { *os << c.name; }
// Supplies the test name suffix. GoogleTest requires these to be unique within a suite and made of
// letters, digits and underscores.
std::string scase_name(const ::testing::TestParamInfo<SCase>& info) { return info.param.name; }

// Turns collected statements into table rows and checks along the way what a row has no column
// for. These checks do not stop the test, so one run can report several problems together with the
// final comparison.
std::vector<SWant> observed_structured(std::string_view source, const ImportBlock& block) {
  std::vector<SWant> out;
  for (const ImportStatement& st : block.imports) {
    // Called for the checks it makes; the returned value is not needed.
    observed(source, st);  // range, raw text and the names copy
    // Yields null when the detail holds another alternative. The statement is then reported and
    // skipped, which also leaves the result one row short.
    const auto* d = std::get_if<ImportDetail::Structured>(&st.detail.value);
    if (!d) {
      ADD_FAILURE() << "not a Structured detail: " << st.raw_text;
      continue;
    }
    // These languages have no namespace binding, and a table row cannot express one, so both
    // places that could hold it must be empty.
    EXPECT_FALSE(d->namespace_.has_value());
    EXPECT_FALSE(st.namespace_import.has_value());
    out.push_back(SWant{st.module_path, st.default_import, d->modifiers, d->import_kind, d->alias, st.kind, st.group,
                        st.raw_text, st.names, st.fully_recorded});
  }
  // Without statements there is nothing for a block range to cover, so it must be absent rather
  // than empty.
  if (block.imports.empty()) {
    EXPECT_FALSE(block.byte_range.has_value());
  }
  return out;
}

// Stateless fixture shared by the five language suites below.
class Structured : public ::testing::TestWithParam<SCase> {};

// The case is copied because the parameter is const and the expected raw text may have to be
// filled in. A row that leaves it empty expects the whole source without surrounding white space:
// "import Foundation\n" gives "import Foundation". That works when the source is a single
// statement, so rows with more text around the import spell it out.
TEST_P(Structured, GivesTheStatements) {
  SCase c = GetParam();
  for (SWant& w : c.want)
    if (w.raw.empty()) w.raw = std::string(text::trim_whitespace(c.source));
  EXPECT_EQ(observed_structured(c.source, collect(c.lang, c.source)), c.want);
}

// The marker in the default column is a fixed prefix, the attributes joined by commas, a bar, and
// the kind keyword. `@_exported @testable import class A.B` gives `@_exported,@testable|class`;
// with no kind, nothing follows the bar. A plain import gets no marker at all. Attributes and kind
// are also stored separately in the modifiers and kind columns. The group depends on the first
// segment, so UIKit.UIView is Stdlib like UIKit. Imports inside `#if` blocks are collected,
// whatever the condition.
INSTANTIATE_TEST_SUITE_P(
    Swift, Structured,
    ::testing::Values(
        SCase{"plain", LangId::Swift, "import Foundation\n", {{"Foundation", none, {}, none, none, V, Std}}},
        SCase{"attribute", LangId::Swift, "@testable import App\n",
              {{"App", "__qor_swift_import:@testable|", {"@testable"}, none}}},
        SCase{"kind_keyword", LangId::Swift, "import struct Foundation.Date\n",
              {{"Foundation.Date", "__qor_swift_import:|struct", {}, "struct", none, V, Std}}},
        SCase{"attributes_and_kind", LangId::Swift, "@_exported @testable import class A.B\n",
              {{"A.B", "__qor_swift_import:@_exported,@testable|class", {"@_exported", "@testable"}, "class"}}},
        // The first segment is matched exactly and case-sensitively.
        SCase{"near_system_names", LangId::Swift, "import foundation\nimport Foundationx\nimport UIKit.UIView\n",
              {{"foundation", none, {}, none, none, V, Ext, "import foundation"},
               {"Foundationx", none, {}, none, none, V, Ext, "import Foundationx"},
               {"UIKit.UIView", none, {}, none, none, V, Std, "import UIKit.UIView"}}},
        SCase{"access_level_leaves_no_trace", LangId::Swift, "public import Foundation\n",
              {{"Foundation", none, {}, none, none, V, Std}}},
        SCase{"inside_conditional_blocks", LangId::Swift,
              "import Foundation\n#if canImport(UIKit)\nimport UIKit\n#endif\nfunc f() {}\n",
              {{"Foundation", none, {}, none, none, V, Std, "import Foundation"},
               {"UIKit", none, {}, none, none, V, Std, "import UIKit"}}},
        // Printing from the record would drop the comment.
        SCase{"comment_inside", LangId::Swift, "import /* c */ Foundation\n",
              {{"Foundation", none, {}, none, none, V, Std, "", {}, false}}},
        SCase{"no_imports", LangId::Swift, "let x = 1\n", {}}),
    scase_name);

// Raw text starts at the `use` keyword and ends with the semicolon, so `<?php` and a surrounding
// namespace block are not in it. A group is one statement: the module is the common prefix, the
// modifier "group" marks the form, and the members go to names with their `as` part intact. The
// marker also tells an empty group from a plain `use App;`. `use` for a trait in a class or for
// captured closure variables is a different construct and gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Php, Structured,
    ::testing::Values(
        SCase{"clause", LangId::Php, "<?php\nuse App\\Models\\User;\n",
              {{"App\\Models\\User", none, {}, none, none, V, Ext, "use App\\Models\\User;"}}},
        SCase{"alias", LangId::Php, "<?php\nuse App\\Models\\User as U;\n",
              {{"App\\Models\\User", none, {}, none, "U", V, Ext, "use App\\Models\\User as U;"}}},
        SCase{"function_kind", LangId::Php, "<?php\nuse function App\\Support\\format;\n",
              {{"App\\Support\\format", none, {}, "function", none, V, Ext, "use function App\\Support\\format;"}}},
        SCase{"const_kind", LangId::Php, "<?php\nuse const App\\LIMIT;\n",
              {{"App\\LIMIT", none, {}, "const", none, V, Ext, "use const App\\LIMIT;"}}},
        SCase{"unqualified_name", LangId::Php, "<?php\nuse Exception;\n",
              {{"Exception", none, {}, none, none, V, Ext, "use Exception;"}}},
        SCase{"leading_backslash_kept", LangId::Php, "<?php\nuse \\App\\Models\\User;\n",
              {{"\\App\\Models\\User", none, {}, none, none, V, Ext, "use \\App\\Models\\User;"}}},
        // Only the first clause is the statement's; it says it does not hold the rest.
        SCase{"several_clauses", LangId::Php, "<?php\nuse A\\B, C\\D;\n",
              {{"A\\B", none, {}, none, none, V, Ext, "use A\\B, C\\D;", {}, false}}},
        SCase{"group", LangId::Php, "<?php\nuse App\\Models\\{User, Post as P};\n",
              {{"App\\Models", none, {"group"}, none, none, V, Ext, "use App\\Models\\{User, Post as P};",
                {"User", "Post as P"}}}},
        SCase{"empty_group", LangId::Php, "<?php\nuse App\\{ };\n",
              {{"App", none, {"group"}, none, none, V, Ext, "use App\\{ };"}}},
        SCase{"function_group", LangId::Php, "<?php\nuse function App\\{f, g};\n",
              {{"App", none, {"group"}, "function", none, V, Ext, "use function App\\{f, g};", {"f", "g"}}}},
        SCase{"inside_namespace_block", LangId::Php, "<?php\nnamespace Foo {\n  use Bar\\Baz;\n}\n",
              {{"Bar\\Baz", none, {}, none, none, V, Ext, "use Bar\\Baz;"}}},
        SCase{"trait_and_closure_use_are_not_imports", LangId::Php,
              "<?php\nclass X { use SomeTrait; }\n$f = function () use ($a) { return $a; };\n", {}},
        // Keywords are case-insensitive in PHP; the search must not pass over an upper-case one.
        SCase{"upper_case_keyword", LangId::Php, "<?php\nfunction f() { return 1; }\nUSE A\\B;\n",
              {{"A\\B", none, {}, none, none, V, Ext, "USE A\\B;"}}},
        SCase{"no_imports", LangId::Php, "<?php\necho 1;\n", {}}),
    scase_name);

// Each row is a SideEffect because these calls bind no name. Single quotes are the default in the
// marker, so it gains `|double` for double quotes alone, while the modifiers name the quote style
// in both cases. A call counts when it stands at the top level, has no receiver and has a literal,
// non-empty path without `#{`. That is why `Kernel.require 'x'`, `require name` and calls inside a
// method or an `if` give nothing.
INSTANTIATE_TEST_SUITE_P(
    Ruby, Structured,
    ::testing::Values(
        SCase{"single_quoted", LangId::Ruby, "require 'json'\n",
              {{"json", "require", {"quote:single"}, "require", none, SE}}},
        SCase{"double_quoted_relative", LangId::Ruby, "require_relative \"lib/util\"\n",
              {{"lib/util", "require_relative|double", {"quote:double"}, "require_relative", none, SE}}},
        SCase{"parenthesised", LangId::Ruby, "require(\"set\")\n",
              {{"set", "require|double", {"quote:double"}, "require", none, SE}}},
        SCase{"load", LangId::Ruby, "load \"tasks.rb\"\n",
              {{"tasks.rb", "load|double", {"quote:double"}, "load", none, SE}}},
        SCase{"only_the_first_string_counts", LangId::Ruby, "require 'a', 'b'\n",
              {{"a", "require", {"quote:single"}, "require", none, SE}}},
        SCase{"not_imports", LangId::Ruby,
              "require \"plugins/#{name}\"\nrequire 'x#{y}'\nKernel.require 'x'\nrequire name\nrequire \"\"\n"
              "def f\n  require 'inner'\nend\nif x\n  require 'cond'\nend\nautoload :A, 'a'\n",
              {}}),
    scase_name);

// In the local form the variable name appears as both default and alias, and the kind is Value; a
// call whose result is dropped is a SideEffect. The modifier bare_string_argument records a call
// without parentheses, so that printing can keep that form. The assigned value must be the require
// call alone: `require("x") or {}`, a pair of locals and an assignment to a global are all passed
// over, as are an empty path and calls on a table.
INSTANTIATE_TEST_SUITE_P(
    Lua, Structured,
    ::testing::Values(
        SCase{"local_form", LangId::Lua, "local json = require(\"cjson\")\n",
              {{"cjson", "json", {}, none, "json", V}}},
        SCase{"bare_string", LangId::Lua, "require \"lfs\"\n", {{"lfs", none, {"bare_string_argument"}, none, none, SE}}},
        SCase{"long_bracket_string", LangId::Lua, "require [[socket.core]]\n",
              {{"socket.core", none, {"bare_string_argument"}, none, none, SE}}},
        SCase{"comment_inside", LangId::Lua, "local json = --[[c]] require(\"cjson\")\n",
              {{"cjson", "json", {}, none, "json", V, Ext, "", {}, false}}},
        SCase{"single_quoted_call", LangId::Lua, "require('a.b')\n", {{"a.b", none, {}, none, none, SE}}},
        // Level signs are not removed; escapes are not decoded.
        SCase{"leveled_long_string", LangId::Lua, "require [=[m]=]\n",
              {{"[=[m]=]", none, {"bare_string_argument"}, none, none, SE}}},
        SCase{"escape_kept", LangId::Lua, "require(\"a\\\\b\")\n", {{"a\\\\b", none, {}, none, none, SE}}},
        SCase{"not_imports", LangId::Lua,
              "require('')\nlocal a, b = require(\"x\"), require(\"y\")\nlocal cfg = require(\"x\") or {}\n"
              "local m = require(name)\nx = require(\"x\")\nfunction f()\n  require(\"inner\")\nend\n"
              "m.require(\"t\")\nm:require(\"u\")\n",
              {}}),
    scase_name);

// The number in the marker is the length of the keyword, which lets keyword and arguments follow
// each other without a separator. In `perl:3:useqw(floor ceil)` the first three characters are
// `use` and the rest is the argument text; `perl:2:no'redefine'` splits after two. Arguments are
// kept as written, as one modifier. `use` inside a sub or a bare block is not collected, nor is
// `require` with a quoted file name.
INSTANTIATE_TEST_SUITE_P(
    Perl, Structured,
    ::testing::Values(
        SCase{"use", LangId::Perl, "use strict;\n", {{"strict", "perl:3:use", {}, "use", none, SE}}},
        SCase{"use_with_list", LangId::Perl, "use POSIX qw(floor ceil);\n",
              {{"POSIX", "perl:3:useqw(floor ceil)", {"qw(floor ceil)"}, "use", none, SE}}},
        SCase{"no", LangId::Perl, "no warnings 'redefine';\n",
              {{"warnings", "perl:2:no'redefine'", {"'redefine'"}, "no", none, SE}}},
        SCase{"require_module", LangId::Perl, "require Foo::Bar;\n",
              {{"Foo::Bar", "perl:7:require", {}, "require", none, SE}}},
        SCase{"parent", LangId::Perl, "use parent -norequire, 'Base';\n",
              {{"parent", "perl:3:use-norequire, 'Base'", {"-norequire, 'Base'"}, "use", none, SE}}},
        SCase{"constant", LangId::Perl, "use constant PI => 3.14159;\n",
              {{"constant", "perl:3:usePI => 3.14159", {"PI => 3.14159"}, "use", none, SE}}},
        SCase{"not_imports", LangId::Perl,
              "require \"lib.pl\";\nsub f {\n  use Inner;\n}\n{\n  use Block;\n}\n", {}}),
    scase_name);

// Spec -> printed line.
struct LineCase {
  // Becomes the test name, so it must be unique among the rows of all five languages, which is why
  // each starts with its language.
  const char* name;
  LangId lang;
  std::string module;
  // An empty list means that the request does not set modifiers, and a marker in the default
  // import may then supply them.
  Strings modifiers;
  std::optional<std::string> default_import;
  std::optional<std::string> alias;
  // An empty string is not the same as no value: for Swift it asks for no kind keyword and so
  // overrides the one in the marker.
  std::optional<std::string> import_kind;
  std::string want;
};
// Keeps failure output down to the row's name instead of a byte dump.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Stateless fixture for the printing rows, which need no source and no parser.
class Line : public ::testing::TestWithParam<LineCase> {};

// Sets just the fields the rows vary. The others keep their defaults, so the printed line depends
// on these five alone.
TEST_P(Line, Prints) {
  const LineCase& c = GetParam();
  ImportSpec spec;
  spec.module = c.module;
  spec.modifiers = c.modifiers;
  spec.default_import = c.default_import;
  spec.alias = c.alias;
  spec.import_kind = c.import_kind;
  EXPECT_EQ(generate_import_line_for_lang(c.lang, spec), c.want);
}

// A field set in the request comes before the marker, and the marker before the language's
// default. For Swift, `@preconcurrency` replaces both marker attributes while the marker's `class`
// stays. A marker that cannot be used is ignored as a whole: `perl:4:use x` would cut out "use "
// with its space, which is no keyword, and `perl:9:use` asks for more characters than there are,
// so both print a plain `use x;`. A length too large for an integer ends the same way. Perl skips
// blank modifiers and joins the rest with spaces.
INSTANTIATE_TEST_SUITE_P(
    All, Line,
    ::testing::Values(
        LineCase{"swift_plain", LangId::Swift, "Foundation", {}, none, none, none, "import Foundation"},
        LineCase{"swift_marker", LangId::Swift, "A.B", {}, "__qor_swift_import:@testable,@_exported|class", none, none,
                 "@testable @_exported import class A.B"},
        // The request's attributes replace the marker's; the marker's kind stays.
        LineCase{"swift_modifiers_replace_marker", LangId::Swift, "A.B", {"@preconcurrency"},
                 "__qor_swift_import:@testable,@_exported|class", none, none, "@preconcurrency import class A.B"},
        LineCase{"swift_empty_kind_overrides_marker", LangId::Swift, "A.B", {},
                 "__qor_swift_import:@testable,@_exported|class", none, "", "@testable @_exported import A.B"},
        LineCase{"swift_marker_without_bar", LangId::Swift, "A.B", {}, "__qor_swift_import:@testable", none, none,
                 "@testable import A.B"},
        LineCase{"swift_comma_in_attribute_splits", LangId::Swift, "A.B", {}, "__qor_swift_import:@_spi(A,B)|", none,
                 none, "@_spi(A B) import A.B"},
        LineCase{"swift_foreign_default_ignored", LangId::Swift, "A.B", {}, "Foo", none, none, "import A.B"},
        LineCase{"php_plain", LangId::Php, "App\\Models\\User", {}, none, none, none, "use App\\Models\\User;"},
        LineCase{"php_alias_and_kind", LangId::Php, "App\\f", {}, none, "g", "function", "use function App\\f as g;"},
        LineCase{"php_empty_kind_and_alias", LangId::Php, "App\\X", {"group"}, "d", "", "", "use App\\X;"},
        LineCase{"ruby_default", LangId::Ruby, "json", {}, none, none, none, "require 'json'"},
        LineCase{"ruby_marker", LangId::Ruby, "lib/util", {}, "require_relative|double", none, none,
                 "require_relative \"lib/util\""},
        LineCase{"ruby_unknown_kind", LangId::Ruby, "x", {}, none, none, "autoload", "require 'x'"},
        LineCase{"ruby_double_wins", LangId::Ruby, "x", {"quote:single", "quote:double"}, none, none, none,
                 "require \"x\""},
        LineCase{"ruby_kind_over_marker", LangId::Ruby, "x", {}, "load|single", none, "require_relative",
                 "require_relative 'x'"},
        LineCase{"ruby_no_escaping", LangId::Ruby, "it's", {}, none, none, none, "require 'it's'"},
        LineCase{"lua_local", LangId::Lua, "cjson", {}, "json", none, none, "local json = require(\"cjson\")"},
        LineCase{"lua_bare", LangId::Lua, "lfs", {"x", "bare_string_argument"}, none, none, none, "require \"lfs\""},
        LineCase{"lua_alias_as_local", LangId::Lua, "m", {}, none, "n", none, "local n = require(\"m\")"},
        LineCase{"lua_empty_default_suppresses_alias", LangId::Lua, "m", {}, "", "x", none, "require(\"m\")"},
        LineCase{"lua_escaping", LangId::Lua, "a\\b\"c", {}, none, none, none, "require(\"a\\\\b\\\"c\")"},
        LineCase{"perl_plain", LangId::Perl, "strict", {}, none, none, none, "use strict;"},
        LineCase{"perl_marker", LangId::Perl, "POSIX", {}, "perl:3:useqw(floor ceil)", none, none,
                 "use POSIX qw(floor ceil);"},
        LineCase{"perl_modifiers_win", LangId::Perl, "List::Util", {"qw(max)", " ", "min"}, "perl:3:useqw(x)", none,
                 none, "use List::Util qw(max) min;"},
        LineCase{"perl_kind_over_marker", LangId::Perl, "x", {}, "perl:3:useqw(x)", none, "no", "no x qw(x);"},
        LineCase{"perl_require_marker", LangId::Perl, "Foo::Bar", {}, "perl:7:require", none, none,
                 "require Foo::Bar;"},
        LineCase{"perl_plus_length", LangId::Perl, "W", {}, "perl:+2:no'x'", none, none, "no W 'x';"},
        LineCase{"perl_bad_keyword_ignored", LangId::Perl, "x", {}, "perl:4:use x", none, none, "use x;"},
        LineCase{"perl_length_too_long", LangId::Perl, "x", {}, "perl:9:use", none, none, "use x;"},
        LineCase{"perl_length_overflow", LangId::Perl, "x", {}, "perl:99999999999999999999999:no", none, none,
                 "use x;"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// A statement printed from its own recorded fields gives its source back.
TEST(ScriptingImports, StatementsPrintBackAsWritten) {
  // The sources use forms that a printer would not choose by default, such as double quotes in
  // Ruby or a Lua call without parentheses. They come back right only if the recorded fields carry
  // that detail.
  const struct {
    LangId lang;
    const char* source;
  } cases[] = {
      {LangId::Swift, "@_exported @testable import class A.B"},
      {LangId::Swift, "import struct Foundation.Date"},
      {LangId::Ruby, "require_relative \"lib/util\""},
      {LangId::Ruby, "load 'x'"},
      {LangId::Lua, "local json = require(\"cjson\")"},
      {LangId::Lua, "require \"lfs\""},
      {LangId::Perl, "use POSIX qw(floor ceil);"},
      {LangId::Perl, "no warnings 'redefine';"},
      {LangId::Php, "<?php\nuse function App\\Support\\format as fmt;"},
  };
  for (const auto& c : cases) {
    const ImportBlock block = collect(c.lang, c.source);
    ASSERT_EQ(block.imports.size(), 1u) << c.source;
    const ImportStatement& st = block.imports.front();
    // Throws if the detail is of another kind, which GoogleTest reports as a failure. The
    // reference stays valid because the block lives until the end of the iteration.
    const auto& detail = std::get<ImportDetail::Structured>(st.detail.value);
    // Names are not copied, so the table has no PHP group, whose members are stored there.
    ImportSpec spec;
    spec.module = st.module_path;
    spec.default_import = st.default_import;
    spec.modifiers = detail.modifiers;
    spec.alias = detail.alias;
    spec.import_kind = detail.import_kind;
    // Compared with the raw text and not with the source, since the PHP source also holds the
    // opening tag.
    EXPECT_EQ(generate_import_line_for_lang(c.lang, spec), st.raw_text);
  }
}

// Swift alone has a standard group among these languages. "Foundation" is tried for the other four
// because it would be Stdlib under the Swift rules.
TEST(ScriptingImports, ClassifyGroup) {
  EXPECT_EQ(classify_group_for_lang(LangId::Swift, "SwiftUI.View"), Std);
  EXPECT_EQ(classify_group_for_lang(LangId::Swift, "Alamofire"), Ext);
  for (LangId lang : {LangId::Php, LangId::Ruby, LangId::Lua, LangId::Perl})
    EXPECT_EQ(classify_group_for_lang(lang, "Foundation"), Ext);
}

// The clauses of `use A\B, C\D;` one by one, and as statements of their own.
TEST(ScriptingImports, PhpUseClauses) {
  const struct {
    // A keyword such as `function` is written once in the statement but applies to each clause, so
    // both expected entries of the third case start with it.
    std::string source;
    Strings modules;  // with the clause's alias and kind
  } cases[] = {
      {"<?php\nuse A\\B, C\\D;\n", {"A\\B", "C\\D"}},
      {"<?php\nuse A\\B as X,\n    C\\D,\n    E;\n", {"A\\B as X", "C\\D", "E"}},
      {"<?php\nuse function A\\f, B\\g as h;\n", {"function A\\f", "function B\\g as h"}},
      {"<?php\nuse A\\B;\n", {"A\\B"}},
  };
  // Writes alias and kind into one string, so a single list comparison covers all three parts of a
  // clause.
  const auto show = [](const std::string& module, const std::optional<std::string>& alias,
                       const std::optional<std::string>& kind) {
    return (kind ? *kind + " " : "") + module + (alias ? " as " + *alias : "");
  };
  for (const auto& c : cases) {
    // The handler is called directly because the tree is needed again: the clause functions below
    // read the same source and tree from which the statement came.
    const auto tree = parse(LangId::Php, c.source);
    const ImportBlock block = handler_for_lang(LangId::Php)->parse_imports(c.source, tree);
    ASSERT_EQ(block.imports.size(), 1u);
    Strings clauses, statements;
    for (const auto& clause : php::use_clauses(c.source, tree, block.imports.front())) {
      clauses.push_back(show(clause.module, clause.alias, clause.import_kind));
      // Checks that the clause range starts at the clause's first visible character. If it began
      // with the space or line break after a comma, the trimmed text would be found later than the
      // start of the range. This relies on no clause text occurring earlier in the source.
      EXPECT_EQ(c.source.find(text::trim_whitespace(c.source.substr(clause.range.start, clause.range.end - clause.range.start))),
                clause.range.start);
    }
    EXPECT_EQ(clauses, c.modules) << c.source;
    // Replaces the one partial statement by a statement for each clause, in the order written.
    for (const auto& st : php::with_every_clause(c.source, tree, block.imports)) {
      const auto& d = std::get<ImportDetail::Structured>(st.detail.value);
      statements.push_back(show(st.module_path, d.alias, d.import_kind));
      // The new statements keep the range of the whole `use`, so statements that came from the
      // same line can be recognised by their equal ranges.
      EXPECT_EQ(st.byte_range, block.imports.front().byte_range);
    }
    EXPECT_EQ(statements, c.modules) << c.source;
  }
}

// Realistic files, read from disk through the registry.
TEST(ScriptingImports, HandWrittenFixtures) {
  // Lists the modules of a fixture in source order and marks those not fully recorded, so one
  // comparison covers both.
  const auto modules_of = [](std::string_view name, LangId lang) {
    auto r = parse_file_imports(std::string(::qor::test::fixtures_dir()) + "/imports_corpus/" + std::string(name), lang);
    // Throws because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
    // An unreadable fixture thus fails the test instead of looking like a file without imports.
    if (!r) throw std::runtime_error(r.error().message());
    Strings modules;
    for (const auto& st : r->block.imports) modules.push_back(st.module_path + (st.fully_recorded ? "" : " (partial)"));
    return modules;
  };
  EXPECT_EQ(modules_of("app.swift", LangId::Swift), (Strings{"Foundation", "Settings", "Kit.Version", "UIKit", "AppKit"}));
  EXPECT_EQ(modules_of("Controller.php", LangId::Php),
            (Strings{"App\\Models\\User", "App\\Models", "App\\Support\\format_date", "Illuminate\\Http\\Request (partial)"}));
  EXPECT_EQ(modules_of("tasks.rb", LangId::Ruby), (Strings{"json", "net/http", "lib/config", "tasks/extra.rake"}));
  EXPECT_EQ(modules_of("init.lua", LangId::Lua), (Strings{"cjson", "lfs", "config.options", "socket.core"}));
  // The module warnings is expected twice: repeated statements for the same module are not merged.
  EXPECT_EQ(modules_of("Report.pm", LangId::Perl),
            (Strings{"strict", "warnings", "POSIX", "parent", "constant", "warnings", "Data::Dumper"}));
  // A file that does not parse still gives the declarations the tree holds.
  const Strings broken = modules_of("broken.swift", LangId::Swift);
  // Guards the call to front, which is undefined on an empty vector.
  ASSERT_FALSE(broken.empty());
  EXPECT_EQ(broken.front(), "Foundation");
}

// Imports after a construct nested far deeper than a recursive walk's stack allows are found.
TEST(ScriptingImports, DeepNestingDoesNotOverflowTheStack) {
  // A recursive walk needs a stack frame for each level. At 100 bytes a frame, 100000 levels would
  // take about 10 MB, more than the 8 MB stack that is common on Linux.
  constexpr int kDepth = 100000;
  // The round parentheses matter: with braces, the count and the character would be taken as a
  // list of two characters.
  const std::string open(kDepth, '['), close(kDepth, ']');
  // Apart from the Perl case, the nested value comes before the import, so the walk has to get
  // past it to find the statement.
  const struct {
    LangId lang;
    std::string source;
    std::string module;
  } cases[] = {
      {LangId::Swift, "let x = " + open + close + "\nimport Foundation\n", "Foundation"},
      {LangId::Php, "<?php\n$x = " + open + close + ";\nuse A\\B;\n", "A\\B"},
      // The statement itself nests deeply: looking for comments inside it must not recurse either.
      {LangId::Perl, "use constant X => " + open + close + ";\n", "constant"},
      {LangId::Lua, "local t = " + std::string(kDepth, '{') + std::string(kDepth, '}') + "\nrequire('m')\n", "m"},
      {LangId::Ruby, "x = " + open + close + "\nrequire 'm'\n", "m"},
  };
  for (const auto& c : cases) {
    const ImportBlock block = collect(c.lang, c.source);
    // Names the language rather than the source, which is more than 200000 characters long. The
    // check also protects the front call that follows.
    ASSERT_EQ(block.imports.size(), 1u) << parser::lang_name(c.lang);
    EXPECT_EQ(block.imports.front().module_path, c.module);
  }
}

}  // namespace
}  // namespace qor::imports::test
