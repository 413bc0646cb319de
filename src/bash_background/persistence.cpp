/*
 * Keeps background task records as JSON files, with the exit markers and capture files that lie
 * beside them. task_json_text serializes a record and write_file_atomically puts it in place
 * through a staging name. Reading runs through parse_task_json_any_version, which fills a
 * PersistedTask member by member, and parse_task_json, which then checks the version. While a
 * DeferredFlush lives, its thread's writes go to write_deferred instead, and the thread-local
 * t_deferred gathers the flushes and removals that the guard's destructor takes over. Exit markers
 * are plain text and capture files are only opened here, so neither passes through the JSON code.
 */
#include "bash_background/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/path_hash.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::bash_background {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A name's position is the numeric value of its BgTaskStatus: status_name indexes by the enum and
// read_member casts the position back. Reordering one side alone would change the meaning of
// records already on disk.
constexpr std::array<std::string_view, 7> kStatusNames = {"starting", "running",  "killing",  "completed",
                                                           "failed",   "killed",   "timed_out"};
constexpr std::array<std::string_view, 2> kModeNames = {"pipes", "pty"};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Every failure of stat counts as absent, not just a missing file; a symbolic link is followed to
// its target.
bool has_metadata(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// NotFound is split off so that a caller can tell a record that does not exist from one that could
// not be read or written.
TaskFileError os_error(std::error_code ec) {
  TaskFileError e;
  e.kind = ec == std::errc::no_such_file_or_directory ? TaskFileError::Kind::NotFound : TaskFileError::Kind::Io;
  e.code = ec;
  e.message = ec.message();
  return e;
}

// The code is only a filler for this kind: TaskFileError::text() returns the message and does not
// look at the code.
TaskFileError other_error(std::string message) {
  return {TaskFileError::Kind::Other, std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

// "`a`, `b`" lists of the accepted names, as the refusal of an unknown name spells them.
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  // Two names read "`pipes` or `pty`"; a longer list reads "one of `starting`, `running`, ...".
  if (N == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// --- Reading one member's value ---

using Fault = std::string;

tl::expected<std::uint64_t, Fault> read_unsigned(const json& v, std::uint64_t max, std::string_view type) {
  return json_reader::unsigned_value(v, max, type);
}

// The JSON library keeps parsed non-negative integers as unsigned and negative ones as signed, so
// each form is compared in its own type. 3000000000 is refused in the first branch and -1 passes
// through the second; a number with a fraction is a type fault, even 1.0.
tl::expected<std::int32_t, Fault> read_i32(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(n);
      return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    const auto n = v.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(n);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i32", n));
  }
  return tl::unexpected(json_reader::invalid_type_text(v, "i32"));
}

// The value is read once and dropped: its text is taken, not copied.
tl::expected<std::string, Fault> read_text(json& v) {
  // Leaves the string inside `v` moved from, so a caller must not read the value again, not even
  // for a fault message.
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  return tl::unexpected(json_reader::invalid_type_text(v, "a string"));
}

tl::expected<bool, Fault> read_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return tl::unexpected(json_reader::invalid_type_text(v, "a boolean"));
}

// Returns the position in `names`, which the callers cast to their enum. The match is exact,
// including case, so "Running" is an unknown variant.
template <std::size_t N>
tl::expected<std::size_t, Fault> read_name(const json& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return tl::unexpected(json_reader::invalid_type_text(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == names[i]) return i;
  return tl::unexpected(fmt::format("unknown variant `{}`, expected {}", s, expected_names(names)));
}

// null reads as absent for every optional member.
template <class T, class Read>
tl::expected<std::optional<T>, Fault> read_optional(json& v, Read&& read) {
  if (v.is_null()) return std::optional<T>();
  auto value = read(v);
  if (!value) return tl::unexpected(value.error());
  // The cast narrows a 64-bit result for the small unsigned members and loses nothing, because
  // `read` has already checked the range: a `pty_rows` value reaches uint16_t only after the check
  // against 65,535.
  return std::optional<T>(static_cast<T>(*value));
}

// Fills one member of `task` from `v`; false (with the fault) when the value does not fit it.
// Unknown keys are no member and are skipped.
tl::expected<void, Fault> read_member(PersistedTask& task, std::string_view key, json& v) {
  auto u64 = [](const json& x) { return read_unsigned(x, std::numeric_limits<std::uint64_t>::max(), "u64"); };
  auto u32 = [](const json& x) { return read_unsigned(x, std::numeric_limits<std::uint32_t>::max(), "u32"); };
  auto u16 = [](const json& x) { return read_unsigned(x, std::numeric_limits<std::uint16_t>::max(), "u16"); };
  auto path = [](json& x) { return read_text(x).map([](std::string s) { return fs::path(std::move(s)); }); };
  auto assign = [](auto& field, auto&& value) -> tl::expected<void, Fault> {
    if (!value) return tl::unexpected(value.error());
    field = std::move(*value);
    return {};
  };
  // Like `assign`, but with a cast for a field narrower than the 64-bit value its reader returns;
  // the reader's maximum has to match the field's type.
  auto assign_as = [](auto& field, auto&& value) -> tl::expected<void, Fault> {
    if (!value) return tl::unexpected(value.error());
    field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
    return {};
  };
  if (key == "schema_version") return assign_as(task.schema_version, u32(v));
  if (key == "task_id") return assign(task.task_id, read_text(v));
  if (key == "session_id") return assign(task.session_id, read_text(v));
  if (key == "command") return assign(task.command, read_text(v));
  if (key == "mode") {
    auto i = read_name(v, kModeNames);
    if (!i) return tl::unexpected(i.error());
    task.mode = static_cast<BgTaskMode>(*i);
    return {};
  }
  if (key == "workdir") return assign(task.workdir, path(v));
  if (key == "project_root") return assign(task.project_root, read_optional<fs::path>(v, path));
  if (key == "status") {
    auto i = read_name(v, kStatusNames);
    if (!i) return tl::unexpected(i.error());
    task.status = static_cast<BgTaskStatus>(*i);
    return {};
  }
  if (key == "started_at") return assign(task.started_at, u64(v));
  if (key == "finished_at") return assign(task.finished_at, read_optional<std::uint64_t>(v, u64));
  if (key == "duration_ms") return assign(task.duration_ms, read_optional<std::uint64_t>(v, u64));
  if (key == "timeout_ms") return assign(task.timeout_ms, read_optional<std::uint64_t>(v, u64));
  if (key == "exit_code") return assign(task.exit_code, read_optional<std::int32_t>(v, read_i32));
  if (key == "child_pid") return assign(task.child_pid, read_optional<std::uint32_t>(v, u32));
  if (key == "pgid") return assign(task.pgid, read_optional<std::int32_t>(v, read_i32));
  if (key == "start_ticks") return assign(task.start_ticks, read_optional<std::uint64_t>(v, u64));
  if (key == "completion_delivered") return assign(task.completion_delivered, read_bool(v));
  if (key == "notify_on_completion") return assign(task.notify_on_completion, read_bool(v));
  if (key == "compressed") return assign(task.compressed, read_bool(v));
  if (key == "pty_rows") return assign(task.pty_rows, read_optional<std::uint16_t>(v, u16));
  if (key == "pty_cols") return assign(task.pty_cols, read_optional<std::uint16_t>(v, u16));
  if (key == "status_reason") return assign(task.status_reason, read_optional<std::string>(v, read_text));
  return {};
}

// A key's position is also its bit in the `seen` set of parse_task_json_any_version. A new member
// has to be added here, in read_member and in task_json_text: a key missing from this list is
// skipped as unknown before read_member gets to see it.
constexpr std::array<std::string_view, 22> kMembers = {
    "schema_version", "task_id",     "session_id",  "command",  "mode",      "workdir",
    "project_root",   "status",      "started_at",  "finished_at", "duration_ms", "timeout_ms",
    "exit_code",      "child_pid",   "pgid",        "start_ticks", "completion_delivered",
    "notify_on_completion", "compressed", "pty_rows", "pty_cols",  "status_reason"};
// Members outside this list may be missing from a record and then keep the value a fresh
// PersistedTask has. Making a newer member required would refuse records written without it. When
// several are missing, the first in this order is the one reported.
constexpr std::array<std::string_view, 8> kRequired = {"schema_version", "task_id",    "session_id", "command",
                                                       "workdir",        "status",     "started_at",
                                                       "completion_delivered"};

// The member's place in kMembers; kMembers.size() for a key that is none.
std::size_t member_index(std::string_view key) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (kMembers[i] == key) return i;
  return kMembers.size();
}

// The times come from the wall clock, which can be set back between start and end. Start 1,000 and
// end 900 give 0 instead of a wrapped, huge unsigned number.
std::uint64_t duration_between(std::uint64_t start, std::uint64_t end) { return end > start ? end - start : 0; }

}  // namespace

std::string_view status_name(BgTaskStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }
std::string_view mode_name(BgTaskMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// Fills in what is known before the process runs and takes the start time from the wall clock at
// this moment. Process ids, terminal size and finish data stay at their defaults for the caller to
// set later.
PersistedTask PersistedTask::create(std::string task_id, std::string session_id, std::string command, fs::path workdir,
                                    std::optional<fs::path> project_root, std::uint64_t timeout_ms,
                                    bool notify_on_completion, bool compressed) {
  PersistedTask t;
  t.task_id = std::move(task_id);
  t.session_id = std::move(session_id);
  t.command = std::move(command);
  t.workdir = std::move(workdir);
  t.project_root = std::move(project_root);
  t.started_at = wall_clock::unix_millis();
  t.timeout_ms = timeout_ms;
  t.notify_on_completion = notify_on_completion;
  t.compressed = compressed;
  // A task that asked for no notification counts as delivered from the beginning, so nothing is
  // left pending for it.
  t.completion_delivered = !notify_on_completion;
  return t;
}

// Ends the record in memory only; the caller has to write it afterwards. The finish time is set
// before the duration, which is computed from it. The process group and start ticks are kept,
// while an earlier reason is replaced even when `reason` is empty.
void PersistedTask::mark_terminal(BgTaskStatus terminal, std::optional<std::string> reason) {
  status = terminal;
  // An exit code recorded earlier is dropped: only a timeout gets one here, 124, and the other
  // states end with none.
  exit_code = terminal == BgTaskStatus::TimedOut ? std::optional<std::int32_t>(124) : std::nullopt;
  child_pid.reset();
  finished_at = wall_clock::unix_millis();
  duration_ms = duration_between(started_at, *finished_at);
  status_reason = std::move(reason);
  // Also resets an earlier delivery: a task with notification on becomes undelivered again, so
  // calling this twice makes its completion due a second time.
  completion_delivered = !notify_on_completion;
}

// Finds where a session's files are without creating anything, so the returned directory may not
// exist yet. An existing primary directory wins. Since this looks at the disk on each call, the
// answer can change once one of the directories appears.
fs::path session_tasks_dir(const fs::path& base, std::string_view session_id) {
  const std::string name = storage::path_hash(session_id);
  fs::path primary = base / "bash-tasks" / name;
  if (has_metadata(primary)) return primary;
  const fs::path opencode = base / "opencode" / "bash-tasks" / name;
  const fs::path pi = base / "pi" / "bash-tasks" / name;
  const bool has_opencode = has_metadata(opencode), has_pi = has_metadata(pi);
  // The two differ only when exactly one exists, and that one is used. With both present the
  // choice would be ambiguous, so the primary path is returned, as it is when neither exists.
  if (has_opencode != has_pi) return has_opencode ? opencode : pi;
  return primary;
}

TaskPaths task_file_paths(const fs::path& base, std::string_view session_id, std::string_view task_id) {
  return task_paths_in_dir(session_tasks_dir(base, session_id), task_id);
}

// The task id is the common stem, so id "t1" gives t1.json, t1.stdout, t1.stderr, t1.exit and
// t1.pty. Only names are built; a pipe task and a pseudo-terminal task get the same set.
TaskPaths task_paths_in_dir(const fs::path& session_dir, std::string_view task_id) {
  TaskPaths p;
  p.dir = session_dir;
  const std::string id(task_id);
  p.json = p.dir / (id + ".json");
  p.stdout = p.dir / (id + ".stdout");
  p.stderr = p.dir / (id + ".stderr");
  p.exit = p.dir / (id + ".exit");
  p.pty = p.dir / (id + ".pty");
  return p;
}

tl::expected<std::string, TaskFileError> task_json_text(const PersistedTask& task, bool indented) {
  // The paths are checked up front because the writer below replaces invalid bytes, and a path
  // changed that way would name a different directory when read back. For the command and the
  // other texts the replacement is accepted.
  const bool paths_utf8 = text::is_valid_utf8(task.workdir.native()) &&
                          (!task.project_root || text::is_valid_utf8(task.project_root->native()));
  if (!paths_utf8) return tl::unexpected(other_error("path contains invalid UTF-8 characters"));
  std::string out;
  out.reserve(640);
  const auto layout = indented ? json_writer::Layout::Indented : json_writer::Layout::Compact;
  std::optional<std::string> project_root;
  if (task.project_root) project_root = task.project_root->native();
  {
    json_writer::ObjectWriter w(out, json_writer::Utf8::Replace, layout);
    // Writes the current version, not `task.schema_version`, so a record read in an older version
    // is upgraded the next time it is stored.
    w.member("schema_version", kTaskSchemaVersion)
        .member("task_id", task.task_id)
        .member("session_id", task.session_id)
        .member("command", task.command)
        .member("mode", mode_name(task.mode))
        .member("workdir", task.workdir.native())
        .nullable("project_root", project_root)
        .member("status", status_name(task.status))
        .member("started_at", task.started_at)
        .nullable("finished_at", task.finished_at)
        .nullable("duration_ms", task.duration_ms)
        .nullable("timeout_ms", task.timeout_ms)
        .nullable("exit_code", task.exit_code)
        .nullable("child_pid", task.child_pid)
        .nullable("pgid", task.pgid)
        .nullable("start_ticks", task.start_ticks)
        .member("completion_delivered", task.completion_delivered)
        .member("notify_on_completion", task.notify_on_completion)
        .member("compressed", task.compressed)
        .nullable("pty_rows", task.pty_rows)
        .nullable("pty_cols", task.pty_cols)
        .nullable("status_reason", task.status_reason);
  }
  return out;
}

tl::expected<void, TaskFileError> write_task_json(const fs::path& path, const PersistedTask& task) {
  // The atomic writer creates the directory.
  auto text = task_json_text(task, true);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (auto written = write_file_atomically(path, *text, task.task_id); !written)
    return tl::unexpected(os_error(written.error()));
  return {};
}

// System failures are worded from their code; the other kinds, Other and InvalidData, carry a
// message of their own.
std::string TaskFileError::text() const {
  if (kind == Kind::Io || kind == Kind::NotFound) return os_error_text(code);
  return message;
}

tl::expected<PersistedTask, TaskFileError> parse_task_json_any_version(std::string_view text) {
  json_reader::Cursor cur(text);
  cur.skip_ws();
  PersistedTask task;
  std::bitset<kMembers.size()> seen;
  // Sends faults found here through the cursor, so that they are worded in the same way as the
  // syntax faults it finds itself.
  auto fail = [&](std::string description) {
    cur.fail(std::move(description));
    return tl::unexpected(other_error(cur.fault().text()));
  };
  if (cur.peek() != '{') {
    // The value is read in full first: broken JSON is reported as a syntax fault, and only a
    // well-formed value of another type, such as an array, as the wrong type.
    json value;
    if (!cur.read_value(value)) return tl::unexpected(other_error(cur.fault().text()));
    return fail(json_reader::invalid_type_text(value, "struct PersistedTask"));
  }
  const bool read = cur.read_members([&](std::string& key) {
    json value;
    // The value has to be consumed even under an unknown key, or the cursor would not stand at the
    // next member. Unknown keys are then ignored, repeated ones included.
    if (!cur.read_value(value)) return false;
    const std::size_t index = member_index(key);
    if (index == kMembers.size()) return true;
    // A second "status" is refused rather than letting the last one win, even when both values are
    // equal.
    if (seen.test(index)) return cur.fail(fmt::format("duplicate field `{}`", key));
    seen.set(index);
    if (auto filled = read_member(task, key, value); !filled) return cur.fail(filled.error());
    return true;
  });
  if (!read) return tl::unexpected(other_error(cur.fault().text()));
  cur.skip_ws();
  if (!cur.at_end()) return fail("trailing characters");
  // Runs only after the whole text has been read, so a syntax fault, a wrong type or trailing text
  // is reported before a missing field.
  for (auto key : kRequired)
    if (!seen.test(member_index(key))) return fail(fmt::format("missing field `{}`", key));
  return task;
}

tl::expected<PersistedTask, TaskFileError> parse_task_json(std::string_view text) {
  auto task = parse_task_json_any_version(text);
  if (!task) return task;
  // Version 1 and versions newer than this code fail as InvalidData, which sets them apart from
  // malformed text. The message spells out 2 and 3, so it has to be edited along with the range.
  if (task->schema_version < 2 || task->schema_version > kTaskSchemaVersion) {
    return tl::unexpected(TaskFileError{
        TaskFileError::Kind::InvalidData, std::make_error_code(std::errc::invalid_argument),
        fmt::format("unsupported background task schema_version {} (expected 2, 3, or {})", task->schema_version,
                    kTaskSchemaVersion)});
  }
  return task;
}

tl::expected<PersistedTask, TaskFileError> read_task_json(const fs::path& path) {
  // AT_FDCWD resolves a relative path against the working directory, as a plain open would; an
  // absolute path ignores it.
  return read_task_json_at(AT_FDCWD, path.c_str());
}

tl::expected<PersistedTask, TaskFileError> read_task_json_at(int dir_fd, const char* name) {
  auto bytes = fs_atomic::read_file_at(dir_fd, name);
  if (!bytes) return tl::unexpected(os_error(bytes.error()));
  return parse_task_json(*bytes);
}

// Stays in the target's directory because a rename cannot cross file systems. Target "/d/a.json"
// with tag "x/1" in process 42 gives "/d/.a.json.tmp.42.x_1": a slash in the tag becomes an
// underscore and cannot add a directory level.
fs::path staging_path(const fs::path& target, std::string_view tag) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string name = "task";
  if (target.has_filename() && text::is_valid_utf8(target.filename().native())) name = target.filename().native();
  std::string clean(tag);
  for (char& c : clean) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return dir / fmt::format(".{}.tmp.{}.{}", name, ::getpid(), clean);
}

namespace {

// What this thread's DeferredFlush leaves to the background: files to flush, and the old versions
// of replaced files, set aside under their staging names, to remove.
struct DeferredWork {
  std::vector<fs::path> flush;
  std::vector<fs::path> remove;
};
// Null unless a DeferredFlush is alive on this thread, and being set is what switches
// write_file_atomically to write_deferred. The outermost guard owns the object.
thread_local DeferredWork* t_deferred = nullptr;

// Gives each deferred write in the process its own staging name. Old versions stay under those
// names until the guard ends, so a second write with the same target and tag must not reuse one.
// Only distinct values matter, hence the relaxed order.
std::atomic<std::uint64_t> g_deferred_writes{0};

// Writes `bytes` under a staging name of its own and swaps it with `target`, so the old version is
// not freed here: freeing it (which a rename over it does) waits, on a disk that discards what is
// freed, behind every write queued on the device.
tl::expected<void, std::error_code> write_deferred(const fs::path& target, std::string_view bytes,
                                                   std::string_view tag) {
  const fs::path staged =
      staging_path(target, fmt::format("{}-d{}", tag, g_deferred_writes.fetch_add(1, std::memory_order_relaxed)));
  if (auto written = fs_atomic::write_new_file(staged, bytes, {.mode = kTaskFileMode, .sync = false}); !written) {
    // If the name already existed, that file was not made by this call and is left alone; after
    // any other failure the partial file is removed.
    if (written.error() != std::errc::file_exists) ::unlink(staged.c_str());
    return written;
  }
  // An exchange needs an existing target, so the first write of a file fails here and falls to the
  // plain rename, as does a file system without support for exchanging.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange the staging name holds the old version, not the new bytes.
    t_deferred->remove.push_back(staged);
  } else if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const std::error_code code(errno, std::generic_category());
    ::unlink(staged.c_str());
    return tl::unexpected(code);
  }
  // The new bytes are visible to readers from here on, but may not survive a power loss until the
  // flush has run.
  t_deferred->flush.push_back(target);
  return {};
}

}  // namespace

