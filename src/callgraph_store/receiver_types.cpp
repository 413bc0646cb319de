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

const ParsedCallerFile* ParsedFileCache::get(const std::filesystem::path& project_root, std::string_view caller_file,
                                             std::string_view lang_text, parser::LangId lang) {
  if (has_entry_ && file_ == caller_file && lang_ == lang_text) return parsed_ ? &*parsed_ : nullptr;
  // Drop the previous file's tree before reading the next, so two never sit in memory together.
  parsed_.reset();
  has_entry_ = true;
  file_.assign(caller_file);
  lang_.assign(lang_text);
  ++parse_count_;
  auto content = fs_atomic::read_file(project_root / caller_file);
  if (!content || !text::is_valid_utf8(*content)) return nullptr;
  auto tree = parser::parse_with_fresh_parser(lang, *content, caller_file);
  if (!tree) return nullptr;
  parsed_.emplace(ParsedCallerFile{std::move(*content), std::move(*tree)});
  return &*parsed_;
}

namespace {

bool covers(TSNode node, std::uint32_t line) {
  const std::uint64_t start = std::uint64_t{ts_node_start_point(node).row} + 1;
  const std::uint64_t end = std::uint64_t{ts_node_end_point(node).row} + 1;
  return start <= line && line <= end;
}

// The first character of `s` is an upper-case letter (by Unicode) or '_'.
bool starts_upper_unicode(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '_') return true;
  utf8proc_int32_t cp = 0;
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                       &cp) <= 0) {
    return false;
  }
  return utf8proc_isupper(cp);
}

}  // namespace

std::optional<TSNode> innermost_node_covering(TSNode start, std::uint32_t line,
                                              const std::function<bool(TSNode)>& accept) {
  std::optional<TSNode> best;
  // Named nodes only, in document order; the start node whatever it is.
  parser::walk_tree(start, {}, [&](TSNode node, const parser::WalkPlace& at) {
    if ((at.depth > 0 && !ts_node_is_named(node)) || !covers(node, line)) return parser::Walk::SkipChildren;
    if (accept(node)) {
      const std::uint32_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
      if (!best || s > ts_node_start_byte(*best) || (s == ts_node_start_byte(*best) && e < ts_node_end_byte(*best))) {
        best = node;
      }
    }
    return parser::Walk::Descend;
  });
  return best;
}

std::optional<std::string> infer_cpp_receiver_type(const MemberCall& call, const ParsedCallerFile& file) {
  const std::uint32_t line = call.line == 0 ? 1 : call.line;
  const TSNode root = file.tree.root();
  const auto function = innermost_node_covering(
      root, line, [](TSNode n) { return std::string_view(ts_node_type(n)) == "function_definition"; });
  const std::size_t first_row = ts_node_start_point(function ? *function : root).row;

  // Lines split at '\n' only: a carriage return stays with its line and is white space to the
  // rules, and a final newline adds no line.
  std::vector<std::string_view> lines;
  std::string_view rest = file.text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  const std::size_t last_row = std::min<std::size_t>(line - 1, lines.size() - 1);
  if (first_row > last_row) return std::nullopt;
  for (std::size_t row = last_row + 1; row-- > first_row;) {
    if (auto ty = cpp_declared_type_on_line(lines[row], call.receiver)) return ty;
  }
  return std::nullopt;
}

std::optional<std::string> infer_rust_receiver_type(const MemberCall& call) {
  if (call.receiver == "self" || call.receiver == "Self") return enclosing_scope(call.scoped_name);
  if (call.is_path && starts_upper_unicode(call.receiver)) return call.receiver;
  if (call.signature) return rust_parameter_type(*call.signature, call.receiver);
  return std::nullopt;
}

std::optional<std::string> infer_receiver_type(const MemberCall& call, const std::filesystem::path& project_root,
                                               ParsedFileCache& cache) {
  if (call.lang == "rust") return infer_rust_receiver_type(call);
  std::optional<parser::LangId> lang;
  if (call.lang == "cpp") lang = parser::LangId::Cpp;
  if (call.lang == "java") lang = parser::LangId::Java;
  if (call.lang == "kotlin") lang = parser::LangId::Kotlin;
  if (!lang || call.is_path || !is_plain_identifier(call.receiver)) return std::nullopt;
  const ParsedCallerFile* file = cache.get(project_root, call.caller_file, call.lang, *lang);
  if (!file) return std::nullopt;
  if (*lang == parser::LangId::Cpp) return infer_cpp_receiver_type(call, *file);
  return infer_jvm_receiver_type(call, *file, *lang == parser::LangId::Java ? JvmLang::Java : JvmLang::Kotlin);
}

}  // namespace qor::callgraph_store
