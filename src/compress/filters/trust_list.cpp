/*
 * Reads, changes and rewrites the JSON list of project roots whose own output filters may run. A
 * check resolves the root to its canonical path, loads the list through `read_file` and `parse`,
 * and looks for an equal string. An update takes the lock first, then reads, edits the entries as
 * a set, and writes them to a temporary file that is moved over the old one. The form found by
 * `parse` travels with the entries to `serialize`, so an array stays an array. Host-state writes
 * of the same list pass through `guard_state_write`, which checks the value and hands the same
 * lock to its caller.
 */
#include "compress/filters/trust_list.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/protocol.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::compress::trust_list {
namespace {

constexpr std::string_view kListKey = "trusted_projects";

// The output filters read the list as a list of project roots.
bool is_array_of_strings(std::string_view text) {
  // An empty array passes, since the loop then finds nothing to reject; text that does not parse
  // and a top-level value other than an array do not.
  nlohmann::json value;
  json_reader::Fault fault;
  if (!json_reader::parse_document(text, value, fault) || !value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Appends the strings of `list` to `out` once each; false (with the cursor's fault) for another
// element.
bool take_strings(const nlohmann::json& list, json_reader::Cursor& cursor, std::vector<std::string>& out) {
  if (!list.is_array()) return cursor.fail(json_reader::invalid_type_text(list, "a sequence"));
  // The views point into the strings held by `list`, which outlives this set and is not changed
  // here.
  std::set<std::string_view> seen;
  // All elements are checked before the first is appended, so a wrong type leaves `out` as it was.
  for (const auto& item : list) {
    if (!item.is_string()) return cursor.fail(json_reader::invalid_type_text(item, "a string"));
  }
  // The first of several equal strings keeps its place: ["/b", "/a", "/b"] gives "/b", "/a".
  for (const auto& item : list) {
    const auto& s = item.get_ref<const std::string&>();
    if (seen.insert(s).second) out.push_back(s);
  }
  return true;
}

// The name is a sibling of `path`, which keeps the later rename within one directory. Process id,
// time and counter together keep names apart, both between processes and between calls in one
// process that read the same clock value.
std::filesystem::path temp_path(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  return path.parent_path() / fmt::format("{}.tmp.{}.{}.{}", path.filename().string(), ::getpid(),
                                          wall_clock::unix_nanos(), counter.fetch_add(1));
}

}  // namespace

// The first character after white space picks the form. Each branch leaves its result in `ok` and
// its error in the cursor, so the one exit below can build the error text for all of them.
tl::expected<TrustFile, std::string> parse(std::string_view text) {
  json_reader::Cursor cursor(text);
  TrustFile file;
  cursor.skip_ws();
  bool ok = true;
  if (cursor.peek() == '[') {
    file.form = Form::Array;
    nlohmann::json list;
    ok = cursor.read_value(list) && take_strings(list, cursor, file.entries);
  } else if (cursor.peek() == '{') {
    bool seen = false;
    ok = cursor.read_members([&](std::string& key) {
      nlohmann::json value;
      // The value of another key is still read, then dropped, because the cursor has to move past
      // it to reach the next member.
      if (key != kListKey) return cursor.read_value(value);
      if (seen) return cursor.fail(fmt::format("duplicate field `{}`", kListKey));
      seen = true;
      return cursor.read_value(value) && take_strings(value, cursor, file.entries);
    });
    if (ok && !seen) ok = cursor.fail(fmt::format("missing field `{}`", kListKey));
  } else {
    nlohmann::json value;
    // The value is read before it is refused, so malformed text reports its syntax error and only
    // well-formed JSON reports the wrong type.
    ok = cursor.read_value(value) && cursor.fail(json_reader::invalid_type_text(value, "struct TrustState"));
  }
  if (ok) {
    cursor.skip_ws();
    // A complete list followed by more text, such as `[] x`, is refused as a whole.
    if (!cursor.at_end()) ok = cursor.fail("trailing characters", true);
  }
  if (!ok) return tl::unexpected(cursor.fault().text());
  return file;
}

tl::expected<TrustFile, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) {
    // Only a missing file counts as an empty list; a permission error, for one, is returned to the
    // caller.
    if (bytes.error() == std::errc::no_such_file_or_directory) return TrustFile{};
    return tl::unexpected(fmt::format("read {}: {}", path.string(), bytes.error().message()));
  }
  if (!text::is_valid_utf8(*bytes)) {
    return tl::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  }
  auto parsed = parse(*bytes);
  if (!parsed) return tl::unexpected(fmt::format("parse {}: {}", path.string(), parsed.error()));
  return parsed;
}

std::string serialize(const std::vector<std::string>& entries, Form form) {
  std::string out;
  if (form == Form::Array) {
    protocol::append_json(nlohmann::json(entries), out);
    out += '\n';
    return out;
  }
  json_writer::ObjectWriter(out, json_writer::Utf8::Replace, json_writer::Layout::Indented).values(kListKey, entries);
  return out;
}

tl::expected<void, std::string> write_file(const std::filesystem::path& path, const std::vector<std::string>& entries,
                                           Form form) {
  const auto dir = path.parent_path();
  std::error_code ec;
  // A false result with no error code set is not a failure, so both are tested.
  if (!fs_atomic::create_private_dirs(dir, ec) && ec) {
    return tl::unexpected(fmt::format("create_dir_all {}: {}", dir.string(), ec.message()));
  }
  const auto tmp = temp_path(path);
  auto write_failed = [&](const std::error_code& e) {
    return tl::unexpected(fmt::format("write {}: {}", tmp.string(), e.message()));
  };
  // The streamed form says which step failed, which the two error texts tell apart.
  auto out = fs_atomic::StreamedReplacement::open(tmp, {.mode = 0600, .exclusive = true});
  if (!out) return write_failed(out.error());
  if (auto written = fs_atomic::write_all(out->fd(), serialize(entries, form)); !written)
    return write_failed(written.error());
  if (auto moved = out->commit(path); !moved) {
    // A failed flush means the contents were not fully written, so it shares the "write" text; the
    // other steps of the commit are reported as the rename.
    if (moved.error().step == fs_atomic::StreamedReplacement::Step::Flush) return write_failed(moved.error().code);
    return tl::unexpected(fmt::format("rename {} → {}: {}", tmp.string(), path.string(), moved.error().code.message()));
  }
  return {};
}

std::string root_text(const std::filesystem::path& canonical_root) {
  return text::to_utf8_lossy(canonical_root.native());
}

// Each failure on the way answers false, so a project counts as trusted only when its entry was
// actually found.
bool is_project_trusted(const std::filesystem::path& storage_dir, const std::filesystem::path& project_root) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(project_root, ec);
  if (ec) return false;
  auto list = read(storage_dir);
  if (!list) return false;
  // `update` stores roots through the same conversion, which is what makes plain string equality
  // enough here.
  const std::string wanted = root_text(canonical);
  for (const auto& entry : list->entries) {
    if (entry == wanted) return true;
  }
  return false;
}

