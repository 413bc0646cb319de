// "bash_write": types into a pseudo-terminal task of the caller's session: literal text, named keys
// and control keys, turned into the bytes a terminal's keyboard sends.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::bash_write {

// One item of a key sequence: literal text, or the name of a key.
struct KeyName {
  std::string name;
};
using SequenceItem = std::variant<std::string, KeyName>;
// Literal text, or a sequence of text and keys.
using BashWriteInput = std::variant<std::string, std::vector<SequenceItem>>;

struct BashWriteParams {
  std::string task_id;   // required
  BashWriteInput input;  // required
};
tl::expected<BashWriteParams, protocol::BridgeResponse> read_bash_write_params(const protocol::RawRequest& req);

// The named keys, in the order the allowed-keys text lists their family.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 29> NAMED_KEYS{{
    {"enter", "\r"},          {"return", "\r"},         {"tab", "\t"},           {"space", " "},
    {"backspace", "\x7f"},    {"esc", "\x1b"},          {"escape", "\x1b"},      {"up", "\x1b[A"},
    {"down", "\x1b[B"},       {"right", "\x1b[C"},      {"left", "\x1b[D"},      {"home", "\x1b[H"},
    {"end", "\x1b[F"},        {"page-up", "\x1b[5~"},   {"page-down", "\x1b[6~"}, {"delete", "\x1b[3~"},
    {"insert", "\x1b[2~"},    {"f1", "\x1bOP"},         {"f2", "\x1bOQ"},        {"f3", "\x1bOR"},
    {"f4", "\x1bOS"},         {"f5", "\x1b[15~"},       {"f6", "\x1b[17~"},      {"f7", "\x1b[18~"},
    {"f8", "\x1b[19~"},       {"f9", "\x1b[20~"},       {"f10", "\x1b[21~"},     {"f11", "\x1b[23~"},
    {"f12", "\x1b[24~"},
}};

// ctrl-a … ctrl-z: the letter's place in the alphabet (ctrl-i is tab, ctrl-m is enter).
inline constexpr std::array<std::pair<std::string_view, char>, 26> CTRL_KEYS = [] {
  constexpr std::string_view kNames[] = {"ctrl-a", "ctrl-b", "ctrl-c", "ctrl-d", "ctrl-e", "ctrl-f", "ctrl-g",
                                         "ctrl-h", "ctrl-i", "ctrl-j", "ctrl-k", "ctrl-l", "ctrl-m", "ctrl-n",
                                         "ctrl-o", "ctrl-p", "ctrl-q", "ctrl-r", "ctrl-s", "ctrl-t", "ctrl-u",
                                         "ctrl-v", "ctrl-w", "ctrl-x", "ctrl-y", "ctrl-z"};
  std::array<std::pair<std::string_view, char>, 26> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {kNames[i], static_cast<char>(i + 1)};
  return out;
}();

inline constexpr std::string_view kAllowedKeys =
    "enter, return, tab, space, backspace, esc, escape, up, down, left, right, home, end, page-up, page-down, "
    "delete, insert, f1..f12, ctrl-a..ctrl-z";

// The bytes to write, or the first key name that is in neither table, as the request spelt it.
tl::expected<std::string, std::string> encode_input(const BashWriteInput& input);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const BashWriteParams& p, context::AppContext& ctx);

}  // namespace qor::commands::bash_write
