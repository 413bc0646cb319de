// Framing of language-server messages: what the reader accepts, refuses and how it classifies, fed
// through a real pipe, in one piece and split into small writes.

#include "lsp/jsonrpc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace qor::lsp {
namespace {

// What one read yields, as text: "response 7", "request 3 m", "notification m", "end", or the error.
std::string describe(const tl::expected<std::optional<IncomingMessage>, ReadError>& r) {
  // Three layers are peeled in order: a read error, then an empty optional for the end of the
  // stream, then the message variant.
  if (!r) return "error: " + r.error().text;
  if (!*r) return "end";
  if (auto* resp = std::get_if<Response>(&**r)) {
    // Dumping the id as JSON keeps its type visible: the number 7 prints as 7, the string s with
    // its quotes.
    std::string s = "response " + request_id_to_json(resp->id).dump();
    if (resp->result) s += " result";
    if (resp->error) s += " error " + std::to_string(resp->error->code) + " " + resp->error->message;
    return s;
  }
  // Absent params and null params differ here: a request with "params":null is still described as
  // having params, whereas a null result counts as no result.
  if (auto* req = std::get_if<IncomingRequest>(&**r))
    return "request " + request_id_to_json(req->id).dump() + " '" + req->method + "'" + (req->params ? " params" : "");
  auto& n = std::get<IncomingNotification>(**r);
  return "notification '" + n.method + "'" + (n.params ? " params" : "");
}

// Writes `input` into a pipe in chunks of `chunk` bytes from another thread (0: all at once),
// closes it, and collects what the reader yields until the end or the first error.
std::vector<std::string> read_all(const std::string& input, std::size_t chunk) {
  int fds[2];
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large frame from this thread would block before
  // the reader had begun to empty it.
  std::thread writer([&] {
    // Empty input gives a step of 0, which is harmless as the loop below does not run then.
    std::size_t step = chunk ? chunk : input.size();
    for (std::size_t off = 0; off < input.size(); off += step) {
      // The last piece may be shorter: 8 bytes in chunks of 3 go out as 3, 3 and 2.
      ssize_t n = ::write(fds[1], input.data() + off, std::min(step, input.size() - off));
      (void)n;
      // The pause gives the reader time to meet a partial message; without it the small writes
      // could pile up and be read as one.
      if (chunk) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> got;
  MessageReader reader(fds[0]);
  // The limit keeps a reader that never reports an end or an error from looping forever. A case
  // therefore can't yield more than ten entries, the closing one included.
  for (int i = 0; i < 10; ++i) {
    auto r = reader.read_message();
    got.push_back(describe(r));
    // The entry is stored before this test, so the list ends with "end" or with the error that
    // stopped reading.
    if (!r || !*r) break;
  }
  // Joined while the read end is still open, since writing to a pipe without a reader raises
  // SIGPIPE. After an early error nobody empties the pipe, so the unread rest of such an input
  // must fit into it or this join would not return.
  writer.join();
  ::close(fds[0]);
  return got;
}

// The size counts bytes, as the header demands, not characters.
std::string frame(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

// The name also becomes the test's name, so it must be unique and consist of letters, digits and
// underscores.
struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, WholeAndSplit) {
  const auto& c = GetParam();
  EXPECT_EQ(read_all(c.input, 0), c.expected) << "in one write";
  // The four bytes that end the headers cannot fit into one 3-byte write, so the reader has to
  // join them across reads.
  EXPECT_EQ(read_all(c.input, 3), c.expected) << "in 3-byte writes";
}

const std::string kResp = R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})";

// An id without a method makes a response, an id with a method a request, and anything else a
// notification, even an array. A method that is not a string reads as empty. Framing faults and
// unusable ids end the stream instead of being skipped. The length 10485761 is one above 10 MiB,
// and it is refused from its header line alone: the input stops there, so waiting for more would
// have given the EOF error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"two_messages_one_read", frame(kResp) + frame(R"({"jsonrpc":"2.0","method":"m","params":[]})"),
                    {"response 7 result", "notification 'm' params", "end"}},
        FramingCase{"mixed_case_name_and_empty_object", "content-LENGTH: 2\r\n\r\n{}", {"notification ''", "end"}},
        FramingCase{"bare_line_feeds", "Content-Length: 2\n\n{}", {"notification ''", "end"}},
        FramingCase{"plus_sign_and_unknown_header", "X-Thing: 1\r\nContent-Length: +2\r\n\r\n{}",
                    {"notification ''", "end"}},
        FramingCase{"later_length_wins", "Content-Length: 99\r\nContent-Length: 2\r\n\r\n{}",
                    {"notification ''", "end"}},
        FramingCase{"negative_length", "Content-Length: -1\r\n\r\n{}", {"error: malformed Content-Length header"}},
        FramingCase{"exponent_length", "Content-Length: 1e3\r\n\r\n{}", {"error: malformed Content-Length header"}},
        FramingCase{"empty_length", "Content-Length: \r\n\r\n{}", {"error: malformed Content-Length header"}},
        FramingCase{"overflowing_length", "Content-Length: 99999999999999999999999\r\n\r\n",
                    {"error: malformed Content-Length header"}},
        FramingCase{"huge_length_refused_without_body", "Content-Length: 10485761\r\n",
                    {"error: LSP message exceeds maximum size"}},
        FramingCase{"no_colon", "Content-Length 2\r\n\r\n{}", {"error: malformed header"}},
        FramingCase{"blank_before_crlf_is_not_the_end", "Content-Length: 2\r\n \r\n{}", {"error: malformed header"}},
        FramingCase{"blank_before_colon_is_unknown", "Content-Length : 2\r\n\r\n{}",
                    {"error: missing Content-Length header"}},
        FramingCase{"content_type_ok", "Content-Length: 2\r\nContent-Type: Application/VSCode-JSONRPC; x; charset=\"UTF-8\"\r\n\r\n{}",
                    {"notification ''", "end"}},
        FramingCase{"content_type_media", "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}",
                    {"error: unsupported Content-Type media type: application/json"}},
        FramingCase{"content_type_charset",
                    "Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf8\r\n\r\n{}",
                    {"error: unsupported Content-Type charset: utf8"}},
        FramingCase{"end_after_header_line", "Content-Length: 5\r\n", {"error: unexpected EOF while reading LSP headers"}},
        FramingCase{"end_inside_header_line", "Content-Len", {"error: unexpected EOF while reading LSP headers"}},
        FramingCase{"end_inside_body", "Content-Length: 5\r\n\r\n{}", {"error: unexpected EOF while reading LSP body"}},
        FramingCase{"header_not_utf8", "Content-Length: 2\xff\r\n\r\n{}", {"error: stream did not contain valid UTF-8"}},
        FramingCase{"null_result_and_error", frame(R"({"id":7,"result":null})") +
                                                 frame(R"({"id":"s","error":{"code":-32601,"message":"nope"}})"),
                    {"response 7", "response \"s\" error -32601 nope", "end"}},
        FramingCase{"null_id_response_ends_stream", frame(R"({"id":null,"result":1})"),
                    {"error: data did not match any variant of untagged enum RequestId"}},
        FramingCase{"fraction_id_ends_stream", frame(R"({"id":1.5,"result":1})"),
                    {"error: data did not match any variant of untagged enum RequestId"}},
        FramingCase{"requests", frame(R"({"id":3,"method":"m","params":null})") + frame(R"({"id":3,"method":5})"),
                    {"request 3 'm' params", "request 3 ''", "end"}},
        FramingCase{"number_beyond_double_ends_stream", frame(R"({"id":1,"result":1e999})"),
                    {"error: [json.exception.out_of_range.406] number overflow parsing '1e999'"}},
        FramingCase{"method_only_notification", frame(R"({"method":"x"})"), {"notification 'x'", "end"}},
        FramingCase{"non_object_is_notification", frame("[1,2]"), {"notification ''", "end"}},
        FramingCase{"empty_stream", "", {"end"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame itself is well formed, but an empty body is no JSON value. Only the prefix is
// compared, as the rest is the parser's wording.
TEST(Framing, ZeroLengthBodyIsNotJson) {
  auto got = read_all("Content-Length: 0\r\n\r\n", 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("error: ")) << got[0];
}

TEST(Framing, LargestAllowedBodyIsRead) {
  // The fixed text takes 28 bytes, 26 before the filler and 2 after it, which brings the body to
  // exactly the limit.
  std::string body = R"({"method":"big","params":")" + std::string(kMaxMessageBytes - 28, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxMessageBytes);
  // A body equal to the limit passes, so the size check must refuse only what is greater.
  EXPECT_EQ(read_all(frame(body), 0), (std::vector<std::string>{"notification 'big' params", "end"}));
}

TEST(Encoding, ShutdownRequestBytesAndAbsentParams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A null value is written as "params":null, while std::nullopt in the next call leaves the
  // member out.
  ASSERT_TRUE(write_message(fds[1], encode_request(RequestId(std::int64_t{1}), "shutdown", nullptr)));
  ASSERT_TRUE(write_message(fds[1], encode_notification("exit", std::nullopt)));
  ::close(fds[1]);
  // Larger than both frames together: each header takes 22 bytes, so they come to 22 + 58 + 22 +
  // 33 = 135.
  std::string all(256, '\0');
  // Both frames are already in the pipe, so one read returns them together; the buffer is then cut
  // to the count read.
  all.resize(static_cast<std::size_t>(::read(fds[0], all.data(), all.size())));
  ::close(fds[0]);
  // Compared byte for byte, which fixes the order of the members as well as the lengths.
  EXPECT_EQ(all,
            "Content-Length: 58\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"shutdown\",\"params\":null}"
            "Content-Length: 33\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"exit\"}");
}

// The places as "uri l:c-l:c" lines, read by the general road (a tree) or by the plain one.
std::vector<std::string> places_by_tree(const std::string& body) {
  // Serves as the reference: the body is parsed in full and classified like any incoming message,
  // and its places are rendered in the same format as the other reader's.
  auto msg = classify_message(nlohmann::json::parse(body));
  std::vector<std::string> out;
  const auto& r = std::get<Response>(*msg);
  // A null result arrives as no result, so it gives the same empty list as [].
  if (!r.result) return out;
  for (const auto& e : *r.result) {
    const auto& s = e.at("range").at("start");
    const auto& f = e.at("range").at("end");
    out.push_back(fmt::format("{} {}:{}-{}:{}", e.at("uri").get<std::string>(), s.at("line").get<std::uint32_t>(),
                              s.at("character").get<std::uint32_t>(), f.at("line").get<std::uint32_t>(),
                              f.at("character").get<std::uint32_t>()));
  }
  return out;
}
// A place holds an index into the list of uris rather than the uri itself; at() throws if that
// index is out of range.
std::vector<std::string> places_by_text(const WirePlaces& w) {
  std::vector<std::string> out;
  for (const auto& p : w.places)
    out.push_back(fmt::format("{} {}:{}-{}:{}", w.uris.at(p.uri), p.start_line, p.start_character, p.end_line,
                              p.end_character));
  return out;
}

TEST(PlacesAnswer, PlainTextIsReadAsTheTreeReadsItAndAnythingElseIsLeftToIt) {
  const std::string loc_a = R"({"uri":"file:///p/a.ts","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":8}}})";
  const std::string loc_b = R"({"uri":"file:///p/b.ts","range":{"start":{"line":0,"character":0},"end":{"line":4294967295,"character":9}}})";
  const struct {
    const char* name;
    std::string body;
    // True if the plain reader must take the body. False covers both broken JSON and valid answers
    // outside its narrow form, such as an escaped uri or a string id; for those it must return
    // nothing rather than a partial or differing result.
    bool plain;
  } cases[] = {
      {"compact", R"({"jsonrpc":"2.0","id":7,"result":[)" + loc_a + "," + loc_a + "," + loc_b + "," + loc_a + "]}", true},
      {"null", R"({"jsonrpc":"2.0","id":7,"result":null})", true},
      {"empty", R"({"jsonrpc":"2.0","id":7,"result":[]})", true},
      // Members sorted by name, with white space, as other servers write them.
      {"sorted_spaced",
       "{ \"id\" : 7,\n \"jsonrpc\": \"2.0\", \"result\": [ {\"range\": {\"end\": {\"character\": 8, \"line\": 1}, "
       "\"start\": {\"character\": 2, \"line\": 1}}, \"uri\": \"file:///p/é.ts\"} ] }\r\n",
       true},
      {"escaped_uri", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"file:///p/\u0061.ts","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":8}}}]})", false},
      {"error_member", R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})", false},
      {"extra_member", R"({"jsonrpc":"2.0","id":7,"result":[],"x":1})", false},
      {"duplicate_member", R"({"jsonrpc":"2.0","id":7,"id":8,"result":[]})", false},
      {"extra_location_member", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"u","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":8}},"x":0}]})", false},
      {"fraction", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"u","range":{"start":{"line":1.0,"character":2},"end":{"line":1,"character":8}}}]})", false},
      {"exponent", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"u","range":{"start":{"line":1e2,"character":2},"end":{"line":1,"character":8}}}]})", false},
      {"negative", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"u","range":{"start":{"line":-1,"character":2},"end":{"line":1,"character":8}}}]})", false},
      {"leading_zero", R"({"jsonrpc":"2.0","id":07,"result":[]})", false},
      {"beyond_u32", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"u","range":{"start":{"line":4294967296,"character":2},"end":{"line":1,"character":8}}}]})", false},
      {"string_id", R"({"jsonrpc":"2.0","id":"7","result":[]})", false},
      {"other_version", R"({"jsonrpc":"1.0","id":7,"result":[]})", false},
      {"missing_range", R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"u"}]})", false},
      {"a_location_not_a_list", R"({"jsonrpc":"2.0","id":7,"result":)" + loc_a + "}", false},
      {"trailing_text", R"({"jsonrpc":"2.0","id":7,"result":[]}x)", false},
      {"trailing_comma", R"({"jsonrpc":"2.0","id":7,"result":[)" + loc_a + ",]}", false},
      {"cut_short", R"({"jsonrpc":"2.0","id":7,"result":[)" + loc_a, false},
  };
  for (const auto& c : cases) {
    auto got = decode_places_answer(c.body);
    // Stops at the first wrong decision, and the name tells which row it was.
    ASSERT_EQ(got.has_value(), c.plain) << c.name;
    // Refused bodies are not given to the tree, where several of them, such as the one cut short,
    // would make the parser throw.
    if (!got) continue;
    EXPECT_EQ(got->id, 7) << c.name;
    // Order and repeats count: the compact row must give a, a, b, a from both readers.
    EXPECT_EQ(places_by_text(got->places), places_by_tree(c.body)) << c.name;
  }
}

// Each kind puts its own prefix before the text, and a server error adds its code. The
// synchronisation tests compare messages built this way, so a new wording here changes what they
// expect.
TEST(Errors, RenderedTexts) {
  EXPECT_EQ(LspError::io("pending response map poisoned").message(), "I/O error: pending response map poisoned");
  EXPECT_EQ(LspError::server(-32601, "nope").message(), "server error -32601: nope");
  EXPECT_EQ(LspError::timeout("t").message(), "timeout: t");
  EXPECT_EQ(LspError::not_ready("r").message(), "server not ready: r");
  EXPECT_EQ(LspError::not_found("f").message(), "not found: f");
  EXPECT_EQ(LspError::json("j").message(), "JSON error: j");
}

}  // namespace
}  // namespace qor::lsp
