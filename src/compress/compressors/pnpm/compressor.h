// The pnpm compressor: chosen by a command line whose first word is "pnpm", never by output alone,
// and asked only after every other compressor (pnpm runs the other tools). Installs, adds and
// removes keep their errors, two progress lines, one "Already up-to-date", the dependency headings
// and the closing "Done in" line; every other sub-command gets the default treatment. Stateless;
// any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::pnpm {

// The sub-command words looked for after "pnpm", past its options and their values.
inline constexpr std::array<std::string_view, 58> kSubcommands = {
    "install",  "i",        "add",    "remove",       "rm",           "uninstall", "un",     "update",
    "up",       "upgrade",  "outdated", "audit",      "outdated-of",  "publish",   "pack",   "run",
    "test",     "t",        "exec",   "x",            "dlx",          "create",    "init",   "build",
    "start",    "link",     "unlink", "view",         "info",         "show",      "config", "help",
    "version",  "ls",       "list",   "list-modules", "list-bin",     "ping",      "whoami", "login",
    "logout",   "deploy",   "dedupe", "fetch",        "import",       "patch",     "patch-commit",
    "patch-remove", "prune", "rebuild", "recursive",  "root",         "store",     "why",    "doctor",
    "env",      "server",   "setup",
};

class PnpmCompressor final : public Compressor {
 public:
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  bool is_fallback() const override { return true; }
};

// The install treatment. Errors are kept in every form pnpm prints them: a line beginning
// "ERR_PNPM_", a lifecycle script's "ELIFECYCLE" line, and the report that begins
// "Error: ERR_PNPM_" with its reason on the lines after it (kept to the end). An output of which no
// line is kept, unless blank, gets the default treatment rather than vanishing.
std::string compress_install(std::string_view output);

}  // namespace qor::compress::pnpm
