#include "commands/configure.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "protocol.h"
#include "semantic_index/base_url.h"
#include "text.h"

namespace qor::commands::configure {
namespace {

using json = nlohmann::json;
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

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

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
