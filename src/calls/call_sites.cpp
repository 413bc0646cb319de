#include "calls/call_sites.h"

#include <array>
#include <cstring>

#include "support/text.h"

namespace qor::calls {
namespace {

using parser::LangId;

std::string_view kind_of(TSNode n) { return ts_node_type(n); }

std::string_view node_text(TSNode n, std::string_view source) {
  std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (s > source.size() || e > source.size() || s > e) return {};
  return source.substr(s, e - s);
}

std::optional<TSNode> field(TSNode n, const char* name) {
  TSNode c = ts_node_child_by_field_name(n, name, static_cast<std::uint32_t>(std::strlen(name)));
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

std::string after_last_dot_trimmed(std::string_view t) {
  if (auto dot = t.rfind('.'); dot != std::string_view::npos) t.remove_prefix(dot + 1);
  return std::string(text::trim_whitespace(t));
}

bool is_one_of(std::string_view k, std::initializer_list<std::string_view> kinds) {
  for (auto x : kinds)
    if (k == x) return true;
  return false;
}

std::optional<std::string> last_identifier_of_children(TSNode n, std::string_view source) {
  for (std::uint32_t i = ts_node_child_count(n); i-- > 0;) {
    TSNode c = ts_node_child(n, i);
    std::string_view k = kind_of(c);
    if (is_one_of(k, {"identifier", "field_identifier", "property_identifier"})) {
      return std::string(node_text(c, source));
    }
    if (is_one_of(k, {"generic_name", "template_method", "template_function"})) {
      if (auto r = last_identifier(c, source)) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& call_node_kinds(LangId lang) {
  static const std::vector<std::string_view> kNone;
  static const std::vector<std::string_view> kJs = {"call_expression", "new_expression"};
  static const std::vector<std::string_view> kTsx = {"call_expression", "new_expression", "jsx_opening_element",
                                                     "jsx_self_closing_element"};
  static const std::vector<std::string_view> kCall = {"call"};
  static const std::vector<std::string_view> kRust = {"call_expression", "macro_invocation"};
  static const std::vector<std::string_view> kCallExpr = {"call_expression"};
  static const std::vector<std::string_view> kCSharp = {"invocation_expression"};
  static const std::vector<std::string_view> kJava = {"method_invocation"};
  static const std::vector<std::string_view> kPhp = {"function_call_expression", "member_call_expression",
                                                     "nullsafe_member_call_expression", "scoped_call_expression"};
  static const std::vector<std::string_view> kLua = {"function_call"};
  static const std::vector<std::string_view> kPerl = {
      "call_expression_recursive",       "call_expression_with_args_with_brackets", "call_expression_with_bareword",
      "call_expression_with_spaced_args", "call_expression_with_sub",               "call_expression_with_variable",
      "method_invocation"};
  switch (lang) {
    case LangId::TypeScript:
    case LangId::JavaScript: return kJs;
    case LangId::Tsx: return kTsx;
    case LangId::Python:
    case LangId::Ruby: return kCall;
    case LangId::Rust: return kRust;
    case LangId::Go:
    case LangId::C:
    case LangId::Cpp:
    case LangId::Zig:
    case LangId::Solidity:
    case LangId::Scala:
    case LangId::Kotlin:
    case LangId::Swift: return kCallExpr;
    case LangId::CSharp: return kCSharp;
    case LangId::Java: return kJava;
    case LangId::Php: return kPhp;
    case LangId::Lua: return kLua;
    case LangId::Perl: return kPerl;
    default: return kNone;
  }
}

std::optional<TSNode> callee_node(TSNode call) {
  std::string_view k = kind_of(call);
  if (k == "jsx_opening_element" || k == "jsx_self_closing_element") {
    if (auto n = field(call, "name")) return n;
    if (ts_node_named_child_count(call) > 0) return ts_node_named_child(call, 0);
    return std::nullopt;
  }
  if (k == "new_expression") {
    if (auto n = field(call, "constructor")) return n;
    if (ts_node_named_child_count(call) > 0) return ts_node_named_child(call, 0);
    return std::nullopt;
  }
  if (auto n = field(call, "function")) return n;
  if (ts_node_child_count(call) > 0) return ts_node_child(call, 0);
  return std::nullopt;
}

std::optional<std::string> last_identifier(TSNode expr, std::string_view source) {
  if (auto name = field(expr, "name")) {
    if (auto r = last_identifier(*name, source)) return r;
  }
  if (auto r = last_identifier_of_children(expr, source)) return r;
  return after_last_dot_trimmed(node_text(expr, source));
}

std::optional<std::string> callee_name(TSNode call, std::string_view source) {
  if (kind_of(call) == "macro_invocation") {
    if (ts_node_child_count(call) == 0) return std::nullopt;
    return std::string(node_text(ts_node_child(call, 0), source)) + "!";
  }
  auto callee = callee_node(call);
  if (!callee) return std::nullopt;
  std::string_view k = kind_of(*callee);
  if (k == "identifier") return std::string(node_text(*callee, source));
  if (is_one_of(k, {"attribute", "generic_name", "template_method", "field_expression", "member_expression",
                    "template_function", "qualified_identifier", "member_access_expression"})) {
    return last_identifier(*callee, source);
  }
  if (k == "subscript_expression") {
    if (auto index = field(*callee, "index")) {
      std::string_view t = text::trim_whitespace(node_text(*index, source));
      if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
        return std::string(t.substr(1, t.size() - 2));
      }
    }
    return last_identifier(*callee, source);
  }
  return after_last_dot_trimmed(node_text(*callee, source));
}

}  // namespace qor::calls
