/*
 * Walks a project after a configure, works out which formatters, checkers and language servers its
 * files and settings call for, and builds one message with a warning for those that cannot be
 * found. start_warnings_probe moves the input into a detached thread, where run_warnings_probe
 * collects the message and sends it on the channel. Tool warnings come from the set of languages
 * met in the walk, server warnings from the files themselves. On the receiving side
 * deliver_configure_warnings drains the channel and compares each message's generation with the
 * current one before it becomes a frame. The lookup caches live for one run and are touched by
 * that run's thread alone.
 */
#include "format/warnings_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "format/checker.h"
#include "format/select.h"
#include "format/tool.h"
#include "ignore/project_walk.h"
#include "lsp/manager.h"
#include "lsp/servers.h"
#include "parser/languages.h"
#include "support/json_writer.h"
#include "support/log.h"

namespace qor::format::probe {

// Both ends come from one make_channel call, so they are assigned in the body; separate member
// initialisers would produce two unrelated channels.
ConfigureWarnings::ConfigureWarnings() {
  auto [sender, receiver] = make_channel<ConfigureWarningsMessage>();
  tx = std::move(sender);
  rx = std::move(receiver);
}

// The warnings are already JSON objects and go into the line as they are, so their order here is
// the order collect_configure_warnings gave them.
bridge::PushFrame to_frame(const ConfigureWarningsFrame& f) {
  bridge::PushFrame out;
  json_writer::ObjectWriter(out.line)
      .member("type", "configure_warnings")
      .nullable("session_id", f.session_id)
      .member("project_root", f.project_root)
      .member("source_file_count", f.source_file_count)
      .member("source_file_count_exceeds_max", f.source_file_count_exceeds_max)
      .member("max_callgraph_files", f.max_callgraph_files)
      .member("warnings", f.warnings);
  return out;
}

void deliver_configure_warnings(ConfigureWarnings& warnings, const bridge::FrameSinkSlot& frames) {
  std::vector<ConfigureWarningsMessage> queued;
  std::optional<ConfigureWarningsMessage> msg;
  while (warnings.rx.try_recv(msg) == RecvStatus::Value) queued.push_back(std::move(*msg));
  // Read once, after the drain, so the whole batch is judged against the same generation. With
  // messages of generations 3 and 4 queued and 4 current, the first is logged and dropped and the
  // second is sent.
  const std::uint64_t current = warnings.generation.load();
  for (auto& m : queued) {
    if (m.generation != current) {
      log::info("qor", "dropping stale configure_warnings for generation {} (current {})", m.generation, current);
      continue;
    }
    // The message has already left the channel, so without a sink it is gone; it is not queued
    // again for a later tick.
    if (auto sink = frames.get()) (*sink)(to_frame(m.frame));
  }
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// These strings are the "kind" of a warning and also its first sort key, so checker warnings
// precede formatter warnings in the frame.
constexpr std::string_view kFormatterMissing = "formatter_not_installed";
constexpr std::string_view kCheckerMissing = "checker_not_installed";

// The formatters a language calls for: the explicit setting when there is one (it alone decides,
// whatever format_on_edit says), else the project's configuration files when formatting is on.
std::vector<ToolCandidate> formatter_candidates(parser::LangId lang, const std::string& key,
                                                const config::Config& cfg) {
  if (auto it = cfg.formatter.find(key); it != cfg.formatter.end()) {
    // A setting that names no known formatter yields no candidate at all, and detection is not
    // tried as a fallback.
    if (!format::is_named_formatter(it->second)) return {};
    return {{it->second, "formatter config", true}};
  }
  if (!cfg.format_on_edit) return {};
  std::vector<ToolCandidate> out;
  // report_missing becomes the candidate's required flag, which lets detection propose a tool
  // whose absence probe_tool passes over in silence.
  for (const auto& d : format::detect_formatters(lang, cfg.project_root))
    out.push_back({std::string(d.tool), std::string(d.source), d.report_missing});
  return out;
}

// Likewise for checkers; detection needs validate_on_edit "syntax" or "full".
std::vector<ToolCandidate> checker_candidates(parser::LangId lang, const std::string& key, const config::Config& cfg) {
  if (auto it = cfg.checker.find(key); it != cfg.checker.end()) {
    if (!format::is_named_checker(it->second)) return {};
    return {{it->second, "checker config", true}};
  }
  // An unset mode counts as "off", so without an explicit checker nothing is detected.
  const std::string mode = cfg.validate_on_edit.value_or("off");
  if (mode != "syntax" && mode != "full") return {};
  std::vector<ToolCandidate> out;
  for (const auto& d : format::detect_checkers(lang, cfg.project_root))
    out.push_back({std::string(d.tool), std::string(d.source), d.report_missing});
  return out;
}

json tool_warning_json(const ToolWarning& w) {
  return json{{"kind", w.kind}, {"language", w.language}, {"tool", w.tool}, {"hint", w.hint}};
}

// Runs the formatter candidates and then the checker candidates of each language through
// probe_tool, sharing one cache, and returns the distinct warnings in a fixed order.
std::vector<json> tool_warnings(const std::set<parser::LangId>& langs, const config::Config& cfg) {
  ToolCache cache;
  // The kind is part of the key, so a missing tool that is both formatter and checker of a
  // language, as ruff can be, gives two warnings although it is looked up once.
  std::set<std::tuple<std::string, std::string, std::string>> warned;
  std::vector<ToolWarning> found;
  auto probe_all = [&](std::string_view kind, const std::string& key, const std::vector<ToolCandidate>& candidates) {
    for (const auto& c : candidates) {
      auto w = probe_tool(kind, key, c, cfg.project_root, cache);
      // The TypeScript, TSX and JavaScript languages share one key: one warning per tool.
      if (w && warned.emplace(w->kind, w->language, w->tool).second) found.push_back(std::move(*w));
    }
  };
  for (parser::LangId lang : langs) {
    const std::string key = format::config_language_key(lang);
    probe_all(kFormatterMissing, key, formatter_candidates(lang, key, cfg));
    probe_all(kCheckerMissing, key, checker_candidates(lang, key, cfg));
  }
  // No two entries share all three keys, because the set above removed duplicates, so the order is
  // fully determined and does not depend on the order of the languages.
  std::sort(found.begin(), found.end(), [](const ToolWarning& a, const ToolWarning& b) {
    return std::tie(a.kind, a.language, a.tool) < std::tie(b.kind, b.language, b.tool);
  });
  std::vector<json> out;
  for (const auto& w : found) out.push_back(tool_warning_json(w));
  return out;
}

// Server executables: each binary is looked up at most once per run.
class ServerProbe {
 public:
  explicit ServerProbe(const config::Config& cfg) : cfg_(cfg) {}

  // Called for every file with each server of its extension. A server is settled by the first file
  // that reaches a verdict, and handled_ makes the later calls return at once.
  void builtin(const lsp::manager::ServerDef& def, const fs::path& file) {
    if (handled_.count({def.kind.id(), def.binary})) return;
    // An installation of this binary is under way, so its absence now is no reason to warn.
    // Marking it handled keeps the remaining files from asking again.
    if (cfg_.lsp_inflight_installs.count(def.binary)) {
      handled_.emplace(def.kind.id(), def.binary);
      return;
    }
    // For these binaries no workspace root is required: one file of a matching type is enough to
    // report a missing one.
    if (cfg_.lsp_auto_install_binaries.count(def.binary)) {
      handled_.emplace(def.kind.id(), def.binary);
      if (missing(def.binary)) add(def.binary, def.binary, install_hint(def.binary));
      return;
    }
    // Any other server counts once a request on one of the project's files would start it: those
    // whose root markers are nowhere (a linter without its configuration file) stay silent.
    if (!lsp::manager::workspace_root_for(def, file, cfg_)) return;
    // Marked only once a root was found. If a/x has no root marker above it but b/y has one, the
    // call for a/x returns earlier without a mark, and the call for b/y can still probe the
    // server. Marking before the root test would lose that warning.
    handled_.emplace(def.kind.id(), def.binary);
    auto located = lsp::manager::locate_server_binary(def, cfg_);
    if (located) return;
    add(def.binary, def.binary,
        fmt::format("{} serves the project's .{} files but was not found ({}). {}", def.binary,
                    lsp::manager::file_extension(file), lsp::manager::where_looked(located.error()),
                    install_hint(def.binary)));
  }

  // Handles a server from the configuration, whether or not the project has files for it. The
  // warning carries the entry's id as server, where a built-in one repeats the binary name.
  void custom(const config::LspServerConfig& entry) {
    if (entry.binary.empty() || entry.disabled) return;
    // Two entries with the same id and binary count once; the same binary under another id gets a
    // warning of its own, though missing() looks it up a single time.
    if (!handled_.emplace(entry.id, entry.binary).second) return;
    if (cfg_.lsp_inflight_installs.count(entry.binary)) return;
    if (missing(entry.binary)) add(entry.id, entry.binary, install_hint(entry.binary));
  }

  // Sorted by their compact text, which with keys in byte order orders them by binary first.
  std::vector<json> take_sorted() {
    // Moves the warnings out, so call it once, after the last builtin() and custom() call. The
    // text is computed before the object is moved, since std::move in the argument list is just a
    // cast and the pair is built afterwards.
    std::vector<std::pair<std::string, json>> keyed;
    for (auto& w : warnings_) keyed.emplace_back(w.dump(), std::move(w));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json> out;
    for (auto& [text, w] : keyed) out.push_back(std::move(w));
    return out;
  }

 private:
  // Looks the binary up on the first question and files the name in found_ or missing_; later
  // questions are answered from those sets. A name is in at most one of them.
  bool missing(const std::string& binary) {
    if (!found_.count(binary) && !missing_.count(binary)) {
      if (lsp::manager::find_local_binary(binary, cfg_.project_root, cfg_.lsp_paths_extra)) {
        found_.insert(binary);
      } else {
        missing_.insert(binary);
      }
    }
    return missing_.count(binary) > 0;
  }

  void add(const std::string& server, const std::string& binary, std::string hint) {
    warnings_.push_back(
        json{{"kind", "lsp_binary_missing"}, {"server", server}, {"binary", binary}, {"hint", std::move(hint)}});
  }

  // Held by reference: the configuration must outlive the probe.
  const config::Config& cfg_;
  // Pairs of server id and binary that already have a verdict, shared by builtin() and custom().
  std::set<std::pair<std::string, std::string>> handled_;
  std::set<std::string> found_, missing_;
  std::vector<json> warnings_;
};

std::vector<json> server_warnings(const std::vector<std::string>& files, const config::Config& cfg) {
  ServerProbe probe(cfg);
  // The servers of a file depend only on its extension: ask once per extension. Their roots
  // depend on its directory, which the memo resolves once.
  lsp::manager::WorkspaceRootMemo roots;
  std::map<std::string, std::vector<lsp::manager::ServerDef>> builtins_by_extension;
  for (const auto& file : files) {
    const fs::path path(file);
    // The reference to the stored list stays valid while further extensions are added, and an
    // extension without servers keeps an empty list, so it is not asked for again.
    auto [defs, fresh] = builtins_by_extension.try_emplace(lsp::manager::file_extension(path));
    // Custom servers are left out of the list because the loop over cfg.lsp_servers below covers
    // them.
    if (fresh) {
      for (auto& def : lsp::manager::servers_for_file(path, cfg))
        if (def.kind.builtin() != lsp::manager::ServerKind::Builtin::Custom) defs->second.push_back(std::move(def));
    }
    // Every file is passed on, not just the first of its extension, because whether a server has a
    // workspace root depends on the file's directory.
    for (const auto& def : defs->second) probe.builtin(def, path);
  }
  for (const auto& entry : cfg.lsp_servers) probe.custom(entry);
  return probe.take_sorted();
}

}  // namespace

// Compares the exact, case-sensitive name with the table. A name that is not there gets the
// general sentence, so "foo" gives "Install `foo` and ensure it is on PATH."
std::string install_hint(std::string_view tool) {
  struct Row {
    std::string_view tool, hint;
  };
  static const Row kHints[] = {
      {"go",
       "Install Go from https://go.dev/dl/, or \xE2\x80\x94 if it's already installed \xE2\x80\x94"
       "ensure its bin directory is on PATH (Homebrew typically uses/opt/homebrew/bin on Apple Silicon, "
       "/usr/local/bin on Intel macOS).GUI-launched editors often don't inherit login-shell PATH."},
      {"tsc", "Run `npm install -D typescript` or install globally."},
      {"tsgo", "Run `npm install -D @typescript/native-preview` or install globally."},
      {"ruff", "Install: `pip install ruff` or your Python package manager equivalent."},
      {"deno", "Install Deno from https://deno.com/."},
      {"biome", "Run `bun add -d --workspace-root @biomejs/biome` or install globally."},
      {"oxfmt", "Run `npm install -D oxfmt` or install globally."},
      {"black", "Install: `pip install black` or your Python package manager equivalent."},
      {"cargo", "Install Rust from https://rustup.rs/."},
      {"gopls", "Install: `go install golang.org/x/tools/gopls@latest`"},
      {"rustfmt", "Install: `rustup component add rustfmt`"},
      {"pyright", "Install: `npm install -g pyright`"},
      {"pyright-langserver", "Install: `npm install -g pyright`"},
      {"prettier", "Run `npm install -D prettier` or install globally."},
      {"goimports", "Install: `go install golang.org/x/tools/cmd/goimports@latest`"},
      {"staticcheck", "Install: `go install honnef.co/go/tools/cmd/staticcheck@latest`"},
      {"rust-analyzer", "Install: `rustup component add rust-analyzer`"},
      {"bash-language-server", "Install: `npm install -g bash-language-server`"},
      {"yaml-language-server", "Install: `npm install -g yaml-language-server`"},
      {"typescript-language-server", "Install: `npm install -g typescript-language-server typescript`"},
  };
  for (const auto& row : kHints) {
    if (row.tool == tool) return std::string(row.hint);
  }
  return fmt::format("Install `{}` and ensure it is on PATH.", tool);
}

std::optional<ToolWarning> probe_tool(std::string_view kind, std::string_view language, const ToolCandidate& candidate,
                                      const std::optional<fs::path>& root, ToolCache& cache) {
  // Tested before the cache, so an optional tool costs no lookup and leaves no entry behind.
  if (!candidate.required) return std::nullopt;
  // The key is the tool name without the root, so one cache must serve one project root. The
  // formatter and checker passes of a run meet that condition.
  auto cached = cache.find(candidate.tool);
  if (cached == cache.end()) {
    // A ruff too old to format counts as missing, for the checker too: one answer per tool.
    bool available = format::resolve_tool_binary(candidate.tool, root).has_value() &&
                     (candidate.tool != "ruff" || format::detect_python_formatter(root));
    cached = cache.emplace(candidate.tool, available).first;
  }
  if (cached->second) return std::nullopt;
  return ToolWarning{std::string(kind), std::string(language), candidate.tool,
                     fmt::format("{} is configured in {} but was not found on PATH or in common install locations. {}",
                                 candidate.tool, candidate.source, install_hint(candidate.tool))};
}

// Walks the project once and uses the same file list for the count, the languages and the servers.
// A message is built even when nothing is missing; its warnings are then empty.
ConfigureWarningsMessage collect_configure_warnings(const WarningsProbeInput& input) {
  const auto files = ignore::collect_walk_files(ignore::project_walker(input.root), parser::is_source_path);
  std::set<parser::LangId> langs;
  for (const auto& f : files) {
    // A source file whose language is not recognised adds nothing to the set but still counts in
    // source_file_count.
    if (auto lang = parser::detect_lang_from_path(f)) langs.insert(*lang);
  }

  ConfigureWarningsMessage msg;
  msg.generation = input.generation;
  auto& frame = msg.frame;
  frame.session_id = input.session;
  frame.project_root = input.root.string();
  frame.source_file_count = files.size();
  // Strictly greater: with a maximum of 200, a project of 200 files does not exceed it and one of
  // 201 does.
  frame.source_file_count_exceeds_max = frame.source_file_count > input.max_callgraph_files;
  frame.max_callgraph_files = input.max_callgraph_files;
  // Tool warnings come first and server warnings follow; each group is sorted on its own, not the
  // list as a whole.
  frame.warnings = tool_warnings(langs, input.config);
  for (auto& w : server_warnings(files, input.config)) frame.warnings.push_back(std::move(w));
  return msg;
}

void run_warnings_probe(WarningsProbeInput input) {
  const log_ctx::Tag saved = log_ctx::current_session();
  log_ctx::set_session(input.session);
  ConfigureWarningsMessage msg = collect_configure_warnings(input);
  // A closed channel (the bridge is going away) drops the message.
  input.tx.send(std::move(msg));
  log_ctx::set_request_session(saved);
}

void start_warnings_probe(WarningsProbeInput input) {
  try {
    // The input is moved into the thread, which owns it from then on. A detached thread can
    // outlive the caller, so it must not be given references to the caller's data.
    std::thread(run_warnings_probe, std::move(input)).detach();
  } catch (const std::system_error&) {
    // std::thread reports a failed start as std::system_error; callers see one fixed message in
    // place of the platform's text.
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace qor::format::probe
