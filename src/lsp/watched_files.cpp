/*
 * Filters changed paths down to the configuration files language servers care about and forwards
 * them. Events come either from plain paths, typed by whether the file exists, or from JSON
 * records that may name their type; both routes share accepts_watched_path.
 * send_watched_file_changes then groups the accepted events by server root and sends a server one
 * notification holding the changes under that root. The collecting functions do not need a
 * manager, so they can run before the sending step and apart from it.
 */
#include "lsp/watched_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "ignore/dir_names.h"
#include "lsp/diagnostics.h"
#include "lsp/position.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::lsp::manager {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compared with the whole final name, case included.
constexpr std::array<std::string_view, 9> kLockFiles = {
    "go.sum", "bun.lock", "yarn.lock", "bun.lockb", "Cargo.lock", "poetry.lock", "Gemfile.lock", "pnpm-lock.yaml",
    "package-lock.json"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The final name when it is a plain UTF-8 name.
std::optional<std::string> final_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string s = name.string();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The part of `path` the exclusions look at: below the root when the path lies under it.
fs::path judged_part(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root || !diagnostics::path_under(path, *root)) return path;
  const fs::path p = diagnostics::normal_components(path), r = diagnostics::normal_components(*root);
  auto pi = p.begin();
  // Steps over as many components as the root has. This relies on the path_under test above: the
  // path then starts with the root's components, so `pi` cannot run past its end.
  for (auto ri = r.begin(); ri != r.end(); ++ri) ++pi;
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Accepts three spellings of a type and no other mixture of cases; anything else gives nothing,
// and the caller falls back on existence.
std::optional<FileChangeType> named_type(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s == "created" || s == "CREATED" || s == "Created") return FileChangeType::Created;
  if (s == "changed" || s == "CHANGED" || s == "Changed") return FileChangeType::Changed;
  if (s == "deleted" || s == "DELETED" || s == "Deleted") return FileChangeType::Deleted;
  return std::nullopt;
}

}  // namespace

// Built by the first call and kept for the life of the process. Initialisation of a local static
// is thread-safe in C++, so no lock is needed.
const std::set<std::string>& builtin_root_markers() {
  static const std::set<std::string> markers = [] {
    std::set<std::string> out;
    for (const auto& def : builtin_servers()) out.insert(def.root_markers.begin(), def.root_markers.end());
    return out;
  }();
  return markers;
}

bool is_watched_config_file(const fs::path& path, const std::optional<fs::path>& root) {
  // Every judged component is compared, the final name included, and one excluded name is enough
  // to refuse the path.
  for (const auto& c : judged_part(path, root)) {
    const std::string s = c.string();
    if (text::is_valid_utf8(s) && one_of(ignore::dir_names::kWatchedFilesExcluded, s)) return false;
  }
  auto name = final_name(path);
  // Lock files are refused before the marker look-up, so one stays out even if a server lists it
  // as a root marker.
  if (!name || one_of(kLockFiles, *name)) return false;
  if (builtin_root_markers().count(*name)) return true;
  // Lets in variants the marker table need not list, such as tsconfig.build.json. In plain
  // "tsconfig.json" the prefix and the suffix share the dot.
  return name->starts_with("tsconfig.") && name->ends_with(".json") && name->size() >= std::string_view("tsconfig.json").size();
}

// The extra names are tried after the built-in filter has refused, which is how they get past its
// excluded directories and lock files. They are compared exactly with the final name, never with a
// directory.
bool accepts_watched_path(const fs::path& path, const std::vector<std::string>& extra_names,
                          const std::optional<fs::path>& root) {
  if (is_watched_config_file(path, root)) return true;
  if (extra_names.empty()) return false;
  auto name = final_name(path);
  return name && std::find(extra_names.begin(), extra_names.end(), *name) != extra_names.end();
}

// Never answers Created: looking at the disk afterwards cannot tell a new file from a modified
// one. A link whose target is gone counts as Deleted.
FileChangeType change_type_by_existence(const fs::path& path) {
  return exists_following_links(path) ? FileChangeType::Changed : FileChangeType::Deleted;
}

