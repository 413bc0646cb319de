// The command arity table: how many leading words of a known command name what it does, so that
// a "bash" request's broader pattern grants `git status *` rather than all of git or only one
// exact line.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bash_permissions/scan.h"

namespace qor::bash_permissions::arity {

struct ArityEntry {
  std::string_view key;  // one to three words joined by single spaces
  std::uint8_t arity;    // leading words of a command that form its prefix; may exceed the key's
};

// Every entry, sorted by key bytes.
std::span<const ArityEntry> arity_table();

// The arity of an exact key (case-sensitive, whole text).
std::optional<std::uint8_t> arity_of(std::string_view key);

// The prefix words of a command: the longest leading run of words that is a key decides how many
// words to take (no more than there are); no key takes the first word alone. Options count as
// words.
std::string command_prefix(const std::vector<std::string>& words);

// Adds the request of kind bash with patterns [command_text] and always [prefix + " *"], unless
// the prefix is empty.
void add_command_request(scan::ScanState& state, std::string_view command_text,
                         const std::vector<std::string>& words);

}  // namespace qor::bash_permissions::arity
