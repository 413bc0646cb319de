// Rewrite templates: the text that replaces a match, with references ($A, $$$ARGS) to the code the
// match's meta-variables bound. A template always writes meta-variables with "$", whatever the
// language's pattern character, and references find bindings by name alone.
//
// Parsing reads references greedily: up to three dollars, then the longest run of A-Z, 0-9 and
// "_". A "$" without a name behind its dollars is plain text, so "$a" and a lone "$" stay as they
// are, and "$$$$A" is a "$" followed by the multiple reference A.
//
// Pure functions of their inputs; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel_core/match_tree/match_node.h"

namespace qor::sorvel_core {

struct TemplateVar {
  std::string name;        // without the dollars
  bool multi = false;      // written with three dollars: the node list bound by $$$NAME
  std::size_t indent = 0;  // line_indent of the template at the reference
};

// fragments[0], vars[0], fragments[1], ..., fragments.back(): one more fragment than references.
struct RewriteTemplate {
  std::vector<std::string> fragments;
  std::vector<TemplateVar> vars;
};

RewriteTemplate parse_template(std::string_view text);

// The characters of a reference's name: A-Z, 0-9 and "_".
inline bool is_reference_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The template with each reference replaced by the text its binding covers in the matched file
// (a node list from its first node's start to its last node's end, separators and comments
// included); an unbound reference inserts nothing. A multi-line binding is re-indented from the
// indentation of the line it starts on to its reference's.
std::string expand_template(const RewriteTemplate& tmpl, const PatternMatch& match);

// The number of spaces that begin the line holding `pos`, found by looking back at most 512 bytes
// (a tab or any other byte ends the run). 0 when the line's start is further back than that,
// unless the text's own start is within reach.
std::size_t line_indent(std::string_view text, std::size_t pos);

// Moves the lines of `text` (split at "\n") from indentation `have` to `need`: a deeper `need`
// prefixes every line but the first (empty ones too); a shallower one strips the difference from
// every line, the first included, that begins with that many spaces.
std::string reindent(std::string_view text, std::size_t have, std::size_t need);

}  // namespace qor::sorvel_core
