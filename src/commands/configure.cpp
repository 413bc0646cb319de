/*
 * Reads a configure request, installs the resulting configuration and brings the context in line
 * with it. The option readers write through a shared Reader, which holds the fault, into a copy of
 * the current record, so a refused request leaves the installed one as it was. The facts about the
 * project then gather in a ConfigurePlan, whose steps run in a fixed order: home check, limit
 * bypass, file count, large-project rules. After the record is committed, the remaining steps set
 * the project identity, rebuild what depends on it, let the modules reconfigure and start the
 * warnings probe, without failing the request.
 */
#include "commands/configure.h"
#include "support/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "ignore/project_walk.h"
#include "ignore/rules.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/status.h"
#include "format/warnings_probe.h"
#include "context/paths.h"
#include "db/state_db.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/log_ctx.h"
#include "parser/languages.h"
#include "support/git.h"
#include "support/protocol.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "embedding/base_url.h"
#include "support/text.h"

namespace qor::commands::configure {
namespace {

using json = nlohmann::json;
using params::Bounds;
using params::Reader;

constexpr std::string_view kOneOfValidateModes = "one of 'off', 'syntax', 'full'";

std::string trimmed(const std::string& s) { return std::string(text::trim_whitespace(s)); }

// The stored value is one of three words. JSON true becomes "syntax" and false becomes "off", so
// "full" can be reached only by its string.
void read_validate_on_edit(Reader& in, const json& v, config::Config& cfg) {
  if (v.is_boolean()) {
    cfg.validate_on_edit = v.get<bool>() ? "syntax" : "off";
    return;
  }
  if (!v.is_string()) {
    in.wrong_type("validate_on_edit", fmt::format("a boolean or {}", kOneOfValidateModes), v);
    return;
  }
  const auto& s = v.get_ref<const std::string&>();
  if (s == "off" || s == "syntax" || s == "full") {
    cfg.validate_on_edit = s;
  } else if (s == "true" || s == "false") {
    // Gets its own message because "true" in quotes is a near miss for the boolean, and the caller
    // can fix it by dropping the quotes.
    in.reject("validate_on_edit",
              fmt::format("string booleans are not accepted; use a JSON boolean or {}", kOneOfValidateModes));
  } else {
    in.reject("validate_on_edit", fmt::format("must be {}; got '{}'", kOneOfValidateModes, s));
  }
}

// Replaces the whole map instead of merging: if it held an entry for a and the request gives only
// b, a is gone. The new map is built aside, so a bad value leaves the field as it was.
void read_tool_map(Reader& in, const json& v, std::string_view key, std::map<std::string, std::string>& field) {
  if (!v.is_object()) {
    in.wrong_type(key, "an object of string values", v);
    return;
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.items()) {
    // The dotted path, such as "formatter.x", lets the error name the entry at fault.
    if (!in.value(val, fmt::format("{}.{}", key, k), out[k])) return;
  }
  field = std::move(out);
}

// A required, trimmed, non-empty string member of an lsp_servers entry; an absent one is worded as
// mistyped.
bool read_required_text(Reader& in, const json& entry, std::string_view path, const char* key, std::string& out) {
  const std::string where = fmt::format("{}.{}", path, key);
  const json* v = json_reader::member_or_null(entry, key);
  if (!v) return in.wrong_type(where, "a string", nullptr);
  if (!in.value(*v, where, out)) return false;
  out = trimmed(out);
  // The check follows the trim, so a text of blanks alone is refused like an empty one.
  return !out.empty() || in.reject(where, "must not be empty");
}

// An optional array of strings, each trimmed.
bool read_text_list(Reader& in, const json& entry, std::string_view path, const char* key,
                    std::vector<std::string>& out) {
  const json* v = json_reader::member_or_null(entry, key);
  // An absent list is no fault and leaves the field at its default.
  if (!v) return true;
  const std::string where = fmt::format("{}.{}", path, key);
  if (!v->is_array()) return in.wrong_type(where, "an array of strings", *v);
  for (std::size_t j = 0; j < v->size(); ++j) {
    std::string s;
    if (!in.value((*v)[j], fmt::format("{}[{}]", where, j), s)) return false;
    // Elements are not checked for emptiness: one made of blanks stays in the list as an empty
    // string.
    out.push_back(trimmed(s));
  }
  return true;
}

// Fills one entry field by field and stops at the first fault, so the order of the reads decides
// which fault is reported. The entry may then be half filled; read_lsp_servers drops it.
bool read_lsp_server(Reader& in, const json& e, std::string_view path, config::LspServerConfig& s) {
  if (!e.is_object()) return in.wrong_type(path, "an object", e);
  if (!read_required_text(in, e, path, "id", s.id) || !read_text_list(in, e, path, "extensions", s.extensions)) {
    return false;
  }
  // Leading dots go, so ".rs" and "rs" are stored alike and ".tar.gz" becomes "tar.gz". With
  // nothing but dots the search yields npos, and erase then clears the whole string.
  for (auto& ext : s.extensions) ext.erase(0, ext.find_first_not_of('.'));
  if (!read_required_text(in, e, path, "binary", s.binary) || !read_text_list(in, e, path, "args", s.args) ||
      !read_text_list(in, e, path, "root_markers", s.root_markers)) {
    return false;
  }
  if (const json* env = json_reader::member_or_null(e, "env")) {
    const std::string where = fmt::format("{}.env", path);
    if (!env->is_object()) return in.wrong_type(where, "an object", *env);
    for (const auto& [k, val] : env->items()) {
      if (!in.value(val, fmt::format("{}.{}", where, k), s.env[k])) return false;
    }
  }
  // Kept as the JSON it is, with no check of its type.
  if (const json* opts = json_reader::member_or_null(e, "initialization_options")) s.initialization_options = *opts;
  if (const json* d = json_reader::member_or_null(e, "disabled"))
    return in.value(*d, fmt::format("{}.disabled", path), s.disabled);
  return true;
}

// The entries are read into a list of their own, and the configured list is replaced only when all
// of them pass. The index goes into the path, so a fault reads like "lsp_servers[1].binary".
void read_lsp_servers(Reader& in, const json& v, config::Config& cfg) {
  if (!v.is_array()) {
    in.wrong_type("lsp_servers", "an array", v);
    return;
  }
  std::vector<config::LspServerConfig> servers(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!read_lsp_server(in, v[i], fmt::format("lsp_servers[{}]", i), servers[i])) return;
  }
  cfg.lsp_servers = std::move(servers);
}

// Replaces the set as a whole once each element has passed. Duplicates collapse, and with
// `ascii_lower` so do spellings that differ in ASCII case: ["Foo", "foo"] leaves the single entry
// "foo".
void read_string_set(Reader& in, const json& v, std::string_view key, std::set<std::string>& field,
                     bool ascii_lower) {
  if (!v.is_array()) {
    in.wrong_type(key, "an array of strings", v);
    return;
  }
  std::set<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (!in.value(v[i], fmt::format("{}[{}]", key, i), s)) return;
    out.insert(ascii_lower ? text::ascii_lower(s) : std::move(s));
  }
  field = std::move(out);
}

