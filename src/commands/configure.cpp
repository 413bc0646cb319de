#include "commands/configure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "backup/lifecycle.h"
#include "callgraph_store/walk.h"
#include "commands/configure_watcher.h"
#include "commands/params.h"
#include "commands/status.h"
#include "context/context.h"
#include "context/paths.h"
#include "db/state_db.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/log_ctx.h"
#include "migrate_storage/status.h"
#include "parser/languages.h"
#include "support/process.h"
#include "support/protocol.h"
#include "search_index/cache_root.h"
#include "search_index/project_key.h"
#include "semantic_index/base_url.h"
#include "support/text.h"
#include "url_fetch/cache.h"

namespace qor::commands::configure {
namespace {

using json = nlohmann::json;
using params::member;
using Result = tl::expected<void, std::string>;

tl::unexpected<std::string> reject(std::string message) { return tl::unexpected(std::move(message)); }

// A JSON number written as a non-negative integer that fits in 64 bits.
std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string json_text(const json& v) { return protocol::dump_json(v); }

std::string trimmed(const std::string& s) { return std::string(text::trim_whitespace(s)); }

void read_bool(const json& params, const char* key, bool& field) {
  if (const json* v = member(params, key); v && v->is_boolean()) field = v->get<bool>();
}

Result read_validate_on_edit(const json& v, config::Config& cfg) {
  if (v.is_boolean()) {
    cfg.validate_on_edit = v.get<bool>() ? "syntax" : "off";
    return {};
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "off" || s == "syntax" || s == "full") {
      cfg.validate_on_edit = s;
      return {};
    }
    if (s == "true" || s == "false") {
      return reject(
          "configure: validate_on_edit string booleans are not accepted; use a JSON boolean or one of 'off', 'syntax', "
          "'full'");
    }
    return reject(fmt::format("configure: validate_on_edit must be one of 'off', 'syntax', 'full'; got '{}'", s));
  }
  return reject("configure: validate_on_edit must be a boolean or one of 'off', 'syntax', 'full'");
}

Result read_tool_map(const json& v, const char* key, std::map<std::string, std::string>& field) {
  if (!v.is_object()) return reject(fmt::format("configure: {} must be an object of string values", key));
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return reject(fmt::format("configure: {}.{} must be a string", key, k));
    out[k] = val.get<std::string>();
  }
  field = std::move(out);
  return {};
}

// A required, trimmed, non-empty string member of an lsp_servers entry.
Result read_required_text(const json& entry, std::size_t i, const char* key, std::string& out) {
  const json* v = member(entry, key);
  if (!v || !v->is_string()) return reject(fmt::format("configure: lsp_servers[{}].{} must be a string", i, key));
  out = trimmed(v->get<std::string>());
  if (out.empty()) return reject(fmt::format("configure: lsp_servers[{}].{} must not be empty", i, key));
  return {};
}

Result read_text_list(const json& entry, std::size_t i, const char* key, std::vector<std::string>& out) {
  const json* v = member(entry, key);
  if (!v) return {};
  if (!v->is_array()) return reject(fmt::format("configure: lsp_servers[{}].{} must be an array of strings", i, key));
  for (std::size_t j = 0; j < v->size(); ++j) {
    const json& e = (*v)[j];
    if (!e.is_string()) return reject(fmt::format("configure: lsp_servers[{}].{}[{}] must be a string", i, key, j));
    out.push_back(trimmed(e.get<std::string>()));
  }
  return {};
}

