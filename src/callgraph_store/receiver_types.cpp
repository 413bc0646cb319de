/*
 * Works out the type of the object a member call is made on. infer_receiver_type picks the rule by
 * language: Rust is answered from the call record alone, while C++, Java and Kotlin need the
 * caller's file. ParsedFileCache reads and parses that file and keeps one at a time, and
 * CallerFile derives lines, functions and the JVM index from it on first use. A file that cannot
 * be read or parsed gives no type, the same outcome as a declaration that is not found.
 */
#include "callgraph_store/receiver_types.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "callgraph_store/jvm_types.h"
#include "callgraph_store/receiver_text.h"
#include "parser/extract.h"
#include "parser/fresh_parse.h"
#include "parser/tree_walk.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::callgraph_store {

CallerFile::CallerFile(std::string_view text, const parser::Tree& tree) : text_(text), tree_(tree) {}

CallerFile::~CallerFile() = default;

const std::vector<std::string_view>& CallerFile::lines() {
  if (!lines_) {
    std::vector<std::string_view>& lines = lines_.emplace();
    std::string_view rest = text_;
    // A final line break adds no empty line: "a\nb\n" gives two lines, and an empty text gives
    // none.
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return *lines_;
}

const std::vector<ScopeNode>& CallerFile::cpp_functions() {
  if (!cpp_functions_) {
    cpp_functions_ = collect_scope_nodes(
        root(), text_,
        [](std::string_view kind) -> std::optional<bool> {
          // False marks a function, not a type. Other kinds are not collected, but the walk still
          // goes into them.
          if (kind == "function_definition") return false;
          return std::nullopt;
        },
        false);
  }
  return *cpp_functions_;
}

JvmFileIndex& CallerFile::jvm(JvmLang lang) {
  // `lang` counts on the first call; later calls get the index already built.
  if (!jvm_) jvm_ = std::make_unique<JvmFileIndex>(*this, lang);
  return *jvm_;
}

CallerFile* ParsedFileCache::get(const std::filesystem::path& project_root, std::string_view caller_file,
                                 std::string_view lang_text, parser::LangId lang) {
  // A file that failed before is answered with null and not read again. The root is not compared,
  // so one cache must serve one project root. A returned pointer lasts until another file is asked
  // for.
  if (has_entry_ && file_ == caller_file && lang_ == lang_text) return parsed_ ? &parsed_->file : nullptr;
  // Drop the previous file's tree before reading the next, so two never sit in memory together.
  parsed_.reset();
  // The key is set before the read, so that a failure is remembered too.
  has_entry_ = true;
  file_.assign(caller_file);
  lang_.assign(lang_text);
  ++parse_count_;
  auto content = fs_atomic::read_file(project_root / caller_file);
  if (!content || !text::is_valid_utf8(*content)) return nullptr;
  auto tree = parser::parse_with_fresh_parser(lang, *content, caller_file);
  if (!tree) return nullptr;
  parsed_.reset(new Entry{ParsedCallerFile{std::move(*content), std::move(*tree)}});
  return &parsed_->file;
}

std::vector<ScopeNode> collect_scope_nodes(TSNode root, std::string_view text,
                                           const std::function<std::optional<bool>(std::string_view)>& type_or_function,
                                           bool named) {
  std::vector<ScopeNode> out;
  std::vector<std::int32_t> open;  // the ScopeNodes the walk is inside, innermost last
  std::vector<bool> entered_scope;  // per entered node: whether it pushed onto `open`
  parser::walk_tree(
      root, {},
      [&](TSNode node, const parser::WalkPlace& at) {
        if (at.depth > 0 && !ts_node_is_named(node)) return parser::Walk::SkipChildren;
        const std::optional<bool> is_type = type_or_function(ts_node_type(node));
        if (is_type) {
          ScopeNode& n = out.emplace_back();
          n.node = node;
          n.start_byte = ts_node_start_byte(node);
          n.end_byte = ts_node_end_byte(node);
          n.start_row = ts_node_start_point(node).row;
          n.end_row = ts_node_end_point(node).row;
          // An index and not a pointer, because `out` may move its elements as it grows. A method
          // in a top-level class gets the class's index, and the class gets -1.
          n.parent = open.empty() ? -1 : open.back();
          if (named) n.name = declaration_name(node, text);
          n.is_type = *is_type;
          open.push_back(static_cast<std::int32_t>(out.size() - 1));
        }
        // Pushed for scopes and other nodes alike, so the leave callback can pop one entry per
        // node. Skipped nodes return before this, so the leave callback must not run for them.
        entered_scope.push_back(is_type.has_value());
        return parser::Walk::Descend;
      },
      [&](TSNode) {
        if (entered_scope.back()) open.pop_back();
        entered_scope.pop_back();
      });
  return out;
}

namespace {

// The first character of `s` is an upper-case letter (by Unicode) or '_'.
bool starts_upper_unicode(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '_') return true;
  utf8proc_int32_t cp = 0;
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                       &cp) <= 0) {
    // Bytes that are not valid UTF-8 count as not upper-case.
    return false;
  }
  return utf8proc_isupper(cp);
}

}  // namespace

