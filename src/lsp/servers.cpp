/*
 * Keeps the built-in language servers as a table and turns it, together with the user's
 * configuration, into the list of servers for one file. The table is built on first use; identity
 * lookups read a row by the kind's enum value, while selection works on ServerDef copies, so
 * merging configured entries leaves the table untouched. When there are entries, they are merged
 * by id first and the filter runs last, so a changed extension list or a disabled id is judged on
 * the merged result. Server keys compare by kind and a normalized form of the root, which makes
 * equality and ordering agree.
 */
#include "lsp/servers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/text.h"

namespace qor::lsp::manager {

namespace {

using B = ServerKind::Builtin;

// One built-in server in the plain form that a ServerDef is copied from. `id` is what configured
// entries and the disabled list are matched against, `debug` is the enum value's name for debug
// texts, and `name` is the display name. `extensions` are written without the dot, and `markers`
// keep their order when copied.
struct Row {
  B kind;
  const char* id;
  const char* debug;
  const char* name;
  std::vector<std::string> extensions;
  const char* binary;
  std::vector<std::string> args;
  std::vector<std::string> markers;
};

// Built once and never destroyed: a detached thread (the configure-warnings probe) may read it
// while the process runs its exit handlers.
const std::vector<Row>& rows() {
  // C++ initializes a function-local static once even when several threads arrive together, so the
  // first caller runs the lambda and later ones only read. Because the static is a pointer, no
  // destructor of the vector is registered to run at exit.
  static const std::vector<Row>* const table = [] {
    const std::vector<std::string> kJsExt = {"ts", "tsx", "js", "jsx", "mjs", "cjs"};
    const std::vector<std::string> kDotnetMarkers = {".slnx", ".sln", ".csproj", "global.json"};
    const std::vector<std::string> kLockMarkers = {"package-lock.json", "bun.lockb", "bun.lock", "pnpm-lock.yaml",
                                                   "yarn.lock"};
    // The rows must stand in the order of ServerKind::Builtin, since id() and debug() use the enum
    // value as the index: Rust has value 2 and is the third row. A new kind goes at the same place
    // in both lists, before Custom, or the kinds after it would get a neighbour's texts.
    return new std::vector<Row>{
      {B::TypeScript, "typescript", "TypeScript", "TypeScript Language Server", kJsExt, "typescript-language-server",
       {"--stdio"}, {"tsconfig.json", "jsconfig.json", "package.json"}},
      {B::Python, "python", "Python", "Pyright", {"py", "pyi"}, "pyright-langserver", {"--stdio"},
       {"pyproject.toml", "setup.py", "setup.cfg", "pyrightconfig.json", "requirements.txt"}},
      {B::Rust, "rust", "Rust", "rust-analyzer", {"rs"}, "rust-analyzer", {}, {"Cargo.toml", "Cargo.lock"}},
      {B::Go, "go", "Go", "gopls", {"go"}, "gopls", {"serve"}, {"go.mod", "go.sum"}},
      {B::Bash, "bash", "Bash", "bash-language-server", {"sh", "bash", "zsh"}, "bash-language-server", {"start"},
       {"package.json", ".git"}},
      {B::Yaml, "yaml", "Yaml", "yaml-language-server", {"yaml", "yml"}, "yaml-language-server", {"--stdio"},
       {"package.json", ".git"}},
      {B::Ty, "ty", "Ty", "ty", {"py", "pyi"}, "ty", {"server"},
       {"pyproject.toml", "ty.toml", "setup.py", "setup.cfg", "requirements.txt", "Pipfile", "pyrightconfig.json"}},
      {B::Clojure, "clojure-lsp", "Clojure", "clojure-lsp", {"clj", "cljs", "cljc", "edn"}, "clojure-lsp", {},
       {"deps.edn", "project.clj", "shadow-cljs.edn", "bb.edn", "build.boot"}},
      {B::Dart, "dart", "Dart", "Dart Language Server", {"dart"}, "dart", {"language-server", "--lsp"},
       {"pubspec.yaml", "analysis_options.yaml"}},
      {B::ElixirLs, "elixir-ls", "ElixirLs", "elixir-ls", {"ex", "exs"}, "elixir-ls", {}, {"mix.exs", "mix.lock"}},
      {B::FSharp, "fsharp", "FSharp", "FSAutoComplete", {"fs", "fsi", "fsx", "fsscript"}, "fsautocomplete", {},
       {".slnx", ".sln", ".fsproj", "global.json"}},
      {B::Gleam, "gleam", "Gleam", "Gleam Language Server", {"gleam"}, "gleam", {"lsp"}, {"gleam.toml"}},
      {B::Haskell, "haskell-language-server", "Haskell", "haskell-language-server", {"hs", "lhs"},
       "haskell-language-server-wrapper", {"--lsp"}, {"stack.yaml", "cabal.project", "hie.yaml"}},
      {B::Jdtls, "jdtls", "Jdtls", "Eclipse JDT Language Server", {"java"}, "jdtls", {},
       {"pom.xml", "build.gradle", "build.gradle.kts", ".project"}},
      {B::Julia, "julials", "Julia", "Julia Language Server", {"jl"}, "julia",
       {"--startup-file=no", "--history-file=no", "-e", "using LanguageServer; runserver()"},
       {"Project.toml", "Manifest.toml"}},
      {B::Nixd, "nixd", "Nixd", "nixd", {"nix"}, "nixd", {}, {"flake.nix", "default.nix", "shell.nix"}},
      {B::OcamlLsp, "ocaml-lsp", "OcamlLsp", "ocaml-lsp", {"ml", "mli"}, "ocamllsp", {},
       {"dune-project", "dune-workspace", ".merlin", "opam"}},
      {B::PhpIntelephense, "php-intelephense", "PhpIntelephense", "Intelephense", {"php"}, "intelephense",
       {"--stdio"}, {"composer.json", "composer.lock", ".php-version"}},
      {B::RubyLsp, "ruby-lsp", "RubyLsp", "ruby-lsp", {"rb", "rake", "gemspec", "ru"}, "ruby-lsp", {}, {"Gemfile"}},
      {B::SourceKit, "sourcekit-lsp", "SourceKit", "SourceKit-LSP", {"swift"}, "sourcekit-lsp", {},
       {"Package.swift"}},
      {B::CSharp, "csharp", "CSharp", "Roslyn Language Server", {"cs", "csx"}, "roslyn-language-server", {},
       kDotnetMarkers},
      {B::Razor, "razor", "Razor", "rzls", {"razor", "cshtml"}, "rzls", {}, kDotnetMarkers},
      {B::Clangd, "clangd", "Clangd", "clangd", {"c", "cpp", "cc", "cxx", "c++", "h", "hpp", "hh", "hxx", "h++"},
       "clangd", {}, {"compile_commands.json", "compile_flags.txt", ".clangd"}},
      {B::LuaLs, "lua-ls", "LuaLs", "lua-language-server", {"lua"}, "lua-language-server", {},
       {".luarc.json", ".luarc.jsonc", ".stylua.toml", "stylua.toml"}},
      {B::Zls, "zls", "Zls", "zls", {"zig", "zon"}, "zls", {}, {"build.zig"}},
      {B::Tinymist, "tinymist", "Tinymist", "tinymist", {"typ", "typc"}, "tinymist", {}, {"typst.toml"}},
      {B::KotlinLs, "kotlin-ls", "KotlinLs", "kotlin-language-server", {"kt", "kts"}, "kotlin-language-server", {},
       {"settings.gradle", "settings.gradle.kts", "build.gradle"}},
      {B::Texlab, "texlab", "Texlab", "texlab", {"tex", "bib"}, "texlab", {},
       {".latexmkrc", "latexmkrc", ".texlabroot", "texlabroot"}},
      {B::Oxlint, "oxlint", "Oxlint", "oxc-language-server",
       {"ts", "tsx", "js", "jsx", "mjs", "cjs", "mts", "cts", "vue", "astro", "svelte"}, "oxc-language-server", {},
       {".oxlintrc.json", ".oxlintrc"}},
      {B::TerraformLs, "terraform", "TerraformLs", "terraform-ls", {"tf", "tfvars"}, "terraform-ls", {"serve"},
       {".terraform.lock.hcl", "terraform.tfstate"}},
      {B::Vue, "vue", "Vue", "Vue Language Server", {"vue"}, "vue-language-server", {"--stdio"}, kLockMarkers},
      {B::Astro, "astro", "Astro", "Astro Language Server", {"astro"}, "astro-ls", {"--stdio"}, kLockMarkers},
      {B::Prisma, "prisma", "Prisma", "Prisma Language Server", {"prisma"}, "prisma", {"language-server"},
       {"schema.prisma", "package.json"}},
      {B::Biome, "biome", "Biome", "Biome",
       {"ts", "tsx", "js", "jsx", "mjs", "cjs", "mts", "cts", "json", "jsonc"}, "biome", {"lsp-proxy"},
       {"biome.json", "biome.jsonc"}},
      {B::Svelte, "svelte", "Svelte", "Svelte Language Server", {"svelte"}, "svelteserver", {"--stdio"},
       kLockMarkers},
      {B::Dockerfile, "dockerfile", "Dockerfile", "Dockerfile Language Server", {"dockerfile"}, "docker-langserver",
       {"--stdio"}, {"Dockerfile", "dockerfile", ".dockerignore"}},
    };
  }();
  return *table;
}

}  // namespace

// Custom is the last enum value and has no row, so it has to be answered before the table is
// indexed: its value, 36, is also the number of rows.
std::string ServerKind::id() const {
  if (kind_ == B::Custom) return custom_id_;
  return rows()[static_cast<std::size_t>(kind_)].id;
}

std::string ServerKind::debug() const {
  // dump() adds the double quotes and escapes quotes and control characters inside the id, so the
  // text still shows where an odd id ends.
  if (kind_ == B::Custom) return fmt::format("Custom({})", nlohmann::json(custom_id_).dump());
  return rows()[static_cast<std::size_t>(kind_)].debug;
}

namespace {
// Repeated and trailing separators make no difference to a root (no "." or ".." folding: those
// are names like any other here).
std::string root_components(const std::filesystem::path& p) {
  // For "/p//x/" the path iterates as "/", "p", "x" and an empty last element, which is skipped.
  // The check for a separator at the end keeps the root's own "/" from being doubled, so the
  // result is "/p/x". A relative "p/x" gets no leading separator and stays a different root.
  std::string out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.string();
  }
  return out;
}
}  // namespace

