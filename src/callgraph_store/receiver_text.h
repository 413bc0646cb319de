// The text rules behind receiver type inference: how a declaration's text is cut into a type
// name for C++, Rust, Java and Kotlin, without a compiler and without looking at other files.
// Every rule answers a bare type name (no generic arguments, no namespace) or nothing; nothing is
// a normal outcome and sends a call to resolution by name.
//
// Pure functions over texts; they never fail and keep nothing. Slicing happens at byte offsets of
// ASCII characters only, so UTF-8 sequences are never split.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::callgraph_store {

// ASCII letters, digits and '_'.
bool is_identifier_char(char c);

// Non-empty, first an ASCII letter or '_', the rest identifier characters.
bool is_plain_identifier(std::string_view text);

// Byte offsets, ascending, of each occurrence of `word` that has no identifier character right
// before or right after it.
std::vector<std::size_t> word_occurrences(std::string_view text, std::string_view word);

// The text with everything inside angle brackets dropped; an outermost '<' leaves one space.
std::string strip_generic_arguments(std::string_view text);

// A leading type word (letters, digits, '_', '.', and ':' when `allow_colons`), with its generic
// arguments when a '<' follows; the type text trimmed and the rest after it. Nothing when there is
// no such word or its '<' is never closed.
std::optional<std::pair<std::string, std::string_view>> split_leading_type(std::string_view text, bool allow_colons);

// The piece after the last "::" (all of `text` without one).
std::string_view last_path_piece(std::string_view text);

// The text before the last "::" of a scoped name; nothing for a name without one, an empty
// prefix or "<top-level>".
std::optional<std::string> enclosing_scope(std::string_view scoped_name);

// --- C++ ---

// The type name a declaration's text before its variable ends with: qualifiers, namespaces,
// pointers and references dropped. Nothing for keywords (return, new, sizeof ...).
std::optional<std::string> cpp_type_from_prefix(std::string_view text);

// `Name(...)` or `Name{...}` for an upper-case (or '_') Name: that name.
std::optional<std::string> constructed_type_name(std::string_view text);

// The type an `auto` variable gets from its initializer: new T(...), std::make_unique<T>(...),
// T{...}, T(...), and the factory forms makeT(...), createT(...), buildT(...).
std::optional<std::string> cpp_auto_initializer_type(std::string_view rhs);

// The type `receiver` is declared with on this one line, read from right before each of its
// occurrences. Nothing when the line does not declare it.
std::optional<std::string> cpp_declared_type_on_line(std::string_view line, std::string_view receiver);

// --- Rust ---

// Removes leading '&' (with lifetime and "mut"), "mut ", "dyn " and "impl ".
std::string strip_rust_reference_prefixes(std::string_view text);

// The first word of a type text, before its generic arguments and after its last "::".
std::optional<std::string> rust_type_name(std::string_view text);

// The type of the parameter named `receiver` in a function signature, looking through one level
// of a single generic argument (Vec<Item> gives Item).
std::optional<std::string> rust_parameter_type(std::string_view signature, std::string_view receiver);

// --- Java and Kotlin ---

// The simple name of a JVM type text: generic arguments, arrays, varargs, nullability and
// packages dropped. Nothing for primitives and for names that do not start upper-case or '_'.
std::optional<std::string> jvm_type_name(std::string_view text);

// Which JVM language a declaration's text is in.
enum class JvmLang { Java, Kotlin };

// The type a local or field declaration gives `receiver` (Java: the first declarator only).
std::optional<std::string> jvm_declared_type(std::string_view declaration_text, std::string_view receiver, JvmLang lang);

}  // namespace qor::callgraph_store
