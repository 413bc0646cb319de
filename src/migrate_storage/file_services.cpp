/*
 * Gives the migration its file-system services: sizes and free space, directory listings, atomic
 * text writes, marker records and the JSON-lines log. Failures come back as IoError values holding
 * a system code or a plain text, except that syncing and logging never fail the caller. The log is
 * the one stateful piece: after its first failure it drops its descriptor, warns once on stderr
 * and ignores later records. Markers are built, serialized and parsed here as one fixed set of
 * five string fields.
 */
#include "migrate_storage/file_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/protocol.h"
#include "support/text.h"
#include "support/version.h"
#include "support/wall_clock.h"
#include "support/error.h"

namespace qor::migrate_storage {
namespace {

constexpr std::string_view kLogWarning = "log write failed; continuing migration\n";

// Days since 1970-01-01 to a proleptic Gregorian date, on 400-year eras counted from 1 March 0.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Day 0 traces as z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month
// 1 and year 1969 + 1, so 1970-01-01. Years start in March here, which puts the leap day at the
// very end.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: z = -1
  // belongs to era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days seen so far, so dividing by 365 gives a year from 0 to
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // March is month 0. The lengths from March repeat in groups of five months totalling 153 days,
  // which lets this division find the month without a table.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, hence the extra
  // year.
  return {m <= 2 ? y + 1 : y, m, d};
}

// Writes all bytes; a write that takes nothing counts as a failure.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write took nothing and is repeated; a short write just advances done and the
    // loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void warn_log_failure() { (void)write_all(STDERR_FILENO, kLogWarning); }

bool is_normal_name(const std::filesystem::path& name) {
  return !name.empty() && name != "." && name != "..";
}

// Only the starting path may be followed. Links found below it count as 0, so a link loop cannot
// trap the recursion and linked data outside the tree is not counted.
IoResult<std::uint64_t> tree_size_at(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  const auto stat_fn = follow ? ::stat : ::lstat;
  // Missing, dangling or forbidden alike: nothing to count.
  if (stat_fn(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) return 0;
  auto names = list_names(path);
  // A directory that can be examined but not listed fails the whole measurement, unlike a path
  // that cannot be examined, which counts as 0.
  if (!names) return tl::unexpected(names.error());
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    auto size = tree_size_at(path / name, false);
    if (!size) return size;
    total = add_saturating(total, *size);
  }
  return total;
}

}  // namespace

std::string IoError::display() const {
  // The system code wins when both are set, so the text is shown only for errors without one.
  if (code) return error::os_error_text(code);
  return text;
}

std::filesystem::path source_marker_path(const std::filesystem::path& from) { return from / kSourceMarkerName; }

std::filesystem::path target_marker_path(const std::filesystem::path& to, config::Harness harness) {
  return storage::harness_dir(to, harness) / kTargetMarkerName;
}

// UTC with milliseconds: 90061001 ms splits into day 1 and 3661 seconds, giving
// 1970-01-02T01:01:01.001Z. Times before 1970 are clamped to the epoch, which keeps the remainders
// below from going negative.
std::string format_timestamp(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::int64_t since = ms < 0 ? 0 : ms;
  const std::int64_t secs = since / 1000;
  const std::int64_t days = secs / 86400;
  const std::int64_t of_day = secs % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60, since % 1000);
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

Marker build_marker(const std::filesystem::path& from, const std::filesystem::path& to, config::Harness harness) {
  // The conversion is lossy, so a path with invalid UTF-8 is recorded in altered form and cannot
  // be turned back into the real one.
  return {now_timestamp(), text::to_utf8_lossy(from.native()), text::to_utf8_lossy(to.native()),
          std::string(config::harness_name(harness)), kVersion};
}

std::string serialize_marker(const Marker& m) {
  std::string out;
  json_writer::ObjectWriter(out)
      .member("timestamp", m.timestamp)
      .member("source_path", m.source_path)
      .member("target_path", m.target_path)
      .member("harness", m.harness)
      .member("qor_version", m.qor_version);
  return out + '\n';
}

// All five fields must be present as strings, otherwise there is no marker at all; other members
// are ignored. The values themselves are not checked here.
std::optional<Marker> parse_marker(std::string_view text) {
  // A field given twice must refuse the record.
  std::set<std::string> repeated;
  auto doc = json_reader::parse_noting_repeated_keys(text, repeated);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Marker m;
  const std::pair<const char*, std::string*> fields[] = {{"timestamp", &m.timestamp},
                                                         {"source_path", &m.source_path},
                                                         {"target_path", &m.target_path},
                                                         {"harness", &m.harness},
                                                         {"qor_version", &m.qor_version}};
  for (const auto& [key, out] : fields) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || repeated.contains(key)) return std::nullopt;
    *out = it->get<std::string>();
  }
  return m;
}