// Compares the same normalized text as operator<, so two keys are equal exactly when neither
// orders before the other. Ordered containers depend on that, so change the two together.
bool ServerKey::operator==(const ServerKey& o) const {
  return kind == o.kind && root_components(root) == root_components(o.root);
}

bool ServerKey::operator<(const ServerKey& o) const {
  // Kinds order by enum value and then by custom id; the roots are normalized only when both keys
  // have the same kind.
  if (kind != o.kind) return kind < o.kind;
  return root_components(root) < root_components(o.root);
}

std::string ServerKey::debug() const {
  // Doubled braces are fmt's escape for literal ones. The root prints as stored, not normalized,
  // so two keys that compare equal can give different texts.
  return fmt::format("ServerKey {{ kind: {}, root: {} }}", kind.debug(), nlohmann::json(root.string()).dump());
}

std::vector<ServerDef> builtin_servers() {
  std::vector<ServerDef> out;
  out.reserve(rows().size());
  for (const auto& r : rows()) {
    // Filled by position, so the values must follow ServerDef's member order; args and markers
    // have the same type, and swapping them would still compile. The last two stand for no
    // initialization options and an empty environment.
    ServerDef d{r.kind, r.name, r.extensions, r.binary, r.args, r.markers, std::nullopt, {}};
    // The nested braces make a JSON object with one member; a single pair would make a two-element
    // array. Go is the only built-in server that starts with options.
    if (r.kind == B::Go) d.initialization_options = nlohmann::json{{"pullDiagnostics", true}};
    // typescript-language-server sends such requests to its syntax-only server while the
    // project loads.
    d.partial_while_loading = r.kind == B::TypeScript;
    out.push_back(std::move(d));
  }
  return out;
}