// Compares whole path components, so "/a/../b" is caught while "/a/..b" is an ordinary name.
bool has_dotdot(const std::filesystem::path& p) {
  return std::any_of(p.begin(), p.end(), [](const std::filesystem::path& c) { return c == ".."; });
}

// One extra search directory: absolute, without "..", and a directory once resolved (a path that
// does not exist yet is kept as given).
std::optional<std::filesystem::path> read_extra_path(Reader& in, const json& v, const std::string& where) {
  std::string s;
  if (!in.value(v, where, s)) return std::nullopt;
  if (s.empty()) return in.reject(where, "must not be empty"), std::nullopt;
  if (s.front() != '/') return in.reject(where, fmt::format("must be an absolute path: {}", s)), std::nullopt;
  // Has to come before canonical(), which would resolve the ".." away and leave nothing to refuse.
  if (has_dotdot(s)) return in.reject(where, fmt::format("must not contain '..' traversal: {}", s)), std::nullopt;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(s, ec);
  // A missing directory is accepted because it may be created later. The text is then kept
  // unresolved, whereas an existing path is stored with its symbolic links followed.
  if (ec == std::errc::no_such_file_or_directory) return std::filesystem::path(s);
  if (ec) return in.reject(where, fmt::format("could not be resolved: {}", ec.message())), std::nullopt;
  if (has_dotdot(resolved)) {
    in.reject(where, fmt::format("resolved path must not contain '..' traversal: {}", resolved.string()));
    return std::nullopt;
  }
  // The error code overload does not throw and returns false on failure, so a path that cannot be
  // examined is refused as well.
  if (!std::filesystem::is_directory(resolved, ec)) {
    in.reject(where, fmt::format("must resolve to a directory: {}", resolved.string()));
    return std::nullopt;
  }
  return resolved;
}

