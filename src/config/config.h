// Config: every option of the bridge with its default. Built once with the defaults at start-up;
// afterwards only `configure` replaces it, as a whole, from an edited copy (a key left out of a
// configure request keeps the previous request's value). A plain value: copies are deep, and
// background threads always receive copies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qor::config {

// Which agent harness the bridge serves; its name partitions on-disk state.
enum class Harness : std::uint8_t { OpenCode = 0, Pi = 1 };

std::string_view harness_name(Harness h);
std::optional<Harness> parse_harness(std::string_view name);

enum class SemanticBackend : std::uint8_t { Fastembed = 0, OpenAiCompatible = 1, Ollama = 2 };

std::string_view semantic_backend_name(SemanticBackend b);
std::optional<SemanticBackend> parse_semantic_backend(std::string_view name);

struct SemanticConfig {
  SemanticBackend backend = SemanticBackend::Fastembed;
  std::string model = "all-MiniLM-L6-v2";
  std::optional<std::string> base_url;
  // The name of the environment variable holding the API key, never the key itself.
  std::optional<std::string> api_key_env;
  std::uint64_t timeout_ms = 25000;  // at most 120000
  std::uint64_t max_batch_size = 64;  // at most 1024
  std::uint64_t max_files = 20000;    // at least 1

  // What the embedding client uses: a batch of 0 would never make progress, and a time-out of 0
  // would let one stuck endpoint hold a build forever, so both fall back to the defaults.
  std::uint64_t effective_max_batch_size() const { return max_batch_size == 0 ? 64 : max_batch_size; }
  std::uint64_t effective_timeout_ms() const { return timeout_ms == 0 ? 25000 : timeout_ms; }
};

struct InspectConfig {
  bool enabled = true;
};

// One additional language server supplied by the harness.
struct LspServerConfig {
  std::string id;
  std::vector<std::string> extensions;  // without leading dots
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> root_markers;
  std::map<std::string, std::string> env;
  std::optional<nlohmann::json> initialization_options;  // a JSON null is kept as a null value
  bool disabled = false;
};

struct Config {
  std::optional<std::filesystem::path> project_root;  // canonical when it could be resolved
  std::optional<Harness> harness;                     // absent until the first configure
  std::optional<std::filesystem::path> storage_dir;   // absent: the default cache root
  bool format_on_edit = true;
  std::optional<std::string> validate_on_edit;  // "off", "syntax" or "full"; absent counts as "off"
  std::map<std::string, std::string> formatter;  // language key -> tool name
  std::map<std::string, std::string> checker;
  std::uint32_t formatter_timeout_secs = 10;  // 1..=600
  std::uint32_t checker_timeout_secs = 30;
  bool restrict_to_project_root = false;
  bool search_index = false;
  bool semantic_search = false;
  bool qor_search_registered = false;
  bool callgraph_store = false;
  bool experimental_bash_rewrite = false;
  bool experimental_bash_compress = false;
  bool experimental_bash_background = false;
  bool experimental_lsp_ty = false;
  bool bash_permissions = false;
  std::uint64_t max_background_bash_tasks = 8;
  bool bash_long_running_reminder_enabled = true;
  std::uint64_t bash_long_running_reminder_interval_ms = 600000;
  std::vector<LspServerConfig> lsp_servers;
  std::set<std::string> disabled_lsp;  // lower-case server ids
  std::vector<std::filesystem::path> lsp_paths_extra;
  std::set<std::string> lsp_auto_install_binaries;
  std::set<std::string> lsp_inflight_installs;
  std::uint64_t search_index_max_file_size = 1048576;
  bool url_fetch_allow_private = false;
  SemanticConfig semantic;
  InspectConfig inspect;
  std::uint64_t max_callgraph_files = 5000;
  std::uint32_t backup_session_max_age_hours = 24;
};

}  // namespace qor::config
