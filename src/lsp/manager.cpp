/*
 * Starts language servers on demand and keeps them in an `LspManager`. For a file,
 * `ensure_clients_for_file` takes the configured servers, finds each one's workspace root, reuses
 * the client already running for that kind and root, or else locates the binary, spawns it and
 * runs the initialize handshake. Outcomes are kept in the manager, failures included, so a server
 * that failed to run is not retried on each request. While a `WorkspaceRootMemo` is open on the
 * thread, directory lookups and whole answers are remembered in it, which assumes that the files
 * and the configuration hold still meanwhile.
 */
#include "lsp/manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lsp/position.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/text.h"
#include "support/version.h"

namespace qor::lsp::manager {

namespace fs = std::filesystem;
using nlohmann::json;

// The first hit wins: the project's node_modules/.bin, then `extra_dirs` in their order, then
// PATH. A project's own copy thus goes before a global one.
std::optional<fs::path> find_local_binary(const std::string& binary, const std::optional<fs::path>& project_root,
                                          const std::vector<fs::path>& extra_dirs) {
  std::error_code ec;
  auto regular_in = [&](const fs::path& dir) -> std::optional<fs::path> {
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    fs::path p = dir / binary;
    // Follows links, as the entries in .bin often are. Execute permission is not tested here, so a
    // file without it is still returned and fails at the spawn.
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
  };
  if (project_root) {
    if (auto p = regular_in(*project_root / "node_modules" / ".bin")) return p;
  }
  for (const auto& d : extra_dirs)
    if (auto p = regular_in(d)) return p;
  return process::find_executable_on_path(binary);
}

namespace {

// ".sln" and its kin name a kind of project file, which is never called just ".sln". Other markers
// with a leading dot (".git", ".clangd", ".oxlintrc") are a file's whole name: "notes.git" marks
// nothing.
bool is_extension_marker(std::string_view marker) {
  static constexpr std::string_view kProjectFileKinds[] = {".sln", ".slnx", ".csproj", ".fsproj"};
  return std::find(std::begin(kProjectFileKinds), std::end(kProjectFileKinds), marker) != std::end(kProjectFileKinds);
}

// Read straight from the listing: a large directory such as /tmp is passed on the way up from
// many projects, and only names with the extension are looked at further. A link counts when it
// leads to a regular file.
bool has_file_with_extension(const fs::path& dir, std::string_view ext) {
  // A directory that is missing or unreadable simply has no such file, and the walk goes on to its
  // parent.
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return false;
  bool found = false;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    // The name must be longer than the extension: "app.sln" counts, a file called just ".sln" does
    // not.
    if (name.size() <= ext.size() || !name.ends_with(ext)) continue;
    if (e->d_type == DT_REG) {
      found = true;
      break;
    }
    // Some file systems do not fill in the entry type, so unknown entries are examined with `stat`
    // just like links. Directories and other known types are dropped without that cost.
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}


// The innermost memo open on this thread, or null. It is set and restored by the constructor and
// destructor of `WorkspaceRootMemo`; being per thread, it needs no lock.
thread_local WorkspaceRootMemo* current_root_memo = nullptr;

// One marker is enough, so their order does not affect the answer. A marker given by its whole
// name may be a file or a directory, which matters for ".git", as it can be either.
bool holds_marker(const fs::path& dir, const std::vector<std::string>& markers) {
  for (const auto& m : markers) {
    struct stat st {};
    if (::stat((dir / m).c_str(), &st) == 0) return true;
    if (is_extension_marker(m) && has_file_with_extension(dir, m)) return true;
  }
  return false;
}

// The nearest directory wins: with a marker in both /w and /w/sub, a file under /w/sub gets
// /w/sub.
std::optional<fs::path> walk_up_for_markers(fs::path dir, const std::vector<std::string>& markers) {
  while (true) {
    if (holds_marker(dir, markers)) return dir;
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" itself, and a relative path runs out into an empty one. Without
    // both tests the loop would not end.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

// The same walk, answering from the memo: a directory's answer is its own when it holds a marker,
// else its parent's, so every directory the walk passes is remembered and the walks from sibling
// directories stop where they meet (a listing of a big ancestor such as /tmp is made once).
std::optional<fs::path> walk_up_remembered(fs::path dir, const std::vector<std::string>& markers,
                                           const std::string& suffix, WorkspaceRootMemo& memo) {
  // The keys of the directories visited that had no answer yet. They all get the final one below.
  std::vector<std::string> passed;
  std::optional<fs::path> root;
  while (true) {
    std::string key = dir.native() + suffix;
    // An entry without a value is an answer too: no root from here upwards. Finding it ends the
    // walk as well.
    if (auto seen = memo.roots.find(key); seen != memo.roots.end()) {
      root = seen->second;
      break;
    }
    passed.push_back(std::move(key));
    if (holds_marker(dir, markers)) {
      root = dir;
      break;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = std::move(parent);
  }
  // With the marker in /w, a walk from /w/a/b stores /w for /w/a/b, /w/a and /w. A later walk from
  // /w/a/c misses once and stops at /w/a. When no marker was found, `root` is empty and that is
  // stored.
  for (auto& key : passed) memo.roots.emplace(std::move(key), root);
  return root;
}

// With a memo open, the resolved directory of `file` when it is a regular file and no link (its
// own path is then that directory joined with its name), each directory resolved once; nothing
// otherwise, or when the directory does not resolve.
const fs::path* remembered_dir_of_file(const fs::path& file) {
  // A relative path depends on the working directory, so it would be no stable key.
  if (!current_root_memo || !file.is_absolute()) return nullptr;
  if (auto seen = current_root_memo->files.find(file.native()); seen != current_root_memo->files.end()) {
    return seen->second;
  }
  struct stat st {};
  // `lstat` does not follow a link. A link's target may lie in another directory, so the shortcut
  // of resolving just the parent would give a wrong path; those files take the full resolution.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto& dirs = current_root_memo->dirs;
  const fs::path parent = file.parent_path();
  auto known = dirs.find(parent.native());
  if (known == dirs.end()) {
    std::error_code ec;
    // Resolving a path looks at each of its components, so doing it once per directory spares that
    // work for the other files in it.
    fs::path resolved = fs::canonical(parent, ec);
    if (ec) return nullptr;
    known = dirs.emplace(parent.native(), std::move(resolved)).first;
  }
  // `files` keeps a pointer to the value held in `dirs`, so entries of `dirs` must neither move
  // nor be erased while the memo lives.
  current_root_memo->files.emplace(file.native(), &known->second);
  return &known->second;
}

// The directory the walk for `file` starts in: the file's own, resolved, or the file itself when
// it is a directory.
fs::path start_dir(const fs::path& file) {
  if (const fs::path* dir = remembered_dir_of_file(file)) return *dir;
  std::error_code ec;
  fs::path p = fs::canonical(file, ec);
  // A file that does not exist yet cannot be resolved. Its path is used as given, and the walk
  // starts from its parent.
  if (ec) p = file;
  return fs::is_directory(p, ec) ? p : p.parent_path();
}
}  // namespace

// Memos nest like a stack: the constructor puts this one on top and the destructor brings back the
// one before. They must therefore end in reverse order, on the thread that opened them. While an
// inner memo is open, lookups here do not consult the outer one.
WorkspaceRootMemo::WorkspaceRootMemo() : outer_(current_root_memo) { current_root_memo = this; }
WorkspaceRootMemo::~WorkspaceRootMemo() { current_root_memo = outer_; }

// Gives what `fs::canonical` gives, but takes the directory from the memo when it can. For a
// regular file that is no link, the resolved parent joined with the name is already the full
// answer.
fs::path canonical_path(const fs::path& file, std::error_code& ec) {
  if (const fs::path* dir = remembered_dir_of_file(file)) {
    // The caller may pass an `ec` that still holds an earlier error, and would read it as a
    // failure of this call.
    ec.clear();
    return *dir / file.filename();
  }
  return fs::canonical(file, ec);
}

std::optional<fs::path> find_workspace_root(const fs::path& file, const std::vector<std::string>& markers) {
  if (markers.empty()) return std::nullopt;
  fs::path dir = start_dir(file);
  if (dir.empty()) return std::nullopt;
  if (!current_root_memo) return walk_up_for_markers(std::move(dir), markers);
  std::string suffix;
  // The markers are part of the key, because servers with different markers can have different
  // roots for one directory. A NUL occurs in neither paths nor file names, so the parts cannot run
  // together. The same markers in another order merely get entries of their own.
  for (const auto& m : markers) suffix.append(1, '\0').append(m);
  return walk_up_remembered(std::move(dir), markers, suffix, *current_root_memo);
}

// Builds the name of the environment variable that overrides a server's binary: "my-server2" gives
// QOR_LSP_MY_SERVER2_BINARY. Different ids can share a name, as "a-b" and "a.b" do. Letters are
// converted by hand, so the locale has no say.
std::string binary_override_variable(std::string_view id) {
  std::string out = "QOR_LSP_";
  for (std::size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      if (c >= 0x80) {
        // One "_" per character, not per byte.
        std::size_t len = text::utf8_sequence_length(id, i);
        // A length of 0 still advances by one byte, or a malformed sequence would keep the loop in
        // place.
        i += len ? len : 1;
        continue;
      }
    }
    ++i;
  }
  return out + "_BINARY";
}

std::string describe_start_status(const ServerStartStatus& status) {
  // One overload per kind of status, so a new kind without its own text fails to compile rather
  // than print nothing.
  struct V {
    std::string operator()(const StartedStatus&) const { return "ok"; }
    std::string operator()(const NoRootMarker& s) const {
      return fmt::format("no_root_marker (looked for: {})", fmt::join(s.markers, ", "));
    }
    std::string operator()(const BinaryNotInstalled& s) const { return "binary_not_installed: " + s.binary; }
    std::string operator()(const SpawnFailed& s) const { return fmt::format("spawn_failed: {} ({})", s.binary, s.reason); }
  };
  return std::visit(V{}, status);
}

// One channel serves all the servers: `start_client` gives each reader thread a copy of the
// sender, and the manager keeps the receiving end for the main thread.
LspManager::LspManager(std::shared_ptr<ChildRegistry> registry) : child_registry(std::move(registry)) {
  auto [tx, rx] = make_channel<client::LspEvent>();
  event_sender = std::move(tx);
  event_receiver = std::move(rx);
}

// The client's side of the handshake as ready-made JSON text, which `initialize_server` inserts
// unparsed. A flag set to true invites servers to use that feature, so switch one on only together
// with the code that handles it.
std::string client_capabilities() {
  using json_writer::ObjectWriter;
  std::string out;
  ObjectWriter(out)
      .object("workspace",
              [](ObjectWriter& w) {
                // Lets servers register the files they want watched after the handshake; without
                // it they may not send such registrations.
                w.object("didChangeWatchedFiles", [](ObjectWriter& d) { d.member("dynamicRegistration", true); })
                    .member("workspaceFolders", true)
                    .member("configuration", true)
                    .object("diagnostic", [](ObjectWriter& d) { d.member("refreshSupport", false); });
              })
      .object("textDocument", [](ObjectWriter& t) {
        t.object("synchronization",
                 [](ObjectWriter& s) {
                   s.member("dynamicRegistration", false)
                       .member("willSave", false)
                       .member("willSaveWaitUntil", false)
                       .member("didSave", true);
                 })
            .object("publishDiagnostics",
                    [](ObjectWriter& p) {
                      // `versionSupport` asks servers to name the document version their
                      // diagnostics belong to, which is the simplest way to tell whether a pushed
                      // entry describes the open text.
                      p.member("relatedInformation", true)
                          .member("versionSupport", true)
                          .member("codeDescriptionSupport", true)
                          .member("dataSupport", true);
                    })
            .object("diagnostic", [](ObjectWriter& d) {
              d.member("dynamicRegistration", false).member("relatedDocumentSupport", true);
            });
      });
  return out;
}

// Runs the protocol's opening sequence: the initialize request, its answer, then the initialized
// notification. The state becomes Ready only after all three. A failure on the way returns early
// without reaching Ready, and ending the client is left to the caller.
tl::expected<json, LspError> initialize_server(client::LspClient& client, const fs::path& root,
                                               std::optional<json> options, std::uint32_t timeout_secs) {
  using client::ClientState;
  if (client.state() == ClientState::ShuttingDown || client.state() == ClientState::Exited)
    return tl::unexpected(LspError::not_ready(fmt::format("language server {} is not ready (state: {})",
                                                          client.key().kind.debug(), client::state_name(client.state()))));
  client.set_state(ClientState::Initializing);
  auto uri = path_to_file_uri(root);
  if (!uri) return tl::unexpected(uri.error());
  if (!is_protocol_uri(*uri))
    return tl::unexpected(
        LspError::not_found(fmt::format("failed to convert workspace root '{}' to file URI", root.string())));
  // The folder's display name falls back to "workspace" when the root offers none: "/" has no file
  // name, while "/home/me/app" gives "app". A name that is not valid UTF-8 is replaced too,
  // because the strict encoder would otherwise throw on it.
  std::string folder = "workspace";
  if (root.has_filename() && text::is_valid_utf8(root.filename().string())) folder = root.filename().string();
  if (folder == "." || folder == ".." || folder.empty()) folder = "workspace";

  // Options that are JSON null count as none: the member is left out.
  if (options && options->is_null()) options.reset();
  // The lambda captures locals by reference and runs when the message is encoded, not here. That
  // works because `params` does not outlive this function.
  const Params params = Params::object([&](json_writer::ObjectWriter& p) {
    // The process id lets a server notice that its client has died and exit by itself.
    p.member("processId", ::getpid()).member("rootUri", *uri);
    if (options) p.member("initializationOptions", *options);
    p.raw("capabilities", client_capabilities())
        .objects("workspaceFolders", std::array{*uri},
                 [&](json_writer::ObjectWriter& f, const std::string& u) { f.member("uri", u).member("name", folder); })
        .object("clientInfo", [](json_writer::ObjectWriter& c) { c.member("name", "qor").member("version", kVersion); });
  });

  auto result = client.send_request("initialize", params, timeout_secs);
  if (!result) return tl::unexpected(result.error());
  // `find` below needs an object, so any other answer is turned into an error that names the type
  // received.
  if (!result->is_object())
    return tl::unexpected(LspError::json(fmt::format("invalid type: {}, expected struct InitializeResult",
                                                     result->is_null() ? "null" : result->type_name())));
  auto caps = result->find("capabilities");
  if (caps == result->end()) return tl::unexpected(LspError::json("missing field `capabilities`"));
  client.pull_diagnostics = client::pull_diagnostics_support(*caps);
  // Stays false unless the server's capabilities hold workspace.didChangeWatchedFiles as an object
  // or as true. A missing member, false or any other type counts as no support.
  bool watched = false;
  if (caps->is_object()) {
    if (auto ws = caps->find("workspace"); ws != caps->end() && ws->is_object()) {
      if (auto w = ws->find("didChangeWatchedFiles"); w != ws->end())
        watched = w->is_object() || (w->is_boolean() && w->get<bool>());
    }
  }
  client.watched_files_supported = watched;
  if (auto sent = client.send_initialized(); !sent) return tl::unexpected(sent.error());
  client.set_state(ClientState::Ready);
  return std::move(*result);
}

// The override variable beats every search. When it is set but its path does not exist, the result
// is an error, with no fallback to the other places, so a mistyped path shows up instead of
// another binary being run.
tl::expected<fs::path, BinaryNotInstalled> locate_server_binary(const ServerDef& def, const config::Config& config) {
  std::string var = binary_override_variable(def.kind.id());
  if (const char* override_value = std::getenv(var.c_str())) {
    struct stat st {};
    if (::stat(override_value, &st) != 0)
      return tl::unexpected(BinaryNotInstalled{def.binary, std::pair(std::move(var), std::string(override_value))});
    return fs::path(override_value);
  }
  auto found = find_local_binary(def.binary, config.project_root, config.lsp_paths_extra);
  // No override is recorded here, and that is how `where_looked` knows which of its two
  // explanations to give.
  if (!found) return tl::unexpected(BinaryNotInstalled{def.binary, std::nullopt});
  return std::move(*found);
}

std::string where_looked(const BinaryNotInstalled& missing) {
  if (!missing.override_path) return "looked in node_modules/.bin, lsp_paths_extra and PATH";
  return fmt::format("looked only at '{}', the path {} names", missing.override_path->second,
                     missing.override_path->first);
}

namespace {

// Spawns and registers the server, starts its two threads and runs the handshake.
tl::expected<std::unique_ptr<client::LspClient>, LspError> start_client(LspManager& manager, const ServerDef& def,
                                                                        const ServerKey& key,
                                                                        const fs::path& binary) {
  process::Options opts;
  opts.cwd = key.root;
  opts.env.assign(def.env.begin(), def.env.end());
  process::PipedChild child;
  {
    // Held from before the spawn until the process id is registered, so that whoever takes the
    // same lock never finds a child that runs but is missing from the registry.
    auto lock = manager.child_registry->lock();
    // The server runs in its workspace root: a binary found relative to our directory must not
    // be looked up again from there (nor on PATH).
    std::error_code ec;
    fs::path absolute = fs::absolute(binary, ec);
    auto spawned = process::spawn_piped(ec ? binary.string() : absolute.string(), def.args, opts);
    if (!spawned) return tl::unexpected(LspError::io(spawned.error().message));
    child = *spawned;
    manager.child_registry->register_locked(child.pid, lock);
  }

  // These four objects are shared between the client and its threads. The threads are detached and
  // may outlast both this function and the client, so each holds its own reference.
  auto writer = std::make_shared<client::Writer>(child.stdin_fd);
  auto pending = std::make_shared<client::PendingMap>();
  auto registrations = std::make_shared<client::WatchedFileRegistrations>();
  auto tail = std::make_shared<client::StderrTail>();
  // Started before the handshake: a server that writes a lot to its error output would block once
  // that pipe is full, and the text is needed if the handshake fails.
  std::thread(client::stderr_tail_loop, tail, child.stderr_fd).detach();
  // Must run before `initialize_server`, since the answer to the initialize request arrives
  // through this thread.
  std::thread(client::reader_loop, manager.event_sender, key, pending, registrations, writer, child.stdout_fd).detach();
  auto c = std::make_unique<client::LspClient>(key, child.pid, std::move(writer), std::move(pending),
                                               std::move(registrations), tail, manager.child_registry);

  auto init = initialize_server(*c, key.root, def.initialization_options, manager.initialize_timeout_secs);
  if (init) return c;

  // The error output is gathered on another thread, so the last lines may still be on their way
  // when the handshake fails. Copying the tail without this wait could lose the very lines that
  // explain the failure.
  client::wait_for_stderr(*tail);
  std::string tail_text = client::stderr_tail_text(*tail);
  std::string message;
  if (c->has_exited() || !tail_text.empty()) {
    message = fmt::format("server crashed during initialize: {}", init.error().message());
    if (!tail_text.empty())
      message += fmt::format("; stderr (last 64 lines):\n{}\n\n{}", client::format_stderr_tail(tail_text),
                             client::package_manager_hint(def.binary, tail_text));
  } else {
    message = fmt::format("server failed during initialize: {}", init.error().message());
  }
  // Comes after the message is built, because `has_exited` needs the client. Destroying it ends
  // the process group of a server that failed its handshake but still runs.
  c.reset();
  return tl::unexpected(LspError::not_ready(std::move(message)));
}

}  // namespace

// A server with markers gets a root from them alone, and none when they are not found. One without
// markers uses the project root for files inside it, and otherwise the file's own directory, or
// the path itself when that is a directory.
std::optional<fs::path> workspace_root_for(const ServerDef& def, const fs::path& file, const config::Config& config) {
  if (!def.root_markers.empty()) return find_workspace_root(file, def.root_markers);
  fs::path abs = paths::canonical_or_same(file);
  if (config.project_root) {
    // Compares text without looking at the disk, so both paths need the same resolved form. For
    // the project /w, /w/src/a.c gives "src/a.c" and is inside; /other/b.c gives "../other/b.c"
    // and is outside. An empty result means that the two cannot be related.
    auto rel = abs.lexically_relative(*config.project_root);
    if (!rel.empty() && *rel.begin() != "..") return *config.project_root;
  }
  std::error_code ec;
  if (fs::is_directory(abs, ec)) return abs;
  if (abs.has_parent_path()) return abs.parent_path();
  return std::nullopt;
}

namespace {

// With a memo open, the key of `file`'s answer: a regular file's servers and their roots follow
// from its extension and its resolved directory alone. Empty otherwise.
std::string remembered_clients_key(const LspManager& manager, const fs::path& file, const config::Config& config) {
  const fs::path* dir = remembered_dir_of_file(file);
  if (!dir) return {};
  // The addresses stand for the two objects, so neither may be replaced or changed in a way that
  // matters while the memo is open. NULs keep the directory and the extension apart.
  std::string key = fmt::format("{} {}", static_cast<const void*>(&manager), static_cast<const void*>(&config));
  key.append(1, '\0').append(dir->native()).append(1, '\0').append(text::ascii_lower(file_extension(file)));
  return key;
}

ClientsForFile start_clients_for_file(LspManager& manager, const fs::path& file, const config::Config& config);

}  // namespace

// An empty key means no memo is open or the file does not qualify, and the work is done afresh.
ClientsForFile ensure_clients_for_file(LspManager& manager, const fs::path& file, const config::Config& config) {
  const std::string key = remembered_clients_key(manager, file, config);
  if (key.empty()) return start_clients_for_file(manager, file, config);
  auto& remembered = current_root_memo->clients;
  if (auto known = remembered.find(key); known != remembered.end()) {
    // A server that exited meanwhile is started again, as without the memo.
    const auto& keys = known->second.server_keys;
    // An answer with no started servers passes this test trivially, so failures are also repeated
    // from the memo and not tried again until it closes.
    if (std::all_of(keys.begin(), keys.end(), [&](const ServerKey& k) { return manager.clients.count(k) > 0; })) {
      return known->second;
    }
    // The stale entry has to go, because `emplace` below does not overwrite an existing one.
    remembered.erase(known);
  }
  ClientsForFile out = start_clients_for_file(manager, file, config);
  remembered.emplace(key, out);
  return out;
}

namespace {

// Adds one record per configured server, in their order, whatever the outcome; `server_keys` lists
// just those that run. One server's failure does not stop the next from being tried.
ClientsForFile start_clients_for_file(LspManager& manager, const fs::path& file, const config::Config& config) {
  ClientsForFile out;
  for (const ServerDef& def : servers_for_file(file, config)) {
    const std::string id = def.kind.id();
    auto root = workspace_root_for(def, file, config);
    if (!root) {
      out.records.push_back({NoRootMarker{def.root_markers}, id, def.name});
      continue;
    }
    // Kind and root together name a server, so files under one root share it, while the same kind
    // in another root gets a process of its own, and its failures are counted separately.
    ServerKey key{def.kind, *root};
    if (manager.clients.count(key)) {
      out.records.push_back({StartedStatus{key}, id, def.name});
      out.server_keys.push_back(key);
      continue;
    }
    if (auto it = manager.spawn_failures.find(key); it != manager.spawn_failures.end()) {
      // A missing binary is looked for again (installing it needs no restart); a server that
      // failed to run waits for the next configure rather than failing slowly on every request.
      const bool installed_since =
          std::holds_alternative<BinaryNotInstalled>(it->second) && locate_server_binary(def, config).has_value();
      if (!installed_since) {
        out.records.push_back({it->second, id, def.name});
        continue;
      }
      // Forgets the failure so that the normal start below can proceed. If that fails in turn, a
      // new entry is written.
      manager.spawn_failures.erase(it);
    }
    auto binary = locate_server_binary(def, config);
    if (!binary) {
      log::error("qor::lsp::manager", "failed to spawn {}: {} is not installed ({})", def.name, def.binary,
                 where_looked(binary.error()));
      // Copied into the manager first, since the next line moves the error into the record.
      manager.spawn_failures.insert_or_assign(key, binary.error());
      out.records.push_back({std::move(binary.error()), id, def.name});
      continue;
    }
    auto started = start_client(manager, def, key, *binary);
    if (started) {
      // Registered only after a successful handshake, so what is found in `clients` has been
      // through it. The label and the document entry are filled in alongside.
      manager.clients.emplace(key, std::move(*started));
      manager.labels[key] = def.binary;
      // The bare index expression creates an empty entry for the new server, which has been given
      // no documents yet.
      manager.open_documents[key];
      out.records.push_back({StartedStatus{key}, id, def.name});
      out.server_keys.push_back(key);
      continue;
    }
    const LspError& f = started.error();
    log::error("qor::lsp::manager", "failed to spawn {}: {}", def.name, f.message());
    ServerStartStatus status = SpawnFailed{def.binary, f.message()};
    manager.spawn_failures.insert_or_assign(key, status);
    out.records.push_back({std::move(status), id, def.name});
  }
  return out;
}

}  // namespace

// Explains from the stored failures why a file lacks servers, without starting anything. Roots are
// worked out again in order to rebuild the keys. The text is empty when nothing failed, and a
// server not yet tried is not mentioned.
std::string describe_start_failures(const LspManager& manager, const fs::path& file, const config::Config& config) {
  std::vector<std::string> clauses;
  for (const ServerDef& def : servers_for_file(file, config)) {
    auto root = workspace_root_for(def, file, config);
    if (!root) {
      clauses.push_back(
          fmt::format("{}: no workspace root (looked for: {})", def.name, fmt::join(def.root_markers, ", ")));
      continue;
    }
    auto failed = manager.spawn_failures.find(ServerKey{def.kind, *root});
    if (failed == manager.spawn_failures.end()) continue;
    if (const auto* missing = std::get_if<BinaryNotInstalled>(&failed->second)) {
      clauses.push_back(fmt::format("{} is not installed ({})", missing->binary, where_looked(*missing)));
    } else if (const auto* spawn = std::get_if<SpawnFailed>(&failed->second)) {
      clauses.push_back(fmt::format("{} failed to start, and is tried again after the next configure: {}",
                                    spawn->binary, spawn->reason));
    }
  }
  return fmt::format("{}", fmt::join(clauses, "; "));
}

// An error from one server is logged and the loop continues, so the others are still asked to
// stop. The clients are destroyed after the loop, which leaves the map intact while it is being
// walked.
void shutdown_all(LspManager& manager) {
  for (auto& [key, c] : manager.clients) {
    if (auto r = c->shutdown(); !r)
      log::error("qor::lsp::manager", "error shutting down {}: {}", key.debug(), r.error().message());
  }
  manager.clients.clear();
}

}  // namespace qor::lsp::manager
