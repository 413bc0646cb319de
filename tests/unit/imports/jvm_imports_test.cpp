// The Scala, Java and Kotlin import handlers: their collection tables, printers and groups; the
// Kotlin walk over a deeply nested file must not overflow the stack.
#include <gtest/gtest.h>

#include "imports/java/java.h"
#include "imports/kotlin/kotlin.h"
#include "imports/scala/scala.h"
#include "structured_test_support.h"

namespace qor::imports::test {
namespace {

using Names = std::vector<std::string>;

// Runs once for every row of the three suites below. The whole vectors are compared, so a missing,
// extra or reordered statement fails the row just as a wrong field does.
TEST_P(StructuredCollect, GivesTheStatements) {
  const SCase& c = GetParam();
  EXPECT_EQ(structured(c.lang, c.source), c.want);
}

// A wildcard standing alone goes into the default as "*" with the "wildcard" modifier, whichever
// syntax wrote it; inside braces it stays a name, "_", and sets neither. A rename moves the last
// segment out of the path: `a.b.C` keeps module "a.b.C", but `a.b.C as D` gives module "a.b" and
// the name "C as D". Both arrows and `as` are stored with " as ". Imports inside an object or a
// method body are left out.
INSTANTIATE_TEST_SUITE_P(
    Scala, StructuredCollect,
    ::testing::Values(
        SCase{"arrow_rename_in_braces", LangId::Scala, "import scala.collection.mutable.{Map => MMap, Set}\n",
              {{"scala.collection.mutable", {"Map as MMap", "Set"}, none, {}, none, none, V, Std,
                "import scala.collection.mutable.{Map => MMap, Set}"}}},
        SCase{"wildcards_of_both_syntaxes", LangId::Scala, "import a.b._\nimport a.b.*\n",
              {{"a.b", {}, "*", {"wildcard"}, none, none, V, Ext, "import a.b._"},
               {"a.b", {}, "*", {"wildcard"}, none, none, V, Ext, "import a.b.*"}}},
        SCase{"given", LangId::Scala, "import a.b.given\n",
              {{"a.b", {}, "given", {}, none, "given", V, Ext, "import a.b.given"}}},
        SCase{"plain_path", LangId::Scala, "import a.b.C\n", {{"a.b.C", {}, none, {}, none, none, V, Ext, "import a.b.C"}}},
        SCase{"scala3_single_rename", LangId::Scala, "import a.b.C as D\n",
              {{"a.b", {"C as D"}, none, {}, none, none, V, Ext, "import a.b.C as D"}}},
        SCase{"several_paths_kept_whole", LangId::Scala, "import a.b, c.d\n",
              {{"a.b, c.d", {}, none, {"raw-multi"}, none, none, V, Ext, "import a.b, c.d"}}},
        SCase{"selectors_with_wildcard_given_and_scala3_rename", LangId::Scala, "import a.b.{C as D, given, _}\n",
              {{"a.b", {"C as D", "given", "_"}, none, {}, none, none, V, Ext, "import a.b.{C as D, given, _}"}}},
        // A hidden member stays a rename to "_": read as a plain name it would become an import.
        SCase{"hidden_member", LangId::Scala, "import a.b.{Map => _, _}\n",
              {{"a.b", {"Map as _", "_"}, none, {}, none, none, V, Ext, "import a.b.{Map => _, _}"}}},
        SCase{"nested_imports_are_not_listed", LangId::Scala,
              "package p\nimport java.io.File\nobject O { import x.y }\nclass K { def f = { import z.w; 1 } }\n",
              {{"java.io.File", {}, none, {}, none, none, V, Std, "import java.io.File"}}}),
    scase_name);

// Unlike in Scala and Kotlin, a wildcard here leaves the default empty and shows only as a
// modifier, after "static" when both are present. A static member stays part of the path, as in
// "a.B.x". The raw text includes the semicolon. A comment within the path is kept in the module
// text, and the closing `false` expects the statement to be marked as not fully recorded; its
// group still follows from the leading "java.".
INSTANTIATE_TEST_SUITE_P(
    Java, StructuredCollect,
    ::testing::Values(
        SCase{"plain", LangId::Java, "package a;\nimport java.util.List;\nclass X {}\n",
              {{"java.util.List", {}, none, {}, none, none, V, Std, "import java.util.List;"}}},
        SCase{"static_wildcard", LangId::Java, "import static org.junit.Assert.*;\n",
              {{"org.junit.Assert", {}, none, Mods{"static", "wildcard"}, none, none, V, Ext,
                "import static org.junit.Assert.*;"}}},
        SCase{"static_member_and_package_wildcard", LangId::Java, "import static a.B.x;\nimport javax.swing.*;\n",
              {{"a.B.x", {}, none, {"static"}, none, none, V, Ext, "import static a.B.x;"},
               {"javax.swing", {}, none, {"wildcard"}, none, none, V, Std, "import javax.swing.*;"}}},
        SCase{"unqualified_name_is_not_listed", LangId::Java, "import Foo;\nimport a.Foo;\n",
              {{"a.Foo", {}, none, {}, none, none, V, Ext, "import a.Foo;"}}},
        SCase{"comment_inside_is_not_recorded", LangId::Java, "import java.util./* x */List;\n",
              {{"java.util./* x */List", {}, none, {}, none, none, V, Std, "import java.util./* x */List;", false}}}),
    scase_name);

// An alias is expected twice, in the default and in the alias field, so a change to one must keep
// the other in step. A file with no imports must give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Kotlin, StructuredCollect,
    ::testing::Values(
        SCase{"alias", LangId::Kotlin, "import a.b.C as D\n",
              {{"a.b.C", {}, "D", {}, "D", none, V, Ext, "import a.b.C as D"}}},
        SCase{"wildcard", LangId::Kotlin, "import a.b.*\n", {{"a.b", {}, "*", {"wildcard"}, none, none, V, Ext, "import a.b.*"}}},
        SCase{"after_package_in_document_order", LangId::Kotlin,
              "package p\n\nimport kotlin.collections.List\nimport kotlinx.coroutines.launch\nfun f() {}\n",
              {{"kotlin.collections.List", {}, none, {}, none, none, V, Std, "import kotlin.collections.List"},
               {"kotlinx.coroutines.launch", {}, none, {}, none, none, V, Ext, "import kotlinx.coroutines.launch"}}},
        SCase{"no_imports", LangId::Kotlin, "fun main() = println(1)\n", {}}),
    scase_name);

// A wildcard can reach the printer as a modifier, as a default of "_", as a namespace of "*" or as
// a path suffix, and each must print one selector. "scala2" alone decides the spelling: `_` and
// `=>` with it, `*` and `as` without.
TEST(ScalaPrinter, Table) {
  struct {
    OwnedSpec spec;
    std::string want;
  } cases[] = {
      {{"a.b", {}, {"wildcard"}}, "import a.b.*"},
      {{"a.b", {}, {"wildcard", "scala2"}}, "import a.b._"},
      {{"a.b", {}, {}, "_"}, "import a.b.*"},
      {{"a.b", {}, {}, none, "*"}, "import a.b.*"},
      {{"a.b._"}, "import a.b.*"},
      {{"a.b.*", {}, {"scala2"}}, "import a.b._"},
      {{"a.b.given"}, "import a.b.given"},
      {{"a.b", {}, {}, "given"}, "import a.b.given"},
      {{"a.b", {}, {}, none, none, none, "given"}, "import a.b.given"},
      {{"a.b.C"}, "import a.b.C"},
      {{"a.b", {"C as D"}}, "import a.b.C as D"},
      {{"a.b", {"C => D"}}, "import a.b.C as D"},
      {{"a.b", {"C as D"}, {"scala2"}}, "import a.b.{C => D}"},
      {{"a.b", {"z", "y as x"}}, "import a.b.{y as x, z}"},
      {{"a.b", {"Map => MMap", " Set ", "*"}, {"scala2"}}, "import a.b.{Map => MMap, Set, _}"},
      {{"a.b", {"  ", ""}}, "import a.b"},
      {{"a.b", {}, {"scala2"}, none, none, "D"}, "import a.{b => D}"},
      {{"a.b", {}, {}, none, none, "D"}, "import a.b as D"},
      {{"ab", {}, {"scala2"}, none, none, "D"}, "import ab as D"},
  };
  // Names are trimmed, blank ones dropped, and "z", "y as x" comes out as `{y as x, z}`. One
  // rename needs no braces, except in Scala 2. A Scala 2 alias splits the path at its last dot,
  // "a.b" with "D" becoming `a.{b => D}`; "ab" has no dot to split at, so it keeps the `as` form.
  for (const auto& c : cases) EXPECT_EQ(scala::generate_scala_import_line(c.spec.view()), c.want) << c.want;
}

// Static names print one full statement each, joined by a newline with none at the end. Without
// "static", the names, alias, namespace and any default other than "*" leave no trace in the
// output.
TEST(JavaPrinter, Table) {
  struct {
    OwnedSpec spec;
    std::string want;
  } cases[] = {
      {{"java.util.List"}, "import java.util.List;"},
      {{"org.junit.Assert", {}, {"static", "wildcard"}}, "import static org.junit.Assert.*;"},
      {{"java.util", {}, {"wildcard"}}, "import java.util.*;"},
      {{"a.B", {"x", "y"}, {"static"}}, "import static a.B.x;\nimport static a.B.y;"},
      {{"a.B", {"x"}, {}, "D", "N", "A"}, "import a.B;"},  // names only in the static form
      {{"java.io", {}, {}, "*"}, "import java.io.*;"},      // a default of "*" is the wildcard
      {{"org.junit.Assert", {}, {"static"}, "*"}, "import static org.junit.Assert.*;"},
  };
  for (const auto& c : cases) EXPECT_EQ(java::generate_java_import_line(c.spec.view()), c.want) << c.want;
}

// A wildcard wins over an alias, since Kotlin cannot rename a star import. A path already ending
// in ".*" gets no second star, and names are ignored.
TEST(KotlinPrinter, Table) {
  struct {
    OwnedSpec spec;
    std::string want;
  } cases[] = {
      {{"a.b.C", {}, {}, none, none, "D"}, "import a.b.C as D"},
      {{"a.b.*"}, "import a.b.*"},
      {{"a.b", {}, {}, "*"}, "import a.b.*"},
      {{"a.b", {}, {"wildcard"}, none, none, "X"}, "import a.b.*"},
      {{"a.b.C", {}, {}, "E", none, "D"}, "import a.b.C as D"},  // the alias before a default
      {{"a.b.C", {}, {}, "E"}, "import a.b.C as E"},
      {{"a.b.C", {"n"}}, "import a.b.C"},
  };
  for (const auto& c : cases) EXPECT_EQ(kotlin::generate_kotlin_import_line(c.spec.view()), c.want) << c.want;
}

// Printing a collected statement again gives back its text.
TEST(JvmPrinters, CollectedStatementsPrintBack) {
  // Only lines already in the printer's own spelling can come back unchanged. `import a.b._` would
  // return as `import a.b.*`, so it has no row here.
  struct { LangId lang; std::string_view line; } cases[] = {
      {LangId::Java, "import java.util.List;"},       {LangId::Java, "import static org.junit.Assert.*;"},
      {LangId::Java, "import static a.B.x;"},         {LangId::Java, "import javax.swing.*;"},
      {LangId::Kotlin, "import a.b.C as D"},          {LangId::Kotlin, "import a.b.*"},
      {LangId::Kotlin, "import kotlin.io.println"},   {LangId::Scala, "import a.b.C"},
      {LangId::Scala, "import a.b.*"},                {LangId::Scala, "import a.b.given"},
      {LangId::Scala, "import a.b.{C as D, E}"},      {LangId::Scala, "import a.b.C as D"},
  };
  for (const auto& c : cases) {
    const ImportBlock block = collect(c.lang, c.line);
    // Stops the test before `imports[0]` is read from an empty block.
    ASSERT_EQ(block.imports.size(), 1u) << c.line;
    EXPECT_EQ(generate_import_line_for_lang(c.lang, spec_of(block.imports[0]).view()), c.line);
  }
  // Scala 2 text comes back in Scala 2 when the request says so.
  const ImportBlock block = collect(LangId::Scala, "import a.b.{Map => MMap, Set}");
  // Collection has stored the rename as "Map as MMap", losing the arrow. Without the added
  // modifier the line would print as `{Map as MMap, Set}`.
  OwnedSpec spec = spec_of(block.imports.at(0));
  spec.modifiers.push_back("scala2");
  EXPECT_EQ(scala::generate_scala_import_line(spec.view()), "import a.b.{Map => MMap, Set}");
}

// Prefixes must match a whole path segment, so "javafx", "scalaz" and "kotlinx" are external. The
// languages differ on a bare root: "java" and "javax" are standard for Kotlin but external for
// Java, which wants something after the dot.
TEST(JvmGroups, Table) {
  struct { LangId lang; std::string_view path; ImportGroup group; } cases[] = {
      {LangId::Scala, "javax.swing", Std},       {LangId::Scala, "scala", Std},     {LangId::Scala, "java.", Std},
      {LangId::Scala, "scala.util.Try", Std},    {LangId::Scala, "javafx.scene", Ext}, {LangId::Scala, "scalaz", Ext},
      {LangId::Java, "javax.swing.JFrame", Std}, {LangId::Java, "java.util", Std},  {LangId::Java, "javax", Ext},
      {LangId::Java, "java", Ext},               {LangId::Java, "javafx.scene", Ext},
      {LangId::Kotlin, "kotlin.collections.List", Std}, {LangId::Kotlin, "java.io.File", Std},
      {LangId::Kotlin, "java", Std},             {LangId::Kotlin, "javax", Std},    {LangId::Kotlin, "kotlin", Std},
      {LangId::Kotlin, "kotlinx.coroutines", Ext},
  };
  // The language is printed with the path because the same path, such as "java", is expected in
  // different groups.
  for (const auto& c : cases)
    EXPECT_EQ(classify_group_for_lang(c.lang, c.path), c.group) << parser::lang_name(c.lang) << " " << c.path;
}

// 100,000 nested parentheses after the imports, around a text that holds the keyword so that the
// walk cannot pass over them: it goes all the way down without recursing.
TEST(KotlinDepth, HundredThousandNestedParentheses) {
  // The innermost text is a Kotlin string literal, so it must not be counted as a third import.
  const std::string source = nested("import a.b.C\nimport d.*\nval x = ", "(", "\"import\"", ")", 100000) + "\n";
  const std::vector<SWant> got = structured(LangId::Kotlin, source);
  // Guards the two index reads below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].module, "a.b.C");
  // The star is cut from `d.*`, leaving a module of one segment.
  EXPECT_EQ(got[1].module, "d");
}

}  // namespace
}  // namespace qor::imports::test