std::vector<WatchedFileEvent> collect_watched_config_paths(const std::vector<fs::path>& paths,
                                                           const std::vector<std::string>& extra_names,
                                                           const std::optional<fs::path>& root) {
  std::vector<WatchedFileEvent> out;
  for (const auto& p : paths)
    if (accepts_watched_path(p, extra_names, root)) out.push_back({p, change_type_by_existence(p)});
  return out;
}

// A malformed record is skipped alone and the rest still yield events; a value that is not an
// array yields none.
std::vector<WatchedFileEvent> watched_file_events(const json& values, const std::vector<std::string>& extra_names,
                                                  const std::optional<fs::path>& root) {
  std::vector<WatchedFileEvent> out;
  if (!values.is_array()) return out;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto p = v.find("path");
    if (p == v.end() || !p->is_string()) continue;
    fs::path path(p->get<std::string>());
    if (!accepts_watched_path(path, extra_names, root)) continue;
    std::optional<FileChangeType> type;
    if (auto t = v.find("type"); t != v.end()) type = named_type(*t);
    // A recognised type wins over the state of the disk, so a record marked "deleted" stays
    // Deleted even if the file exists again.
    if (!type) type = change_type_by_existence(path);
    out.push_back({std::move(path), *type});
  }
  return out;
}

void send_watched_file_changes(LspManager& manager, const std::vector<WatchedFileEvent>& changes) {
  if (changes.empty()) return;
  std::vector<WatchedFileEvent> canonical;
  canonical.reserve(changes.size());
  // Converted once, before the server loop, so that the root test and the URI of all servers work
  // on the same form of the path.
  for (const auto& c : changes) canonical.push_back({paths::canonical_or_existing_ancestor_joined(c.path), c.change_type});

  // The keys are copied so that the loop holds no iterator into `clients` while it logs and sends;
  // each client is looked up again by key, and one that has gone is passed over.
  std::vector<ServerKey> keys;
  for (const auto& [key, c] : manager.clients) keys.push_back(key);
  struct Change {
    std::uint32_t type;
    std::string uri;
  };
  for (const auto& key : keys) {
    std::vector<Change> events;
    for (const auto& c : canonical) {
      // Roots may be nested or shared between servers, so one change can go to several of them.
      if (!diagnostics::path_under(c.path, key.root)) continue;
      auto uri = uri_from_path(c.path);
      if (!uri) {
        log::warn("qor::context", "watched-file sync error: {}", uri.error().message());
        return;
      }
      events.push_back({static_cast<std::uint32_t>(c.change_type), std::move(*uri)});
    }
    // A server with nothing under its root gets no notification, rather than an empty list.
    if (events.empty()) continue;
    auto it = manager.clients.find(key);
    if (it == manager.clients.end()) continue;
    client::LspClient& client = *it->second;
    // Either sign of interest is enough: the capability flag or a registration. The client is
    // asked on each send, so a registration made later takes effect without a restart.
    if (!client.watched_files_supported && !client.has_watched_file_registrations()) {
      // insert reports whether the key is new, which limits the message to one per server key for
      // as long as the set keeps it.
      if (manager.watched_files_skip_logged.insert(key).second)
        log::debug("qor::lsp::manager", "skipping didChangeWatchedFiles for {} (not supported or registered)", key.debug());
      continue;
    }
    // Each change's members in byte order, "type" before "uri": the form this notification has always had.
    const Params params = Params::object([&](json_writer::ObjectWriter& p) {
      p.objects("changes", events,
                [](json_writer::ObjectWriter& e, const Change& c) { e.member("type", c.type).member("uri", c.uri); });
    });
    // A failed send is logged and the loop goes on to the next server.
    if (auto sent = client.send_notification("workspace/didChangeWatchedFiles", params); !sent)
      log::warn("qor::context", "watched-file sync error: {}", sent.error().message());
  }
}

}  // namespace qor::lsp::manager
