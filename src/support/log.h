// The logging facade: one line per record on standard error, "[qor] " or "[qor-lsp] " then the
// calling thread's session prefix and the message. No timestamp, level or colour.
//
// The level filter comes from QOR_LOG ("info" when unset), in the usual directive form:
// "warn", "qor::lsp=debug", "info,qor::lsp::client=trace,off-target=off". A directive without a
// level enables everything for its target; the longest matching target wins. Parts that cannot
// be read are reported once on stderr and ignored. QOR_LOG_STYLE ("auto", "always", "never") is
// accepted for compatibility; lines are never coloured.
//
// Control characters in a message are escaped, so a logged value cannot start a forged line.
// Records logged before init() are dropped. Thread-safe: each record is written whole.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/log_ctx.h"

namespace qor::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the process-wide logger from the environment (QOR_LOG, QOR_LOG_STYLE).
void init();
// Installs the logger from explicit filter text; warnings about unreadable parts of it go
// to `warnings_out` (stderr when null). For tests and for init().
void init_with_filter(std::string_view spec, std::string* warnings_out = nullptr);
// Where finished lines go: stderr by default; tests capture them.
void set_sink_for_test(void (*sink)(std::string_view line));

bool enabled(Level level, std::string_view target);
// Writes one record: prefix by target, the message with control characters escaped.
void write(Level level, std::string_view target, std::string_view message);

// "[qor]" or "[qor-lsp]" for a target.
std::string_view prefix_for_target(std::string_view target);
// Escapes control characters (and DEL) so the text stays on one line.
std::string escape_control(std::string_view text);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, log_ctx::session_prefix() + fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace qor::log
