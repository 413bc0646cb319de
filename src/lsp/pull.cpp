/*
 * Asks a file's servers one by one for its diagnostics and records one outcome for each. The file
 * is canonicalized and opened first, and that same path then keys the store. An answer is decoded
 * into a report; a full one is published to the store with its result id, which a later pull reads
 * back and sends. A failure at one server becomes that server's outcome, and the loop goes on to
 * the next.
 */
#include "lsp/pull.h"

#include <fmt/format.h>

#include "lsp/document_sync.h"
#include "lsp/events.h"
#include "lsp/position.h"

namespace qor::lsp::manager {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kPullTimeoutSecs = 30;

// Only the shape is checked: absent, null or an object passes. The related reports themselves are
// not read.
bool related_ok(const json& obj) {
  auto it = obj.find("relatedDocuments");
  return it == obj.end() || it->is_null() || it->is_object();
}

// The report tagged by "kind"; nothing when the object is not one.
std::optional<DocumentDiagnosticReport> tagged_report(const json& v) {
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string() || !related_ok(v)) return std::nullopt;
  DocumentDiagnosticReport r;
  if (*kind == "full") {
    auto items = v.find("items");
    if (items == v.end() || !items->is_array() || !diagnostics::optional_text_member(v, "resultId", r.result_id)) return std::nullopt;
    // A trial conversion whose result is thrown away. It makes sure that the items can be
    // converted, which pull_file_diagnostics relies on when it dereferences the same conversion
    // with the real path.
    if (!diagnostics::convert_lsp_diagnostics(fs::path(), *items)) return std::nullopt;
    r.kind = DocumentDiagnosticReport::Kind::Full;
    r.items = *items;
    return r;
  }
  if (*kind == "unchanged") {
    auto id = v.find("resultId");
    if (id == v.end() || !id->is_string()) return std::nullopt;
    r.kind = DocumentDiagnosticReport::Kind::Unchanged;
    r.result_id = id->get<std::string>();
    return r;
  }
  return std::nullopt;
}

}  // namespace

// The tagged shapes are tried first, and an object that fits neither falls back to Partial. So
// {"kind":"full"} without "items" is a partial result, not an error, while null, an array or an
// object with a malformed "relatedDocuments" is refused.
tl::expected<DocumentDiagnosticReport, LspError> request_document_diagnostic(client::LspClient& client,
                                                                             const Params& params) {
  auto result = client.send_request("textDocument/diagnostic", params, kPullTimeoutSecs);
  if (!result) return tl::unexpected(result.error());
  if (result->is_object()) {
    if (auto r = tagged_report(*result)) return *r;
    if (related_ok(*result)) return DocumentDiagnosticReport{};
  }
  return tl::unexpected(LspError::json("data did not match any variant of untagged enum DocumentDiagnosticReportResult"));
}

tl::expected<std::vector<ServerPullResult>, LspError> pull_file_diagnostics(LspManager& manager, const fs::path& file,
                                                                            const config::Config& config) {
  std::error_code ec;
  fs::path path = fs::canonical(file, ec);
  // Canonicalizing needs the file to exist, so a deleted file fails the whole pull here, before a
  // server is asked.
  if (ec) return tl::unexpected(LspError::io(ec.message()));
  if (auto opened = ensure_file_open(manager, path, config); !opened) return tl::unexpected(opened.error());
  auto keys = ensure_clients_for_file(manager, path, config).server_keys;
  std::vector<ServerPullResult> out;
  if (keys.empty()) return out;
  auto uri = uri_from_path(path);
  if (!uri) return tl::unexpected(uri.error());

  for (const auto& key : keys) {
    auto c = manager.clients.find(key);
    // A client that is gone and one that offers no document pull are treated alike: no request is
    // sent.
    if (c == manager.clients.end() || !c->second->pull_diagnostics || !c->second->pull_diagnostics->document_pull) {
      out.push_back({key, PullNoSupport{}});
      continue;
    }
    const auto* entry = manager.diagnostics.entry(key, path);
    // Copied out of the entry before the request goes out. Without an entry, or with one that has
    // no result id, the request carries no "previousResultId".
    const std::optional<std::string> previous = entry ? entry->result_id : std::nullopt;
    const auto& identifier = c->second->pull_diagnostics->identifier;
    const Params params = Params::object([&](json_writer::ObjectWriter& p) {
      p.object("textDocument", [&](json_writer::ObjectWriter& d) { d.member("uri", *uri); });
      if (identifier) p.member("identifier", *identifier);
      if (previous) p.member("previousResultId", *previous);
    });
    auto report = request_document_diagnostic(*c->second, params);
    if (report) {
      switch (report->kind) {
        // An empty list is published as well, so that diagnostics the server no longer reports
        // give way to none.
        case DocumentDiagnosticReport::Kind::Full:
          manager.diagnostics.publish(key, path, *diagnostics::convert_lsp_diagnostics(path, report->items),
                                      report->result_id, std::nullopt);
          out.push_back({key, PullFull{}});
          break;
        case DocumentDiagnosticReport::Kind::Unchanged:
          // "Unchanged" carries no items and only has meaning next to a cached entry. Without one
          // there is nothing to show, so the outcome is a failure the caller can recognize by its
          // text.
          if (manager.diagnostics.has_entry(key, path)) out.push_back({key, PullUnchanged{}});
          else out.push_back({key, PullFailed{std::string(kNoCacheForUnchanged)}});
          break;
        case DocumentDiagnosticReport::Kind::Partial: out.push_back({key, PullPartial{}}); break;
      }
      continue;
    }
    const LspError& e = report.error();
    // An exit is ruled out first, so that a dead server is described by its start status and not
    // by the request's error text.
    if (auto reaped = reap_exited_server(manager, key, e)) {
      out.push_back({key, PullFailed{describe_start_status(*reaped)}});
      continue;
    }
    // Looked up afresh, because the call above was given the manager and c need not be valid any
    // more.
    auto still = manager.clients.find(key);
    // These are the JSON-RPC codes for an unknown method and for invalid params. Only when a
    // client that is still starting or ready sends one does the text get the prefix: -32601 with
    // message "no" becomes "pull_rejected_push_fallback: no". Timeouts and other errors keep their
    // plain message.
    const bool rejected = e.kind() == LspError::Kind::Server && (e.code() == -32601 || e.code() == -32602) &&
                          still != manager.clients.end() &&
                          (still->second->state() == client::ClientState::Initializing ||
                           still->second->state() == client::ClientState::Ready);
    out.push_back({key, PullFailed{rejected ? fmt::format("{}{}", kPullRejectedPrefix, e.message()) : e.message()}});
  }
  return out;
}

}  // namespace qor::lsp::manager
