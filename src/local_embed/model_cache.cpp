/*
 * Finds a cached model on disk, or fetches one file over HTTP with libcurl. A download runs in a
 * fixed order: the body is streamed into a temporary file, the reply's headers supply the blob and
 * commit names, the blob is renamed, the snapshot link is made to it, and the ref is written last.
 * Each step relies on the one before. One Transfer carries the limits, timestamps and captured
 * headers between the curl callbacks. The lookup reads the snapshot directories and ignores the
 * refs.
 */
#include "local_embed/model_cache.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::local_embed {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* env(const char* name) { return std::getenv(name); }

// A name the hub gave us (commit id, ETag) that becomes a path component: it must not climb out
// of the cache or hide as a dot file.
bool safe_component(std::string_view s) {
  // The leading-dot test covers "." and "..", and '/' is outside the accepted set, so an accepted
  // name is a single path element. An empty string is refused too, which is how fetch_into catches
  // a header that did not arrive.
  if (s.empty() || s.size() > 200 || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The process id separates processes, the counter separates calls within one, and the random part
// covers a cache shared by hosts or containers whose process ids coincide. A result looks like
// 4711.0.0012ab3f.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return fmt::format("{}.{}.{:08x}", ::getpid(), counter.fetch_add(1), rd());
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// "W/\"abc\"" → "abc".
std::string etag_value(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// State shared by the callbacks of one transfer. The descriptor is borrowed from the caller and
// not closed here. A callback sets abort_reason just before it stops the transfer, because curl
// itself can report only that a callback failed.
struct Transfer {
  int fd = -1;
  std::uint64_t bytes = 0;
  DownloadLimits limits;
  Clock::time_point started, last_data;
  std::string abort_reason;
  // First value of each header across the redirect chain: the hub's own answer comes first.
  std::optional<std::string> commit, linked_etag, etag;

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    auto colon = line.find(':');
    // A line without a colon, such as the blank one that ends the headers, is passed over. Its
    // full size must still be returned, since curl takes a different count as an error and ends
    // the transfer.
    if (colon == std::string_view::npos) return size * n;
    const std::string name = text::ascii_lower(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (name == "x-repo-commit" && !t->commit) t->commit = value;
    if (name == "x-linked-etag" && !t->linked_etag) t->linked_etag = etag_value(value);
    if (name == "etag" && !t->etag) t->etag = etag_value(value);
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    t->last_data = Clock::now();
    // Checked before writing, so the file does not grow past the limit: with max_bytes at 1000 and
    // 900 already stored, a 200-byte block is refused whole. Returning 0 for it makes curl fail
    // with a write error.
    if (t->bytes + len > t->limits.max_bytes) {
      t->abort_reason = fmt::format("file is larger than {} bytes", t->limits.max_bytes);
      return 0;
    }
    std::size_t done = 0;
    // write() may take fewer bytes than asked, or be interrupted before taking any, so the loop
    // goes on from done until the block is stored.
    while (done < len) {
      ssize_t w = ::write(t->fd, data + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        t->abort_reason = fmt::format("cannot write the download: {}", std::strerror(errno));
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
    t->bytes += len;
    return len;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    auto now = Clock::now();
    // curl calls this even when nothing arrives, so a silent connection is noticed. last_data
    // moves only with body data, so time spent connecting, in redirects or receiving headers
    // counts towards the stall too. A non-zero return aborts the transfer.
    if (now - t->last_data > t->limits.stall) {
      t->abort_reason = fmt::format("no data received for {} ms", t->limits.stall.count());
      return 1;
    }
    if (now - t->started > t->limits.deadline) {
      t->abort_reason = fmt::format("download did not finish within {} ms", t->limits.deadline.count());
      return 1;
    }
    return 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

tl::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return {};
}

// The names the hub gave a download: its blob's (the ETag) and its snapshot's (the commit id).
struct HubNames {
  std::string etag;
  std::string commit;
};

// Fetches `url` (redirects followed, http(s) only) into the transfer's open file, within its
// limits; the hub's names for it, or why the download failed.
tl::expected<HubNames, std::string> fetch_into(const std::string& url, Transfer& t) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return tl::unexpected(std::string("cannot initialise the HTTP client"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qor");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.limits.stall.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; without this line on_progress would not run, and
  // neither the stall nor the deadline limit would apply.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  t.started = t.last_data = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // From most to least specific: the callback's own reason, curl's detailed text, then the
    // generic text for the code.
    std::string why = !t.abort_reason.empty() ? t.abort_reason : (*errbuf ? errbuf : curl_easy_strerror(rc));
    return tl::unexpected(fmt::format("request for {} failed: {}", url, why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // To curl an error reply is a completed transfer, and its body has already gone into the open
  // file. The caller may therefore keep that file only when this function succeeds.
  if (status != 200) return tl::unexpected(fmt::format("request for {} failed with HTTP status {}", url, status));
  // The linked ETag wins when both were sent. A missing header becomes an empty string, which the
  // checks below turn into an error.
  HubNames names{t.linked_etag.value_or(t.etag.value_or("")), t.commit.value_or("")};
  if (!safe_component(names.etag)) return tl::unexpected(fmt::format("the hub sent no usable ETag for {}", url));
  if (!safe_component(names.commit)) return tl::unexpected(fmt::format("the hub sent no usable commit id for {}", url));
  return names;
}

// snapshots/<commit>/<file> made a link to the blob, replacing any link there before.
tl::expected<fs::path, std::string> link_snapshot(const fs::path& repo_path, const std::string& commit,
                                                  std::string_view file, const std::string& etag) {
  fs::path snapshot = repo_path / "snapshots" / commit;
  if (auto r = make_dirs(snapshot); !r) return tl::unexpected(r.error());
  fs::path target = snapshot / file;
  // create_symlink fails if the name exists, so the link is made under a fresh name and renamed
  // over the target, which replaces an older link in one step.
  fs::path link_tmp = snapshot / ("." + std::string(file) + "." + unique_suffix() + ".tmp");
  std::error_code ec;
  // The link text is relative to the link's own directory: from snapshots/abc/ two steps up lead
  // to the repository directory, then down into blobs/. The cache can be moved as a whole without
  // breaking it.
  fs::create_symlink(fs::path("..") / ".." / "blobs" / etag, link_tmp, ec);
  if (!ec) fs::rename(link_tmp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(link_tmp, ignore);
    return tl::unexpected(fmt::format("cannot link {}: {}", target.string(), ec.message()));
  }
  return target;
}

// refs/<revision> made to name the commit.
tl::expected<void, std::string> write_ref(const fs::path& repo_path, std::string_view revision,
                                          const std::string& commit) {
  fs::path refs = repo_path / "refs";
  if (auto r = make_dirs(refs); !r) return tl::unexpected(r.error());
  fs::path ref = refs / std::string(revision);
  if (auto w = fs_atomic::replace_file(ref, commit, refs / ("." + unique_suffix() + ".tmp")); !w) {
    return tl::unexpected(fmt::format("cannot write {}: {}", ref.string(), w.error().message()));
  }
  return {};
}

}  // namespace

fs::path model_cache_dir() {
  if (const char* v = env("FASTEMBED_CACHE_DIR"); v && *v) return v;
  const char* base = nullptr;
  for (const char* name : {"HOME", "USERPROFILE", "TMPDIR"}) {
    if ((base = env(name))) break;
  }
  return fs::path(base ? base : "/tmp") / ".cache" / "fastembed";
}

fs::path repo_dir(const fs::path& cache_dir, std::string_view repo) {
  std::string name = "models--";
  for (char c : repo) {
    // A slash becomes two dashes, so the repository stays one directory level: "a/b" gives
    // "models--a--b".
    if (c == '/') name += "--";
    else name += c;
  }
  return cache_dir / name;
}

std::optional<ModelFiles> find_cached_model(const fs::path& cache_dir) {
  std::error_code ec;
  fs::directory_iterator it(repo_dir(cache_dir, kModelRepo) / "snapshots", ec);
  if (ec) return std::nullopt;
  struct Dir {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Dir> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    // A directory whose time cannot be read is dated 1970, so it is tried late but not dropped.
    if (e2) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(0));
    dirs.push_back({it->path(), t});
  }
  // Newest first; equal times end in the reverse of listing order.
  std::stable_sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return a.time < b.time; });
  // The sort puts the oldest first and this turns it round: A and B with equal times, listed in
  // that order, are tried as B, then A.
  std::reverse(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    ModelFiles files{d.path / kModelFile, d.path / kTokenizerFile};
    std::error_code e1, e2;
    // Links are followed, so a snapshot whose blob has been deleted fails here, as does one where
    // only one of the two files has arrived; the search then goes on to the next directory.
    if (fs::is_regular_file(files.model, e1) && fs::is_regular_file(files.tokenizer, e2)) return files;
  }
  return std::nullopt;
}

std::string hub_endpoint() {
  const char* v = env("HF_ENDPOINT");
  std::string e = (v && *v) ? v : "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

tl::expected<fs::path, std::string> hub_download(const fs::path& cache_dir, std::string_view endpoint,
                                                 std::string_view repo, std::string_view revision,
                                                 std::string_view file, const DownloadLimits& limits) {
  fs::path repo_path = repo_dir(cache_dir, repo);
  fs::path blobs = repo_path / "blobs";
  if (auto r = make_dirs(blobs); !r) return tl::unexpected(r.error());

  std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint, repo, revision, file);
  // The temporary lies in blobs/ itself, so giving it its final name is a rename within one
  // directory, not a copy.
  fs::path tmp = blobs / (unique_suffix() + ".incomplete");
  // The blob's name is the ETag the reply carries, so the target is known only once it is written.
  auto download = fs_atomic::StreamedReplacement::open(tmp, {.mode = 0644, .exclusive = true, .sync_dir = false});
  if (!download) return tl::unexpected(fmt::format("cannot create {}: {}", tmp.string(), download.error().message()));
  Transfer t;
  t.limits = limits;
  t.fd = download->fd();

  auto names = fetch_into(url, t);
  if (!names) return tl::unexpected(names.error());
  fs::path blob = blobs / names->etag;
  if (auto moved = download->commit(blob); !moved) {
    if (moved.error().step == fs_atomic::StreamedReplacement::Step::Flush)
      return tl::unexpected(fmt::format("cannot write {}: {}", tmp.string(), moved.error().code.message()));
    return tl::unexpected(fmt::format("cannot move the download to {}: {}", blob.string(), moved.error().code.message()));
  }

  auto target = link_snapshot(repo_path, names->commit, file, names->etag);
  if (!target) return target;
  // A ref that cannot be written fails the call although the file is already linked;
  // find_cached_model can still find it there.
  if (auto r = write_ref(repo_path, revision, names->commit); !r) return tl::unexpected(r.error());
  return target;
}

}  // namespace qor::local_embed
