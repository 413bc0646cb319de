/*
 * Decides which method a Java or Kotlin call made through its own class reaches, by walking up the
 * supertypes that the source headers name. `read` loads the type rows into one vector with two
 * indexes over it. `target` then finds the types around the caller and walks up from them depth
 * first: `facts` gives a file's imports and supertype names, and `resolve_supertype` turns each
 * name into an index of that vector. `facts` blanks comments and literals before it cuts anything,
 * so the later text helpers can search for bare words and brackets. After `read` only the file
 * cache changes, under its mutex.
 */
#include "callgraph_store/inherited_calls.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "callgraph_store/statement_rows.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::callgraph_store {
namespace {

// The column order must match the tuple that `read` decodes each row into.
constexpr std::string_view kSelectTypes =
    "SELECT n.file_path, n.scoped_name, n.name, n.start_line\n"
    "FROM nodes n JOIN files f ON f.path = n.file_path\n"
    "WHERE f.lang IN ('java', 'kotlin') AND n.kind IN ('class', 'interface', 'enum', 'struct')";

// Types a walk visits at most from one call: hierarchies are shallow, and a cycle of names that
// resolve to one another ends here too.
constexpr std::size_t kMaxTypesWalked = 64;

// A header longer than this is no header: the scan stops rather than reading a whole file.
constexpr std::size_t kMaxHeaderBytes = 4096;

// An empty result marks a language the walk does not cover, which is how `calls_through_own_class`
// turns such calls away.
std::optional<JvmLang> jvm_lang_of_store_name(std::string_view lang) {
  if (lang == "java") return JvmLang::Java;
  if (lang == "kotlin") return JvmLang::Kotlin;
  return std::nullopt;
}

// Asked for files the query selected as Java or Kotlin, so whatever lacks a Kotlin extension is
// taken as Java.
JvmLang jvm_lang_of_path(std::string_view path) {
  return path.ends_with(".kt") || path.ends_with(".kts") ? JvmLang::Kotlin : JvmLang::Java;
}

// The result is a view into `path`, empty for a file without a directory: `a/b/C.java` gives
// `a/b`, `C.java` gives nothing.
std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// `from` must not be empty: the search moves on by its length, so an empty one would never end the
// loop. Text put in by a replacement is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(from, at);
    out.append(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    out.append(to);
    at = next + from.size();
  }
}

// The identifier word that ends right before `end`, white space before it skipped.
std::string_view word_before(std::string_view text, std::size_t end) {
  // Line ends count as white space here, so a keyword on the line above the name is still found.
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  std::size_t start = end;
  while (start > 0 && is_identifier_char(text[start - 1])) --start;
  return text.substr(start, end - start);
}

// Kotlin needs no `enum` here: in `enum class Color` the word right before the name is `class`.
bool declares_type(std::string_view keyword, JvmLang lang) {
  if (keyword == "class" || keyword == "interface") return true;
  return lang == JvmLang::Java ? keyword == "enum" || keyword == "record" : keyword == "object";
}

