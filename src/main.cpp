// qor: the process entry. Chooses the mode from the command line (version line, storage
// migration, warm-up, or the bridge) and builds the bridge's runtime before its request loop.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "bash_background/module.h"
#include "bridge/request_loop.h"
#include "bridge/signals.h"
#include "bridge/stdin_reader.h"
#include "cli/warmup.h"
#include "compress/module.h"
#include "support/stdout_writer.h"
#include "context/context.h"
#include "support/log.h"
#include "migrate_storage/migrate_storage.h"
#include "migrate_storage/run.h"
#include "support/text.h"
#include "support/version.h"

namespace {

int run_migrate_storage(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(qor::text::to_utf8_lossy(argv[i]));
  auto parsed = qor::migrate_storage::parse_args(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  return qor::migrate_storage::run_migration(*parsed, qor::migrate_storage::MigrateOptions{});
}

int run_warmup(int argc, char** argv) {
  // Raw bytes: the mode refuses arguments that are not valid UTF-8 itself.
  std::vector<std::string> args(argv + 2, argv + argc);
  return qor::cli::warmup::run(args);
}

int run_bridge() {
  qor::log::info("qor", "started, pid {}", ::getpid());

  qor::context::AppContext ctx;

  if (auto r = qor::bridge::install_signal_handling(ctx.modules.signal_teardowns()); !r) {
    qor::log::error("qor", "failed to install signal handlers: {}", r.error());
  }
  // Built-in output filters apply from the first task on, before any configure.
  ctx.module<qor::compress::Module>().load_filters_once(ctx.env());
  ctx.module<qor::bash_background::Module>().registry->set_compression_hook(
      [pipeline = ctx.module<qor::compress::Module>().make_pipeline()](
          std::string_view command, std::string output, qor::compress::TaskFacts facts) {
        return pipeline->compress_command_output(command, std::move(output), facts);
      });

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  ctx.frame_sink_slot->install(qor::bridge::make_frame_sink(ctx.stdout_writer, shutdown));

  auto [tx, rx] = qor::make_channel<qor::bridge::StdinItem>();
  qor::bridge::StdinReader stdin_reader(std::move(tx));

  if (shutdown->load()) {
    qor::bridge::shutdown_bridge(ctx);
    return 0;
  }
  return qor::bridge::run_request_loop(ctx, std::move(rx), shutdown);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with EPIPE for the writer to handle, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-V") {
      std::printf("qor %s\n", qor::kVersion);
      return 0;
    }
  }
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "migrate-storage") return run_migrate_storage(argc, argv);

  qor::log::init();
  try {
    if (first == "warmup") return run_warmup(argc, argv);
    return run_bridge();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "qor: failed to spawn thread: %s\n", e.what());
    return 1;
  }
}
