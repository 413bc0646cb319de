/*
 * Keeps each language server's copy of a file in step with the disk. Every server has a table of
 * open documents holding version, file stamp and publish counter. notify_file_changed sends the
 * caller's text every time, while ensure_file_open reads the file itself and sends only when the
 * stamp differs. Both first make the path canonical and start the servers, then choose didOpen or
 * didChange by whether the table knows the path, and record the document only after the send
 * succeeded. The last two functions merely look up a client that already runs.
 */
#include "lsp/document_sync.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>

#include "lsp/position.h"
#include "support/blake3.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::lsp::manager {

namespace fs = std::filesystem;
using json_writer::ObjectWriter;

namespace {

// 4 MiB, or 4,194,304 bytes. A file of exactly this size is still hashed; above it only time and
// size are compared, which spares reading a large file at every check.
constexpr std::uint64_t kHashLimit = 4u * 1024 * 1024;

// The standard identifiers of the protocol for every language the server table serves.
const std::map<std::string_view, std::string_view>& language_ids() {
  // Built once on the first call; the views point at string literals, so they stay valid.
  // Extensions have no leading dot and are matched by exact case. A ".h" file is announced as C,
  // even in a C++ project.
  static const std::map<std::string_view, std::string_view> ids = {
      {"ts", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"}, {"tsx", "typescriptreact"},
      {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascriptreact"},
      {"py", "python"}, {"pyi", "python"}, {"rs", "rust"}, {"go", "go"}, {"html", "html"}, {"htm", "html"},
      {"sh", "shellscript"}, {"bash", "shellscript"}, {"zsh", "shellscript"}, {"yaml", "yaml"}, {"yml", "yaml"},
      {"clj", "clojure"}, {"cljs", "clojure"}, {"cljc", "clojure"}, {"edn", "clojure"}, {"dart", "dart"},
      {"ex", "elixir"}, {"exs", "elixir"}, {"fs", "fsharp"}, {"fsi", "fsharp"}, {"fsx", "fsharp"},
      {"fsscript", "fsharp"}, {"gleam", "gleam"}, {"hs", "haskell"}, {"lhs", "haskell"}, {"java", "java"},
      {"jl", "julia"}, {"nix", "nix"}, {"ml", "ocaml"}, {"mli", "ocaml"}, {"php", "php"}, {"rb", "ruby"},
      {"rake", "ruby"}, {"gemspec", "ruby"}, {"ru", "ruby"}, {"swift", "swift"}, {"cs", "csharp"},
      {"csx", "csharp"}, {"razor", "razor"}, {"cshtml", "razor"}, {"c", "c"}, {"h", "c"}, {"cpp", "cpp"},
      {"cc", "cpp"}, {"cxx", "cpp"}, {"c++", "cpp"}, {"hpp", "cpp"}, {"hh", "cpp"}, {"hxx", "cpp"},
      {"h++", "cpp"}, {"lua", "lua"}, {"zig", "zig"}, {"zon", "zig"}, {"typ", "typst"}, {"typc", "typst"},
      {"kt", "kotlin"}, {"kts", "kotlin"}, {"tex", "latex"}, {"bib", "bibtex"}, {"tf", "terraform"},
      {"tfvars", "terraform-vars"}, {"vue", "vue"}, {"astro", "astro"}, {"prisma", "prisma"}, {"json", "json"},
      {"jsonc", "jsonc"}, {"svelte", "svelte"}, {"dockerfile", "dockerfile"}, {"md", "markdown"},
      {"css", "css"}, {"scss", "scss"}, {"less", "less"}, {"sql", "sql"}, {"xml", "xml"}, {"toml", "toml"},
      {"scala", "scala"}, {"sol", "solidity"}, {"pl", "perl"}, {"pm", "perl"},
  };
  return ids;
}

tl::expected<fs::path, LspError> canonical_file(const fs::path& file) {
  std::error_code ec;
  fs::path p = canonical_path(file, ec);
  if (ec) return tl::unexpected(LspError::io(ec.message()));
  return p;
}

tl::expected<std::string, LspError> read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(LspError::io(fmt::format("cannot read {}", path.string())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(LspError::io(fmt::format("cannot read {}", path.string())));
  // Invalid UTF-8 is refused, not repaired: replaced bytes would give the server a text that
  // differs from the disk and could shift its positions.
  if (!text::is_valid_utf8(text)) return tl::unexpected(LspError::io("stream did not contain valid UTF-8"));
  return text;
}

// A field missing on either side counts as a change, so a failed stat or read leads to another
// send attempt instead of trusting stale text. The hash catches a rewrite that keeps both size and
// modification time: a 1 KiB file needs all three equal, a 5 MiB file only the first two.
bool unchanged(const FileStamp& stored, const FileStamp& now) {
  if (!stored.modified || !now.modified || *stored.modified != *now.modified) return false;
  if (!stored.size || !now.size || *stored.size != *now.size) return false;
  if (*now.size > kHashLimit) return true;
  return stored.content_hash && now.content_hash && *stored.content_hash == *now.content_hash;
}

}  // namespace

std::string language_id_for_extension(std::string_view extension) {
  auto it = language_ids().find(extension);
  return std::string(it == language_ids().end() ? "plaintext" : it->second);
}

std::string language_id_for_path(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name == "Dockerfile" || name == "dockerfile") return "dockerfile";
  return language_id_for_extension(file_extension(file));
}

// Fills in what it can: fields that could not be read stay empty, and `unchanged` treats them as a
// change.
FileStamp file_stamp(const fs::path& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
    s.modified = std::pair{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  if (*s.size <= kHashLimit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return s;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return s;
    s.content_hash = hash::Blake3().update(bytes).digest();
  }
  return s;
}

// Call it only after a didChange was sent, as the version must equal the one the server last
// received. The stamp comes from the disk and not from the text sent, so notify_file_changed
// relies on its `text` already being what the file holds.
void bump_open_document(OpenDocuments& table, const fs::path& path, std::uint64_t sent_at) {
  auto it = table.find(path);
  if (it == table.end()) return;
  it->second.version += 1;
  it->second.stamp = file_stamp(path);
  it->second.sent_at = sent_at;
}

// Version 0 matches the number both callers put in didOpen, so the first change goes out as
// version 1.
void record_open_document(OpenDocuments& table, const fs::path& path, std::uint64_t sent_at) {
  table.insert_or_assign(path, OpenDocument{file_stamp(path), 0, sent_at});
}

tl::expected<void, LspError> send_did_open(client::LspClient& client, const std::string& uri,
                                           const std::string& language_id, std::int32_t version,
                                           const std::string& text) {
  return client.send_notification("textDocument/didOpen", Params::object([&](ObjectWriter& p) {
                                    p.object("textDocument", [&](ObjectWriter& d) {
                                      d.member("uri", uri)
                                          .member("languageId", language_id)
                                          .member("version", version)
                                          .member("text", text);
                                    });
                                  }));
}

// A change without a range replaces the whole document in the protocol, so no edit positions need
// computing and the server's former text does not matter.
tl::expected<void, LspError> send_did_change(client::LspClient& client, const std::string& uri, std::int32_t version,
                                             const std::string& text) {
  return client.send_notification(
      "textDocument/didChange", Params::object([&](ObjectWriter& p) {
        p.object("textDocument", [&](ObjectWriter& d) { d.member("uri", uri).member("version", version); })
            .objects("contentChanges", std::array{std::string_view(text)},
                     [](ObjectWriter& c, std::string_view whole) { c.member("text", whole); });
      }));
}

tl::expected<SyncOutcome, LspError> notify_file_changed(LspManager& manager, const fs::path& file,
                                                        const std::string& text, const config::Config& config) {
  auto path = canonical_file(file);
  if (!path) return tl::unexpected(path.error());
  auto keys = ensure_clients_for_file(manager, *path, config).server_keys;
  SyncOutcome out;
  if (keys.empty()) return out;
  auto uri = uri_from_path(*path);
  if (!uri) return tl::unexpected(uri.error());
  const std::string language_id = language_id_for_path(*path);
  for (const auto& key : keys) {
    auto c = manager.clients.find(key);
    if (c == manager.clients.end()) continue;
    OpenDocuments& table = manager.open_documents[key];
    auto doc = table.find(*path);
    if (doc != table.end()) {
      const std::int32_t version = doc->second.version + 1;
      if (auto sent = send_did_change(*c->second, *uri, version, text); !sent) {
        out.failures.emplace_back(key, sent.error());
        // The table is left as it was, so the next attempt reuses this version number, and the
        // other servers are still notified.
        continue;
      }
      // Entries already stored have a generation up to this value, so `sent_at` marks which ones
      // predate the change.
      bump_open_document(table, *path, manager.diagnostics.generation());
      out.notified.emplace_back(key, version);
    } else {
      if (auto sent = send_did_open(*c->second, *uri, language_id, 0, text); !sent) {
        out.failures.emplace_back(key, sent.error());
        continue;
      }
      record_open_document(table, *path, manager.diagnostics.generation());
      out.notified.emplace_back(key, 0);
    }
  }
  return out;
}

tl::expected<std::vector<ServerKey>, LspError> ensure_file_open(LspManager& manager, const fs::path& file,
                                                                const config::Config& config) {
  auto path = canonical_file(file);
  if (!path) return tl::unexpected(path.error());
  auto keys = ensure_clients_for_file(manager, *path, config).server_keys;
  if (keys.empty()) return keys;
  auto uri = uri_from_path(*path);
  if (!uri) return tl::unexpected(uri.error());
  const std::string language_id = language_id_for_path(*path);
  std::vector<ServerKey> ready;
  for (const auto& key : keys) {
    auto c = manager.clients.find(key);
    if (c == manager.clients.end()) continue;
    OpenDocuments& table = manager.open_documents[key];
    auto doc = table.find(*path);
    tl::expected<void, LspError> sent;
    if (doc != table.end()) {
      // An equal stamp means the server was already sent this text, so nothing more is sent and it
      // is ready at once.
      if (unchanged(doc->second.stamp, file_stamp(*path))) {
        ready.push_back(key);
        continue;
      }
      auto text = read_utf8(*path);
      // An unreadable file ends the whole call, even if other servers were already found ready; a
      // failed send below drops just that server.
      if (!text) return tl::unexpected(text.error());
      sent = send_did_change(*c->second, *uri, doc->second.version + 1, *text);
      if (sent) bump_open_document(table, *path, manager.diagnostics.generation());
    } else {
      auto text = read_utf8(*path);
      if (!text) return tl::unexpected(text.error());
      sent = send_did_open(*c->second, *uri, language_id, 0, *text);
      if (sent) record_open_document(table, *path, manager.diagnostics.generation());
    }
    if (!sent) {
      log::warn("qor::lsp::manager", "sync error for {} on {}: {}", path->string(), key.debug(), sent.error().message());
      continue;
    }
    ready.push_back(key);
  }
  return ready;
}

// Starts nothing: the first definition, in the order servers_for_file gives, whose server is
// running for the file's root wins. A definition without a root ends the search, and later ones
// are not tried.
std::optional<ServerKey> active_server_key_for_file(const LspManager& manager, const fs::path& file,
                                                    const config::Config& config) {
  for (const ServerDef& def : servers_for_file(file, config)) {
    auto root = workspace_root_for(def, file, config);
    if (!root) return std::nullopt;
    ServerKey key{def.kind, *root};
    if (manager.clients.count(key)) return key;
  }
  return std::nullopt;
}

// The pointer is borrowed: the manager keeps ownership, so it must not outlive the client's entry
// in the table. Null when no running server is found for the file.
client::LspClient* active_client_for_file(const LspManager& manager, const fs::path& file,
                                          const config::Config& config) {
  auto key = active_server_key_for_file(manager, file, config);
  if (!key) return nullptr;
  auto it = manager.clients.find(*key);
  return it == manager.clients.end() ? nullptr : it->second.get();
}

}  // namespace qor::lsp::manager
