/*
 * Finds, moves and reads filter files for the two loaders. A caller runs the legacy move first,
 * then toml_files on a directory, then filter_name and read_filter_file on each path it returns.
 * The move and the listing share entries_of, and reading ends in read_bounded, which works on the
 * descriptor already opened and checked. Failures come back as values, except in the move, which
 * drops them.
 */
#include "compress/filters/filter_files.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::compress {
namespace {

constexpr std::string_view kOutsideProject = "resolves outside the project";

// Sets `ec` only when the directory cannot be opened. A failure while stepping ends the walk and
// returns the entries found so far with `ec` clear, so a caller cannot take the result as proof
// that nothing else is there.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir, std::error_code& ec) {
  std::vector<std::filesystem::path> out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (std::error_code step; it != std::filesystem::directory_iterator(); it.increment(step)) {
    if (step) break;
    out.push_back(it->path());
  }
  return out;
}

// Reads at most `limit` + 1 bytes, so a file that grew past the limit after its size was taken is
// still caught.
tl::expected<std::string, std::error_code> read_bounded(int fd, std::uint64_t size, std::uint64_t limit) {
  // The spare byte lets a file of unchanged size end in a read of 0: for size 10 the buffer is 11,
  // 10 bytes arrive, and the next read reports the end.
  std::string out(static_cast<std::size_t>(std::min(size, limit) + 1), '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A full buffer means the file is longer than its reported size. It doubles up to limit + 1;
    // once that is full, `used` exceeds the limit and the loop ends, leaving the caller to refuse
    // the result.
    if (used == out.size() && used <= limit) out.resize(std::min<std::uint64_t>(out.size() * 2, limit + 1));
  }
  out.resize(used);
  return out;
}

}  // namespace

std::filesystem::path user_filter_dir(const std::filesystem::path& storage_dir, std::optional<config::Harness> harness) {
  return storage::harness_dir(storage_dir, harness.value_or(config::Harness::OpenCode)) / "filters";
}

std::filesystem::path project_filter_dir(const std::filesystem::path& project_root) {
  return project_root / ".qor" / "filters";
}

void migrate_legacy_user_filters(const std::filesystem::path& storage_dir, std::optional<config::Harness> harness) {
  const auto legacy = storage_dir / "filters";
  std::error_code ec;
  if (!std::filesystem::exists(legacy, ec)) return;
  const auto entries = entries_of(legacy, ec);
  if (ec) return;
  if (!entries.empty()) {
    const auto target = user_filter_dir(storage_dir, harness);
    // A false return alone does not stop the move; only false together with an error code does.
    if (!fs_atomic::create_private_dirs(target, ec) && ec) return;
    for (const auto& entry : entries) {
      const auto destination = target / entry.filename();
      std::error_code absent;
      // A name already taken there keeps both files where they are.
      if (std::filesystem::symlink_status(destination, absent).type() != std::filesystem::file_type::not_found) continue;
      std::error_code ignored;
      std::filesystem::rename(entry, destination, ignored);
    }
  }
  std::error_code listed;
  // Listed again because some entries may have stayed behind. remove deletes a directory only when
  // it is empty, so an incomplete listing cannot cost a file.
  if (entries_of(legacy, listed).empty() && !listed) std::filesystem::remove(legacy, listed);
}

tl::expected<std::vector<std::filesystem::path>, std::error_code> toml_files(const std::filesystem::path& dir) {
  std::error_code ec;
  auto entries = entries_of(dir, ec);
  if (ec) return tl::unexpected(ec);
  std::erase_if(entries, [](const std::filesystem::path& p) { return p.extension() != ".toml"; });
  // Directory iteration has no fixed order; sorting makes it repeatable which of two files wins a
  // shared keyword.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string filter_name(const std::filesystem::path& file) {
  const std::string stem = file.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return "<unknown>";
  return stem;
}

tl::expected<std::string, std::string> read_filter_file(const std::filesystem::path& file,
                                                        const std::optional<std::filesystem::path>& confined_to) {
  if (confined_to) {
    // Judged before opening too, so a link out of the project never opens what it names.
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(file, ec);
    if (ec) return tl::unexpected(ec.message());
    if (!paths::is_under(resolved, *confined_to)) return tl::unexpected(std::string(kOutsideProject));
  }
  auto opened = fs_atomic::open_regular_file(file);
  if (!opened) return tl::unexpected(opened.error().message());
  const int fd = opened->fd.get();
  if (confined_to) {
    // The path may have come to name something else between the first check and the open, so the
    // descriptor that will be read is judged itself.
    const auto real = paths::path_of_descriptor(fd);
    if (!real || !paths::is_under(*real, *confined_to)) return tl::unexpected(std::string(kOutsideProject));
  }
  // st_size is signed; clamping at 0 keeps a negative value from turning into a huge unsigned
  // size.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(opened->status.st_size, 0));
  if (size > kMaxFilterFileBytes) return tl::unexpected(fmt::format("larger than {} bytes", kMaxFilterFileBytes));
  auto bytes = read_bounded(fd, size, kMaxFilterFileBytes);
  if (!bytes) return tl::unexpected(bytes.error().message());
  // read_bounded may return one byte over the limit, which marks a file that grew: 1048576 bytes
  // pass, 1048577 do not.
  if (bytes->size() > kMaxFilterFileBytes) {
    return tl::unexpected(fmt::format("larger than {} bytes", kMaxFilterFileBytes));
  }
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace qor::compress
