/*
 * Turns local paths into "file" URIs and URIs back into local paths, and builds the position
 * parameters of a request from them. On the way out, path_to_file_uri escapes the path and
 * uri_from_path checks the result against the URI syntax before text_document_position uses it. On
 * the way back, local_path parses and decodes the URI, and either uri_to_path or UriPaths resolves
 * links in the result. UriPaths keeps what it learned about each URI and directory in two maps, so
 * one object should serve all the URIs of one answer.
 */
#include "lsp/position.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "support/paths.h"
#include "support/text.h"

namespace qor::lsp::manager {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The high four bits come first, so a space (0x20) gives %20 and the two UTF-8 bytes of é give
// %C3%A9.
void put_encoded(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// True for a byte that must be escaped inside one part of an absolute path. This set is looser
// than percent_encode_component: "a+b" stays as it is here but becomes "a%2Bb" there. '%' has to
// be in it, or a file named "a%20b" would read back as "a b".
bool in_segment_set(unsigned char c) {
  // Control bytes, DEL and every non-ASCII byte, so UTF-8 text is escaped byte by byte.
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

LspError convert_error(std::string_view shown) {
  return LspError::not_found(fmt::format("failed to convert '{}' to file URI", shown));
}

}  // namespace

std::string percent_encode_component(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // ':' is kept so that the "C:" of a drive path passes through encode_path_segments unchanged.
    if (std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      put_encoded(out, c);
  }
  return out;
}

std::string encode_path_segments(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Runs one step past the last byte, so the final segment is written too. "a b\c" gives
  // "a%20b/c".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out += percent_encode_component(text.substr(start, i - start));
      if (i < text.size()) out += '/';
      start = i + 1;
    }
  }
  return out;
}

bool is_protocol_uri(std::string_view uri) {
  auto colon = uri.find(':');
  // The scheme must be non-empty and start with a letter. An empty text has no colon, so uri[0] is
  // not read.
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(uri[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = uri[i];
    if (!is_alpha(c) && !std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?#[]";
  for (std::size_t i = colon + 1; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the very end is refused, "%41" passes.
      if (i + 2 >= uri.size() + 0 || !is_hex(uri[i + 1]) || !is_hex(uri[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Tries the network form, then the drive form, then an absolute path with slashes. The first two
// work on the UTF-8 text; the last works on the raw bytes, so a name that is not valid UTF-8 keeps
// its exact bytes in the URI.
tl::expected<std::string, LspError> path_to_file_uri(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string t = text::to_utf8_lossy(raw);
  // Must be tested before the shorter prefix, which this one also starts with. \\?\UNC\host\share
  // becomes \\host\share, and \\?\C:\x becomes C:\x.
  if (t.starts_with("\\\\?\\UNC\\")) {
    t = "\\\\" + t.substr(8);
  } else if (t.starts_with("\\\\?\\")) {
    t = t.substr(4);
  }
  if (t.starts_with("\\\\")) {
    auto sep = t.find_first_of("\\/", 2);
    // Both the host and the part after it must be non-empty. Otherwise the path falls through to
    // the test for a leading '/', which refuses it.
    if (sep != std::string::npos && sep > 2 && sep + 1 < t.size()) {
      std::string host = t.substr(2, sep - 2), rest = t.substr(sep + 1);
      std::string uri = "file://" + percent_encode_component(host) + "/" + encode_path_segments(rest);
      if (!is_protocol_uri(uri)) return tl::unexpected(convert_error(rest));
      return uri;
    }
  }
  if (t.size() > 2 && is_alpha(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) {
    return "file:///" + encode_path_segments(t);
  }
  if (raw.empty() || raw[0] != '/') return tl::unexpected(convert_error(text::to_utf8_lossy(raw)));
  std::string uri = "file://";
  std::size_t i = 0;
  bool any = false;
  while (i < raw.size()) {
    while (i < raw.size() && raw[i] == '/') ++i;
    std::size_t end = raw.find('/', i);
    if (end == std::string::npos) end = raw.size();
    std::string_view comp(raw.data() + i, end - i);
    i = end;
    if (comp.empty() || comp == ".") continue;
    uri += '/';
    for (unsigned char c : comp) {
      if (in_segment_set(c))
        put_encoded(uri, c);
      else
        uri += static_cast<char>(c);
    }
    any = true;
  }
  if (!any) uri += '/';
  return uri;
}

tl::expected<std::string, LspError> uri_from_path(const std::filesystem::path& path) {
  auto uri = path_to_file_uri(path);
  if (!uri) return uri;
  if (!is_protocol_uri(*uri))
    return tl::unexpected(
        LspError::not_found(fmt::format("failed to parse file URI for '{}'", text::to_utf8_lossy(path.native()))));
  return uri;
}

}  // namespace qor::lsp::manager

namespace qor::lsp::position {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands, so "100%" comes back unchanged and
// malformed input never fails.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The local path a "file" URI names, not yet canonicalized.
std::optional<std::string> local_path(std::string_view uri) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!uri.empty() && static_cast<unsigned char>(uri.front()) <= 0x20) uri.remove_prefix(1);
  while (!uri.empty() && static_cast<unsigned char>(uri.back()) <= 0x20) uri.remove_suffix(1);
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0])))
    return std::nullopt;
  if (text::ascii_lower(uri.substr(0, colon)) != "file") return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Query and fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (text::ascii_lower(host) == "localhost") host.clear();
  }
  std::string built;
  if (host.empty()) {
    // "/C:/a/b" becomes C:\a\b; the slash before the drive letter belongs to the URI, not to the
    // path.
    if (rest.size() >= 4 && rest[0] == '/' && std::isalpha(static_cast<unsigned char>(rest[1])) && rest[2] == ':') {
      built = std::string(rest.substr(1));
      for (char& c : built)
        if (c == '/') c = '\\';
    } else {
      // "file:a/b" names no absolute path and gives nothing.
      if (!rest.starts_with('/')) return std::nullopt;
      std::string_view segs = rest.substr(1);
      while (true) {
        auto slash = segs.find('/');
        built += '/';
        built += percent_decode(segs.substr(0, slash));
        if (slash == std::string_view::npos) break;
        segs = segs.substr(slash + 1);
      }
    }
  } else {
    built = "\\\\" + host;
    std::string_view segs = rest;
    while (!segs.empty()) {
      auto slash = segs.find('/');
      auto seg = segs.substr(0, slash);
      if (!seg.empty()) built += "\\" + std::string(seg);
      if (slash == std::string_view::npos) break;
      segs = segs.substr(slash + 1);
    }
  }
  return built;
}

}  // namespace

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  auto local = local_path(uri);
  if (!local) return std::nullopt;
  return paths::canonical_or_same(*local);
}

