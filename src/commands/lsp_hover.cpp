/*
 * Turns the language server's hover answer into one text with an optional language and range. The
 * handler lets the shared position steps open the file and send the request, then hands the
 * answer's contents to hover_text, which folds the accepted shapes into a single pair. An answer
 * in another shape is reported as a failed request, while a null answer is a success with null
 * contents.
 */
#include "commands/lsp_hover.h"

#include "commands/lsp_position.h"
#include "context/context.h"
#include "support/text.h"

namespace qor::commands::lsp_hover {

using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "lsp_hover";

struct Marked {
  std::string text;
  std::optional<std::string> language;
};

// A plain string, or an object holding "language" and "value" (whatever else it holds).
std::optional<Marked> marked_string(const json& v) {
  if (v.is_string()) return Marked{v.get<std::string>(), std::nullopt};
  if (!v.is_object()) return std::nullopt;
  auto l = v.find("language");
  auto val = v.find("value");
  if (l == v.end() || val == v.end() || !l->is_string() || !val->is_string()) return std::nullopt;
  return Marked{val->get<std::string>(), l->get<std::string>()};
}

// Only the first line is looked at: three backticks followed by "rust" give "rust", while bare
// backticks, an empty value or prose before the fence give nothing. What follows the backticks is
// trimmed but kept whole, so "rust ignore" stays "rust ignore".
std::optional<std::string> fence_language(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view first = value.substr(0, value.find('\n'));
  first = text::trim_whitespace(first);
  if (first.size() < 3 || first.substr(0, 3) != "```") return std::nullopt;
  std::string_view rest = text::trim_whitespace(first.substr(3));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

// The shapes are tried in order: a marked string, a list of them, then an object with "kind" and
// "value". An object that also holds a string "language" is therefore taken as a marked string. An
// empty list succeeds with an empty text.
tl::expected<std::pair<std::string, std::optional<std::string>>, std::string> hover_text(const json& contents) {
  if (auto m = marked_string(contents)) return std::pair{std::move(m->text), std::move(m->language)};
  if (contents.is_array()) {
    std::vector<Marked> parts;
    for (const auto& e : contents) {
      auto m = marked_string(e);
      if (!m) {
        // One unreadable element spoils the whole list: with no parts left the sizes differ, and
        // control falls through to the error.
        parts.clear();
        break;
      }
      parts.push_back(std::move(*m));
    }
    if (parts.size() == contents.size()) {
      std::string joined;
      std::optional<std::string> language;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += parts[i].text;
        // The first language named wins: a plain "doc", then "fn f()" in rust, then a part in c
        // give "doc", a blank line, "fn f()" and so on, with "rust".
        if (!language && parts[i].language) language = parts[i].language;
      }
      return std::pair{std::move(joined), std::move(language)};
    }
  }
  if (contents.is_object()) {
    auto k = contents.find("kind");
    auto v = contents.find("value");
    if (k != contents.end() && v != contents.end() && v->is_string() && k->is_string()) {
      if (*k == "plaintext") return std::pair{v->get<std::string>(), std::optional<std::string>()};
      if (*k == "markdown") return std::pair{v->get<std::string>(), fence_language(v->get_ref<const std::string&>())};
    }
  }
  return tl::unexpected(std::string("data did not match any variant of untagged enum HoverContents"));
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto target = lsp_position::read_and_prepare(req, ctx, kCommand, lsp_position::ZeroColumn::AsOne);
  if (!target) return std::move(target.error());
  auto result = lsp_position::request(*target, "textDocument/hover");
  auto failed = [&](const lsp::LspError& e) { return lsp_position::request_failed(req, kCommand, e); };
  if (!result) return failed(result.error());
  if (result->is_null()) return BridgeResponse::success(req.id, json{{"contents", nullptr}});
  auto c = result->is_object() ? result->find("contents") : result->end();
  if (!result->is_object() || c == result->end())
    return failed(lsp::LspError::json("missing field `contents`"));
  auto rendered = hover_text(*c);
  if (!rendered) return failed(lsp::LspError::json(rendered.error()));
  std::optional<lsp::edits::Range> range;
  // A missing or null range is just left out of the answer, but one that is present and unreadable
  // fails the request.
  if (auto r = result->find("range"); r != result->end() && !r->is_null()) {
    range = lsp::edits::decode_range(*r);
    if (!range) return failed(lsp::LspError::json("invalid type for field `range`, expected struct Range"));
  }
  json body{{"contents", std::move(rendered->first)}};
  if (rendered->second) body["language"] = *rendered->second;
  if (range) body["range"] = lsp_position::range_json(*range);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::lsp_hover
