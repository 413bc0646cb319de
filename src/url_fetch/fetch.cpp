/*
 * Downloads a document over http or https into the URL cache and returns the path of its body
 * file. fetch_url checks the URL and its host, tries the cache, then loops over redirect hops,
 * with up to three attempts for each. An attempt runs one curl transfer on the calling thread, and
 * curl's callbacks fill the Exchange that all hops and attempts share. The verdict functions turn
 * the end of a transfer into done, retry or failed; the HTTP status itself is judged afterwards in
 * fetch_url. Each new hop passes the host check again before anything is sent to it.
 */
#include "url_fetch/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <thread>

#include "storage/layout.h"
#include "support/curl_url.h"
#include "support/fs_atomic.h"
#include "support/host_resolve.h"
#include "support/http_status.h"
#include "support/ip_address.h"
#include "support/text.h"
#include "url_fetch/cache.h"

namespace qor::url_fetch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "qor-opencode-plugin";
// Types without a q value weigh 1, so raw and markdown forms are preferred to HTML (0.9), JSON
// (0.8) and plain text (0.5). The header name is part of the string because curl takes whole
// header lines.
constexpr const char* kAccept =
    "Accept: application/vnd.github.raw, text/markdown, text/x-markdown, text/html;q=0.9, application/json;q=0.8, "
    "text/plain;q=0.5";
// Two delays mean three attempts. The loop in fetch_url gives up at n == 2, before it would index
// past the end, so the two must change together.
constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(600)};

using curlu::Url;

tl::expected<Url, std::string> parse_url(const std::string& text) {
  Url u(curl_url());
  // The flag lets schemes unknown to curl through the parser, so that validate_url can refuse them
  // with a message naming the scheme.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(std::string(curl_url_strerror(rc)));
  return u;
}

// The URL as messages show it: normalized, without user name or password.
std::string shown(CURLU* u) {
  // The parts are cleared on a copy, because the caller's handle still needs its user name and
  // password for the request.
  Url copy(curl_url_dup(u));
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  return curlu::part(copy.get(), CURLUPART_URL);
}

bool blocked_v4(const unsigned char* b) {
  return ip_address::private_or_reserved_v4(b) || b[0] == 127 ||
         (b[0] == 198 && (b[1] == 18 || b[1] == 19)) || b[0] >= 224;
}

bool blocked_v6(const unsigned char* b) {
  static const unsigned char kZero[10] = {};
  // IPv4-compatible forms (::a.b.c.d, which include :: and ::1) carry an IPv4 address too.
  if (std::memcmp(b, kZero, 10) == 0 && b[10] == 0 && b[11] == 0) return blocked_v4(b + 12);
  // An IPv6 address that carries an IPv4 one is judged by the IPv4 rules alone, so wrapping a
  // private address does not change the answer.
  if (const unsigned char* v4 = ip_address::embedded_ipv4(b)) return blocked_v4(v4);
  return ip_address::private_or_reserved_v6(b) || b[0] == 0xFF;
}

// What the host check decided: accepted, with the addresses to connect to when it resolved a name.
struct HostCheck {
  std::string host;  // as curl matches CURLOPT_RESOLVE entries
  std::string port;
  // Empty when private hosts are allowed or the URL holds a literal address; curl then gets no
  // fixed address list.
  std::vector<std::string> addresses;
};

