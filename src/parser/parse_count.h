// How many whole-text parses this process has started, on any thread: tests prove with it that a
// step parsed nothing. Counted where every from-scratch parse of the parser module begins.
#pragma once

#include <cstdint>

namespace qor::parser {

std::uint64_t parses_started();

}  // namespace qor::parser