void read_lsp_paths_extra(Reader& in, const json& v, config::Config& cfg) {
  if (!v.is_array()) {
    in.wrong_type("lsp_paths_extra", "an array of strings", v);
    return;
  }
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto path = read_extra_path(in, v[i], fmt::format("lsp_paths_extra[{}]", i));
    // The fault has already been recorded by read_extra_path; returning here keeps the earlier
    // list whole.
    if (!path) return;
    out.push_back(std::move(*path));
  }
  cfg.lsp_paths_extra = std::move(out);
}

void read_storage_dir(Reader& in, const json& v, config::Config& cfg) {
  std::string s;
  if (!in.value(v, "storage_dir", s)) return;
  if (s.empty() || s.front() != '/') {
    in.reject("storage_dir", "must be an absolute path");
    return;
  }
  // Normalized before the ".." check, so a harmless detour is accepted: "/a/../b" is stored as
  // "/b". In "/../b" there is nothing to step back from, the ".." stays and the path is refused.
  // This works on the text alone, so the directory need not exist yet.
  std::string norm = normalize_storage_dir(s);
  if (has_dotdot(norm)) {
    in.reject("storage_dir", "must not escape via '..' traversal");
    return;
  }
  cfg.storage_dir = std::filesystem::path(norm);
}

// A trimmed text member of the semantic section; empty reads as absent.
bool read_semantic_text(Reader& in, const json& section, const char* key, std::optional<std::string>& out) {
  const json* v = json_reader::member_or_null(section, key);
  std::string s;
  // An absent key keeps the value from the earlier configuration, whereas a blank text, further
  // down, clears it.
  if (!v) return true;
  if (!in.value(*v, fmt::format("semantic.{}", key), s)) return false;
  s = trimmed(s);
  out = s.empty() ? std::nullopt : std::optional(std::move(s));
  return true;
}

bool read_semantic_backend(Reader& in, const json& section, config::SemanticConfig& sem) {
  const json* b = json_reader::member_or_null(section, "backend");
  std::string name;
  if (!b) return true;
  if (!in.value(*b, "semantic.backend", name)) return false;
  // Trimmed before it is parsed, so blanks around a known name do no harm; an unknown name refuses
  // the request instead of falling back to a default.
  name = trimmed(name);
  auto backend = config::parse_semantic_backend(name);
  if (!backend) return in.reject("", fmt::format("unsupported semantic.backend '{}'", name));
  sem.backend = *backend;
  return true;
}

// The host check's own text is the answer, without the command in front.
bool read_semantic_base_url(Reader& in, const json& section, config::SemanticConfig& sem) {
  std::optional<std::string> url;
  // Without this early return an absent key would reach the assignment below with an empty `url`
  // and wipe the configured address. A key that is present but blank does go that way: it skips
  // the host check and clears the address.
  if (!json_reader::member_or_null(section, "base_url")) return true;
  if (!read_semantic_text(in, section, "base_url", url)) return false;
  if (url) {
    if (auto ok = embedding::validate_base_url_host(*url); !ok) {
      return in.refuse(ok.error());
    }
  }
  sem.base_url = std::move(url);
  return true;
}

bool read_semantic_model(Reader& in, const json& section, config::SemanticConfig& sem) {
  const json* m = json_reader::member_or_null(section, "model");
  if (!m) return true;
  if (!in.value(*m, "semantic.model", sem.model)) return false;
  // The model is a plain string, not an optional, so a blank value is stored as an empty string.
  sem.model = trimmed(sem.model);
  return true;
}