tl::expected<HostCheck, std::string> validate_url(CURLU* u, const FetchOptions& options) {
  const std::string scheme = curlu::part(u, CURLUPART_SCHEME);
  // Comes before the allow_private exit, so the scheme limit holds with that option too.
  if (scheme != "http" && scheme != "https") {
    return tl::unexpected(fmt::format("Only http:// and https:// URLs are supported, got: {}:", scheme));
  }
  HostCheck check;
  // Skips both the address test and the resolving; curl looks the name up by itself.
  if (options.allow_private) return check;
  const std::string host = curlu::part(u, CURLUPART_HOST);
  if (host.empty()) return tl::unexpected(fmt::format("URL missing host: {}", shown(u)));
  std::string candidate = host;
  while (!candidate.empty() && candidate.front() == '[') candidate.erase(0, 1);
  while (!candidate.empty() && candidate.back() == ']') candidate.pop_back();
  // inet_pton takes no zone suffix, so "fe80::1%eth0" is tested as "fe80::1".
  if (auto pct = candidate.find('%'); pct != std::string::npos) candidate.resize(pct);
  unsigned char buf[16];
  // A literal address is tested directly. It needs no fixed address list, as there is no name
  // whose answer could change before the connection.
  if (::inet_pton(AF_INET, candidate.c_str(), buf) == 1 || ::inet_pton(AF_INET6, candidate.c_str(), buf) == 1) {
    if (is_blocked_ip(candidate)) return tl::unexpected(fmt::format("Blocked private URL host {} ({})", host, candidate));
    return check;
  }
  // A host name cannot contain a colon, so this is an IPv6 form that did not parse; it is refused,
  // not sent to the resolver.
  if (candidate.find(':') != std::string::npos) {
    return tl::unexpected(fmt::format("Blocked private URL host {} ({})", host, candidate));
  }
  // Falls back to the scheme's default, such as 443 for https, because curl matches its resolve
  // entries by host and port together.
  std::string port = curlu::part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto addresses = host_resolve::system_resolve(candidate, port);
  if (!addresses) return tl::unexpected(fmt::format("Failed to resolve URL host {}: {}", candidate, addresses.error()));
  // One blocked address refuses the whole name, even beside public ones, since curl may connect to
  // any address on the list.
  for (const std::string& a : *addresses) {
    if (is_blocked_ip(a)) return tl::unexpected(fmt::format("Blocked private URL host {} ({})", host, a));
  }
  check.addresses = std::move(*addresses);
  if (check.addresses.empty()) return tl::unexpected(fmt::format("Failed to resolve URL host {}", host));
  check.host = candidate;
  check.port = port;
  return check;
}

bool printable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// One request and its response, driven on this thread with every wait bounded.
struct Exchange {
  // inputs
  std::string caller_url;  // redacted, for messages
  // Set once in fetch_url, so redirects and retries draw on the same time.
  Clock::time_point deadline;
  FetchOptions options;
  // response
  long status = 0;
  std::string location;
  bool has_location = false;
  // After a 2xx response this is always set, with "text/plain" standing in for a missing or
  // unprintable value; fetch_url relies on that when it writes the sidecar.
  std::optional<std::string> content_type;
  std::string extension;
  std::string body;
  // Decides which verdict applies: before it is set a failure may be retried, afterwards it is
  // not.
  bool headers_done = false;
  bool stop_after_headers = false;  // a redirect or error status: the body is not wanted
  std::optional<std::string> error;  // a failure decided in a callback
  // Start of the stall clock: set at the end of the headers and moved forward by each piece of
  // body.
  Clock::time_point last_data;

  // curl calls this once per header line. Returning anything but the line's full size aborts the
  // transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new response (after 1xx): start over
      x->location.clear();
      x->has_location = false;
      x->content_type.reset();
      return line.size();
    }
    // The blank line ends a header block. When end_of_headers refuses, curl itself only sees a
    // write error; the reason stays in the flags and the error of the Exchange.
    if (line == "\r\n" || line == "\n") return x->end_of_headers() ? line.size() : 0;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string name = text::ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "location") {
      // Each assignment replaces the last, so of repeated headers the final one counts.
      x->location = value;
      x->has_location = true;
    } else if (name == "content-type") {
      x->content_type = std::string(value);
    }
    return line.size();
  }

  // Borrowed from attempt for the length of one transfer; end_of_headers queries it for status and
  // length.
  CURL* easy = nullptr;

  // False aborts the transfer.
  bool end_of_headers() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // After a 103 followed by a 200, the first blank line returns here with headers_done still
    // false, so the request timeout keeps running until the real response.
    if (status >= 100 && status < 200) return true;  // an interim response; the real one follows
    headers_done = true;
    last_data = Clock::now();
    // A 302 or 404 ends the transfer here on purpose: status and Location are already known, and
    // body_verdict reports it as Done.
    if (status < 200 || status > 299) {
      stop_after_headers = true;
      return false;
    }
    const std::string ct = content_type && printable_header(*content_type) ? *content_type : "text/plain";
    auto ext = extension_for_content_type(ct);
    if (!ext) {
      error = fmt::format(
          "Unsupported content type '{}' for {}. Supported: text/html, text/markdown, application/json, text/plain", ct,
          caller_url);
      return false;
    }
    extension = *ext;
    content_type = ct;
    curl_off_t length = -1;
    // The length stays -1 when the server announces none, so this check only saves a useless
    // download; on_body enforces the limit on what really arrives.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<std::uint64_t>(length) > kMaxUrlBodyBytes) {
      error = fmt::format("Response too large: {} bytes (max {})", length, kMaxUrlBodyBytes);
      return false;
    }
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::size_t len = size * n;
    x->last_data = Clock::now();
    // Tested before appending, so the buffer never grows past the limit; a body of exactly
    // kMaxUrlBodyBytes is accepted.
    if (x->body.size() + len > kMaxUrlBodyBytes) {
      x->error = fmt::format("Response exceeded {} bytes, aborted", kMaxUrlBodyBytes);
      return 0;
    }
    x->body.append(data, len);
    return len;
  }
};