const std::optional<std::filesystem::path>& UriPaths::to_path(std::string_view uri) {
  // A URI that names no local path keeps its empty entry, so it is not parsed again. The returned
  // reference survives later insertions, because an unordered_map does not move its elements when
  // it grows.
  auto [it, fresh] = by_uri_.try_emplace(std::string(uri));
  if (fresh) {
    if (auto local = local_path(uri)) it->second = canonical(*local);
  }
  return it->second;
}

// Resolves a directory at its first use. When that fails, the Dir stays without a canonical path,
// and the caller resolves each of its files the long way without trying the directory again.
UriPaths::Dir& UriPaths::dir(const std::string& parent) {
  auto [it, fresh] = dirs_.try_emplace(parent);
  Dir& d = it->second;
  if (!fresh) return d;
  std::error_code ec;
  auto c = std::filesystem::canonical(parent, ec);
  if (ec) return d;
  struct stat st {};
  // One read of a listing takes about 32 KiB of entries; a directory's size tells how much it holds.
  if (::stat(c.c_str(), &st) == 0) d.listing_pays_after = 3 + static_cast<std::uint64_t>(st.st_size) / 32768;
  d.canonical = c.native();
  // The final slash lets canonical() append a bare name. The root already ends in one.
  if (d.canonical->back() != '/') *d.canonical += '/';
  return d;
}

std::filesystem::path UriPaths::canonical(const std::string& local) {
  // An absolute path whose last part names an entry that is no link resolves to its directory's
  // canonical path plus that name; anything else takes the whole walk.
  if (local.empty() || local.front() != '/') return paths::canonical_or_same(local);
  // Only the directory part is resolved through the cache. These last parts are no entry names of
  // their own, so joining them to the directory would not give a canonical path.
  const std::size_t slash = local.rfind('/');
  const std::string name = local.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return paths::canonical_or_same(local);
  Dir& d = dir(slash == 0 ? std::string("/") : local.substr(0, slash));
  if (!d.canonical) return paths::canonical_or_same(local);
  // With a directory size of 4096 bytes the limit is 3 and the fourth lookup reads the listing;
  // with 1 MiB it is 3 + 32, so the thirty-sixth does. If stat failed in dir(), the limit stays at
  // its maximum and files are checked one by one.
  if (!d.entries && ++d.asked > d.listing_pays_after) {
    d.listing_pays_after = UINT64_MAX;  // one try
    // Without search permission a listing names entries that cannot be resolved.
    const char* at = d.canonical->c_str();
    DIR* listing = ::faccessat(AT_FDCWD, at, X_OK, AT_EACCESS) == 0 ? ::opendir(at) : nullptr;
    if (listing) {
      d.entries.emplace();
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // is cleared first.
      errno = 0;
      while (const dirent* e = ::readdir(listing)) d.entries->emplace(e->d_name, e->d_type);
      if (errno != 0) d.entries.reset();  // a listing cut short would miss entries
      ::closedir(listing);
    }
  }
  unsigned char type = DT_UNKNOWN;
  if (d.entries) {
    auto e = d.entries->find(name);
    if (e == d.entries->end()) return local;  // no such entry: nothing to canonicalize
    type = e->second;
  }
  // Either there is no listing, or the file system did not report the entry's type. One lstat
  // settles it without following the link.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return local;
      return paths::canonical_or_same(local);
    }
    // DT_REG stands here for everything that is not a link, directories included; only the link
    // test below reads it.
    type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  }
  if (type == DT_LNK) return paths::canonical_or_same(local);
  return *d.canonical + name;
}

tl::expected<Params, LspError> text_document_position(const std::filesystem::path& path, std::uint32_t line,
                                                      std::uint32_t character) {
  auto uri = manager::uri_from_path(path);
  if (!uri) return tl::unexpected(uri.error());
  return Params::object([uri = std::move(*uri), line, character](json_writer::ObjectWriter& p) {
    p.object("textDocument", [&](json_writer::ObjectWriter& d) { d.member("uri", uri); })
        .object("position", [&](json_writer::ObjectWriter& at) {
          at.member("line", line - 1u).member("character", character - 1u);
        });
  });
}

}  // namespace qor::lsp::position