std::string file_extension(const std::filesystem::path& file) {
  auto name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  // Only the last dot counts, and one at index 0 belongs to a hidden file's name: "a.tar.gz" gives
  // "gz", "Makefile" gives nothing, and "a." gives an empty string, which is the same answer as no
  // extension.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  // Extensions end up in JSON and in comparisons with configured text, so one that is not valid
  // UTF-8 counts as none.
  return text::is_valid_utf8(ext) ? ext : std::string();
}

std::vector<ServerDef> servers_for_file(const std::filesystem::path& file, const config::Config& config) {
  const std::string ext = text::ascii_lower(file_extension(file));
  // True for a definition that must not serve this file. Both sides of the extension comparison
  // are lowered, so "Main.RS" finds "rs". Of the disabled list only the server's id is lowered, so
  // an entry there matches only when it is written in lower case.
  auto dropped = [&](const ServerDef& d) {
    if (!config.disabled_lsp.empty() && config.disabled_lsp.count(text::ascii_lower(d.kind.id()))) return true;
    // Ty claims the same "py" and "pyi" files as Pyright, and stays out of the result until the
    // experimental flag is set.
    if (d.kind == ServerKind(B::Ty) && !config.experimental_lsp_ty) return true;
    return std::none_of(d.extensions.begin(), d.extensions.end(),
                        [&](const std::string& e) { return text::ascii_lower(e) == ext; });
  };
  if (config.lsp_servers.empty()) {
    // Nothing overrides the built-in table: only this extension's servers are copied, where a
    // command notifying the servers of many files would copy the whole table for each. Built
    // once and never destroyed, like the rows.
    static const std::vector<ServerDef>* const builtins = new std::vector<ServerDef>(builtin_servers());
    std::vector<ServerDef> defs;
    for (const ServerDef& d : *builtins)
      if (!dropped(d)) defs.push_back(d);
    return defs;
  }
  std::vector<ServerDef> defs = builtin_servers();
  // Entries apply in order, each to the result of the ones before it. Ids are compared exactly
  // here, unlike in the disabled list check.
  for (const auto& entry : config.lsp_servers) {
    if (entry.disabled) {
      // Removes a built-in server or a custom one added by an earlier entry. If a later entry uses
      // the same id again, it finds nothing to override and is appended as a custom server.
      std::erase_if(defs, [&](const ServerDef& d) { return d.kind.id() == entry.id; });
      continue;
    }
    auto it = std::find_if(defs.begin(), defs.end(), [&](const ServerDef& d) { return d.kind.id() == entry.id; });
    if (it != defs.end()) {
      // An empty field means "not configured" and keeps the present value: an entry for "rust"
      // with only a binary still serves "rs" with the built-in markers. A field that is set
      // replaces the old list or map whole, with no merging of elements, and an empty list cannot
      // clear a default.
      if (!entry.extensions.empty()) it->extensions = entry.extensions;
      if (!entry.binary.empty()) it->binary = entry.binary;
      if (!entry.args.empty()) it->args = entry.args;
      if (!entry.root_markers.empty()) it->root_markers = entry.root_markers;
      if (!entry.env.empty()) it->env = entry.env;
      if (entry.initialization_options) it->initialization_options = entry.initialization_options;
      continue;
    }
    // No definition has this id, so the entry becomes a custom server, with its id serving as
    // display name too. partial_while_loading keeps its default, false.
    defs.push_back(ServerDef{ServerKind::custom(entry.id), entry.id, entry.extensions, entry.binary, entry.args,
                             entry.root_markers, entry.initialization_options, entry.env});
  }
  // Filtering has to wait until here because an entry may have changed the extensions. It also
  // means that the disabled list and the Ty flag win over a configured entry.
  std::erase_if(defs, dropped);
  return defs;
}

}  // namespace qor::lsp::manager