// A count of the semantic section within `bounds`; larger values are stored as `most`.
bool read_semantic_count(Reader& in, const json& section, const char* key, std::uint64_t& field, Bounds bounds,
                         std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
  const json* v = json_reader::member_or_null(section, key);
  if (!v) return true;
  std::uint64_t n = 0;
  // The two limits act differently: a value outside `bounds` is refused, while one above `most`
  // passes and is lowered. A timeout_ms of 300000 is thus stored as 120000 without an error.
  if (!in.value(*v, fmt::format("semantic.{}", key), n, bounds)) return false;
  field = std::min(n, most);
  return true;
}

// Merges key by key onto the current section, so a request naming only "model" keeps the backend
// and the rest. The chain stops at the first fault, and the copy is installed only when it got
// through, so the section is never half updated.
void read_semantic(Reader& in, const json& v, config::Config& cfg) {
  if (!v.is_object()) {
    in.wrong_type("semantic", "an object", v);
    return;
  }
  config::SemanticConfig sem = cfg.semantic;
  const bool ok = read_semantic_backend(in, v, sem) && read_semantic_model(in, v, sem) &&
                  read_semantic_base_url(in, v, sem) && read_semantic_text(in, v, "api_key_env", sem.api_key_env) &&
                  read_semantic_count(in, v, "timeout_ms", sem.timeout_ms, Bounds{}, 120000) &&
                  read_semantic_count(in, v, "max_batch_size", sem.max_batch_size, Bounds{}, 1024) &&
                  read_semantic_count(in, v, "max_files", sem.max_files, Bounds{1});
  if (ok) cfg.semantic = std::move(sem);
}

void read_inspect(Reader& in, const json& v, config::Config& cfg) {
  if (!v.is_object()) {
    in.wrong_type("inspect", "an object", v);
    return;
  }
  // Written straight into the record: with a single value there is no partial update to guard
  // against.
  if (const json* e = json_reader::member_or_null(v, "enabled")) in.value(*e, "inspect.enabled", cfg.inspect.enabled);
}

// Reads one option with `read` when the key is present.
template <typename Read>
void option(Reader& in, const char* key, Read read) {
  if (const json* v = in.member(key)) read(*v);
}

}  // namespace

// Resolves "." and ".." and repeated or trailing slashes by text alone, without touching the disk
// or following links: "/a/./b/../c/" becomes "/a/c". The result begins with "/" even if the input
// did not, so the caller must check for an absolute path first, as read_storage_dir does.
std::string normalize_storage_dir(std::string_view path) {
  std::vector<std::string> parts;  // components after the root
  std::size_t i = 0;
  // The bound is inclusive so that the piece after the last slash is handled too. For that piece
  // `slash` is the size, which moves `i` past the end and stops the loop.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(i, slash - i);
    i = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." with nothing to remove is kept, which lets the caller see that the path tried to
      // climb: "/../x" comes back unchanged.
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

// Layers the request's options over the values already in `cfg`: an absent option keeps its
// present value. After a fault, options read before it may already have been written, so pass a
// copy and discard it on error, as read_request does.
tl::expected<void, std::string> read_options(const json& params, config::Config& cfg) {
  Reader in(params, "configure", params::Wording::Option);
  in.loose("format_on_edit", cfg.format_on_edit);
  option(in, "validate_on_edit", [&](const json& v) { read_validate_on_edit(in, v, cfg); });
  option(in, "formatter", [&](const json& v) { read_tool_map(in, v, "formatter", cfg.formatter); });
  in.loose("restrict_to_project_root", cfg.restrict_to_project_root);
  // Read through a 64-bit local because the field has 32 bits; the upper bound of 600 keeps the
  // cast below lossless.
  std::uint64_t timeout = cfg.formatter_timeout_secs;
  if (in.optional("formatter_timeout_secs", timeout, Bounds{1, 600})) {
    cfg.formatter_timeout_secs = static_cast<std::uint32_t>(timeout);
  }
  option(in, "checker", [&](const json& v) { read_tool_map(in, v, "checker", cfg.checker); });
  in.loose("search_index", cfg.search_index);
  in.loose("semantic_search", cfg.semantic_search);
  in.loose("qor_search_registered", cfg.qor_search_registered);
  in.loose("callgraph_store", cfg.callgraph_store);
  in.loose("experimental_bash_rewrite", cfg.experimental_bash_rewrite);
  in.loose("experimental_bash_compress", cfg.experimental_bash_compress);
  in.loose("experimental_bash_background", cfg.experimental_bash_background);
  in.loose("experimental_lsp_ty", cfg.experimental_lsp_ty);
  option(in, "lsp_servers", [&](const json& v) { read_lsp_servers(in, v, cfg); });
  in.loose("bash_permissions", cfg.bash_permissions);
  option(in, "disabled_lsp", [&](const json& v) { read_string_set(in, v, "disabled_lsp", cfg.disabled_lsp, true); });
  option(in, "lsp_paths_extra", [&](const json& v) { read_lsp_paths_extra(in, v, cfg); });
  option(in, "lsp_auto_install_binaries", [&](const json& v) {
    read_string_set(in, v, "lsp_auto_install_binaries", cfg.lsp_auto_install_binaries, false);
  });
  option(in, "lsp_inflight_installs",
         [&](const json& v) { read_string_set(in, v, "lsp_inflight_installs", cfg.lsp_inflight_installs, false); });
  if (auto n = in.loose_u64("search_index_max_file_size")) cfg.search_index_max_file_size = *n;
  option(in, "storage_dir", [&](const json& v) { read_storage_dir(in, v, cfg); });
  in.optional("url_fetch_allow_private", cfg.url_fetch_allow_private);
  option(in, "semantic", [&](const json& v) { read_semantic(in, v, cfg); });
  option(in, "inspect", [&](const json& v) { read_inspect(in, v, cfg); });
  // The size limits are worded without the command in front.
  in.set_unprefixed(true);
  in.optional("max_callgraph_files", cfg.max_callgraph_files, Bounds{1});
  in.optional("max_background_bash_tasks", cfg.max_background_bash_tasks, Bounds{1});
  in.loose("bash_long_running_reminder_enabled", cfg.bash_long_running_reminder_enabled);
  in.optional("bash_long_running_reminder_interval_ms", cfg.bash_long_running_reminder_interval_ms, Bounds{1});
  // The fault is looked at once, after all the reads, so the option readers above need not report
  // back to this function.
  if (!in) return tl::unexpected(in.message());
  return {};
}

}  // namespace qor::commands::configure

