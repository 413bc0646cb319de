/*
 * Turns one signature string into a list of names: it finds the pair of parentheses holding the
 * parameters, splits the text between them at top-level commas, then strips each piece down to its
 * name. The steps pass views into the caller's signature, and only the names returned are copies.
 * The language decides which pair is read for Go, which receivers are dropped and some of the
 * stripping.
 */
#include "callgraph/parameters.h"

#include "support/text.h"

namespace qor::callgraph {
namespace {

using parser::LangId;

// Bytes from 0x80 up count, so a UTF-8 name passes whole; the cast keeps them from comparing as
// negative where char is signed.
bool is_name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Where the parameter list of a Go method starts: `func (s *Server) Handle(` has its receiver in
// the first pair, and the pair after the method's name holds the parameters. `func(a int) error`
// and other signatures whose first pair is not followed by a name and a second pair keep the first.
std::size_t go_parameter_open(std::string_view sig, std::size_t first_open) {
  std::string_view before = text::trim_whitespace(sig.substr(0, first_open));
  if (before != "func") return first_open;
  // For `func (s *Server) Handle(` first_open is 5 and this finds 15; the name runs from 17 up to
  // 23, where the second pair opens.
  const std::size_t close = sig.find(')', first_open + 1);
  if (close == std::string_view::npos) return first_open;
  std::size_t i = skip_blanks(sig, close + 1);
  const std::size_t name_start = i;
  while (i < sig.size() && is_name_byte(sig[i])) ++i;
  if (i == name_start) return first_open;
  i = skip_blanks(sig, i);
  return i < sig.size() && sig[i] == '(' ? i : first_open;
}

// Pieces split at commas outside every bracket pair.
std::vector<std::string_view> split_top_level(std::string_view params) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const char c = params[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // "m: Map<K, V>, n" gives "m: Map<K, V>" and " n", since the comma inside <> is met at depth
      // 1.
      pieces.push_back(params.substr(start, i - start));
      start = i + 1;
    }
  }
  // Empty text or a trailing comma adds no last piece.
  if (start < params.size()) pieces.push_back(params.substr(start));
  return pieces;
}

bool is_receiver(std::string_view piece, LangId lang) {
  if (lang == LangId::Python) return piece == "self" || piece.starts_with("self:");
  if (lang == LangId::Rust) {
    return piece == "self" || piece == "mut self" || piece.starts_with("&self") || piece.starts_with("&mut self");
  }
  return false;
}

}  // namespace

std::vector<std::string> extract_parameters(std::string_view signature, LangId lang) {
  std::vector<std::string> names;
  std::size_t open = signature.find('(');
  if (open == std::string_view::npos) return names;
  if (lang == LangId::Go) open = go_parameter_open(signature, open);
  const std::size_t close = signature.find(')', open + 1);
  if (close == std::string_view::npos) return names;
  const std::string_view params = text::trim_whitespace(signature.substr(open + 1, close - open - 1));
  for (std::string_view piece : split_top_level(params)) {
    piece = text::trim_whitespace(piece);
    if (piece.empty() || is_receiver(piece, lang)) continue;
    // The double star is tested before the single one, which would leave "*kw" of "**kw". A bare
    // "*" in Python becomes empty and is dropped below.
    if (piece.starts_with("...")) {
      piece.remove_prefix(3);
    } else if (piece.starts_with("**")) {
      piece.remove_prefix(2);
    } else if (lang == LangId::Python && piece.starts_with('*')) {
      piece.remove_prefix(1);
    }
    if (lang == LangId::Rust && piece.starts_with("mut ")) piece.remove_prefix(4);
    // "limit: int = 10" is cut at the colon to "limit"; "name?: string" becomes "name?", whose
    // mark can be stripped only once it comes last.
    if (auto cut = piece.find_first_of("=:"); cut != std::string_view::npos) piece = piece.substr(0, cut);
    piece = text::trim_whitespace(piece);
    while (piece.ends_with('?')) piece.remove_suffix(1);
    if (lang == LangId::Go) {
      auto words = text::split_whitespace(piece);
      piece = words.empty() ? std::string_view() : words.front();
    }
    if (!piece.empty()) names.emplace_back(piece);
  }
  return names;
}

}  // namespace qor::callgraph
