// Command-line normalisation: the command that actually produces a command line's output, found
// by peeling off a leading "(", leading variable assignments, a "cd" step and the wrappers env,
// nohup and timeout until none applies. Output compression chooses its compressor and filter
// with the result.
//
// Purely textual: nothing is executed, expanded or unquoted, and what remains is kept byte for
// byte. Other wrappers (time, sudo, exec, command) are deliberately left alone. Stateless; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::compress {

// The reduced command line; none when the command is blank or nothing was peeled off (callers
// then use the command as it is). A lone "(" reduces to the empty text.
std::optional<std::string> normalize_command(std::string_view command);

// The text after its leading assignment words (NAME=value, the value possibly quoted), without
// leading white space. None when no assignment was removed, when nothing follows them, or when a
// scanned word runs into the end of the text inside a quote or after an escaping backslash. A word
// also ends at "&", ";" or "|", so an operator right after an assignment stays at the front.
std::optional<std::string> strip_leading_assignments(std::string_view text);

}  // namespace qor::compress
