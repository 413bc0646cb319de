/*
 * Tracks server processes so that they can be killed together, and turns what a server wrote to
 * stderr into text for error messages. One loop reads the pipe and fills a bounded list of lines;
 * the other functions join that list, wait briefly for it to fill, indent it and pick a hint from
 * it. The registry and the tail each have their own mutex, since they may be used from several
 * threads.
 */
#include "lsp/server_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/text.h"

namespace qor::lsp::manager {

// The pid has to lead its own process group, because kill_all signals the group of that number.
void ChildRegistry::register_pid(pid_t pid) {
  std::lock_guard lk(mu_);
  pids_.insert(pid);
}

// Has to happen once the child is gone for good: the system may reuse the number, and kill_all
// would then signal a stranger's group.
void ChildRegistry::unregister(pid_t pid) {
  std::lock_guard lk(mu_);
  pids_.erase(pid);
}

// Copies the pids under the lock and signals after releasing it. The pids stay registered, and
// only groups that could be signalled are counted, so one that has already gone adds nothing.
std::size_t ChildRegistry::kill_all() {
  std::vector<pid_t> ids;
  {
    std::lock_guard lk(mu_);
    ids.assign(pids_.begin(), pids_.end());
  }
  std::size_t killed = 0;
  for (pid_t id : ids) {
    if (::killpg(id, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace qor::lsp::manager

namespace qor::lsp::client {

namespace {

// The end of `s` from byte `from`, moved forward to the next character boundary.
std::string_view utf8_tail(std::string_view s, std::size_t from) {
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  // Bytes of the form 10xxxxxx continue a character and are skipped. In "é" (C3 A9) a start at 1
  // moves to 2, so no half character is kept.
  return s.substr(from);
}

}  // namespace

// Runs until end of file, a read error or a line that is not valid UTF-8, then closes fd, which it
// therefore owns. The shared pointer keeps the tail alive for as long as the loop runs.
void stderr_tail_loop(std::shared_ptr<StderrTail> tail, int fd) {
  char buf[8192];
  std::string pending;
  bool done = false;
  auto store = [&](std::string line) -> bool {
    if (!text::is_valid_utf8(line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Keeps the end of a long line, at most 4096 bytes after the dots. The cut is made before the
    // lock is taken, so readers wait only for the list update.
    if (line.size() > StderrTail::kMaxLineBytes) line = "..." + std::string(utf8_tail(line, line.size() - 4096));
    std::lock_guard lk(tail->mu);
    if (tail->lines.size() >= StderrTail::kMaxLines) tail->lines.pop_front();
    tail->lines.push_back(std::move(line));
    return true;
  };
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Output that ends without a newline is still stored, as it may be the last words of a
      // crashing server.
      if (!pending.empty()) store(std::move(pending));
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      if (!store(pending.substr(start, nl + 1 - start))) {
        done = true;
        break;
      }
      start = nl + 1;
    }
    // Drops the stored lines in one go after the scan; the unfinished rest stays and is completed
    // by the next read.
    pending.erase(0, start);
    // A line that never ends is cut at a bound well above what the tail keeps of it, so a server
    // flooding one endless line cannot grow our memory.
    if (!done && pending.size() > 4 * StderrTail::kMaxLineBytes) {
      pending.erase(0, pending.size() - (StderrTail::kMaxLineBytes + 4));
      pending.insert(0, "...");
    }
  }
  ::close(fd);
}

std::string stderr_tail_text(StderrTail& tail) {
  std::lock_guard lk(tail.mu);
  std::string out;
  for (std::size_t i = 0; i < tail.lines.size(); ++i) {
    if (i) out += '\n';
    out += tail.lines[i];
  }
  return out;
}

// Gives the reading loop up to about 100 ms (10 rounds of 10 ms) to catch up with a server that
// has just failed. It returns without a signal if nothing came, and a lone blank line counts as
// nothing.
void wait_for_stderr(StderrTail& tail) {
  for (int i = 0; i < 10; ++i) {
    if (!stderr_tail_text(tail).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Limits the text to 2048 bytes, dots included, and indents each line by two spaces. Of 3000 bytes
// it keeps those from 955 on, or slightly fewer if that falls inside a character.
std::string format_stderr_tail(std::string_view text) {
  std::string kept;
  if (text.size() > 2048)
    kept = "..." + std::string(utf8_tail(text, text.size() - 2045));
  else
    kept = std::string(text);
  std::string out;
  std::string_view rest(kept);
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    out += "  ";
    out += line;
    first = false;
    // Text ending in a newline leaves rest empty and stops at the loop condition, so no blank
    // indented line is added at the end.
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

// Tries the most specific causes first: a missing Node module, then a rustup proxy without its
// component, and otherwise a general pointer to the stderr text.
std::string package_manager_hint(std::string_view name, std::string_view text) {
  if (text.find("MODULE_NOT_FOUND") != std::string_view::npos ||
      text.find("Cannot find module") != std::string_view::npos) {
    const std::string lower = text::ascii_lower(text);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    const char* pm = "npm";
    // pnpm is tested before yarn because the bare word "yarn" matches anywhere in the text, even
    // in a pnpm path.
    if (has(".pnpm/") || has(".pnpm\\") || has("/pnpm/"))
      pm = "pnpm";
    else if (has(".yarn/") || has(".yarn\\") || has("/yarn/") || has("yarn"))
      pm = "yarn";
    return fmt::format(
        "Your package-manager shim resolves to a missing file. Try reinstalling: {} install -g {} --force. Common "
        "cause: hard-link breakage from fs migration or store prune.",
        pm, name);
  }
  constexpr std::string_view kUnknown = "Unknown binary '";
  if (auto at = text.find(kUnknown); at != std::string_view::npos) {
    auto start = at + kUnknown.size();
    auto end = text.find('\'', start);
    // The word "toolchain" must appear too, and the quoted name must not be empty. The command
    // uses the name from the message, not `name`: "Unknown binary 'rust-analyzer'" leads to
    // "rustup component add rust-analyzer".
    if (end != std::string_view::npos && end > start && text.find("toolchain") != std::string_view::npos) {
      auto bin = text.substr(start, end - start);
      return fmt::format("'{}' is a rustup proxy but the component is not installed. Install it: rustup component add {}",
                         bin, bin);
    }
  }
  return fmt::format("Hint: see stderr above for '{}' failure details.", name);
}

}  // namespace qor::lsp::client