Result read_lsp_servers(const json& v, config::Config& cfg) {
  if (!v.is_array()) return reject("configure: lsp_servers must be an array");
  std::vector<config::LspServerConfig> servers;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json& e = v[i];
    if (!e.is_object()) return reject(fmt::format("configure: lsp_servers[{}] must be an object", i));
    config::LspServerConfig s;
    if (auto r = read_required_text(e, i, "id", s.id); !r) return r;
    if (auto r = read_text_list(e, i, "extensions", s.extensions); !r) return r;
    for (auto& ext : s.extensions) ext.erase(0, ext.find_first_not_of('.'));
    if (auto r = read_required_text(e, i, "binary", s.binary); !r) return r;
    if (auto r = read_text_list(e, i, "args", s.args); !r) return r;
    if (auto r = read_text_list(e, i, "root_markers", s.root_markers); !r) return r;
    if (const json* env = member(e, "env")) {
      if (!env->is_object()) return reject(fmt::format("configure: lsp_servers[{}].env must be an object", i));
      for (const auto& [k, val] : env->items()) {
        if (!val.is_string()) return reject(fmt::format("configure: lsp_servers[{}].env.{} must be a string", i, k));
        s.env[k] = val.get<std::string>();
      }
    }
    if (const json* opts = member(e, "initialization_options")) s.initialization_options = *opts;
    if (const json* d = member(e, "disabled")) {
      if (!d->is_boolean()) return reject(fmt::format("configure: lsp_servers[{}].disabled must be a boolean", i));
      s.disabled = d->get<bool>();
    }
    servers.push_back(std::move(s));
  }
  cfg.lsp_servers = std::move(servers);
  return {};
}

Result read_string_set(const json& v, const char* key, std::set<std::string>& field, bool ascii_lower) {
  if (!v.is_array()) return reject(fmt::format("configure: {} must be an array of strings", key));
  std::set<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return reject(fmt::format("configure: {}[{}] must be a string", key, i));
    std::string s = v[i].get<std::string>();
    if (ascii_lower) {
      std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    }
    out.insert(std::move(s));
  }
  field = std::move(out);
  return {};
}

bool has_dotdot(const std::filesystem::path& p) {
  return std::any_of(p.begin(), p.end(), [](const std::filesystem::path& c) { return c == ".."; });
}

Result read_lsp_paths_extra(const json& v, config::Config& cfg) {
  if (!v.is_array()) return reject("configure: lsp_paths_extra must be an array of strings");
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return reject(fmt::format("configure: lsp_paths_extra[{}] must be a string", i));
    const std::string s = v[i].get<std::string>();
    if (s.empty()) return reject(fmt::format("configure: lsp_paths_extra[{}] must not be empty", i));
    if (s.front() != '/') return reject(fmt::format("configure: lsp_paths_extra[{}] must be an absolute path: {}", i, s));
    if (has_dotdot(s)) return reject(fmt::format("configure: lsp_paths_extra[{}] must not contain '..' traversal: {}", i, s));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(s, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        out.emplace_back(s);
        continue;
      }
      return reject(fmt::format("configure: lsp_paths_extra[{}] could not be resolved: {}", i, ec.message()));
    }
    if (has_dotdot(resolved)) {
      return reject(fmt::format("configure: lsp_paths_extra[{}] resolved path must not contain '..' traversal: {}", i,
                                resolved.string()));
    }
    if (!std::filesystem::is_directory(resolved, ec)) {
      return reject(fmt::format("configure: lsp_paths_extra[{}] must resolve to a directory: {}", i, resolved.string()));
    }
    out.push_back(std::move(resolved));
  }
  cfg.lsp_paths_extra = std::move(out);
  return {};
}

Result read_storage_dir(const json& v, config::Config& cfg) {
  if (!v.is_string()) return reject("configure: storage_dir must be a string");
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.front() != '/') return reject("configure: storage_dir must be an absolute path");
  std::string norm = normalize_storage_dir(s);
  if (has_dotdot(norm)) return reject("configure: storage_dir must not escape via '..' traversal");
  cfg.storage_dir = std::filesystem::path(norm);
  return {};
}