// Done means the exchange is complete, not that the status is good: redirects and HTTP errors are
// Done as well.
enum class Outcome { Done, Retry, Failed };

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

bool retryable(CURLcode rc) {
  // Lists transport failures that may pass by themselves. Anything else, such as a certificate
  // that fails verification, ends the fetch at once.
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY: return true;
    default: return false;
  }
}

// The transfer's options: no redirects followed (each hop is checked), only http(s), our headers,
// and, after a host check that resolved the name, exactly the addresses it examined.
void set_options(CURL* easy, Exchange& x, const std::string& url, curl_slist* headers, curl_slist* resolve,
                 char* errbuf) {
  const long request_ms = static_cast<long>(x.options.request_timeout.count());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  // curl keeps pointers to the header list, the resolve list and the error buffer without copying
  // them, so attempt must hold all three until the transfer is over.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Bounds only the connection phase; drive applies the same time from the start of the attempt to
  // the end of the headers.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, request_ms);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
}

// How the transfer ended: curl's result, or the limit of ours that ended it first (the overall
// deadline, no response within the request time, or "stall" when the body stopped flowing).
struct Ended {
  // Stays CURLE_OK when one of our own limits ended the transfer, so own_timeout has to be looked
  // at before this.
  CURLcode rc = CURLE_OK;
  std::optional<std::string> own_timeout;
};

// Drives the transfer on this thread, polling at most 100 ms at a time so every limit is seen.
Ended drive(CURLM* multi, Exchange& x) {
  const auto started = Clock::now();
  Ended ended;
  for (;;) {
    int running = 0;
    // The callbacks run inside this call, on this thread, so the Exchange needs no lock.
    curl_multi_perform(multi, &running);
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) ended.rc = m->data.result;
      }
      return ended;
    }
    const auto now = Clock::now();
    // The overall limit is tested first and applies in both phases. Before the headers are done
    // the request timeout counts from the start of this attempt; afterwards only the gap since the
    // last data counts, so a slow but steady body is not cut off by it.
    if (now >= x.deadline) {
      ended.own_timeout = fmt::format("fetch exceeded its overall limit of {}ms", x.options.overall_timeout.count());
    } else if (!x.headers_done && now - started >= x.options.request_timeout) {
      ended.own_timeout = fmt::format("no response within {}ms", x.options.request_timeout.count());
    } else if (x.headers_done && now - x.last_data >= x.options.stall_timeout) {
      ended.own_timeout = "stall";
    }
    if (ended.own_timeout) return ended;
    // Returns early on socket activity; the 100 ms cap means a limit is noticed at most about that
    // much late.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
}

// The buffer stays empty when curl has no details to give, hence the general text for the code.
std::string curl_text(const char* errbuf, CURLcode rc) { return errbuf[0] ? errbuf : curl_easy_strerror(rc); }

// The verdict once the response's headers arrived: only the body can have failed, and is never
// retried.
Outcome body_verdict(Exchange& x, const Ended& ended, const char* errbuf) {
  // Must come first: the abort from the header callback leaves a write error in ended.rc, which
  // would otherwise be taken for a failed body.
  if (x.stop_after_headers) return Outcome::Done;
  if (ended.own_timeout) {
    x.error = *ended.own_timeout == "stall"
                  ? fmt::format("Body read stalled (no data for {}ms) fetching {}", x.options.stall_timeout.count(),
                                x.caller_url)
                  : fmt::format("Failed to read response body for {}: {}", x.caller_url, *ended.own_timeout);
    return Outcome::Failed;
  }
  if (ended.rc == CURLE_OK) return Outcome::Done;
  if (ended.rc == CURLE_OPERATION_TIMEDOUT) {
    x.error = fmt::format("Body read stalled (no data for {}ms) fetching {}", x.options.stall_timeout.count(), x.caller_url);
  } else {
    x.error = fmt::format("Failed to read response body for {}: {}", x.caller_url, curl_text(errbuf, ended.rc));
  }
  return Outcome::Failed;
}

