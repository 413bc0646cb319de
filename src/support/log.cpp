/*
 * Decides which log records pass and writes those that do as single escaped lines. init reads the
 * filter text from the environment and hands it to init_with_filter, which parses it and publishes
 * the result through an atomic pointer that enabled loads on each call. write does not look at the
 * filter, so callers ask enabled first, as the header's log template does. One mutex guards the
 * sink and the output; filter changes do not take it.
 */
#include "support/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/text.h"

namespace qor::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;  // longest target first
  // The highest level a directive grants, so enabled can refuse a record above it without walking
  // the list.
  Level max_level = Level::Off;
};

// Replaced whole by init; readers take a copy of the pointer, so no lock on the hot path. Both are
// never destroyed: a detached worker (the symbol pre-warm) may still log while the process exits.
std::atomic<std::shared_ptr<const Filter>>& g_filter = *new std::atomic<std::shared_ptr<const Filter>>();
std::mutex& g_write_mu = *new std::mutex();
void (*g_sink)(std::string_view) = nullptr;

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Filter parse_filter(std::string_view spec, std::string& warnings) {
  Filter f;
  // A "/regex" suffix of the usual syntax is not supported; it is reported and dropped.
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    warnings += fmt::format("warning: invalid logging spec '{}', ignoring it\n", spec.substr(slash));
    // Everything from the first slash goes, later directives too: "info/x,a=debug" leaves "info".
    spec = spec.substr(0, slash);
  }
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    std::string_view part = trim(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives.push_back({"", *lvl});
      } else {
        f.directives.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view name = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    auto lvl = value.find('=') == std::string_view::npos ? parse_level(value) : std::nullopt;
    if (!lvl) {
      warnings += fmt::format("warning: invalid logging spec '{}', ignoring it\n", part);
      continue;
    }
    // "=warn" has an empty name and so applies to every target, as a bare "warn" does.
    f.directives.push_back({std::string(name), *lvl});
  }
  if (f.directives.empty()) f.directives.push_back({"", Level::Error});
  // Longest target first; among equal targets the later directive wins.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // The backward walk meets the later of two equal targets first: of "a=info,a=debug" only Debug
  // is kept. It also leaves the shortest targets first, hence the second sort.
  for (auto it = f.directives.rbegin(); it != f.directives.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives = std::move(unique);
  for (const auto& d : f.directives) f.max_level = std::max(f.max_level, d.level);
  return f;
}

}  // namespace

void init_with_filter(std::string_view spec, std::string* warnings_out) {
  std::string warnings;
  auto filter = std::make_shared<const Filter>(parse_filter(spec, warnings));
  // The filter is complete before it is published; a thread inside enabled keeps the old one alive
  // until it is done.
  g_filter.store(std::move(filter));
  if (warnings.empty()) return;
  if (warnings_out) {
    *warnings_out += warnings;
  } else {
    std::fputs(warnings.c_str(), stderr);
  }
}

void init() {
  const char* spec = std::getenv("QOR_LOG");
  // The style variable is read for compatibility only; lines carry no colour either way.
  (void)std::getenv("QOR_LOG_STYLE");
  // Set but empty is not the same as unset: it reaches parse_filter as empty text and ends at the
  // Error default, not at Info.
  init_with_filter(spec ? spec : "info");
}

void set_sink_for_test(void (*sink)(std::string_view)) {
  std::lock_guard lk(g_write_mu);
  g_sink = sink;
}

bool enabled(Level level, std::string_view target) {
  auto filter = g_filter.load();
  if (!filter || level > filter->max_level) return false;
  for (const auto& d : filter->directives) {
    // The first match is the longest and decides even when it refuses: under "info,off-target=off"
    // an error for off-target is dropped. The match is on plain text, so "qor::ls" covers
    // "qor::lsp" too.
    if (target.substr(0, d.target.size()) == d.target) return level <= d.level;
  }
  // Reached when no directive fits: "qor::lsp=debug" alone silences the other targets.
  return false;
}

std::string_view prefix_for_target(std::string_view target) {
  if (target.rfind("qor::lsp", 0) == 0 || target.rfind("qor_lsp", 0) == 0) return "[qor-lsp]";
  return "[qor]";
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Bytes that are not UTF-8 are shown, not passed through to the terminal.
      std::size_t n = text::utf8_sequence_length(text, i);
      // Only the one bad byte is escaped; the scan takes up again at the next byte, which may
      // start a good sequence.
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

void write(Level /*level*/, std::string_view target, std::string_view message) {
  // Built before the lock to keep the locked part short. The line feed is added after escaping, so
  // it is the only one in the line.
  std::string line = fmt::format("{} {}\n", prefix_for_target(target), escape_control(message));
  std::lock_guard lk(g_write_mu);
  if (g_sink) {
    // The lock is held here, so a sink must not log: write would lock g_write_mu again on the same
    // thread.
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qor::log
