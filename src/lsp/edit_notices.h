// What the language servers hear after an edit, as the narrow interface the write road calls: the
// edited file's new text, a watched project file that was created, changed or deleted, and the
// post-edit step that may wait for the diagnostics of the new text. The records of that wait and
// the request's options of the step live here too, so that the road needs neither the server
// manager nor the application context, and the servers' side (edit_sync.h) implements it from
// below the road.
//
// Nothing behind the interface ever fails an edit: a failure is a log line. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::lsp {

// One diagnostic a language server published for an edited file, as the response shows it.
struct Diagnostic {
  std::string file;
  std::uint32_t line = 0, column = 0, end_line = 0, end_column = 0;
  std::string severity;  // "error", "warning", "information" or "hint"
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> source;
};

// What the language servers said about an edit within the wait.
struct PostEditDiagnostics {
  std::vector<Diagnostic> diagnostics;       // fresh for the new text, sorted by file, line, column, message
  std::vector<std::string> pending_servers;  // server ids that had not answered in time
  std::vector<std::string> exited_servers;   // server ids whose process ended
};

// The change kinds of a watched-file notice.
inline constexpr std::uint32_t kFileCreated = 1;
inline constexpr std::uint32_t kFileChanged = 2;
inline constexpr std::uint32_t kFileDeleted = 3;

inline constexpr std::chrono::milliseconds kDefaultDiagnosticsWait{3000};
inline constexpr std::chrono::milliseconds kMaxDiagnosticsWait{10000};

// The request's options of the post-edit step. Read leniently: a value of another type is absent.
struct PostEditOptions {
  // "diagnostics": a JSON true syncs the file and waits for its diagnostics; otherwise the step
  // syncs without waiting.
  bool diagnostics = false;
  // "wait_ms": the longest wait, at most kMaxDiagnosticsWait; kDefaultDiagnosticsWait when absent
  // or not a non-negative integer.
  std::chrono::milliseconds wait = kDefaultDiagnosticsWait;
  // "multi_file_write_paths": the files a multi-file write of the harness changed besides this
  // one. Its string entries, in order; when it has none, `written_records` holds the array, whose
  // object entries are change records ({"path", "type"}) judged when the step runs.
  std::vector<std::string> written_paths;
  std::optional<nlohmann::json> written_records;
};
PostEditOptions read_post_edit_options(const nlohmann::json& params);

// The language servers as the write road sees them. Implemented by edit_sync::ServerEditNotices.
class EditNotices {
 public:
  virtual ~EditNotices() = default;
  // Syncs the file's full new text with every running server that serves it; no wait.
  virtual void file_changed(const std::filesystem::path& path, std::string_view text) = 0;
  // Reports one created, changed or deleted file when servers watch it (kFileCreated...).
  virtual void watched_file_changed(const std::filesystem::path& path, std::uint32_t change_type) = 0;
  // The post-edit step of an edit, after its write: reports the written files of `options`,
  // then syncs the file; with `options.diagnostics`, waits for its diagnostics and returns them.
  virtual std::optional<PostEditDiagnostics> after_edit(const std::filesystem::path& path, std::string_view text,
                                                        const PostEditOptions& options) = 0;
};

}  // namespace qor::lsp