namespace qor::commands::configure {
namespace {

constexpr std::string_view kTarget = "qor::commands::configure";
// The default for the plan's search_cap, which the bypass flag replaces.
constexpr std::uint64_t kSearchFileCap = 20000;
// A floor applied with max(): it raises smaller limits and leaves larger ones alone.
constexpr std::uint64_t kBypassFloor = 1000000000;

using protocol::BridgeResponse;


// The defaults, no worktree and no common directory, also stand for a project where git could not
// be asked or gave no usable answer.
struct WorktreeInfo {
  bool is_worktree = false;
  std::optional<std::filesystem::path> git_common_dir;
};

// git's --git-dir and --git-common-dir name different directories in a linked worktree.
WorktreeInfo detect_worktree(const std::filesystem::path& root) {
  // With this variable set, git is not asked and the project counts as an ordinary checkout.
  if (std::getenv("QOR_TEST_ALLOW_WORKTREE_STORE_BUILD")) return {};
  // git prints one line per query in the order asked, so the order of these arguments fixes which
  // of the two lines below is which.
  auto out = git::run(root, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!out || !out->success()) return {};
  const std::string text = text::to_utf8_lossy(out->out);
  std::vector<std::string_view> lines = text::split_lines(text);
  // An output cut off in its second path thus leaves one line, and the size check below rejects it
  // instead of taking a partial path.
  if (!text.ends_with('\n') && !lines.empty()) lines.pop_back();  // a line ends at "\n"
  if (lines.size() < 2) return {};
  // Both are made canonical so that two spellings of one directory do not look like a worktree. In
  // a main checkout both may be /r/.git; in a linked one the first is /r/.git/worktrees/w and the
  // second still /r/.git.
  auto git_dir = qor::paths::canonical_or_same(lines[0]);
  auto common = qor::paths::canonical_or_same(lines[1]);
  WorktreeInfo info;
  info.is_worktree = git_dir != common;
  // Set for an ordinary checkout too, so its presence does not mean a linked worktree; is_worktree
  // tells that.
  info.git_common_dir = common;
  return info;
}

// Canonical like the plan's root, since detect_home_root compares the two for equality. With
// neither variable set there is no home, and no root counts as one.
std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return qor::paths::canonical_or_same(home);
}

// Takes the plain name or an object with that name as its single key and null as the value: "pi"
// and {"pi": null} mean the same, while {"pi": 1} is refused.
std::optional<config::Harness> read_harness(const json& v) {
  if (v.is_string()) return config::parse_harness(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return config::parse_harness(v.begin().key());
  return std::nullopt;
}

// The harness texts name the values the harness may take, without the command in front.
bool harness_fault(Reader& in, std::string_view what) {
  return in.refuse(fmt::format("configure payload {} 'harness'; expected 'opencode' or 'pi'", what));
}

// Plain addition would wrap the largest value to 0, turning "no limit" into a limit of zero files.
std::uint64_t saturating_add_one(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// What configure decides before it changes anything: the validated request, the new record and the
// facts about the project that the steps after the commit act on.
struct ConfigurePlan {
  config::Harness harness = config::Harness::OpenCode;
  std::filesystem::path root;
  WorktreeInfo worktree;
  config::Config previous;  // the record before this configure, for comparisons
  config::Config next;      // the record this configure installs
  bool bypass_size_limits = false;  // "_bypass_size_limits": raise the file-count limits
  bool home_root = false;
  // Reasons the project runs with reduced features, such as "home_root"; moved into the context's
  // project after the commit.
  std::vector<std::string> degraded;
  std::uint64_t search_cap = kSearchFileCap;
  // Stops at the counting limit, so a value just over that limit means "at least this many".
  std::uint64_t source_file_count = 0;
  bool too_many_for_search = false;
  bool exceeds_max = false;
  std::string project_key;  // set with the identity, after the commit
};

tl::unexpected<BridgeResponse> invalid(const protocol::RawRequest& req, std::string message) {
  return tl::unexpected(BridgeResponse::error(req.id, "invalid_request", std::move(message)));
}

// Harness, project root, worktree and options; an error answer when the request is refused.
tl::expected<ConfigurePlan, BridgeResponse> read_request(const protocol::RawRequest& req, const ConfigureParams& p,
                                                         const context::AppContext& ctx) {
  // Takes the context as const: whatever is refused here has not changed it. The path is made
  // canonical only after it is known to be a directory, and that form is used for the comparisons
  // and identity that follow.
  const std::string& root_text = p.project_root;
  if (root_text.empty() || root_text.front() != '/') return invalid(req, "project_root must be an absolute path");
  std::error_code ec;
  if (!std::filesystem::is_directory(root_text, ec)) {
    return invalid(req, fmt::format("configure: project_root is not a directory: {}", root_text));
  }

  ConfigurePlan plan;
  plan.harness = p.harness;
  plan.bypass_size_limits = p.bypass_size_limits;
  plan.root = qor::paths::canonical_or_same(root_text);
  plan.worktree = detect_worktree(plan.root);
  plan.previous = ctx.config;
  // Starting from the current record is what carries options over from one configure to the next;
  // the root, harness and given options are then laid on top.
  plan.next = ctx.config;
  plan.next.project_root = plan.root;
  plan.next.harness = p.harness;
  if (auto r = read_options(*p.options, plan.next); !r) return invalid(req, r.error());
  return plan;
}

// A root equal to the home directory (not one below it) runs degraded: never walked, never watched.
void detect_home_root(ConfigurePlan& plan) {
  auto home = home_dir();
  plan.home_root = home && *home == plan.root;
  if (plan.home_root) plan.degraded.emplace_back("home_root");
}

// Has to run before count_source_files, which takes its limit from these fields. The raised file
// limits become part of the installed record, while search_cap lives only in the plan.
void apply_size_limit_bypass(ConfigurePlan& plan) {
  if (!plan.bypass_size_limits) return;
  plan.next.max_callgraph_files = std::max(plan.next.max_callgraph_files, kBypassFloor);
  plan.next.semantic.max_files = std::max(plan.next.semantic.max_files, kBypassFloor);
  // One below the maximum, so that adding one for the counting limit still gives a number greater
  // than the cap.
  plan.search_cap = std::numeric_limits<std::uint64_t>::max() - 1;
}

// The source-file count, bounded; a home root is never walked.
void count_source_files(ConfigurePlan& plan) {
  if (plan.home_root) {
    plan.source_file_count = saturating_add_one(plan.next.max_callgraph_files);
    plan.too_many_for_search = true;
    return;
  }
  // One more than the larger limit is enough to decide both comparisons. With limits of 20000 and
  // 5000 the walk ends at 20001 files, which is over both; stopping at 20000 could not tell "full"
  // from "over".
  const std::uint64_t limit = saturating_add_one(std::max(plan.search_cap, plan.next.max_callgraph_files));
  plan.source_file_count = ignore::count_source_files(ignore::project_walker(plan.root),
                                                      static_cast<std::size_t>(limit), parser::is_source_path);
  plan.too_many_for_search = plan.source_file_count > plan.search_cap;
}

void apply_large_project_rules(ConfigurePlan& plan) {
  config::Config& next = plan.next;
  // A count equal to the limit is still within it. Being over changes no option here: it is logged
  // and reported in the answer.
  plan.exceeds_max = plan.source_file_count > next.max_callgraph_files;
  if (plan.exceeds_max) {
    log::warn(kTarget,
              "project has >{} source files. Legacy in-memory call-graph operations (trace_data, dead_code snapshots, "
              "symbol move analysis) will be disabled. Store-backed callers/call_tree/impact/trace_to/trace_to_symbol "
              "remain available.",
              next.max_callgraph_files);
  }
  // Applies only when the index was wanted, so a project that had it off is not reported as
  // degraded for losing it.
  if (plan.too_many_for_search && next.search_index) {
    log::warn(kTarget,
              "project has >{} source files. Search index auto-disabled — open a project subdirectory for grep/qor_search.",
              kSearchFileCap);
    next.search_index = false;
    plan.degraded.push_back(fmt::format("search_too_many_files:{}", kSearchFileCap));
  }
  // Depends on the home root alone, not on the file count. No reason is added, because
  // detect_home_root has already recorded "home_root".
  if (plan.home_root && next.semantic_search) {
    next.semantic_search = false;
    log::warn(kTarget,
              "semantic_search auto-disabled: project root is the user home directory ({}). Open a project subdirectory "
              "for full features.",
              plan.root.string());
  }
}

// --- The steps after the commit. None fails the request: each logs and degrades. ---

bool same_root(const ConfigurePlan& plan) {
  // False on the first configure, when there is no previous root to compare with.
  return plan.previous.project_root && *plan.previous.project_root == plan.root;
}

// Must run before the ignore rules are rebuilt, since those read the root and the git directory
// from the context's project. The lock path comes from a key derived from the root, so it changes
// with the project.
void set_identity(context::AppContext& ctx, const ConfigurePlan& plan) {
  ctx.project.set(plan.harness, plan.root, plan.worktree.is_worktree, plan.worktree.git_common_dir,
                  storage::checkpoint_lock_path(storage::project_cache_key(plan.root)));
}

void create_storage_dir(const ConfigurePlan& plan) {
  if (!plan.next.storage_dir) return;
  std::error_code ec;
  // A failure is only logged, so later steps cannot assume that the directory exists.
  if (!fs_atomic::create_private_dirs(*plan.next.storage_dir, ec)) {
    log::warn(kTarget, "failed to create storage directory {}: {}", plan.next.storage_dir->string(), ec.message());
  }
}

// A home directory is never walked, so it has no rules to read.
void rebuild_ignore_rules(context::AppContext& ctx, const ConfigurePlan& plan) {
  if (plan.home_root) {
    ctx.ignore.clear(ctx.project.root);
  } else {
    ctx.ignore.rebuild(ctx.project.root, ctx.project.git_common_dir);
  }
}

void open_state_db(context::AppContext& ctx) { ctx.set_state_db(db::open_shared(ctx.storage_root())); }

void log_project_root(const ConfigurePlan& plan) { log::info(kTarget, "project root set: {}", plan.root.string()); }

// The new generation makes the idle tick drop the warnings a previous configure's probe still
// sends.
void advance_generation(context::AppContext& ctx) { ctx.configure_warnings.generation.fetch_add(1); }

// Missing formatters, checkers and server binaries arrive later as a "configure_warnings" frame;
// returns whether the probe was started. A home directory is never probed (it is not a project),
// and without a frame sink nobody would see the result.
bool start_warnings_probe(context::AppContext& ctx, const ConfigurePlan& plan) {
  if (plan.home_root || !ctx.frame_sink()) return false;
  // The probe takes the generation number with it, which is how its results can later be told from
  // those of an older configure.
  format::probe::start_warnings_probe({ctx.configure_warnings.tx, plan.root, ctx.config, log_ctx::current_session(),
                                plan.next.max_callgraph_files, ctx.configure_warnings.generation.load()});
  return true;
}

json base_answer(const ConfigurePlan& plan) {
  json body = json::object();
  body["max_callgraph_files"] = plan.next.max_callgraph_files;
  body["project_root"] = plan.root.string();
  body["search_index_cache_reused"] = false;
  body["source_file_count"] = plan.source_file_count;
  // Constant, because the count has a ceiling in each configure; read source_file_count as a lower
  // bound once it passes that ceiling.
  body["source_file_count_bounded"] = true;
  body["source_file_count_exceeds_max"] = plan.exceeds_max;
  // Empty at this point: the probe's findings arrive in a later frame, announced by
  // "warnings_pending".
  body["warnings"] = json::array();
  return body;
}

// Every subsystem forgets the previous project and starts this one, in the module set's order.
void configure_modules(context::AppContext& ctx, const ConfigurePlan& plan, json& answer) {
  module::Env env = ctx.env();
  // The context already holds the new record, so the previous one is handed over from the plan for
  // modules that need to compare. The answer goes along as well, so this must run before the
  // response is built from it.
  ctx.modules.configure(env, module::ConfigureEvent{plan.previous, same_root(plan), plan.home_root, answer});
}

}  // namespace

tl::expected<ConfigureParams, BridgeResponse> read_configure_params(const protocol::RawRequest& req) {
  // A "params" object, when given, holds everything instead of the request's own members.
  const json& source = req.params.contains("params") ? req.params["params"] : req.params;
  Reader in(source, "configure", params::Wording::Option);
  ConfigureParams p;
  // Points into the request's own JSON instead of copying it, so `req` must outlive the returned
  // parameters.
  p.options = &source;
  if (const json* harness = in.member("harness"); !harness) {
    harness_fault(in, "missing required field");
  } else if (auto h = read_harness(*harness)) {
    p.harness = *h;
  } else {
    harness_fault(in, "invalid field");
  }
  if (const std::string* root = in.loose_string("project_root")) {
    // An empty text is accepted here and refused in read_request, which demands a leading "/".
    p.project_root = *root;
  } else {
    in.missing({"project_root"});
  }
  p.bypass_size_limits = in.loose_flag("_bypass_size_limits");
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const ConfigureParams& p, context::AppContext& ctx) {
  // What git said of the previous project (or of this one before the user changed it) is asked again.
  ignore::forget_global_excludes();
  storage::forget_project_keys();
  auto planned = read_request(req, p, ctx);
  if (!planned) return std::move(planned.error());
  ConfigurePlan& plan = *planned;
  // The order matters: the home check decides whether the count may walk, the bypass sets how far
  // it goes, and the last step judges the result and may still switch options off in plan.next.
  detect_home_root(plan);
  apply_size_limit_bypass(plan);
  count_source_files(plan);
  apply_large_project_rules(plan);

  // Commit: nothing below fails the request.
  ctx.config = plan.next;
  // The record was copied, not moved, into the context because the steps below still read
  // plan.next.
  set_identity(ctx, plan);
  create_storage_dir(plan);
  rebuild_ignore_rules(ctx, plan);
  open_state_db(ctx);
  // Moved, since no later step reads the plan's list; the status published at the end can then
  // draw on the context.
  ctx.project.degraded_reasons = std::move(plan.degraded);
  json answer = base_answer(plan);
  configure_modules(ctx, plan, answer);
  log_project_root(plan);
  // Must come before the probe is started. A probe started first would carry the old number, and
  // its own warnings would be dropped as outdated.
  advance_generation(ctx);
  answer["warnings_pending"] = start_warnings_probe(ctx, plan);
  auto response = BridgeResponse::success(req.id, std::move(answer));
  // Comes last, when the configuration, the project and the modules have all been updated, so the
  // status does not describe a half-changed context.
  context::publish_status(ctx);
  return response;
}

}  // namespace qor::commands::configure