// Returns a log object even when the directory or file cannot be opened. Such a log has already
// warned and drops its records, so the migration can go on without it.
MigrationLog MigrationLog::open(const std::filesystem::path& path, config::Harness harness) {
  int fd = -1;
  std::error_code ec;
  const auto parent = path.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (!ec) {
    do {
      // O_APPEND puts each write at the current end of the file, so records from earlier runs are
      // kept.
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  MigrationLog log(fd, harness);
  if (fd < 0) log.fail();
  return log;
}

// The source gives up its descriptor, so its destructor does not close the file the new object
// writes to.
MigrationLog::MigrationLog(MigrationLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), harness_(other.harness_), warned_(other.warned_) {}

MigrationLog::~MigrationLog() {
  if (fd_ >= 0) ::close(fd_);
}

// May be called repeatedly: the descriptor is closed once and the warning is printed once.
void MigrationLog::fail() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!warned_) {
    warned_ = true;
    warn_log_failure();
  }
}

void MigrationLog::write_record(nlohmann::json record) {
  if (record.is_object()) {
    // Replaces a ts the caller may have set, while a harness already in the record is kept.
    record["ts"] = now_timestamp();
    if (!record.contains("harness")) record["harness"] = config::harness_name(harness_);
  }
  if (fd_ < 0) return;
  // The record and its newline go out in one buffer, so a line normally reaches the file as a
  // single append.
  if (!write_all(fd_, protocol::dump_json(record) + "\n")) fail();
}

IoResult<void> write_text_atomic(const std::filesystem::path& path, std::string_view text) {
  if (is_normal_name(path.filename())) {
    const auto parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return tl::unexpected(IoError::os(ec));
    }
  }
  // The temporary file is a hidden sibling of the target, which keeps both on one file system. A
  // name that is empty or not valid UTF-8 is replaced in it by a fixed word; the target path
  // itself is unchanged.
  const std::string name = path.filename().native();
  const std::string stem = !name.empty() && text::is_valid_utf8(name) ? name : std::string("marker");
  const auto tmp =
      path.parent_path() / fmt::format(".{}.tmp.{}.{}", stem, ::getpid(), wall_clock::unix_millis());
  if (auto done = fs_atomic::replace_file(path, text, tmp); !done) return tl::unexpected(IoError::os(done.error()));
  return {};
}

IoResult<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> handle(::opendir(dir.c_str()));
  if (!handle) return tl::unexpected(IoError::last_os_error());
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Without this reset a stale value would turn a normal end into an error.
    errno = 0;
    const dirent* e = ::readdir(handle.get());
    if (!e) {
      if (errno != 0) return tl::unexpected(IoError::last_os_error());
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (bytes) return std::move(*bytes);
  // A FIFO or a device is refused by the reader itself: no operating-system error to show.
  if (bytes.error() == fs_atomic::not_regular_file_error()) return tl::unexpected(IoError::other(bytes.error().message()));
  return tl::unexpected(IoError::os(bytes.error()));
}

// Best effort: a path that cannot be opened is passed over and the result of fsync is discarded. A
// read-only descriptor is enough, and it works for directories too.
void sync_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

IoResult<std::uint64_t> tree_size(const std::filesystem::path& path, FollowTop follow_top) {
  return tree_size_at(path, follow_top == FollowTop::Yes);
}

// The target may not exist yet, so the nearest ancestor that does is asked: for /data/new/qor with
// only /data present, that is /data. For a relative a/b with neither part present, the climb ends
// at a, and the working directory is asked instead.
IoResult<std::uint64_t> free_space(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && is_normal_name(at.filename()) && at.has_parent_path()) {
    at = at.parent_path();
  }
  // A relative path with its last component gone leaves the working directory to ask.
  if (::stat(at.c_str(), &st) != 0 && !at.has_parent_path() && at.is_relative()) at = ".";
  const std::string& raw = at.native();
  // c_str() would end at the NUL, and statvfs would answer for a different, shorter path.
  if (raw.find('\0') != std::string::npos) return tl::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "path contains NUL byte"});
  struct statvfs vfs {};
  if (::statvfs(raw.c_str(), &vfs) != 0) return tl::unexpected(IoError::last_os_error());
  // f_bavail leaves out blocks reserved for the superuser, and it is counted in units of f_frsize,
  // not f_bsize.
  const std::uint64_t blocks = vfs.f_bavail;
  const std::uint64_t frag = vfs.f_frsize;
  // Tested by division because the product itself could wrap; a value too large to hold is
  // reported as the maximum.
  if (frag != 0 && blocks > UINT64_MAX / frag) return UINT64_MAX;
  return blocks * frag;
}

IoResult<nlohmann::json> path_json(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return tl::unexpected(IoError::other("path contains invalid UTF-8 characters"));
  return nlohmann::json(path.native());
}

// Follows links, so false covers a missing path, a dangling link and a path that may not be
// searched alike.
bool status_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qor::migrate_storage
