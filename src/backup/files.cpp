#include "backup/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs_atomic.h"
#include "support/wall_clock.h"

namespace qor::backup::files {
namespace fs = std::filesystem;

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::uint64_t unix_seconds() { return wall_clock::unix_nanos() / 1'000'000'000; }

std::optional<nlohmann::json> read_json(const fs::path& path) {
  auto text = fs_atomic::read_file(path);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string dump_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_new_private(const fs::path& path, std::string_view bytes, std::error_code& ec) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ec = {errno, std::generic_category()};
    return false;
  }
  return true;
}

bool replace_private(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  ::unlink(tmp.c_str());  // a leftover of an interrupted write
  std::error_code ec;
  if (!write_new_private(tmp, bytes, ec)) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string session_json(std::string_view session_id, std::uint64_t last_accessed) {
  nlohmann::json o = nlohmann::json::object();
  o["last_accessed"] = last_accessed;
  o["schema_version"] = 4;
  o["session_id"] = std::string(session_id);
  return dump_pretty(o);
}

}  // namespace qor::backup::files