std::optional<std::string> infer_cpp_receiver_type(const MemberCall& call, CallerFile& file) {
  const std::uint32_t line = call.line == 0 ? 1 : call.line;
  const ScopeNode* function = innermost_covering(file.cpp_functions(), line, [](const ScopeNode&) { return true; });
  const std::size_t first_row = function ? function->start_row : ts_node_start_point(file.root()).row;
  const std::vector<std::string_view>& lines = file.lines();
  if (lines.empty()) return std::nullopt;
  // Call lines count from 1 and rows from 0. A line past the end is held to the last row.
  const std::size_t last_row = std::min<std::size_t>(line - 1, lines.size() - 1);
  if (first_row > last_row) return std::nullopt;
  for (std::size_t row = last_row + 1; row-- > first_row;) {
    if (auto ty = cpp_declared_type_on_line(lines[row], call.receiver)) return ty;
  }
  return std::nullopt;
}

std::optional<std::string> infer_rust_receiver_type(const MemberCall& call) {
  if (call.receiver == "self" || call.receiver == "Self") return enclosing_scope(call.scoped_name);
  // In `Widget::new` the receiver already is the type. A lower-case path goes on to the parameter
  // lookup.
  if (call.is_path && starts_upper_unicode(call.receiver)) return call.receiver;
  if (call.signature) return rust_parameter_type(*call.signature, call.receiver);
  return std::nullopt;
}

// Names the same languages as file_rule_lang; a new one must be added to both.
bool rules_read_caller_file(parser::LangId lang) {
  return lang == parser::LangId::Cpp || lang == parser::LangId::Java || lang == parser::LangId::Kotlin;
}

std::optional<parser::LangId> file_rule_lang(const MemberCall& call) {
  std::optional<parser::LangId> lang;
  if (call.lang == "cpp") lang = parser::LangId::Cpp;
  if (call.lang == "java") lang = parser::LangId::Java;
  if (call.lang == "kotlin") lang = parser::LangId::Kotlin;
  // The file rules search for a single name, so a path or a receiver such as `a.b` is refused.
  if (!lang || call.is_path || !is_plain_identifier(call.receiver)) return std::nullopt;
  return lang;
}

std::optional<std::string> infer_file_receiver_type(const MemberCall& call, CallerFile& file, parser::LangId lang) {
  if (lang == parser::LangId::Cpp) return infer_cpp_receiver_type(call, file);
  // Anything but C++ and Java is treated as Kotlin, so `lang` should come from file_rule_lang.
  return infer_jvm_receiver_type(call, file, lang == parser::LangId::Java ? JvmLang::Java : JvmLang::Kotlin);
}

std::optional<std::string> infer_receiver_type(const MemberCall& call, const std::filesystem::path& project_root,
                                               ParsedFileCache& cache) {
  if (call.lang == "rust") return infer_rust_receiver_type(call);
  // Checked before the cache is asked, so a call no rule can answer neither costs a parse nor
  // pushes out the file held there.
  const std::optional<parser::LangId> lang = file_rule_lang(call);
  if (!lang) return std::nullopt;
  CallerFile* file = cache.get(project_root, call.caller_file, call.lang, *lang);
  if (!file) return std::nullopt;
  return infer_file_receiver_type(call, *file, *lang);
}

}  // namespace qor::callgraph_store
