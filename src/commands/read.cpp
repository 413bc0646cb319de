/*
 * Answers a read request by turning loosely typed parameters into a line window and a reading
 * outcome into a JSON reply. The reader runs first and can fail only on the file parameter; the
 * handler then checks the path, reads it and lets a visitor pick the reply by the kind of outcome.
 * A failure at either step is answered under the request's id.
 */
#include "commands/read.h"

#include <algorithm>
#include <variant>

#include "commands/params.h"
#include "context/context.h"
#include "reading/read_file.h"

namespace qor::commands::read {
namespace {

using nlohmann::json;
using protocol::BridgeResponse;

// The visitor for a successful outcome. It holds the id by reference, so it must not outlive the
// request, and takes each alternative as a mutable lvalue so that large contents can be moved out.
struct Answer {
  const std::string& id;

  BridgeResponse operator()(reading::TextPage& page) const {
    return BridgeResponse::success(id, json{{"content", std::move(page.content)},
                                            {"complete", !page.truncated},
                                            {"total_lines", page.total_lines},
                                            {"lines_read", page.lines_read},
                                            {"start_line", page.start_line},
                                            {"end_line", page.end_line},
                                            {"truncated", page.truncated},
                                            {"byte_size", page.byte_size}});
  }
  BridgeResponse operator()(reading::BinaryNote& note) const {
    return BridgeResponse::success(
        id, json{{"binary", true}, {"complete", true}, {"byte_size", note.byte_size}, {"message", note.message}});
  }
  BridgeResponse operator()(reading::DirectoryListing& listing) const {
    return BridgeResponse::success(id, json{{"entries", std::move(listing.entries)},
                                            {"complete", !listing.truncated},
                                            {"truncated", listing.truncated},
                                            {"total_entries", listing.total_entries}});
  }
};

}  // namespace

tl::expected<ReadParams, BridgeResponse> read_read_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "read", params::Wording::Required);
  ReadParams p;
  in.required("file", p.file);
  p.limit = in.loose_u32("limit").value_or(p.limit);
  p.start_line = std::max<std::uint32_t>(in.loose_u32("start_line").value_or(1), 1);
  p.end_line = in.loose_u32("end_line");
  // A start_line of any type still asks for the streamed window.
  p.windowed = p.end_line || in.has("start_line");
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const ReadParams& p, context::AppContext& ctx) {
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return resolved.error();
  auto outcome = reading::read_path(*resolved, p.file, {p.limit, p.start_line, p.end_line, p.windowed});
  if (!outcome) return outcome.error().to_response(req.id);
  // An outcome alternative without an overload in Answer fails to compile here.
  return std::visit(Answer{req.id}, *outcome);
}

}  // namespace qor::commands::read