// The verdict when no response arrived: worth another attempt while time is left, or for a
// connection failure curl calls passing.
Outcome connect_verdict(Exchange& x, const std::string& shown_url, const Ended& ended, const char* errbuf) {
  std::string detail;
  bool can_retry;
  if (ended.own_timeout) {
    detail = fmt::format("timeout: {}", *ended.own_timeout);
    // Tells the two limits possible here apart: after a request timeout there is usually time left
    // and another attempt may follow, while a passed overall deadline ends the fetch.
    can_retry = Clock::now() < x.deadline;
  } else {
    const std::string text = curl_text(errbuf, ended.rc);
    detail = ended.rc == CURLE_OPERATION_TIMEDOUT ? fmt::format("timeout: {}", text) : text;
    can_retry = retryable(ended.rc);
  }
  // Filled in for Retry as well, because fetch_url returns this text when the last attempt is used
  // up.
  x.error = fmt::format("Failed to fetch {}: {}", shown_url, detail);
  return can_retry ? Outcome::Retry : Outcome::Failed;
}

// One attempt at one hop. On failure `x.error` holds the text.
Outcome attempt(Exchange& x, const std::string& url, const std::string& shown_url, const HostCheck& check) {
  curlu::Easy easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    x.error = "Failed to build URL fetch client: out of memory";
    return Outcome::Failed;
  }
  x.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curlu::Slist headers(curl_slist_append(nullptr, kAccept));
  curlu::Slist resolve;
  if (!check.addresses.empty()) {
    // Connect to exactly the addresses the host check examined.
    const std::string entry = host_resolve::curl_resolve_entry(check.host, check.port, check.addresses);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  set_options(easy.get(), x, url, headers.get(), resolve.get(), errbuf);
  curl_multi_add_handle(multi.get(), easy.get());
  const Ended ended = drive(multi.get(), x);
  // Also stops a transfer that drive gave up on. The handle leaves the multi handle before either
  // is destroyed.
  curl_multi_remove_handle(multi.get(), easy.get());
  x.easy = nullptr;

  // Checked before curl's result, which would describe a refused type or an oversized body only as
  // a write error.
  if (x.error) return Outcome::Failed;  // decided by a callback
  if (x.headers_done) return body_verdict(x, ended, errbuf);
  return connect_verdict(x, shown_url, ended, errbuf);
}

}  // namespace

bool is_blocked_ip(std::string_view address) { return ip_address::test_address(address, blocked_v4, blocked_v6); }

std::optional<std::string> extension_for_content_type(std::string_view content_type) {
  std::string t = text::ascii_lower(content_type);
  // Parameters and further list items are cut off: "Text/HTML; charset=utf-8" becomes "text/html"
  // and gives ".html". With neither separator present the whole text is kept.
  t = t.substr(0, t.find(';'));
  t = t.substr(0, t.find(','));
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!t.empty() && ws(t.back())) t.pop_back();
  while (!t.empty() && ws(t.front())) t.erase(0, 1);
  if (t == "text/html" || t == "application/xhtml+xml" || t == "application/vnd.github.html" ||
      t == "application/vnd.github+html") {
    return ".html";
  }
  // Plain text shares the markdown extension, so a response without a usable Content-Type is also
  // stored as ".md".
  if (t == "text/markdown" || t == "text/x-markdown" || t == "application/markdown" || t == "text/plain" ||
      t == "application/vnd.github.raw" || t == "application/vnd.github+raw" || t == "application/vnd.github.v3.raw") {
    return ".md";
  }
  // The suffix rule takes in structured types such as "application/problem+json".
  if (t == "application/json" || t == "application/ld+json" || (t.size() >= 5 && t.ends_with("+json"))) return ".json";
  return std::nullopt;
}

// Works on the text alone, so it can also clean URLs that curl refuses to parse. The last '@'
// before the first '/', '?' or '#' ends the user part: after the scheme, "u:p@q@host/a@b" becomes
// "host/a@b". Text without "://" comes back unchanged.
std::string redact_userinfo(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(url.substr(auth_start + at + 1));
}

