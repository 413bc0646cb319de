// Writing an agent's new text over a user's file so that a failure or a kill at any instant leaves
// either the old text or the new one, never a torn file.
//
// The usual road: the text goes to a temporary sibling, is flushed, gets the file's owner and
// permission bits, and is renamed over the file; the directory is flushed after. The file's inode
// changes, which nobody notices unless something else names the same inode:
//   - a file with several hard links is written in place instead (a rename would split it from
//     its other names); when that write fails, the old text is written back;
//   - when the temporary sibling cannot be made (a directory the user may not write to) or cannot
//     be given the file's owner, the file is written in place the same way.
// A symbolic link is followed: the file it names is written, the link stays. A dangling link is
// written through, creating its target, as a plain write would.
//
// Costs: one fsync of the file and one of its directory per write.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace qor::write_pipeline {

// Replaces the whole content of `path` with `bytes`, creating the file (read and write for
// everybody less the umask) when nothing is there. The directory must exist. An existing file the
// process may not write to is refused (permission denied) and left alone.
tl::expected<void, std::error_code> write_user_file(const std::filesystem::path& path, std::string_view bytes);

// The file's content as UTF-8 text (symbolic links followed; only regular files). The error is the
// operating system's text "{} (os error {})", or "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_user_text(const std::filesystem::path& path);

}  // namespace qor::write_pipeline
