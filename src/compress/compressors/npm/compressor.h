// The npm compressor: chosen by a command line whose first word is "npm", never by output alone,
// and asked only after every other compressor (npm runs the other tools). Installs and publishes
// keep their summary, their errors, their last lines and a few deprecation warnings; audits their
// first ten advisories and the totals; every other sub-command gets the default treatment.
// Stateless; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::npm {

// The sub-command words looked for after "npm", past its options and their values.
inline constexpr std::array<std::string_view, 54> kSubcommands = {
    "install", "i",      "ci",     "uninstall", "remove",  "rm",       "update", "up",        "audit",
    "outdated", "publish", "pack",  "run",       "run-script", "test", "t",      "start",     "stop",
    "restart", "exec",   "x",      "init",      "create",  "build",    "link",   "unlink",    "view",
    "info",    "show",   "config", "help",      "version", "search",   "ls",     "list",      "ping",
    "whoami",  "login",  "logout", "dedupe",    "dist-tag", "team",    "owner",  "doctor",    "fund",
    "explain", "diff",   "rebuild", "deprecate", "hook",   "org",      "profile", "set-script", "pkg",
};

class NpmCompressor final : public Compressor {
 public:
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  bool is_fallback() const override { return true; }
};

// Whether the line, its leading white space aside, is part of an install's or an audit's closing
// summary ("audited 120 packages", "found 0 vulnerabilities", "+ pkg@1.0.0", ...).
bool is_summary_line(std::string_view line);

// Fetch, timing and verbose lines go; errors and summary lines stay wherever they are, as do the
// last five lines and the first five deprecation warnings (then a count of the others). The
// level-named prefixes of newer npm ("npm error", "npm warn deprecated") count as the old ones.
std::string compress_install(std::string_view output);

// Everything up to the eleventh advisory heading, then only the totals and "npm audit fix" lines,
// and a count of the advisories left out.
std::string compress_audit(std::string_view output);

}  // namespace qor::compress::npm