Result read_semantic(const json& v, config::Config& cfg) {
  if (!v.is_object()) return reject("configure: semantic must be an object");
  config::SemanticConfig sem = cfg.semantic;
  if (const json* b = member(v, "backend")) {
    if (!b->is_string()) return reject("configure: semantic.backend must be a string");
    std::string name = trimmed(b->get<std::string>());
    auto backend = config::parse_semantic_backend(name);
    if (!backend) return reject(fmt::format("configure: unsupported semantic.backend '{}'", name));
    sem.backend = *backend;
  }
  if (const json* m = member(v, "model")) {
    if (!m->is_string()) return reject("configure: semantic.model must be a string");
    sem.model = trimmed(m->get<std::string>());
  }
  if (const json* u = member(v, "base_url")) {
    if (!u->is_string()) return reject("configure: semantic.base_url must be a string");
    std::string url = trimmed(u->get<std::string>());
    if (url.empty()) {
      sem.base_url.reset();
    } else {
      if (auto ok = semantic_index::validate_base_url_host(url); !ok) return reject(ok.error());
      sem.base_url = url;
    }
  }
  if (const json* k = member(v, "api_key_env")) {
    if (!k->is_string()) return reject("configure: semantic.api_key_env must be a string");
    std::string name = trimmed(k->get<std::string>());
    if (name.empty()) {
      sem.api_key_env.reset();
    } else {
      sem.api_key_env = name;
    }
  }
  if (const json* t = member(v, "timeout_ms")) {
    auto n = as_unsigned(*t);
    if (!n) return reject("configure: semantic.timeout_ms must be an unsigned integer");
    sem.timeout_ms = std::min<std::uint64_t>(*n, 120000);
  }
  if (const json* b = member(v, "max_batch_size")) {
    auto n = as_unsigned(*b);
    if (!n) return reject("configure: semantic.max_batch_size must be an unsigned integer");
    sem.max_batch_size = std::min<std::uint64_t>(*n, 1024);
  }
  if (const json* f = member(v, "max_files")) {
    auto n = as_unsigned(*f);
    if (!n || *n < 1) {
      return reject(fmt::format("configure: semantic.max_files must be a positive integer (>= 1); got {}", json_text(*f)));
    }
    sem.max_files = *n;
  }
  cfg.semantic = std::move(sem);
  return {};
}

Result read_inspect(const json& v, config::Config& cfg) {
  if (!v.is_object()) return reject("configure: inspect must be an object");
  if (const json* e = member(v, "enabled")) {
    if (!e->is_boolean()) return reject("configure: inspect.enabled must be a boolean");
    cfg.inspect.enabled = e->get<bool>();
  }
  return {};
}

// Keys 26, 27 and 29: a positive integer, with a message that has no "configure: " in front.
Result read_positive(const json& params, const char* key, std::uint64_t& field) {
  const json* v = member(params, key);
  if (!v) return {};
  auto n = as_unsigned(*v);
  if (!n || *n < 1) return reject(fmt::format("{} must be a positive integer (>= 1); got {}", key, json_text(*v)));
  field = *n;
  return {};
}

}  // namespace

std::string normalize_storage_dir(std::string_view path) {
  std::vector<std::string> parts;  // components after the root
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(i, slash - i);
    i = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) {
        parts.emplace_back("..");  // only the root is kept so far
      } else {
        parts.pop_back();
      }
      continue;
    }
    parts.emplace_back(c);
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