tl::expected<fs::path, std::string> fetch_url(std::string_view url_text, const fs::path& storage_dir,
                                              const FetchOptions& options) {
  const std::string caller_url = redact_userinfo(url_text);
  auto parsed = parse_url(std::string(url_text));
  if (!parsed) return tl::unexpected(fmt::format("Invalid URL: {}", caller_url));
  // Runs before the cache is consulted, so a host that is refused now gets no answer from an older
  // entry either.
  auto check = validate_url(parsed->get(), options);
  if (!check) return tl::unexpected(check.error());

  const fs::path dir = storage::url_cache_dir(storage_dir);
  std::error_code ec;
  // Done ahead of any request, so an unusable cache directory fails before a download is spent on
  // it.
  if (!fs_atomic::create_private_dirs(dir, ec)) {
    return tl::unexpected(fmt::format("Failed to create URL cache directory {}: {}", dir.string(), ec.message()));
  }
  // The key hashes the URL with its user name and password, while the sidecar stores the redacted
  // text. The same address fetched with different credentials therefore gets separate entries, and
  // no password reaches the disk through the sidecar.
  const std::string key = cache_key(url_text);
  if (auto hit = lookup(storage_dir, key, caller_url)) return *hit;

  Exchange x;
  x.caller_url = caller_url;
  x.options = options;
  x.deadline = Clock::now() + options.overall_timeout;
  Url current = std::move(*parsed);
  for (int hop = 0;; ++hop) {
    // The first URL was checked above. Every redirect target is checked anew, and its own
    // addresses replace those of the previous hop.
    if (hop > 0) {
      auto recheck = validate_url(current.get(), options);
      if (!recheck) return tl::unexpected(recheck.error());
      check = std::move(*recheck);
    }
    // This form keeps the user name and password for curl; messages use shown_url.
    const std::string url = curlu::part(current.get(), CURLUPART_URL);
    const std::string shown_url = shown(current.get());
    for (int n = 0;; ++n) {
      // Clears what a previous attempt or hop left behind. Location and content type are not reset
      // here, because on_header drops them at each new status line.
      x.status = 0;
      x.headers_done = x.stop_after_headers = false;
      x.error.reset();
      x.body.clear();
      Outcome o = attempt(x, url, shown_url, *check);
      if (o == Outcome::Done) break;
      if (o == Outcome::Failed || n == 2) return tl::unexpected(*x.error);
      std::this_thread::sleep_for(kRetryDelays[n]);
    }
    // Every other status leaves the hop loop as well. An HTTP error such as 503 is not retried;
    // only failures without a response are.
    if (x.status < 300 || x.status > 399) break;
    // hop counts the redirects already followed, so exactly kMaxRedirects are allowed and the next
    // one is an error.
    if (hop == kMaxRedirects) return tl::unexpected(fmt::format("Too many redirects fetching {}", caller_url));
    if (!x.has_location || !printable_header(x.location)) {
      return tl::unexpected(fmt::format("Redirect from {} missing Location header", shown_url));
    }
    Url next(curl_url_dup(current.get()));
    // Setting a URL on a handle that already holds one resolves a relative Location against it:
    // "/b" received from "/a" stays on the same host. Other schemes parse here and are refused by
    // validate_url on the next hop.
    CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, x.location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      return tl::unexpected(fmt::format("Invalid redirect Location '{}' from {}: {}", redact_userinfo(x.location), shown_url,
                                        curl_url_strerror(rc)));
    }
    current = std::move(next);
  }
  if (x.status < 200 || x.status > 299) {
    return tl::unexpected(
        fmt::format("HTTP {} {} fetching {}", x.status, http_status::reason_phrase(x.status), caller_url));
  }

  const fs::path body_path = cache_file_path(storage_dir, key, x.extension);
  // The body is written before the sidecar, since the sidecar is what makes an entry findable: a
  // new entry never points to a body that is not there yet.
  if (auto w = write_cache_file(body_path, x.body); !w) return tl::unexpected(w.error());
  // Records the URL the caller asked for, not the redirect target, so the next lookup with the
  // same text matches.
  CacheMeta meta{caller_url, *x.content_type, x.extension, now_millis()};
  auto text = meta.serialize();
  if (!text) return tl::unexpected(text.error());
  if (auto w = write_cache_file(sidecar_path(storage_dir, key), *text); !w) return tl::unexpected(w.error());
  return body_path;
}

}  // namespace qor::url_fetch