// Guards may nest on one thread: an inner one does nothing, and its writes are gathered by the
// outermost, whose end starts the flush.
DeferredFlush::DeferredFlush() : outermost_(t_deferred == nullptr) {
  if (outermost_) t_deferred = new DeferredWork();
}

DeferredFlush::~DeferredFlush() {
  if (!outermost_) return;
  // Clearing the pointer first returns this thread to direct writes, and the unique_ptr frees the
  // work on each way out.
  std::unique_ptr<DeferredWork> work(std::exchange(t_deferred, nullptr));
  if (work->flush.empty() && work->remove.empty()) return;
  auto finish = [](const DeferredWork& w) {
    for (const fs::path& file : w.flush) (void)fs_atomic::sync_file(file);
    for (const fs::path& old : w.remove) ::unlink(old.c_str());
  };
  try {
    std::thread([w = std::move(*work), finish] { finish(w); }).detach();
  } catch (const std::system_error&) {
    finish(*work);
  }
}

tl::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                          std::string_view tag) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  // Done before the choice between the two ways of writing, because both put their staging file in
  // this directory.
  if (!fs_atomic::create_private_dirs(dir, ec)) return tl::unexpected(ec);
  if (t_deferred) return write_deferred(target, bytes, tag);
  // One flush of the file, none of the directory: a record or marker whose rename a crash loses
  // reads as its previous version, and a start pays for two record writes.
  return fs_atomic::replace_file(target, bytes, staging_path(target, tag),
                                 {.mode = kTaskFileMode, .sync_dir = false});
}