tl::expected<void, std::string> read_options(const json& params, config::Config& cfg) {
  if (!params.is_object()) return {};
  read_bool(params, "format_on_edit", cfg.format_on_edit);
  if (const json* v = member(params, "validate_on_edit")) {
    if (auto r = read_validate_on_edit(*v, cfg); !r) return r;
  }
  if (const json* v = member(params, "formatter")) {
    if (auto r = read_tool_map(*v, "formatter", cfg.formatter); !r) return r;
  }
  read_bool(params, "restrict_to_project_root", cfg.restrict_to_project_root);
  if (const json* v = member(params, "formatter_timeout_secs")) {
    auto n = as_unsigned(*v);
    if (!n || *n < 1 || *n > 600) {
      return reject(fmt::format("configure: formatter_timeout_secs must be in 1..=600, got {}", json_text(*v)));
    }
    cfg.formatter_timeout_secs = static_cast<std::uint32_t>(*n);
  }
  if (const json* v = member(params, "checker")) {
    if (auto r = read_tool_map(*v, "checker", cfg.checker); !r) return r;
  }
  read_bool(params, "search_index", cfg.search_index);
  read_bool(params, "semantic_search", cfg.semantic_search);
  read_bool(params, "qor_search_registered", cfg.qor_search_registered);
  read_bool(params, "callgraph_store", cfg.callgraph_store);
  read_bool(params, "experimental_bash_rewrite", cfg.experimental_bash_rewrite);
  read_bool(params, "experimental_bash_compress", cfg.experimental_bash_compress);
  read_bool(params, "experimental_bash_background", cfg.experimental_bash_background);
  read_bool(params, "experimental_lsp_ty", cfg.experimental_lsp_ty);
  if (const json* v = member(params, "lsp_servers")) {
    if (auto r = read_lsp_servers(*v, cfg); !r) return r;
  }
  read_bool(params, "bash_permissions", cfg.bash_permissions);
  if (const json* v = member(params, "disabled_lsp")) {
    if (auto r = read_string_set(*v, "disabled_lsp", cfg.disabled_lsp, true); !r) return r;
  }
  if (const json* v = member(params, "lsp_paths_extra")) {
    if (auto r = read_lsp_paths_extra(*v, cfg); !r) return r;
  }
  if (const json* v = member(params, "lsp_auto_install_binaries")) {
    if (auto r = read_string_set(*v, "lsp_auto_install_binaries", cfg.lsp_auto_install_binaries, false); !r) return r;
  }
  if (const json* v = member(params, "lsp_inflight_installs")) {
    if (auto r = read_string_set(*v, "lsp_inflight_installs", cfg.lsp_inflight_installs, false); !r) return r;
  }
  if (const json* v = member(params, "search_index_max_file_size")) {
    if (auto n = as_unsigned(*v)) cfg.search_index_max_file_size = *n;
  }
  if (const json* v = member(params, "storage_dir")) {
    if (auto r = read_storage_dir(*v, cfg); !r) return r;
  }
  if (const json* v = member(params, "url_fetch_allow_private")) {
    if (!v->is_boolean()) return reject("configure: url_fetch_allow_private must be a boolean");
    cfg.url_fetch_allow_private = v->get<bool>();
  }
  if (const json* v = member(params, "semantic")) {
    if (auto r = read_semantic(*v, cfg); !r) return r;
  }
  if (const json* v = member(params, "inspect")) {
    if (auto r = read_inspect(*v, cfg); !r) return r;
  }
  if (auto r = read_positive(params, "max_callgraph_files", cfg.max_callgraph_files); !r) return r;
  if (auto r = read_positive(params, "max_background_bash_tasks", cfg.max_background_bash_tasks); !r) return r;
  read_bool(params, "bash_long_running_reminder_enabled", cfg.bash_long_running_reminder_enabled);
  if (auto r = read_positive(params, "bash_long_running_reminder_interval_ms", cfg.bash_long_running_reminder_interval_ms);
      !r) {
    return r;
  }
  return {};
}

}  // namespace qor::commands::configure

