/*
 * Sends POSTs over a reused libcurl handle and turns each outcome into a reply or a classified
 * failure. create() sets the options that hold for every request; post() adds those of one
 * request, runs the transfer and then clears the pointers to it. During curl_easy_perform the two
 * callbacks fill a Transfer on post()'s stack: on_header notes the status and that the head has
 * come, on_body gathers the bytes. post() then combines that state with libcurl's result code to
 * pick the stage and cause.
 */
#include "embedding/http_client.h"

#include <fmt/format.h>

#include <string_view>

namespace qor::embedding {
namespace {

// The state of one transfer, filled by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  bool head_done = false;  // the head of a final (not 1xx) response has arrived
  bool too_large = false;
  HttpReply reply;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // libcurl passes one header line per call, and the blank line ends a head. After a 100 and
    // then a 200, the first blank line sees status 100 and is passed over; the second sets
    // head_done.
    if (line != "\r\n" && line != "\n") return line.size();
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status < 100) {
      t->head_done = true;
      t->reply.status = status;
      curl_off_t length = -1;
      // An announced length over the limit stops the transfer before any body is read. Without a
      // Content-Length the value is -1, and on_body enforces the limit instead.
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<std::uint64_t>(length) > t->max_body) {
        t->too_large = true;
        return 0;
      }
    }
    return line.size();
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t len = size * n;
    // With a limit of 10 and 8 bytes held, 2 more fit exactly, while 4 more are refused. Returning
    // less than len makes libcurl abort the transfer.
    if (t->reply.body.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->reply.body.append(data, len);
    return len;
  }
};

HttpFailure::Cause cause_of(CURLcode rc, bool head_done) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR: return HttpFailure::Cause::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Cause::Timeout;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // A connection that breaks while the body arrives is a body failure; before the head it is
      // an ordinary send failure.
      return head_done ? HttpFailure::Cause::Body : HttpFailure::Cause::Other;
    default: return HttpFailure::Cause::Other;
  }
}

}  // namespace

tl::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds timeout) {
  curlu::Easy easy(curl_easy_init());
  if (!easy) return tl::unexpected(std::string("cannot create an HTTP handle"));
  CURL* c = easy.get();
  const auto check = [](CURLcode rc) { return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc)); };
  // All five options are set before the loop looks at the first result; the first failure is the
  // one reported. They stay on the handle, so post() doesn't repeat them.
  for (CURLcode rc : {curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L), curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
                      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"),
                      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
                      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "")}) {
    if (auto text = check(rc); !text.empty()) return tl::unexpected(text);
  }
  return HttpClient(std::move(easy));
}

tl::expected<HttpReply, HttpFailure> HttpClient::post(const HttpRequest& request) {
  CURL* c = easy_.get();
  Transfer t;
  t.easy = c;
  t.max_body = request.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};

  curlu::Slist headers;
  for (const std::string& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return tl::unexpected(HttpFailure{HttpFailure::Stage::Send, HttpFailure::Cause::Other, "out of memory"});
    // Appending to a non-empty list returns the same head, so ownership is given up before reset()
    // takes it back; otherwise the list would be freed while in use.
    headers.release();
    headers.reset(next);
  }
  // Large bodies would otherwise wait for a "100 Continue" that many servers never send.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  // The handle's resolve cache keeps pinned entries: the previous one is dropped before the new
  // one goes in, so the connection always goes to the addresses checked for this request.
  curlu::Slist resolve;
  if (pinned_) resolve.reset(curl_slist_append(nullptr, ("-" + *pinned_).c_str()));
  if (request.pin) {
    resolve.reset(curl_slist_append(resolve.release(), request.pin->c_str()));
    // The key ends at the second colon: "h:443:ADDR" gives "h:443", which the next call removes as
    // "-h:443".
    const auto second_colon = request.pin->find(':', request.pin->find(':') + 1);
    pinned_ = request.pin->substr(0, second_colon);
  } else {
    pinned_.reset();
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl doesn't copy these bytes, so the request must stay alive until the transfer ends. The
  // explicit size lets the body contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);

  // Checked before rc, because a callback's refusal shows up there only as a general write or
  // header error.
  if (t.too_large) {
    return tl::unexpected(HttpFailure{HttpFailure::Stage::Read, HttpFailure::Cause::Other,
                                      fmt::format("reply body larger than {} bytes", t.max_body)});
  }
  // An HTTP error such as 500 also arrives here as a reply; the caller must look at the status.
  if (rc == CURLE_OK) return std::move(t.reply);
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  const auto stage = t.head_done ? HttpFailure::Stage::Read : HttpFailure::Stage::Send;
  return tl::unexpected(HttpFailure{stage, cause_of(rc, t.head_done), std::move(text)});
}

}  // namespace qor::embedding
