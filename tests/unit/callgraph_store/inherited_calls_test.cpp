/*
 * Checks how supertypes and imports are read from the text of Java and Kotlin sources. Each source
 * first goes through blank_jvm_comments_and_strings; type_header then finds the declaration of a
 * named type in the result, and declared_supertypes lists the supertypes that header names, by the
 * rules of the given language. The import test passes the same kind of blanked text to
 * jvm_imports. Blanking comes first because the sources hold declarations and imports inside
 * comments and strings that must not count.
 */
#include "callgraph_store/inherited_calls.h"

#include <gtest/gtest.h>

namespace qor::callgraph_store {
namespace {

using Strings = std::vector<std::string>;

// Declarations as real projects write them: the supertypes of each, read from the file's text.
TEST(InheritedCalls, SupertypesOfDeclarationHeaders) {
  // The expected supertypes stand in declaration order, without type arguments, constructor
  // arguments or annotations, but with their package if the source wrote one, as in
  // java.io.Serializable.
  struct Case {
    const char* name;
    std::string text;
    std::string type;
    JvmLang lang;
    Strings supertypes;
  };
  // An extends inside type parameters is a bound: K extends Comparable<K> must not yield
  // Comparable. Types after permits are subtypes, so Shape yields Base alone. In Kotlin a line
  // break ends a bodiless declaration, unless a colon or comma leaves the list open, as in
  // Registry.
  const Case cases[] = {
      {"one line", "abstract static class Sync extends AbstractQueuedSynchronizer {\n", "Sync", JvmLang::Java,
       {"AbstractQueuedSynchronizer"}},
      {"over lines, qualified",
       "public abstract class AbstractQueuedSynchronizer\n    extends AbstractOwnableSynchronizer\n"
       "    implements java.io.Serializable {\n",
       "AbstractQueuedSynchronizer", JvmLang::Java, {"AbstractOwnableSynchronizer", "java.io.Serializable"}},
      {"brace on its own line", "private final class Worker\n    extends AbstractQueuedSynchronizer\n"
                                "    implements Runnable\n{\n",
       "Worker", JvmLang::Java, {"AbstractQueuedSynchronizer", "Runnable"}},
      {"generic bounds and arguments",
       "public class ConcurrentSkipListMap<K extends Comparable<K>, V> extends AbstractMap<K, V>\n"
       "    implements ConcurrentNavigableMap<K, V>, Cloneable {\n",
       "ConcurrentSkipListMap", JvmLang::Java, {"AbstractMap", "ConcurrentNavigableMap", "Cloneable"}},
      {"interface extending interfaces", "public interface BlockingDeque<E> extends BlockingQueue<E>, Deque<E> {\n",
       "BlockingDeque", JvmLang::Java, {"BlockingQueue", "Deque"}},
      {"record components", "record Pair(Object a, Object b) implements Comparable<Pair> {\n", "Pair", JvmLang::Java,
       {"Comparable"}},
      {"sealed with permits", "sealed class Shape extends Base permits Circle, Square {\n", "Shape", JvmLang::Java,
       {"Base"}},
      {"annotated type", "class Holder extends @Immutable Base {\n", "Holder", JvmLang::Java, {"Base"}},
      {"a doc comment naming another class first",
       "/** Unlike class Sync extends Other, this one: */\nclass Sync extends Real {\n", "Sync", JvmLang::Java,
       {"Real"}},
      {"no supertypes", "public class Plain {\n    class Inner extends Base {}\n}\n", "Plain", JvmLang::Java, {}},
      {"kotlin after the primary constructor",
       "internal abstract class AbstractChannel<E>(\n    onUndeliveredElement: OnUndeliveredElement<E>?\n"
       ") : AbstractSendChannel<E>(onUndeliveredElement), Channel<E> {\n",
       "AbstractChannel", JvmLang::Kotlin, {"AbstractSendChannel", "Channel"}},
      {"kotlin delegation and where clause",
       "class Wrapper<T>(inner: Sink<T>) : Sink<T> by inner, Closeable where T : Any {\n", "Wrapper",
       JvmLang::Kotlin, {"Sink", "Closeable"}},
      {"kotlin without a body stops at its line", "class Empty : Base()\nclass Next : Other() {\n", "Empty",
       JvmLang::Kotlin, {"Base"}},
      {"kotlin list going on on the next line", "object Registry :\n    Base(),\n    Closeable\n", "Registry",
       JvmLang::Kotlin, {"Base", "Closeable"}},
  };
  for (const Case& c : cases) {
    const std::string code = blank_jvm_comments_and_strings(c.text);
    const auto header = type_header(code, 0, c.type, c.lang);
    // Plain needs a header too: a declaration without supertypes gives an empty list, which
    // differs from finding no declaration.
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(declared_supertypes(*header, c.lang), c.supertypes) << c.name;
  }
}

// Sync appears in a comment, in a string and as a variable's type. Blanking removes the first two,
// and the third has no class keyword before it.
TEST(InheritedCalls, NoHeaderWhereNoDeclarationNamesTheType) {
  const std::string code = blank_jvm_comments_and_strings(
      "// class Sync extends Base\nString s = \"class Sync extends Other\";\nSync sync = new Sync();\n");
  EXPECT_FALSE(type_header(code, 0, "Sync", JvmLang::Java));
}

TEST(InheritedCalls, ImportsByTheNamesTheyBind) {
  const std::string code = blank_jvm_comments_and_strings(
      "package java.util.concurrent;\n\n"
      "import java.util.concurrent.locks.AbstractQueuedSynchronizer;\n"
      "import static java.util.Objects.requireNonNull;\n"
      "import java.util.*; import java.io.Serializable;\n"
      "// import fake.Commented;\n"
      "import kotlinx.coroutines.Job as CoroutineJob\n");
  const JvmImports imports = jvm_imports(code);
  // An alias replaces the imported name as the key, so Job is found under CoroutineJob only. The
  // static import binds a member, not a type, and must show up in neither collection.
  const std::map<std::string, std::string, std::less<>> single = {
      {"AbstractQueuedSynchronizer", "java.util.concurrent.locks.AbstractQueuedSynchronizer"},
      {"Serializable", "java.io.Serializable"},
      {"CoroutineJob", "kotlinx.coroutines.Job"}};
  EXPECT_EQ(imports.single, single);
  // The package is kept without its trailing star: java.util.* becomes java.util.
  EXPECT_EQ(imports.wildcard, Strings{"java.util"});
}

}  // namespace
}  // namespace qor::callgraph_store