// The text with what lies inside parentheses replaced by one space per group.
std::string without_parenthesised(std::string_view text) {
  // Constructor parameters hold commas and colons that would otherwise read as parts of the
  // supertype list: `(val x: Int) : A(f(x)), B` keeps only `: A , B`. The space stands in for the
  // group so that the words on its two sides do not run together.
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '(') {
      if (depth++ == 0) out.push_back(' ');
    } else if (c == ')') {
      // An unmatched ')' leaves the depth at 0, so the text after it is still kept.
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

// The words of a type list: runs of identifier characters, '.' and '@', with the commas between
// them as words of their own.
std::vector<std::string_view> type_list_words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The colon and the brace are words too, because a Kotlin list starts at a ':' and a '{' ends
    // the list in both languages.
    if (c == ',' || c == ':' || c == '{') {
      out.push_back(text.substr(i, 1));
      ++i;
    } else if (is_identifier_char(c) || c == '.' || c == '@') {
      // Taking '.' and '@' into the run keeps `java.util.Map` one word and leaves `@Ann` with its
      // '@' in front, by which `is_type_word` rejects it.
      std::size_t end = i;
      while (end < text.size() && (is_identifier_char(text[end]) || text[end] == '.' || text[end] == '@')) ++end;
      out.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// A rejected word leaves the list parser still expecting a type, so `extends @Ann Base` yields
// Base.
bool is_type_word(std::string_view word) {
  return !word.empty() && is_identifier_char(word.front()) && !word.ends_with('.');
}

// `row` counts from 0. A text with fewer rows gives its size, from which `type_header` finds
// nothing.
std::size_t offset_of_row(std::string_view text, std::uint32_t row) {
  std::size_t at = 0;
  for (std::uint32_t r = 0; r < row; ++r) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size();
    at = nl + 1;
  }
  return at;
}

// A name without a dot comes back unchanged; `resolve_supertype` relies on that to tell simple
// names from qualified ones.
std::string_view last_dotted_piece(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::string blank_jvm_comments_and_strings(std::string_view text) {
  std::string out(text);
  const std::size_t n = text.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  // One pass from left to right that jumps over each comment or literal whole, so the marker that
  // opens first wins: the slashes in `"a // b"` start no comment, and a quote inside a comment
  // starts no string.
  for (std::size_t i = 0; i < n;) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("//")) {
      // Without a further line end `find` gives npos, the largest value, and `min` turns it into
      // the end of the text.
      const std::size_t end = std::min(n, text.find('\n', i));
      blank(i, end);
      i = end;
    } else if (rest.starts_with("/*")) {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      blank(i, end);
      i = end;
    } else if (rest.starts_with("\"\"\"")) {
      // Tested ahead of the single quote, which would take the first two quotes for an empty
      // string. An unclosed block blanks the rest of the text.
      const std::size_t close = text.find("\"\"\"", i + 3);
      const std::size_t end = close == std::string_view::npos ? n : close + 3;
      blank(i, end);
      i = end;
    } else if (rest.front() == '"' || rest.front() == '\'') {
      const char quote = rest.front();
      // A backslash skips the character after it, so `\"` does not close the string. That step can
      // pass the end of the text, hence the `min` below. A line end stops the scan too, so an
      // unclosed quote blanks no further than its own line.
      std::size_t end = i + 1;
      while (end < n && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      end = std::min(n, end + (end < n && text[end] == quote ? 1 : 0));
      blank(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::string> declared_supertypes(std::string_view header, JvmLang lang) {
  // Generic arguments and parentheses go first, since their commas would split the list. ` extends
  // Base<K, V> implements A, @X B` then yields Base, A and B.
  const std::string flat = without_parenthesised(strip_generic_arguments(header));
  const std::vector<std::string_view> words = type_list_words(flat);
  std::vector<std::string> out;
  if (lang == JvmLang::Java) {
    bool listing = false;
    bool expecting = false;  // a type may follow: after the keyword or a comma
    for (std::string_view w : words) {
      if (w == "extends" || w == "implements") {
        listing = expecting = true;
      } else if (w == "permits" || w == "{") {
        // The types after `permits` are subtypes. With `listing` off, the commas between them no
        // longer make a type expected.
        listing = expecting = false;
      } else if (w == ",") {
        expecting = listing;
      } else if (listing && expecting && is_type_word(w)) {
        out.emplace_back(w);
        expecting = false;
      }
    }
    return out;
  }
  // Kotlin: the list after the first ':', each entry's first type word ("B by delegate" is B), up
  // to a `where` clause or the body.
  bool listing = false;
  bool expecting = false;
  for (std::string_view w : words) {
    if (!listing) {
      // Words before the colon, such as `private constructor`, are passed over. The colons of
      // constructor parameters are already gone, so the first one left opens the list.
      if (w == ":") listing = expecting = true;
      continue;
    }
    // The commas of a `where` clause would otherwise go on with the list: in `: A where T : B, U :
    // C` the name U would be taken for a supertype.
    if (w == "where" || w == "{") break;
    if (w == ",") {
      expecting = true;
    } else if (expecting && is_type_word(w)) {
      // Nothing more is expected until the next comma, which drops `by` and the delegate.
      out.emplace_back(w);
      expecting = false;
    }
  }
  return out;
}

std::optional<std::string_view> type_header(std::string_view code, std::size_t from, std::string_view name,
                                            JvmLang lang) {
  // `substr` throws when the start lies past the end.
  if (from > code.size()) return std::nullopt;
  for (std::size_t p : word_occurrences(code.substr(from), name)) {
    const std::size_t at = from + p;
    // The name may also occur as a mere use, as in `new Foo()`; only an occurrence right after a
    // declaring keyword counts.
    if (!declares_type(word_before(code, at), lang)) continue;
    const std::size_t start = at + name.size();
    // A header that reaches this limit is returned as far as it was read.
    const std::size_t limit = std::min(code.size(), start + kMaxHeaderBytes);
    int parens = 0;
    int angles = 0;
    std::size_t end = start;
    for (; end < limit; ++end) {
      const char c = code[end];
      if (c == '(') ++parens;
      if (c == ')') parens = std::max(0, parens - 1);
      if (c == '<') ++angles;
      // The clamp keeps the '>' of a Kotlin `->` from taking the count below zero, which would
      // hide a later '<'.
      if (c == '>') angles = std::max(0, angles - 1);
      // Inside brackets nothing ends the header: the braces in `(val f: () -> Unit = {})` belong
      // to a default value, not to the body.
      if (parens > 0 || angles > 0) continue;
      if (c == '{' || c == '}' || c == ';') break;
      // A Kotlin class without a body ends with its line, unless the next line goes on with its
      // supertypes.
      if (c == '\n' && lang == JvmLang::Kotlin) {
        // In `class A : B()` followed by a line `class C`, the text so far ends with ')' and the
        // next character is 'c', so the header is ` : B()`. With `class A` followed by `: B()`,
        // the ':' on the next line keeps the scan going. A '{' on the next line may end it here,
        // as nothing but the body follows.
        const std::string_view so_far = text::trim_whitespace(code.substr(start, end - start));
        const std::size_t next = code.find_first_not_of(" \t\r\n", end);
        const char follows = next == std::string_view::npos ? '\0' : code[next];
        const bool goes_on = so_far.ends_with(',') || so_far.ends_with(':') || follows == ':' || follows == ',' ||
                             follows == '(' || code.substr(next == std::string_view::npos ? code.size() : next)
                                                   .starts_with("where");
        if (!goes_on) break;
      }
    }
    return code.substr(start, end - start);
  }
  return std::nullopt;
}

JvmImports jvm_imports(std::string_view code) {
  JvmImports out;
  std::string_view rest = code;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Several statements may share a line: `import a.B; import c.D;`.
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      std::string_view statement = text::trim_whitespace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (!statement.starts_with("import ")) continue;
      statement = text::trim_whitespace(statement.substr(7));
      // Static imports bind members, not the types a header names.
      if (statement.starts_with("static ")) continue;
      std::string_view alias;
      if (const std::size_t as = statement.find(" as "); as != std::string_view::npos) {
        alias = text::trim_whitespace(statement.substr(as + 4));
        statement = text::trim_whitespace(statement.substr(0, as));
      }
      std::string dotted;
      // White space may stand around the dots; dropping it gives one spelling to look up.
      for (char c : statement) {
        if (c != ' ' && c != '\t') dotted.push_back(c);
      }
      if (dotted.ends_with(".*")) {
        out.wildcard.push_back(dotted.substr(0, dotted.size() - 2));
      } else if (!dotted.empty()) {
        // The bound name is copied into a string of its own because it can be a view into
        // `dotted`, which the next line moves from. If two imports bind one name, `try_emplace`
        // keeps the first.
        const std::string bound(alias.empty() ? last_dotted_piece(dotted) : alias);
        out.single.try_emplace(bound, std::move(dotted));
      }
    }
  }
  return out;
}

bool calls_through_own_class(const MemberCall& call) {
  if (!jvm_lang_of_store_name(call.lang) || call.is_path) return false;
  return call.bare || call.receiver == "this" || call.receiver == "super";
}

tl::expected<std::unique_ptr<InheritedMethods>, CallgraphStoreError> InheritedMethods::read(
    db::Connection& conn, const std::filesystem::path& project_root) {
  std::unique_ptr<InheritedMethods> out(new InheritedMethods());
  out->root_ = project_root;
  auto select = conn.prepare(kSelectTypes);
  if (!select) return tl::unexpected(select.error());
  auto read = step_rows(*select, [&](const db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto row = st.row<std::string, std::string, std::string, std::int64_t>();
    if (!row) return tl::unexpected(row.error());
    auto& [file_path, scoped_name, name, start_line] = *row;
    Type type;
    // A type `Outer::Inner` in `src/org/demo/Outer.java` gets `src/org/demo/Outer/Inner`. The
    // directory stands in for the package, so a dotted name from the source can be compared with
    // the end of this path. It must be built before the two strings are moved below.
    type.qualified_path = std::string(directory_of(file_path));
    if (!type.qualified_path.empty()) type.qualified_path.push_back('/');
    type.qualified_path += replace_all(scoped_name, "::", "/");
    type.file_path = std::move(file_path);
    type.scoped_name = std::move(scoped_name);
    type.name = std::move(name);
    // A negative row becomes 0, so the search for the header starts at the top of the file.
    type.row = static_cast<std::uint32_t>(std::clamp<std::int64_t>(start_line, 0, UINT32_MAX));
    // Types are known everywhere by this index. The vector does not change after `read`, so
    // indexes and pointers into it stay valid.
    const std::size_t index = out->types_.size();
    out->by_name_[type.name].push_back(index);
    out->by_file_[type.file_path].push_back(index);
    out->types_.push_back(std::move(type));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

std::shared_ptr<const InheritedMethods::FileFacts> InheritedMethods::facts(const std::string& file) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(file); it != files_.end()) return it->second;
  }
  // Read outside the lock: two threads may read one file at once, and the first answer stays.
  auto made = std::make_shared<FileFacts>();
  auto content = fs_atomic::read_file(root_ / file);
  // A file that cannot be read or is not UTF-8 leaves the facts empty, and they are cached that
  // way: it is not tried again, and the walk goes no higher than its types.
  if (content && text::is_valid_utf8(*content)) {
    const JvmLang lang = jvm_lang_of_path(file);
    const std::string code = blank_jvm_comments_and_strings(*content);
    made->imports = jvm_imports(code);
    if (auto types = by_file_.find(file); types != by_file_.end()) {
      for (std::size_t t : types->second) {
        const Type& type = types_[t];
        if (auto header = type_header(code, offset_of_row(code, type.row), type.name, lang)) {
          made->supertypes.emplace(t, declared_supertypes(*header, lang));
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  // If another thread stored the file meanwhile, its entry is returned and the one made here is
  // dropped, so all callers share one object.
  return files_.try_emplace(file, std::move(made)).first->second;
}

std::optional<std::size_t> InheritedMethods::type_in_file(const std::string& file, std::string_view scoped_name) const {
  const auto types = by_file_.find(file);
  if (types == by_file_.end()) return std::nullopt;
  for (std::size_t t : types->second) {
    if (types_[t].scoped_name == scoped_name) return t;
  }
  return std::nullopt;
}

// Two matching types give nothing rather than a guess.
std::optional<std::size_t> InheritedMethods::unique_by_path(std::string_view name, std::string_view dotted) const {
  const auto named = by_name_.find(std::string(name));
  if (named == by_name_.end()) return std::nullopt;
  const std::string path = replace_all(dotted, ".", "/");
  std::optional<std::size_t> found;
  for (std::size_t t : named->second) {
    const std::string& q = types_[t].qualified_path;
    // A source root such as `src/main/java` comes before the package, so the end of the path is
    // compared, and only at a '/': `demo/Base` fits `src/demo/Base` but not `src/mydemo/Base`. The
    // size test keeps the index of that '/' in range.
    if (q != path && !(q.size() > path.size() && q.ends_with(path) && q[q.size() - path.size() - 1] == '/')) continue;
    if (found) return std::nullopt;
    found = t;
  }
  return found;
}

std::optional<std::size_t> InheritedMethods::resolve_supertype(std::size_t from, std::string_view name,
                                                               const FileFacts& facts) const {
  const std::string_view simple = last_dotted_piece(name);
  // A qualified name is decided by path alone; scopes and imports are not asked.
  if (simple != name) return unique_by_path(simple, name);
  const auto named = by_name_.find(std::string(simple));
  if (named == by_name_.end()) return std::nullopt;
  const Type& sub = types_[from];

  // A type of the same file that the subtype sees: the nearest enclosing scope declaring it wins.
  std::optional<std::size_t> nearest;
  std::size_t nearest_depth = 0;
  bool tie = false;
  for (std::size_t t : named->second) {
    if (t == from || types_[t].file_path != sub.file_path) continue;
    const std::string parent = enclosing_scope(types_[t].scoped_name).value_or("");
    // The added `::` keeps a scope `A` from seeming to enclose `Ab::C`.
    const bool visible =
        parent.empty() || sub.scoped_name == parent || sub.scoped_name.starts_with(parent + "::");
    if (!visible) continue;
    // Visible parents are all prefixes of one scoped name, so the longer is the nearer. For a
    // subtype `A::B::C`, a type declared in `A::B` has depth 5, one in `A` depth 2 and a top-level
    // one 0.
    const std::size_t depth = parent.empty() ? 0 : parent.size() + 1;
    if (!nearest || depth > nearest_depth) {
      nearest = t;
      nearest_depth = depth;
      tie = false;
    } else if (depth == nearest_depth) {
      tie = true;
    }
  }
  // A match in the file settles the name even when it is a tie; imports and neighbours are not
  // tried after it.
  if (nearest) return tie ? std::nullopt : nearest;

  // An import settles the name as well. If it points outside the project the result is empty,
  // since going on could pick an unrelated type of the same name from the directory.
  if (auto imported = facts.imports.single.find(simple); imported != facts.imports.single.end()) {
    return unique_by_path(simple, imported->second);
  }

  // The same package: a top-level type of a file in the subtype's directory.
  const std::string_view directory = directory_of(sub.file_path);
  std::optional<std::size_t> found;
  for (std::size_t t : named->second) {
    // A scoped name equal to the simple name means the type is not nested in another.
    if (types_[t].scoped_name != simple || directory_of(types_[t].file_path) != directory) continue;
    if (found) return std::nullopt;
    found = t;
  }
  if (found) return found;

  for (const std::string& package : facts.imports.wildcard) {
    if (auto t = unique_by_path(simple, package + "." + std::string(simple))) {
      // Two wildcard imports may lead to the same type, but two different types leave the name
      // undecided.
      if (found && *found != *t) return std::nullopt;
      found = t;
    }
  }
  return found;
}

const MethodCandidate* InheritedMethods::target(const MemberCall& call,
                                                const std::vector<MethodCandidate>& candidates) const {
  // No method of the name anywhere: nothing to walk, and no file to read for it.
  if (candidates.empty() || !calls_through_own_class(call)) return nullptr;
  // The types around the caller, innermost first: its scoped name's prefixes that are types of
  // its file.
  std::vector<std::size_t> enclosing;
  // For `Outer::Inner::run` this tries the full name, then `Outer::Inner`, then `Outer`, and keeps
  // those that are types.
  for (std::string_view scoped = call.scoped_name;;) {
    if (auto t = type_in_file(call.caller_file, scoped)) enclosing.push_back(*t);
    const std::size_t cut = scoped.rfind("::");
    if (cut == std::string_view::npos) break;
    scoped = scoped.substr(0, cut);
  }
  if (enclosing.empty()) return nullptr;

  // The candidates come ordered by file, then scoped name.
  const auto method_of = [&](std::size_t t) -> const MethodCandidate* {
    const std::string wanted = types_[t].scoped_name + "::" + call.method;
    // The binary search holds only while the candidates are sorted by the same pair of keys that
    // the comparison uses. The key carries pointers to avoid copying the strings.
    const auto at = std::lower_bound(candidates.begin(), candidates.end(), std::pair(&types_[t].file_path, &wanted),
                                     [](const MethodCandidate& c, const auto& key) {
                                       return std::tie(c.file_path, c.scoped_name) < std::tie(*key.first, *key.second);
                                     });
    for (auto it = at; it != candidates.end() && it->file_path == types_[t].file_path && it->scoped_name == wanted;
         ++it) {
      // Overloads share file and scoped name. The caller itself is passed over, so a call inside
      // one overload can reach another, or else goes on to the supertypes.
      if (it->id != call.caller_node) return &*it;
    }
    return nullptr;
  };

  // Shared by all walks of one call: a type already searched gave no method, so a walk from an
  // outer class need not enter it again.
  std::set<std::size_t> visited;
  // Depth first, in the order the header names the supertypes: a class's superclass chain before
  // its interfaces.
  std::function<const MethodCandidate*(std::size_t, bool)> walk = [&](std::size_t t,
                                                                       bool own) -> const MethodCandidate* {
    if (visited.size() >= kMaxTypesWalked || !visited.insert(t).second) return nullptr;
    // False only for the class a `super` call starts from, whose own methods must not answer.
    if (own) {
      if (const MethodCandidate* found = method_of(t)) return found;
    }
    const std::shared_ptr<const FileFacts> file = facts(types_[t].file_path);
    const auto supers = file->supertypes.find(t);
    if (supers == file->supertypes.end()) return nullptr;
    for (const std::string& name : supers->second) {
      if (auto super = resolve_supertype(t, name, *file)) {
        if (const MethodCandidate* found = walk(*super, true)) return found;
      }
    }
    return nullptr;
  };

  // `super` and `this` start at the innermost type alone. A bare call goes outward: with Inner
  // extending Base inside Outer, the order is Inner, Base and its supertypes, then Outer.
  if (call.receiver == "super") return walk(enclosing.front(), false);
  if (call.receiver == "this") return walk(enclosing.front(), true);
  for (std::size_t t : enclosing) {
    if (const MethodCandidate* found = walk(t, true)) return found;
  }
  return nullptr;
}

}  // namespace qor::callgraph_store
