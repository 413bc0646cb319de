// Methods a Java or Kotlin class inherits, for the heuristic pass (heuristics.h): a call by bare
// name (`compareAndSetState(0, 1)`), or through `this.` or `super.`, inside a class reaches the
// class's own method of that name, else the first one up the types the class extends and
// implements, across files; a bare call not found there tries the enclosing classes the same way.
// A supertype's name is looked up the way the language's source reads it: a qualified name
// (`java.util.AbstractMap`), a type of the same file (the nearest enclosing scope first), a
// single-type import, the same directory (the same package), then a wildcard import. A name that
// none of these decides, or that several types fit, ends that branch of the walk.
//
// What it does not do: generic type arguments, classes outside the project, nor the Kotlin and
// Java of one hierarchy together (the candidates are of the caller's language).
//
// The type nodes come from the store once per pass; each file whose types are walked is read once
// per pass, its declaration headers and imports cut from its text without a parser. After `read`,
// any number of threads may ask at once (the files read are kept under a lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/heuristics.h"
#include "callgraph_store/receiver_text.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// The text with comments, string and character literals replaced by spaces (line ends kept), so
// that offsets and lines stay those of the text.
std::string blank_jvm_comments_and_strings(std::string_view text);

// The supertypes the header of a type declaration names, in written order (qualified names as
// written, generic arguments, constructor arguments and annotations dropped). `header` is the
// text after the type's name up to its body: Java `extends A implements B, C`, Kotlin
// `(val x: Int) : A(x), B`.
std::vector<std::string> declared_supertypes(std::string_view header, JvmLang lang);

// The header of the declaration of type `name` that begins at or after `from` in `code` (a text
// blank_jvm_comments_and_strings made): the text after the name up to the body's '{' (or, where
// there is no body, the end of the declaration); nothing when no such declaration is found.
std::optional<std::string_view> type_header(std::string_view code, std::size_t from, std::string_view name,
                                            JvmLang lang);

// One file's imports: single-type imports by the name they bind, and the packages of wildcard
// imports, as written with '.'.
struct JvmImports {
  std::map<std::string, std::string, std::less<>> single;
  std::vector<std::string> wildcard;
};
JvmImports jvm_imports(std::string_view code);

// Whether a call is one the walk decides: a Java or Kotlin call by bare name, or through `this`
// or `super`.
bool calls_through_own_class(const MemberCall& call);

class InheritedMethods {
 public:
  // Reads the Java and Kotlin type nodes of the store; files are read below `project_root`.
  static tl::expected<std::unique_ptr<InheritedMethods>, CallgraphStoreError> read(
      db::Connection& conn, const std::filesystem::path& project_root);

  // The candidate (of the call's method and language) that the walk from the caller's class
  // reaches first; null when none.
  const MethodCandidate* target(const MemberCall& call, const std::vector<MethodCandidate>& candidates) const;

 private:
  struct Type {
    std::string file_path;
    std::string scoped_name;
    std::string name;
    std::uint32_t row = 0;       // the node's first row, 0-based
    std::string qualified_path;  // the file's directory, then the scoped name, joined by '/'
  };
  // What one file says about its types: each type's supertypes (by index into types_) as written.
  struct FileFacts {
    JvmImports imports;
    std::unordered_map<std::size_t, std::vector<std::string>> supertypes;
  };

  InheritedMethods() = default;
  std::shared_ptr<const FileFacts> facts(const std::string& file) const;
  std::optional<std::size_t> type_in_file(const std::string& file, std::string_view scoped_name) const;
  // The type `name`, as written in the header of type `from`, denotes.
  std::optional<std::size_t> resolve_supertype(std::size_t from, std::string_view name, const FileFacts& facts) const;
  std::optional<std::size_t> unique_by_path(std::string_view name, std::string_view dotted) const;

  std::filesystem::path root_;
  std::vector<Type> types_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_file_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const FileFacts>> files_;
};

}  // namespace qor::callgraph_store