// Separates three cases: a missing file gives no marker, a file that cannot be read or is not
// UTF-8 gives an error, and text that is neither "killed" nor a 32-bit number gives no marker, as
// an empty file does. "137" with a line feed after it gives code 137.
tl::expected<std::optional<ExitMarker>, std::error_code> read_exit_marker(const fs::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<ExitMarker>();
    return tl::unexpected(bytes.error());
  }
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  std::string_view t = text::trim_whitespace(*bytes);
  if (t == "killed") return std::optional<ExitMarker>(ExitMarker{true, 0});
  std::string_view digits = t;
  // from_chars does not accept a plus sign, so one is taken off: "+5" gives 5, while "+" and "+-5"
  // are refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a minus sign itself; a sign followed by another sign is no number.
  if (digits.empty() || digits.front() == '+' || (t.front() == '+' && digits.front() == '-'))
    return std::optional<ExitMarker>();
  std::int32_t code = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // Both checks are needed: 2147483648 is out of range and sets `err`, while "12x" parses as 12
  // and is caught only because `end` stops before the x.
  if (err != std::errc() || end != digits.data() + digits.size()) return std::optional<ExitMarker>();
  return std::optional<ExitMarker>(ExitMarker{false, code});
}

namespace {

tl::expected<fs_atomic::FileHandle, std::error_code> open_capture(const fs::path& path, int flags) {
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, so several descriptors on one
    // capture do not overwrite each other. O_CLOEXEC keeps this descriptor from passing through an
    // exec unless it is duplicated. The mode matters only when the file is created.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | flags, kTaskFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  return fs_atomic::FileHandle(fd);
}

}  // namespace

// Starts an empty capture: what an earlier file of that name held is lost, so this belongs before
// any output is written.
tl::expected<fs_atomic::FileHandle, std::error_code> create_capture_file(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    if (!fs_atomic::create_private_dirs(path.parent_path(), ec)) return tl::unexpected(ec);
  }
  return open_capture(path, O_TRUNC);
}

// Keeps what the capture already holds and adds to its end. A missing file is created, but a
// missing directory is an error here.
tl::expected<fs_atomic::FileHandle, std::error_code> open_capture_file_for_writer(const fs::path& path) {
  return open_capture(path, 0);
}

}  // namespace qor::bash_background
