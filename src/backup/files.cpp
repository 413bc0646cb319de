/*
 * Reads and writes the small JSON and slot files of the backup tree. Writers create a fresh file,
 * replace one through a temporary name, or overwrite in place. Readers go from read_json through
 * MetaRecords to one record, whose fields are then extracted one by one; absent or mistyped fields
 * become defaults or empty optionals, so a damaged record still yields an entry.
 */
#include "backup/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backup/store.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/wall_clock.h"

namespace qor::backup::files {
namespace fs = std::filesystem;

std::uint64_t unix_seconds() { return wall_clock::unix_nanos() / 1'000'000'000; }

std::optional<nlohmann::json> read_json(const fs::path& path) {
  auto text = fs_atomic::read_file(path);
  if (!text) return std::nullopt;
  // Parsing without exceptions makes malformed text a discarded value, which callers see just like
  // an unreadable file.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_pretty(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
// Private to the user; not flushed: every write goes to a fresh name that a rename publishes, so a
// crash of the process never leaves a torn file under a final name.
constexpr fs_atomic::WriteOptions kPrivateUnsynced{.mode = 0600, .exclusive = false, .sync = false};
}  // namespace

bool write_new_private(const fs::path& path, std::string_view bytes, std::error_code& ec) {
  auto done = fs_atomic::write_new_file(path, bytes, kPrivateUnsynced);
  // Set only on failure, so a caller may carry one ec through a series of writes and must start
  // with it clear.
  if (!done) ec = done.error();
  return done.has_value();
}

bool replace_private(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  return fs_atomic::replace_file(target, bytes, tmp, kPrivateUnsynced).has_value();
}

// Changes the existing file itself, so an interrupted or failed call can leave old and new bytes
// mixed. O_NOFOLLOW makes the open fail when the last path component is a symlink.
bool overwrite_private(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const fs_atomic::FileHandle handle(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero progress also counts as failure, or the loop could spin forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the tail of a longer predecessor: 4 bytes written over 10 leave 4.
  return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

MetaRecords::MetaRecords(const fs::path& meta_json) {
  auto meta = read_json(meta_json);
  if (!meta) return;
  // On a missing key, operator[] inserts null into this local copy, which fails the array test and
  // leaves no records.
  if (nlohmann::json* e = meta->is_object() ? &(*meta)["entries"] : nullptr; e && e->is_array()) entries_ = std::move(*e);
}

const nlohmann::json& MetaRecords::record(std::size_t i) const {
  // Shared null for indexes past the end, letting callers read a short meta.json without a bounds
  // check.
  static const nlohmann::json kNone;
  return i < entries_.size() ? entries_[i] : kNone;
}

RecordedIdentity read_identity(const nlohmann::json& record, std::size_t index) {
  RecordedIdentity out;
  const std::string* id = json_reader::string_member_or_null(record, "backup_id");
  out.backup_id = id ? *id : "disk-" + std::to_string(index);
  const nlohmann::json* ts = json_reader::member_or_null(record, "timestamp");
  out.timestamp = ts ? json_reader::non_negative_or_none(*ts).value_or(0) : 0;
  std::optional<Order> order;
  if (const nlohmann::json* o = json_reader::member_or_null(record, "order")) {
    if (o->is_string()) {
      // Orders are written as decimal strings because 128 bits do not fit a JSON integer; plain
      // non-negative numbers are accepted too.
      order = parse_order_decimal(o->get_ref<const std::string&>());
    } else if (auto n = json_reader::non_negative_or_none(*o)) {
      order = Order(*n);
    }
  }
  // Timestamp 5 with id "backup-7" gives (5000000000 << 32) | 7. Records lacking an id use their
  // slot index as the number, so equal timestamps still sort in slot order.
  out.order = order ? *order : fallback_order(out.timestamp, parse_backup_number(out.backup_id).value_or(0));
  if (const std::string* op = json_reader::string_member_or_null(record, "op_id")) out.op_id = *op;
  return out;
}

std::optional<std::uint32_t> read_mode(const nlohmann::json& record) {
  const nlohmann::json* mode = json_reader::member_or_null(record, "mode");
  auto n = mode ? json_reader::non_negative_or_none(*mode) : std::nullopt;
  // A value beyond 32 bits is dropped, since the cast would silently truncate it to a different
  // mode.
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::vector<fs::path> read_created_dirs(const nlohmann::json& record) {
  std::vector<fs::path> out;
  if (const nlohmann::json* dirs = json_reader::member_or_null(record, "created_dirs"); dirs && dirs->is_array()) {
    for (const auto& d : *dirs) {
      // Non-string elements are skipped; the rest keep their recorded order.
      if (d.is_string()) out.emplace_back(d.get<std::string>());
    }
  }
  return out;
}

bool create_session_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs_atomic::create_private_dirs(dir, ec)) return true;
  log::warn(kLogTarget, "failed to create session dir: {}", os_error_text(ec));
  return false;
}

void write_session_marker(const fs::path& session_dir, std::string_view session_id, std::uint64_t last_accessed) {
  nlohmann::json o = nlohmann::json::object();
  o["last_accessed"] = last_accessed;
  o["schema_version"] = kSchemaVersion;
  o["session_id"] = std::string(session_id);
  replace_private(session_dir / "session.json", session_dir / "session.json.tmp", dump_pretty(o));
}

}  // namespace qor::backup::files
