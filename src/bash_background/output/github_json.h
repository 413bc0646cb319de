// JSON printed by the GitHub command-line tool (`gh ... --json`, `--jq`, `--template`): kept whole
// when it is small enough, since cutting it would leave the agent text it cannot parse; pointed to
// by a note when it is larger. Decided from the command line and the capture file alone; nothing
// is run. A file that is not JSON (an error message) is left to the other branches.
//
// Reads at most 51,200 bytes of a small file and 512 of a larger one. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bash_background/capture_files.h"
#include "bash_background/output/task_output.h"

namespace qor::bash_background::output {

// The words of a command line as the recognition sees them: quotes and backslashes are taken out,
// white space and "&", "|" and ";" outside quotes end a word, empty words are dropped.
std::vector<std::string> command_words(std::string_view command);

// The command (normalised as output compression does) runs the GitHub tool and asks it for JSON.
bool asks_github_for_json(std::string_view command);

// The captured output of such a command when its primary capture holds JSON; none otherwise.
std::optional<TaskOutput> github_json_output(std::string_view command, const CaptureFiles& source);

}  // namespace qor::bash_background::output
