/*
 * Extends the derives of a Rust struct or enum: the file is parsed, the item looked up by name,
 * and the edit computed from the same tree and text before anything is written. Each step that
 * fails ends the handler with its own error response. The language check is passed to parse_target
 * as a callback, where nullopt means the file may go on.
 */
#include "commands/add_derive.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/params.h"
#include "context/context.h"
#include "refactor/add_derive.h"
#include "refactor/tree_insert.h"
#include "support/log.h"
#include "write_pipeline/road.h"

namespace qor::commands::add_derive {
using nlohmann::json;
using parser::LangId;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_derive";
constexpr std::string_view kLogTarget = "qor::commands::add_derive";

// An unknown language arrives as an empty optional, which never equals Rust, so it is refused like
// any other language.
std::optional<BridgeResponse> only_rust(const std::string& request_id, const std::filesystem::path&,
                                        std::optional<LangId> lang) {
  if (lang == LangId::Rust) return std::nullopt;
  return BridgeResponse::error(request_id, "invalid_request", "add_derive: only Rust files are supported");
}

}  // namespace

tl::expected<AddDeriveParams, BridgeResponse> read_add_derive_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  AddDeriveParams p;
  in.required("file", p.file);
  in.required("target", p.target);
  // Skipped once a required field has failed, so that the first fault stays the one reported.
  if (in) {
    const json* derives = in.member("derives");
    if (!derives || !derives->is_array()) {
      in.missing({"derives"}, "array of strings");
    } else {
      // Only string elements are kept, so the emptiness test has to follow this read: [1, 2] is a
      // non-empty array but yields no names and is refused, while ["Debug", 3] yields just
      // "Debug".
      p.derives = in.loose_strings("derives");
      if (p.derives.empty()) in.refuse("add_derive: 'derives' array must not be empty");
    }
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_add_derive_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  auto target = refactor::tree_insert::parse_target(req.id, kCommand, std::move(*resolved), p.file, only_rust);
  if (!target) return std::move(target.error());

  // A TSNode only points into its tree, so `target` must outlive every use of `root`.
  const TSNode root = target->tree.root();
  const auto lookup = refactor::add_derive::find_target_item(root, target->text, p.target);
  // An absent start means no match; `names` then holds the candidates for the message. A match at
  // byte 0 still counts, because the optional is tested and not its number.
  if (!lookup.item_start) {
    const std::string message =
        lookup.names.empty()
            ? fmt::format("add_derive: target '{}' not found in {} (no structs/enums found)", p.target, p.file)
            : fmt::format("add_derive: target '{}' not found in {}, available: [{}]", p.target, p.file,
                          fmt::join(lookup.names, ", "));
    return BridgeResponse::error(req.id, "target_not_found", message);
  }
  const auto edit = refactor::add_derive::apply_derives(target->text, root, *lookup.item_start, p.derives);

  auto written = refactor::tree_insert::write_edit(op, p.options, kCommand, *target, edit.edit, edit.text);
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "add_derive: {}", p.file);
  // Reports the derives returned with the edit, not the list from the request.
  json body{{"file", p.file}, {"target", p.target}, {"derives", edit.derives}};
  write_pipeline::add_result_fields(*written, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::add_derive
