// The configure warnings probe: after a configure, finds which formatters, checkers and language
// server executables the new configuration relies on but the machine lacks, and sends one
// message with a warning (and an install hint) per missing tool. The idle tick turns the message
// into a "configure_warnings" frame (declared here) when its generation is still the current one.
//
// The probe only reads: its own copies of the configuration and root, and the file system (a
// `ruff --version` may run). It changes no context state, writes no file and logs nothing; every
// failure counts as "missing" or "absent". It does not cache across runs.
//
// Threading: `start_warnings_probe` runs the probe on a thread of its own that is never joined;
// its only link to the main thread is one send on the configure-warnings channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/channel.h"
#include "support/log_ctx.h"
#include "support/push_frame.h"
#include "support/stdout_writer.h"

namespace qor::format::probe {

struct ConfigureWarningsFrame {
  std::optional<std::string> session_id;
  std::string project_root;
  std::uint64_t source_file_count = 0;
  bool source_file_count_exceeds_max = false;
  std::uint64_t max_callgraph_files = 0;
  std::vector<nlohmann::json> warnings;
};

bridge::PushFrame to_frame(const ConfigureWarningsFrame& f);

// Tool warnings computed after a configure, tagged with that configure's generation so that the
// warnings of a superseded configure are never shown.
struct ConfigureWarningsMessage {
  std::uint64_t generation = 0;
  ConfigureWarningsFrame frame;
};

// The probe's slot in the context: its channel and the generation that tells a current
// configure's warnings from a superseded one's.
struct ConfigureWarnings {
  ConfigureWarnings();
  // Incremented by every successful configure; results of an older generation are dropped.
  std::atomic<std::uint64_t> generation{0};
  // The warnings probe sends on clones of the sender; the idle tick drains the receiver.
  Sender<ConfigureWarningsMessage> tx;
  Receiver<ConfigureWarningsMessage> rx;
};

// Sends every queued message of the current generation as a "configure_warnings" frame and drops
// (and logs) those of a superseded configure. Never blocks.
void deliver_configure_warnings(ConfigureWarnings& warnings, const bridge::FrameSinkSlot& frames);

// Everything one probe run reads, moved into its thread.
struct WarningsProbeInput {
  Sender<ConfigureWarningsMessage> tx;
  std::filesystem::path root;
  config::Config config;                  // a copy of the record configure installed
  log_ctx::Tag session;                   // the request's session: the thread's log tag and the frame's
  std::uint64_t max_callgraph_files = 0;  // as configure settled it
  std::uint64_t generation = 0;           // the configure generation the warnings belong to
};

// One tool the configuration expects. Only a required one can be reported missing.
struct ToolCandidate {
  std::string tool;
  std::string source;  // what asks for it ("formatter config", "biome.json"), quoted in the hint
  bool required = true;
};

// One missing formatter or checker.
struct ToolWarning {
  std::string kind;  // "formatter_not_installed" or "checker_not_installed"
  std::string language;
  std::string tool;
  std::string hint;
};

// Tool name -> available, shared by the formatter and checker passes of one run.
using ToolCache = std::map<std::string, bool, std::less<>>;

// Starts the probe on a detached thread. Throws std::runtime_error("failed to spawn thread") when
// no thread can be created.
void start_warnings_probe(WarningsProbeInput input);

// The thread body: runs the probe under the input's session tag and sends its message.
void run_warnings_probe(WarningsProbeInput input);

// The probe proper, without the send: the message for the input.
ConfigureWarningsMessage collect_configure_warnings(const WarningsProbeInput& input);

// The warning for a missing required candidate; resolves each tool at most once per cache.
std::optional<ToolWarning> probe_tool(std::string_view kind, std::string_view language, const ToolCandidate& candidate,
                                      const std::optional<std::filesystem::path>& root, ToolCache& cache);

// How to install a tool, by its exact name.
std::string install_hint(std::string_view tool);

}  // namespace qor::format::probe