tl::expected<void, std::string> update(const std::filesystem::path& storage_dir,
                                       const std::filesystem::path& project_root, bool trust) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(project_root, ec);
  if (ec) return tl::unexpected(fmt::format("canonicalize {}: {}", project_root.string(), ec.message()));
  if (!fs_atomic::create_private_dirs(storage_dir, ec) && ec) {
    return tl::unexpected(fmt::format("create_dir_all {}: {}", storage_dir.string(), ec.message()));
  }
  // `held` stays in scope until `write_file` has returned, so the read, the change and the rename
  // all happen under one lock.
  auto held = lock(storage_dir);
  if (!held) {
    return tl::unexpected(
        fmt::format("acquire trust lock {}: {}", lock_path(storage_dir).string(), held.error().message()));
  }
  // A damaged list is not worth keeping: the update starts over from an empty one.
  TrustFile current = read(storage_dir).value_or(TrustFile{});
  // The set also sorts: a file holding "/b", "/a" is written back as "/a", "/b". Adding a root
  // already present or removing an absent one leaves the set unchanged.
  std::set<std::string> projects = current.projects();
  if (trust) {
    projects.insert(root_text(canonical));
  } else {
    projects.erase(root_text(canonical));
  }
  return write_file(file_path(storage_dir), {projects.begin(), projects.end()}, current.form);
}

tl::expected<fs_lock::FsLock, fs_lock::FsLockError> lock(const std::filesystem::path& storage_dir) {
  std::error_code ec;
  fs_atomic::create_private_dirs(storage_dir, ec);
  if (ec) return tl::unexpected(fs_lock::FsLockError::from_io(ec));
  return fs_lock::FsLock::acquire(lock_path(storage_dir), kLockTimeout);
}

std::optional<std::filesystem::path> state_fallback_file(const std::filesystem::path& storage_dir,
                                                         std::string_view key) {
  if (key == kStateKey) return file_path(storage_dir);
  return std::nullopt;
}

tl::expected<std::optional<fs_lock::FsLock>, error::QorError> guard_state_write(const std::filesystem::path& storage_dir,
                                                                               std::string_view key,
                                                                               std::string_view value) {
  // Success with an empty optional tells the caller that no lock is needed for this key.
  if (key != kStateKey) return std::optional<fs_lock::FsLock>{};
  // Checked before the lock is taken, so a malformed value is refused without waiting for another
  // writer.
  if (!is_array_of_strings(value)) {
    return tl::unexpected(error::Refusal{
        "invalid_request", "db_set_host_state: value of 'trusted_filter_projects' must be a JSON array of strings"});
  }
  auto held = lock(storage_dir);
  if (!held) {
    return tl::unexpected(error::Refusal{"state_persistence_error",
                                         fmt::format("db_set_host_state: acquire trust lock {}: {}",
                                                     lock_path(storage_dir).string(), held.error().message())});
  }
  // Moving the lock into the result keeps it held after this function returns; the caller must
  // keep it until its own write is done.
  return std::optional<fs_lock::FsLock>(std::move(*held));
}

}  // namespace qor::compress::trust_list
