/*
 * Turns the words after the subcommand into a MigrateArgs, or into an error text. One pass
 * collects the options in any order; only then are the required ones checked, so a bad word is
 * reported before a missing option. A help request also returns through the error side.
 */
#include "migrate_storage/migrate_storage.h"

#include <fmt/format.h>

namespace qor::migrate_storage {

const std::string_view kUsage =
    "Usage: qor migrate-storage --from <legacy_root> --to <new_root> --harness <opencode|pi> --log <log_file>\n"
    "       qor migrate-storage --status --to <new_root> --harness <opencode|pi>\n"
    "\n"
    "Blocking one-shot migration from legacy QOR storage into the Quillbern-rooted layout.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (including idempotent already-migrated/no-op; missing legacy source is a no-op)\n"
    "  1  source unreadable\n"
    "  2  insufficient disk space during preflight\n"
    "  3  migration lock contention\n"
    "  4  migration in progress / partial marker state\n"
    "  5  migration failed; inspect the log file";

tl::expected<MigrateArgs, std::string> parse_args(const std::vector<std::string>& args) {
  MigrateArgs out;
  // Held apart from the result because its plain fields cannot show whether the option was given.
  std::optional<std::string> to, harness;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--status") {
      out.status = true;
      continue;
    }
    if (a == "-h" || a == "--help") return tl::unexpected(std::string(kUsage));
    if (a == "--from" || a == "--to" || a == "--log" || a == "--harness") {
      if (i + 1 >= args.size()) return tl::unexpected(fmt::format("missing value for {}", a));
      // Takes the next word whatever it looks like: `--log --status` sets the log to "--status"
      // and leaves status mode off. A repeated option overwrites the earlier value.
      const std::string& v = args[++i];
      if (a == "--from") {
        out.from = v;
      } else if (a == "--to") {
        to = v;
      } else if (a == "--log") {
        out.log = v;
      } else {
        auto h = config::parse_harness(v);
        if (!h) {
          return tl::unexpected(fmt::format(
              "invalid harness: unsupported harness '{}'; expected 'opencode' or 'pi'\n\n{}", v, kUsage));
        }
        harness = v;
        out.harness = *h;
      }
      continue;
    }
    return tl::unexpected(fmt::format("unknown argument: {}\n\n{}", a, kUsage));
  }
  if (!to) return tl::unexpected(fmt::format("missing required --to\n\n{}", kUsage));
  if (!harness) return tl::unexpected(fmt::format("missing required --harness\n\n{}", kUsage));
  // A status report needs only the target and harness; a given `--from` is kept and adds the
  // source marker fields to the report.
  if (!out.status) {
    if (!out.from) return tl::unexpected(fmt::format("missing required --from\n\n{}", kUsage));
    if (!out.log) return tl::unexpected(fmt::format("missing required --log\n\n{}", kUsage));
  }
  out.to = std::move(*to);
  return out;
}

}  // namespace qor::migrate_storage
