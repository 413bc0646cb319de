// Parameter names read from a symbol's signature text (the first line of its declaration), so
// that argument i of a call can be matched with parameter i of the callee. Plain-text rules, one
// set each for Python, Rust and Go and a common one for every other language; no parsing, and
// nothing that can fail: text it cannot read gives no names.
//
// What it does not do: follow a parameter list over several lines (only the first ")" counts), or
// tell type words from names outside Go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parser/languages.h"

namespace qor::callgraph {

// The parameter names in signature order. Receivers are left out (Python "self", Rust "self"
// forms, a Go method's receiver pair), so entry i is the parameter that takes argument i.
std::vector<std::string> extract_parameters(std::string_view signature, parser::LangId lang);

}  // namespace qor::callgraph
