// The language servers that exist and which of them serve a file: the table of built-in servers,
// the user's configured entries merged into it, and the selection by file extension.
//
// Pure computation: nothing is spawned, cached or read from disk, so a later `configure` takes
// effect on the next call. Main thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace qor::lsp::manager {

// A built-in server kind, or `Custom` (a configured id that no built-in row has).
class ServerKind {
 public:
  enum class Builtin {
    TypeScript, Python, Rust, Go, Bash, Yaml, Ty, Clojure, Dart, ElixirLs, FSharp, Gleam, Haskell, Jdtls,
    Julia, Nixd, OcamlLsp, PhpIntelephense, RubyLsp, SourceKit, CSharp, Razor, Clangd, LuaLs, Zls, Tinymist,
    KotlinLs, Texlab, Oxlint, TerraformLs, Vue, Astro, Prisma, Biome, Svelte, Dockerfile, Custom
  };

  ServerKind(Builtin b) : kind_(b) {}  // NOLINT: a built-in kind converts implicitly
  static ServerKind custom(std::string id) {
    ServerKind k(Builtin::Custom);
    k.custom_id_ = std::move(id);
    return k;
  }

  Builtin builtin() const { return kind_; }
  // "typescript", "clangd", ...; a custom kind's configured id.
  std::string id() const;
  // TypeScript, Clangd, ...; Custom("my-id") for a custom kind.
  std::string debug() const;

  bool operator==(const ServerKind&) const = default;
  auto operator<=>(const ServerKind&) const = default;

 private:
  Builtin kind_;
  std::string custom_id_;
};

struct ServerDef {
  ServerKind kind;
  std::string name;                     // display name
  std::vector<std::string> extensions;  // without the dot; compared ignoring ASCII case
  std::string binary;                   // may be empty for a custom server
  std::vector<std::string> args;
  std::vector<std::string> root_markers;  // searched in this order
  std::optional<nlohmann::json> initialization_options;
  std::map<std::string, std::string> env;
  // Answers what needs the whole project (a rename) from its open files alone until it has
  // loaded the project, and publishes a document's diagnostics only once it has.
  bool partial_while_loading = false;
};

// One running server: its kind and workspace root. Roots compare as paths, component by
// component, so "/p//x/" and "/p/x" are the same root.
struct ServerKey {
  ServerKind kind;
  std::filesystem::path root;

  bool operator==(const ServerKey& o) const;
  bool operator<(const ServerKey& o) const;
  // ServerKey { kind: Rust, root: "/p" }
  std::string debug() const;
};

// The 36 built-in servers, in table order, built anew on every call.
std::vector<ServerDef> builtin_servers();

// The servers that serve `file`, after merging the configured entries, dropping disabled servers
// and filtering by extension: built-in rows in table order, then custom servers in entry order.
std::vector<ServerDef> servers_for_file(const std::filesystem::path& file, const config::Config& config);

// The file's extension as the selection sees it: after the last '.', none for ".bashrc".
std::string file_extension(const std::filesystem::path& file);

}  // namespace qor::lsp::manager