namespace qor::commands::configure {
namespace {

constexpr std::string_view kTarget = "qor::commands::configure";
constexpr std::uint64_t kSearchFileCap = 20000;
constexpr std::uint64_t kBypassFloor = 1000000000;

using protocol::BridgeResponse;

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

struct WorktreeInfo {
  bool is_worktree = false;
  std::optional<std::filesystem::path> git_common_dir;
};

// git's --git-dir and --git-common-dir name different directories in a linked worktree.
WorktreeInfo detect_worktree(const std::filesystem::path& root) {
  if (std::getenv("QOR_TEST_ALLOW_WORKTREE_STORE_BUILD")) return {};
  auto out = process::run("git", {"-C", root.string(), "rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!out || !out->success()) return {};
  std::string text = text::to_utf8_lossy(out->out);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;  // a line ends at "\n"
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  if (lines.size() < 2) return {};
  auto git_dir = canonical_or_same(lines[0]);
  auto common = canonical_or_same(lines[1]);
  WorktreeInfo info;
  info.is_worktree = git_dir != common;
  info.git_common_dir = common;
  return info;
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return canonical_or_same(home);
}

std::optional<config::Harness> read_harness(const json& v) {
  if (v.is_string()) return config::parse_harness(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return config::parse_harness(v.begin().key());
  return std::nullopt;
}

std::uint64_t saturating_add_one(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace


BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  // 1. Option source: a "params" object when given, else the request's own parameters.
  const json& source = req.params.contains("params") ? req.params["params"] : req.params;
  if (!source.is_object() || !source.contains("harness")) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 "configure payload missing required field 'harness'; expected 'opencode' or 'pi'");
  }
  // 2. Harness.
  auto harness = read_harness(source["harness"]);
  if (!harness) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 "configure payload invalid field 'harness'; expected 'opencode' or 'pi'");
  }
  // 3. Project root.
  const json* root_value = member(source, "project_root");
  if (!root_value || !root_value->is_string()) {
    return BridgeResponse::error(req.id, "invalid_request", "configure: missing required param 'project_root'");
  }
  const std::string& root_text = root_value->get_ref<const std::string&>();
  if (root_text.empty() || root_text.front() != '/') {
    return BridgeResponse::error(req.id, "invalid_request", "project_root must be an absolute path");
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(root_text, ec)) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("configure: project_root is not a directory: {}", root_text));
  }
  const std::filesystem::path root = canonical_or_same(root_text);

  // 4. Worktree detection.
  WorktreeInfo worktree = detect_worktree(root);

  // 5. Copies: the previous record for comparisons, the new one to edit.
  const config::Config previous = ctx.config;
  config::Config next = ctx.config;
  next.project_root = root;
  next.harness = *harness;

  // 6. Options.
  if (auto r = read_options(source, next); !r) return BridgeResponse::error(req.id, "invalid_request", r.error());

  // 7. Home directory.
  std::vector<std::string> degraded;
  auto home = home_dir();
  const bool home_root = home && *home == root;
  if (home_root) degraded.emplace_back("home_root");

  // 8. Size limits.
  std::uint64_t search_cap = kSearchFileCap;
  if (const json* bypass = member(source, "_bypass_size_limits"); bypass && bypass->is_boolean() && bypass->get<bool>()) {
    next.max_callgraph_files = std::max(next.max_callgraph_files, kBypassFloor);
    next.semantic.max_files = std::max(next.semantic.max_files, kBypassFloor);
    search_cap = std::numeric_limits<std::uint64_t>::max() - 1;
  }

  // 9. Source-file count, bounded; a home root is never walked.
  std::uint64_t count;
  bool too_many_for_search;
  if (home_root) {
    count = saturating_add_one(next.max_callgraph_files);
    too_many_for_search = true;
  } else {
    const std::uint64_t limit = saturating_add_one(std::max(search_cap, next.max_callgraph_files));
    count = callgraph_store::count_source_files(
        callgraph_store::project_walk_builder(root), static_cast<std::size_t>(limit),
        [](std::string_view p) { return parser::detect_lang_from_path(p).has_value(); });
    too_many_for_search = count > search_cap;
  }

  // 10. Large-project rules.
  const bool exceeds_max = count > next.max_callgraph_files;
  if (exceeds_max) {
    log::warn(kTarget,
              "project has >{} source files. Legacy in-memory call-graph operations (trace_data, dead_code snapshots, "
              "symbol move analysis) will be disabled. Store-backed callers/call_tree/impact/trace_to/trace_to_symbol "
              "remain available.",
              next.max_callgraph_files);
  }
  if (too_many_for_search && next.search_index) {
    log::warn(kTarget,
              "project has >{} source files. Search index auto-disabled — open a project subdirectory for grep/qor_search.",
              kSearchFileCap);
    next.search_index = false;
    degraded.push_back(fmt::format("search_too_many_files:{}", kSearchFileCap));
  }
  if (home_root && next.semantic_search) {
    next.semantic_search = false;
    log::warn(kTarget,
              "semantic_search auto-disabled: project root is the user home directory ({}). Open a project subdirectory "
              "for full features.",
              root.string());
  }

  // 11. The edit engine's resolved-tool caches are emptied here when the root changes.

  // 12. Commit: nothing below fails the request.
  ctx.config = next;

  // 13. Identity.
  ctx.set_harness(*harness);
  ctx.set_project_root(root);
  ctx.set_worktree_info(worktree.is_worktree, worktree.git_common_dir);
  const std::string project_key = search_index::project_cache_key(root);
  ctx.checkpoint_lock_path =
      search_index::default_cache_root(std::nullopt) / "checkpoints" / project_key / "checkpoint.lock";

  // 14. Storage directory.
  if (next.storage_dir) {
    if (!fs_atomic::create_private_dirs(*next.storage_dir, ec)) {
      log::warn(kTarget, "failed to create storage directory {}: {}", next.storage_dir->string(), ec.message());
    }
  }

  // 15. Ignore matcher.
  if (home_root) {
    ctx.clear_ignore_matcher();
  } else {
    ctx.rebuild_ignore_matcher();
  }

  // 16. The URL cache's stale entries.
  const std::filesystem::path cache_root = search_index::default_cache_root(next.storage_dir);
  if (auto removed = url_fetch::cleanup_url_cache(cache_root); !removed) {
    log::warn(kTarget, "URL cache cleanup failed: {}", removed.error());
  } else if (*removed > 0) {
    log::info(kTarget, "URL cache cleanup: removed {} stale entries", *removed);
  }

  // 17. State database.
  ctx.set_state_db(db::open_shared(cache_root));
  backup::configure_store(ctx.backups, {config::harness_name(*harness), project_key, next.storage_dir,
                                        next.backup_session_max_age_hours, ctx.state_db()});

  // 18. Leftovers of interrupted storage migrations.
  if (auto swept = migrate_storage::cleanup_staging(cache_root, *harness); !swept) {
    log::warn(kTarget, "staging cleanup failed: {} (will retry next configure)", swept.error().display());
  } else if (swept->skipped_migration_running) {
    log::info(kTarget, "staging cleanup skipped: a storage migration is running (will retry next configure)");
  } else if (swept->removed > 0) {
    log::info(kTarget, "swept {} staging directory orphans from prior migrations", swept->removed);
  }

  // 19. Background-task settings join here with the task runtime.

  // 20. Reset of the project state.
  ctx.clear_symbol_cache();
  ctx.set_degraded_reasons(std::move(degraded));

  // 21-24. Search index, semantic index, call graph and background tasks start here as those
  // subsystems land.

  // 25. File watcher. A home directory is never watched, and the previous project's watcher must
  // not go on reporting its files as changes of this one.
  if (home_root) {
    stop_file_watcher(ctx);
  } else {
    start_file_watcher(ctx, root);
  }

  // 26.
  log::info(kTarget, "project root set: {}", root.string());

  // 27.
  ctx.configure_generation.fetch_add(1);

  // 28. The tool-warnings probe starts here once it exists.
  const bool warnings_pending = false;

  // 29. Answer, and publish the new status.
  json body = json::object();
  body["max_callgraph_files"] = next.max_callgraph_files;
  body["project_root"] = root.string();
  body["search_index_cache_reused"] = false;
  body["source_file_count"] = count;
  body["source_file_count_bounded"] = true;
  body["source_file_count_exceeds_max"] = exceeds_max;
  body["warnings"] = json::array();
  body["warnings_pending"] = warnings_pending;
  auto response = BridgeResponse::success(req.id, std::move(body));
  ctx.status_notifier.publish(status::build_snapshot(ctx, protocol::kDefaultSession));
  return response;
}

}  // namespace qor::commands::configure
