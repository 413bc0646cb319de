/*
 * Reads a type name out of a short piece of source text with plain character scans. The helpers at
 * the top find whole words, match brackets and split a leading type from the rest; the rules for
 * C++, Rust, Java and Kotlin are built on them. A rule finds the receiver's name, takes the text
 * before it in C++ and Java or after the colon in Rust and Kotlin, and reduces that to a bare
 * name. C++ `auto` and Kotlin declarations without a type go by their initializer. No state is
 * kept, so calls need no order.
 */
#include "callgraph_store/receiver_text.h"

#include <algorithm>
#include <array>

#include "support/text.h"

namespace qor::callgraph_store {

namespace {

using text::split_whitespace;
using text::trim_whitespace;

// The pieces of a parameter or argument list between its commas outside (), <> and [].
std::vector<std::string> list_pieces(std::string_view list) { return text::split_top_level_commas(list, "()<>[]"); }

std::string_view ltrim(std::string_view s) { return s.substr(text::leading_whitespace(s).size()); }

std::string_view rtrim(std::string_view s) {
  const std::string_view t = trim_whitespace(s);
  // Measured from the start of `s`, so leading white space stays: "  ab " has its trimmed part at
  // offset 2 with length 2 and gives the first 4 characters.
  return t.empty() ? t : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_upper_or_underscore(std::string_view s) { return !s.empty() && (is_ascii_upper(s[0]) || s[0] == '_'); }

// `s` cut to the span from its first to its last character that `keep` accepts; empty when none.
template <class Keep>
std::string_view cut_to_span(std::string_view s, Keep keep) {
  const auto first = std::find_if(s.begin(), s.end(), keep);
  if (first == s.end()) return {};
  // Cannot fail, since a kept character was found above. The base() of a reverse iterator is one
  // past the character it names, which makes it the end of the span.
  const auto last = std::find_if(s.rbegin(), s.rend(), keep);
  return s.substr(static_cast<std::size_t>(first - s.begin()), static_cast<std::size_t>(last.base() - first));
}

// The offset of the '>' that closes the '<' at `open`, nested pairs counted; npos when unclosed.
std::size_t matching_close(std::string_view s, std::size_t open, char open_char, char close_char) {
  // `s[open]` must be the opening character. In "a<b<c>>" with `open` 1 the depth goes 1, 2, 1, 0
  // and the answer is 6.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == open_char) {
      ++depth;
    } else if (s[i] == close_char && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Removes `word` and the white space after it from the front of `s`; false when it is not there.
bool consume_word(std::string_view& s, std::string_view word) {
  // There is no check for a word boundary, so callers put the blank into `word`: "mut " leaves a
  // type named `mutex` alone.
  if (!s.starts_with(word)) return false;
  s = ltrim(s.substr(word.size()));
  return true;
}

}  // namespace

std::string_view last_path_piece(std::string_view text) {
  const std::size_t at = text.rfind("::");
  return at == std::string_view::npos ? text : text.substr(at + 2);
}

bool is_identifier_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

bool is_plain_identifier(std::string_view text) {
  if (text.empty() || !(is_ascii_letter(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin(), text.end(), is_identifier_char);
}

std::vector<std::size_t> word_occurrences(std::string_view text, std::string_view word) {
  std::vector<std::size_t> out;
  // An empty word would be found at the same offset again and again, and the loop would never move
  // on.
  if (word.empty()) return out;
  for (std::size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + word.size())) {
    // The start and end of the text count as clear. For `foo` in "foo.bar(foobar, foo)" the hit at
    // 8 is dropped because 'b' follows it, and the result is 0 and 16.
    const bool clear_before = p == 0 || !is_identifier_char(text[p - 1]);
    const std::size_t end = p + word.size();
    const bool clear_after = end >= text.size() || !is_identifier_char(text[end]);
    if (clear_before && clear_after) out.push_back(p);
  }
  return out;
}

std::string strip_generic_arguments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  for (char c : text) {
    if (c == '<') {
      // The space keeps the words on both sides apart: "Vec<int>x" becomes "Vec x", not "Vecx".
      if (depth == 0) out.push_back(' ');
      ++depth;
    } else if (c == '>') {
      // Held at 0 so that a stray '>' is dropped without hiding the text after it. A '<' that is
      // never closed drops the rest of the text.
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string_view>> split_leading_type(std::string_view text, bool allow_colons) {
  text = ltrim(text);
  std::size_t run = 0;
  while (run < text.size() &&
         (is_identifier_char(text[run]) || text[run] == '.' || (allow_colons && text[run] == ':'))) {
    ++run;
  }
  if (run == 0) return std::nullopt;
  const std::string_view after = text.substr(run);
  const std::string_view after_ws = ltrim(after);
  std::size_t type_end = run;
  if (after_ws.starts_with('<')) {
    // `after_ws` is a suffix of `text`, so the lengths give its offset. In "Box <T> x" they are 9
    // and 5, the '<' is at 4, and the result is "Box <T>" with " x" left over.
    const std::size_t open = text.size() - after_ws.size();
    const std::size_t close = matching_close(text, open, '<', '>');
    if (close == std::string_view::npos) return std::nullopt;
    type_end = close + 1;
  }
  // The type is a copy, but the rest is a view into the caller's text and must not outlive it.
  // Just one generic list is taken, so "A<B>::C" splits after the '>'.
  return std::pair{std::string(trim_whitespace(text.substr(0, type_end))), text.substr(type_end)};
}

// Outer scopes are kept: `a::Server::run` gives `a::Server`.
std::optional<std::string> enclosing_scope(std::string_view scoped_name) {
  const std::size_t at = scoped_name.rfind("::");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view scope = scoped_name.substr(0, at);
  if (scope.empty() || scope == "<top-level>") return std::nullopt;
  return std::string(scope);
}

// --- C++ ---

namespace {

// Dropped wherever they stand, so "Widget const" still ends with its type word.
constexpr std::array<std::string_view, 6> kCppQualifiers = {"const", "class", "struct", "mutable", "volatile",
                                                             "typename"};

// Words that can stand before a name without declaring it. Without this list "return w;" would
// give `w` the type `return`.
constexpr std::array<std::string_view, 29> kCppKeywords = {
    "if",       "do",       "or",        "for",        "new",         "and",          "not",
    "xor",      "else",     "case",      "goto",       "while",       "break",        "throw",
    "return",   "switch",   "delete",    "sizeof",     "typeid",      "default",      "alignof",
    "continue", "co_await", "co_yield",  "co_return",  "const_cast",  "static_cast",  "dynamic_cast",
    "reinterpret_cast"};

bool contains(const auto& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The callee of `callee(...)` at the front of `rhs`, and the last "::" piece of its name before
// any '<'. Nothing when no '(' follows the callee.
std::optional<std::pair<std::string, std::string>> called_name(std::string_view rhs) {
  auto split = split_leading_type(rhs, true);
  if (!split || !ltrim(split->second).starts_with('(')) return std::nullopt;
  std::string_view callee = split->first;
  // The arguments go first because they may hold "::" themselves: the last piece of
  // `std::make_shared<ns::Foo>` would otherwise be "Foo>" and not `make_shared`.
  const std::string_view head = callee.substr(0, std::min(callee.size(), callee.find('<')));
  return std::pair{split->first, std::string(last_path_piece(head))};
}

// Factory names: makeT, createT, buildT, where T starts upper-case or with '_'.
std::optional<std::string> factory_type(std::string_view last) {
  for (std::string_view prefix : {std::string_view("make"), std::string_view("create"), std::string_view("build")}) {
    // The test on the next character keeps ordinary words out: `makeWidget` gives `Widget`, while
    // `makeshift` and a bare `make` give nothing.
    if (last.starts_with(prefix) && starts_upper_or_underscore(last.substr(prefix.size()))) {
      return cpp_type_from_prefix(last.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

// Generic arguments are stripped before the split into words, so blanks inside them cannot break a
// type apart. The last word that is not a qualifier is taken, which is why `static` needs no entry
// in the list: "static const ns::Widget*" is cut to `ns::Widget`, then to `Widget`.
std::optional<std::string> cpp_type_from_prefix(std::string_view text) {
  const std::string stripped = strip_generic_arguments(text);
  std::string joined;
  for (std::string_view word : split_whitespace(stripped)) {
    if (contains(kCppQualifiers, word)) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  const std::vector<std::string_view> words = split_whitespace(joined);
  std::string_view last = words.empty() ? trim_whitespace(joined) : words.back();
  last = cut_to_span(last, [](char c) { return is_identifier_char(c) || c == '.' || c == ':'; });
  while (!last.empty() && (last.front() == '*' || last.front() == '&')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == '*' || last.back() == '&')) last.remove_suffix(1);
  const std::string_view name = trim_whitespace(last_path_piece(last));
  if (name.empty() || contains(kCppKeywords, name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> constructed_type_name(std::string_view text) {
  auto split = split_leading_type(ltrim(text), true);
  if (!split) return std::nullopt;
  auto name = cpp_type_from_prefix(split->first);
  // Upper case is what tells a constructor from a plain function call: `Widget(1)` gives `Widget`,
  // `load(1)` gives nothing.
  if (!name || !starts_upper_or_underscore(*name)) return std::nullopt;
  const std::string_view rest = ltrim(split->second);
  if (!rest.starts_with('(') && !rest.starts_with('{')) return std::nullopt;
  return name;
}

std::optional<std::string> cpp_auto_initializer_type(std::string_view rhs) {
  // This answer is final: "new Widget;" has no '(' or '{' after the name and gives nothing.
  if (rhs.size() > 3 && rhs.starts_with("new ")) return constructed_type_name(rhs.substr(4));
  const auto called = called_name(rhs);
  // The type is in the template argument here, not in the callee's name, so this case comes before
  // the two rules that go by the name.
  if (called && (called->second == "make_unique" || called->second == "make_shared")) {
    const std::string& callee = called->first;
    const std::size_t open = callee.find('<');
    const std::size_t close = open == std::string::npos ? open : matching_close(callee, open, '<', '>');
    if (close != std::string::npos) {
      // For `std::make_unique<ns::Foo>(1)` the brackets are at 16 and 24, the list between them is
      // `ns::Foo`, and its first entry gives `Foo`.
      const auto args = list_pieces(std::string_view(callee).substr(open + 1, close - open - 1));
      if (!args.empty()) {
        if (auto ty = cpp_type_from_prefix(args.front())) return ty;
      }
    }
  }
  if (auto ty = constructed_type_name(rhs)) return ty;
  // Reached when the callee is not itself a type name, as in `ui::makeWidget(3)`, whose last piece
  // gives `Widget`.
  if (called) return factory_type(called->second);
  return std::nullopt;
}

std::optional<std::string> cpp_declared_type_on_line(std::string_view line, std::string_view receiver) {
  for (std::size_t p : word_occurrences(line, receiver)) {
    const std::string_view after = ltrim(line.substr(p + receiver.size()));
    // A declared name is followed by one of these or by the end of the line. A use such as
    // `w.run()` fails on the '.', and the next occurrence is tried.
    if (!after.empty() && std::string_view("(),;=[{").find(after.front()) == std::string_view::npos) continue;
    const std::string_view before = line.substr(0, p);
    // Cuts off earlier statements and an open parameter list: for `w` in "void f(Widget w)" the
    // piece is "Widget".
    const std::size_t cut = before.find_last_of(";{}(");
    const std::string_view piece = trim_whitespace(cut == std::string_view::npos ? before : before.substr(cut + 1));
    // Nothing before the name, as in "run(w)", or a comma, as in "Foo a, w;", means there is no
    // type to read, and the line is given up.
    if (piece.empty() || piece.back() == ',') return std::nullopt;
    auto ty = cpp_type_from_prefix(piece);
    if (!ty) return std::nullopt;
    if (*ty != "auto") return ty;
    // An `auto` without '=' has no initializer to read here, so the search moves to the next
    // occurrence.
    if (!after.starts_with('=')) continue;
    return cpp_auto_initializer_type(ltrim(after.substr(1)));
  }
  return std::nullopt;
}

// --- Rust ---

std::string strip_rust_reference_prefixes(std::string_view text) {
  // Each round removes at least one prefix or returns, so the loop ends. "&'a mut dyn Shape" loses
  // '&', the lifetime and "mut " in the first round and "dyn " in the second, leaving "Shape".
  for (;;) {
    text = ltrim(text);
    if (text.starts_with('&')) {
      text = ltrim(text.substr(1));
      if (text.starts_with('\'')) {
        std::size_t end = 1;
        while (end < text.size() && is_identifier_char(text[end])) ++end;
        text = ltrim(text.substr(end));
      }
      // The result is ignored because "mut" is optional after a reference.
      consume_word(text, "mut ");
    } else if (!consume_word(text, "mut ") && !consume_word(text, "dyn ") && !consume_word(text, "impl ")) {
      return std::string(trim_whitespace(text));
    }
  }
}

std::optional<std::string> rust_type_name(std::string_view text) {
  text = trim_whitespace(text);
  std::string_view word = text;
  for (std::size_t start = 0; start <= text.size();) {
    // Stops at a blank, '+' or '=', which removes further bounds and defaults: "io::Error + Send"
    // is read as "io::Error". Empty pieces between separators are passed over.
    const std::size_t end = std::min(text.size(), text.find_first_of(" +=", start));
    if (end > start) {
      word = text.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  // The cut at '<' comes before the path cut, since the arguments can hold a "::". It also repairs
  // a word that ended at a blank inside them: "Box<dyn Shape>" arrives as "Box<dyn" and gives
  // `Box`.
  word = trim_whitespace(word.substr(0, std::min(word.size(), word.find('<'))));
  word = cut_to_span(last_path_piece(word), is_identifier_char);
  if (word.empty() || is_ascii_digit(word[0])) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> rust_parameter_type(std::string_view signature, std::string_view receiver) {
  const std::size_t open = signature.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = matching_close(signature, open, '(', ')');
  if (close == std::string_view::npos) return std::nullopt;
  for (const std::string& param : list_pieces(signature.substr(open + 1, close - open - 1))) {
    const std::size_t colon = param.find(':');
    // A parameter without a type, such as `&mut self`, cannot match.
    if (colon == std::string::npos) continue;
    std::string_view name = trim_whitespace(std::string_view(param).substr(0, colon));
    consume_word(name, "mut ");
    std::string_view piece;
    for (std::size_t i = 0; i < name.size();) {
      std::size_t end = i;
      while (end < name.size() && is_identifier_char(name[end])) ++end;
      // The last identifier before the colon wins, so "ref item" is matched as `item`.
      if (end > i) piece = name.substr(i, end - i);
      i = end + 1;
    }
    if (piece.empty() || piece != receiver) continue;
    const std::string ty = strip_rust_reference_prefixes(trim_whitespace(std::string_view(param).substr(colon + 1)));
    const std::size_t lt = ty.find('<');
    const std::size_t gt = lt == std::string::npos ? lt : matching_close(ty, lt, '<', '>');
    // Looks inside only when nothing follows the closing '>' and there is one argument.
    // `&Vec<Item>` gives `Item`, `Arc<Mutex<State>>` gives `Mutex`, and `HashMap<K, V>` stays
    // `HashMap`.
    if (gt != std::string::npos && trim_whitespace(std::string_view(ty).substr(gt + 1)).empty()) {
      const auto args = list_pieces(std::string_view(ty).substr(lt + 1, gt - lt - 1));
      if (args.size() == 1) return rust_type_name(strip_rust_reference_prefixes(args.front()));
    }
    return rust_type_name(ty);
  }
  return std::nullopt;
}

// --- Java and Kotlin ---

namespace {

// The capitalized names need this list because they would pass the upper-case test in
// jvm_type_name.
constexpr std::array<std::string_view, 18> kJvmPrimitives = {
    "int",  "Int",  "byte",  "char",  "long",  "void",  "Byte",   "Char",   "Long",
    "Unit", "float", "short", "Float", "Short", "double", "Double", "boolean", "Boolean"};

constexpr std::array<std::string_view, 11> kJavaModifiers = {"public",    "protected", "private",      "abstract",
                                                             "static",    "final",     "transient",    "volatile",
                                                             "synchronized", "native", "strictfp"};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement is not scanned again. `from` must
  // not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Removes one annotation (with its argument list) from the front of `s`; false when none is there.
bool consume_annotation(std::string_view& s) {
  if (!s.starts_with('@')) return false;
  std::size_t end = 1;
  while (end < s.size() && (is_identifier_char(s[end]) || s[end] == '.')) ++end;
  std::string_view rest = s.substr(end);
  const std::string_view args = ltrim(rest);
  if (args.starts_with('(')) {
    const std::size_t close = matching_close(args, 0, '(', ')');
    // When the argument list is never closed, nothing after it can be told apart from it, and all
    // of it is dropped.
    rest = close == std::string_view::npos ? std::string_view() : args.substr(close + 1);
  }
  s = rest;
  return true;
}

bool consume_modifier(std::string_view& s) {
  for (std::string_view word : kJavaModifiers) {
    if (!s.starts_with(word)) continue;
    const std::string_view rest = s.substr(word.size());
    // White space or the end must follow, so that a name such as `finalizer` does not lose its
    // first letters.
    if (rest.empty() || !text::leading_whitespace(rest).empty()) {
      s = rest;
      return true;
    }
  }
  return false;
}

std::optional<std::string> java_declared_type(std::string_view text, std::string_view receiver) {
  const auto hits = word_occurrences(text, receiver);
  if (hits.empty()) return std::nullopt;
  const std::string_view after = ltrim(text.substr(hits.front() + receiver.size()));
  if (!after.empty() && std::string_view("),;=[").find(after.front()) == std::string_view::npos) return std::nullopt;
  std::string_view prefix = rtrim(text.substr(0, hits.front()));
  // A comma before the name gives no answer, so in "Foo a, b" the type is given to `a` and not to
  // `b`.
  if (prefix.find(',') != std::string_view::npos) return std::nullopt;
  // Annotations and modifiers may come in any order. Left in place, "@Nullable x" would make
  // `Nullable` the type.
  for (;;) {
    prefix = ltrim(prefix);
    if (!consume_annotation(prefix) && !consume_modifier(prefix)) break;
  }
  return jvm_type_name(prefix);
}

// The Kotlin type text after a ':' up to the end of the declared type.
std::string_view kotlin_type_text(std::string_view s) {
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      depth = std::max(0, depth - 1);
    } else if (depth == 0 && std::string_view(",;=){\r\n").find(c) != std::string_view::npos) {
      return s.substr(0, i);
    }
  }
  return s;
}

std::optional<std::string> kotlin_declared_type(std::string_view text, std::string_view receiver) {
  const auto hits = word_occurrences(text, receiver);
  if (hits.empty()) return std::nullopt;
  const std::string_view before = text.substr(0, hits.front());
  // Without `val` or `var` before it the name is not taken as declared here.
  if (word_occurrences(before, "val").empty() && word_occurrences(before, "var").empty()) return std::nullopt;
  const std::string_view after = ltrim(text.substr(hits.front() + receiver.size()));
  if (after.starts_with(':')) return jvm_type_name(trim_whitespace(kotlin_type_text(after.substr(1))));
  if (after.starts_with('=')) {
    // Colons are not allowed in the word, so a reference such as `Foo::bar` stops after `Foo` and
    // fails the '(' test. `a.b.Foo(1)` gives `Foo`.
    auto split = split_leading_type(ltrim(after.substr(1)), false);
    if (!split || !ltrim(split->second).starts_with('(')) return std::nullopt;
    return jvm_type_name(split->first);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> jvm_type_name(std::string_view text) {
  std::string s = strip_generic_arguments(text);
  // Stripping turns "List<Foo>[]" into "List []", whose last word would be the brackets. Blanking
  // them leaves `List` as the last word; the '?' below needs the same.
  replace_all(s, "[]", " ");
  // Must come before the cut at the last '.', which would leave an empty name for "Foo...".
  replace_all(s, "...", " ");
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '&' || c == '*' || c == '?'; }, ' ');
  const std::vector<std::string_view> words = split_whitespace(s);
  std::string_view word = words.empty() ? trim_whitespace(s) : words.back();
  word = cut_to_span(word, [](char c) { return is_identifier_char(c) || c == '.' || c == ':'; });
  word = last_path_piece(word);
  const std::size_t dot = word.rfind('.');
  if (dot != std::string_view::npos) word = word.substr(dot + 1);
  word = trim_whitespace(word);
  // The upper-case test also refuses `var` and the results of plain function calls, as in "val x =
  // load()".
  if (word.empty() || contains(kJvmPrimitives, word) || !starts_upper_or_underscore(word)) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> jvm_declared_type(std::string_view declaration_text, std::string_view receiver, JvmLang lang) {
  return lang == JvmLang::Java ? java_declared_type(declaration_text, receiver)
                               : kotlin_declared_type(declaration_text, receiver);
}

}  // namespace qor::callgraph_store
