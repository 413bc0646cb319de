/*
 * Finds watched patterns in the output files of background tasks and builds the frames that report
 * matches and task ends. A scan has three steps: plan_scan copies the watches, offset, carry and
 * version, run_scan reads the file from that copy alone, and commit_scan writes the new position
 * back if the version still stands. The carry is the tail of the bytes already read, put in front
 * of the next ones so that a match can span two reads or two scans. Functions that change the
 * registry without locking registry.mu need it held by their caller when threads share the
 * registry; scan_without_lock, find_task_watches, forget_task and end_task_watches lock it
 * themselves.
 */
#include "bash_background/watches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "bash_background/completion_queue.h"
#include "bash_background/snapshot.h"
#include "lexical/pattern.h"
#include "support/fs_atomic.h"

namespace qor::bash_background::watches {
namespace fs = std::filesystem;

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed character at `i`, or 0 when the bytes there are not one.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to 0, as do stray
  // continuation bytes and everything above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Some lead bytes narrow the range of the second byte: after 0xE0 and 0xF0 the lower values
    // would be overlong forms, after 0xED the upper ones surrogates, and after 0xF4 they would
    // pass U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A character cut off by the end of the window counts as malformed, so its bytes are replaced
  // one by one. This check also keeps the reads below in bounds.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (!is_continuation(b(i + k))) return 0;
  return n;
}

// The window as text, with every invalid byte replaced by U+FFFD, and the way back from a text
// position to a byte of the window. Valid windows (the usual case) are used as they are.
class WindowText {
 public:
  explicit WindowText(std::string_view raw) {
    std::size_t i = 0;
    bool valid = true;
    while (i < raw.size()) {
      const std::size_t n = char_length(raw, i);
      if (n == 0) {
        valid = false;
        break;
      }
      i += n;
    }
    if (valid) {
      text_ = raw;
      return;
    }
    // The valid start is copied as it is and needs no jump, since text and window positions agree
    // up to the first invalid byte.
    owned_.assign(raw.substr(0, i));
    while (i < raw.size()) {
      const std::size_t n = char_length(raw, i);
      if (n > 0) {
        owned_.append(raw.substr(i, n));
        i += n;
        continue;
      }
      // One byte becomes three. For the bytes 'a', 0xFF, 'b' the text is five bytes long and the
      // jump is {4, 2}: 'b' lies at text position 4 and window byte 2.
      owned_.append("\xEF\xBF\xBD");
      ++i;
      // Text positions from here on lie this many bytes off.
      jumps_.push_back({owned_.size(), i});
    }
    text_ = owned_;
  }

  std::string_view text() const { return text_; }

  // The window byte where the character at text position `p` begins (the replaced byte, for a
  // replacement character).
  std::size_t raw_of(std::size_t p) const {
    // Jumps are stored with both positions rising, so a binary search finds the last one at or
    // before p, and the distance from it is the same in text and window. Before the first jump the
    // positions are equal.
    auto it = std::upper_bound(jumps_.begin(), jumps_.end(), p,
                               [](std::size_t v, const Jump& j) { return v < j.text; });
    if (it == jumps_.begin()) return p;
    --it;
    return it->raw + (p - it->text);
  }
  // The inverse, for a byte where a well-formed character begins.
  std::size_t text_of(std::size_t r) const {
    auto it = std::upper_bound(jumps_.begin(), jumps_.end(), r,
                               [](std::size_t v, const Jump& j) { return v < j.raw; });
    if (it == jumps_.begin()) return r;
    --it;
    return it->text + (r - it->raw);
  }

 private:
  struct Jump {
    std::size_t text;
    std::size_t raw;
  };
  // Views either the caller's bytes or owned_, so the window must stay unchanged and this object
  // must stay in place while the text is in use.
  std::string_view text_;
  std::string owned_;
  std::vector<Jump> jumps_;
};

std::size_t char_start_before(std::string_view text, std::size_t p) {
  while (p > 0 && is_continuation(static_cast<unsigned char>(text[p]))) --p;
  return p;
}

// `count` characters back from `p` (or the start), and forward from `p` (or the end).
std::size_t chars_back(std::string_view text, std::size_t p, std::size_t count) {
  // p - 1 is the last byte of the character before p, and from there the walk goes back to that
  // character's first byte.
  for (; count > 0 && p > 0; --count) p = char_start_before(text, p - 1);
  return p;
}
std::size_t chars_forward(std::string_view text, std::size_t p, std::size_t count) {
  for (; count > 0 && p < text.size(); --count) {
    ++p;
    while (p < text.size() && is_continuation(static_cast<unsigned char>(text[p]))) ++p;
  }
  return p;
}

// The limits count characters, not bytes, so neither cut splits one. Carriage returns count
// towards the limits although they are dropped afterwards.
std::string context_of(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t from = chars_back(text, start, kContextBefore);
  const std::size_t to = chars_forward(text, end, kContextAfter);
  std::string out;
  out.reserve(to - from);
  for (char c : text.substr(from, to - from))
    if (c != '\r') out.push_back(c);
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A key without an entry reads as 0, so a plan can also be made for a key that was never stamped.
std::uint64_t version_of(const WatchRegistry& registry, const std::string& key) {
  const auto it = registry.versions.find(key);
  return it == registry.versions.end() ? 0 : it->second;
}

// One counter serves all keys. A key that is erased and stamped again therefore gets a new number
// instead of repeating one that an older plan may still hold.
void renew_version(WatchRegistry& registry, const std::string& key) { registry.versions[key] = ++registry.next_version; }

// Half-open range. A literal's search fills it with window bytes instead of text positions, and
// run_scan tells the two apart by the matcher's type.
struct Hit {
  std::size_t start;  // text positions
  std::size_t end;
};

// The first match whose end lies beyond the carry (`carry_len` window bytes). `decoded` gives the
// window's text: only an expression needs it, so a literal's search never pays for the decoding.
template <class Decoded>
std::optional<Hit> first_new_match(const WatchMatcher& matcher, std::string_view raw, const Decoded& decoded,
                                   std::size_t carry_len) {
  if (const auto* literal = std::get_if<std::string>(&matcher)) {
    // An empty literal would be found at every position, so it matches nothing.
    if (literal->empty()) return std::nullopt;
    // Every hit ending beyond the carry starts here or later. A literal is whole characters, so
    // its bytes match the window's bytes exactly where its text matches the window's text.
    std::size_t from = carry_len >= literal->size() ? carry_len - literal->size() + 1 : 0;
    from = char_start_before(raw, std::min(from, raw.size()));
    const std::size_t at = raw.find(*literal, from);
    if (at == std::string_view::npos || at + literal->size() <= carry_len) return std::nullopt;
    return Hit{at, at + literal->size()};  // window bytes; the caller maps them back
  }
  const RE2& re = *std::get<CompiledRegex>(matcher);
  const WindowText& window = decoded();
  const std::string_view text = window.text();
  std::size_t pos = 0;
  re2::StringPiece m;
  // The search gets the whole text and a start position, not a shortened text, so that "^" and
  // "\b" still see what comes before pos.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = start + m.size();
    // The end is compared in window bytes because replacements lengthen the text. With a carry of
    // five bytes, the last one invalid, the carry is seven bytes of text; a match ending at text
    // position 8 ends at byte 6 and is new.
    if (window.raw_of(end) > carry_len) return Hit{start, end};
    // Leftmost-first and non-overlapping: go on after this match, one character on if it was empty.
    pos = end > start ? end : chars_forward(text, end, 1);
    // An empty match at the end cannot move pos any further, so without this the loop would find
    // it again forever.
    if (end == text.size()) break;
  }
  return std::nullopt;
}

// Where the carry of a window starts: its last `kCarryBytes` bytes, moved on to a character
// start so that the next window decodes the same characters.
std::size_t carry_start(std::string_view window) {
  std::size_t from = window.size() > kCarryBytes ? window.size() - kCarryBytes : 0;
  // A character has at most three continuation bytes, so three steps are enough to leave a split
  // one. In a longer run of invalid bytes the carry simply starts inside the run.
  for (int k = 0; k < 3 && from < window.size() && is_continuation(static_cast<unsigned char>(window[from])); ++k)
    ++from;
  return from;
}

}  // namespace

tl::expected<CompiledRegex, std::string> compile_watch_regex(std::string_view pattern) {
  RE2::Options options;
  // Errors go back to the caller as text, so RE2 need not log them too.
  options.set_log_errors(false);
  // Multi-line: "^" and "$" at every line.
  const std::string multi_line = "(?m)" + std::string(pattern);
  auto re = std::make_shared<const RE2>(multi_line, options);
  if (!re->ok()) return tl::unexpected(lexical::engine_fault(*re, multi_line, pattern));
  return re;
}

tl::expected<std::string, WatchError> add_watch(WatchRegistry& registry, const std::string& task_id,
                                                WatchMatcher matcher, bool once) {
  auto& list = registry.active_watches[task_id];
  if (list.size() >= kMaxWatchesPerTask) {
    return tl::unexpected(WatchError{"too_many_watches", fmt::format("Too many active watches on task {} (max {})",
                                                                     task_id, kMaxWatchesPerTask)});
  }
  // This mark outlasts the watches themselves: remove_watch leaves it, so a task whose watches
  // have all fired still counts as watched when it ends.
  registry.watched_tasks.insert(task_id);
  ++registry.next_watch_seq;
  // The sequence runs over all tasks of the registry. Number 26 gives "watch-0000001a".
  std::string id = fmt::format("watch-{:08x}", registry.next_watch_seq);
  list.push_back(OutputWatch{id, task_id, std::move(matcher), once});
  return id;
}

void init_scan_offset(WatchRegistry& registry, const std::string& key, const fs::path& path) {
  // A position already kept must stand: moving it to the end of the file for a second watch would
  // skip output not yet scanned for the first.
  if (registry.offsets.count(key)) return;
  struct stat st {};
  // Watching begins at the present end of the file, so earlier output is not matched. If the file
  // cannot be examined, 0 makes the scan cover it from its first byte once it is there.
  registry.offsets[key] = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  renew_version(registry, key);
}

void reset_scan_state(WatchRegistry& registry, const std::string& key) {
  registry.offsets[key] = 0;
  registry.carries.erase(key);
  // The new version makes a scan already under way fail its commit, which would otherwise
  // overwrite the 0 with its own position.
  renew_version(registry, key);
}

// Adjusts the scan position after bytes were cut out of the file. With marker_at 100, from 120 and
// removed 500, an offset of 700 becomes 200, an offset of 300 lay in the cut part and becomes 120,
// and an offset of 80 stays.
void follow_cut(WatchRegistry& registry, const std::string& key, std::uint64_t marker_at, std::uint64_t from,
                std::uint64_t removed) {
  auto it = registry.offsets.find(key);
  if (it == registry.offsets.end()) return;
  std::uint64_t& offset = it->second;
  if (offset >= from + removed) {
    offset -= removed;
  } else if (offset > marker_at) {
    offset = from;
    // The carried bytes no longer stand directly before the new offset, so a match must not be
    // pieced together from them.
    registry.carries.erase(key);
  }
  // Renewed even when the offset stays, because a scan that overlapped the cut may have read bytes
  // at positions that no longer hold.
  renew_version(registry, key);
}

std::optional<ScanPlan> plan_scan(WatchRegistry& registry, const std::string& key, const std::string& task_id,
                                  const fs::path& path) {
  auto watches_it = registry.active_watches.find(task_id);
  if (watches_it == registry.active_watches.end() || watches_it->second.empty()) return std::nullopt;
  ScanPlan plan;
  plan.key = key;
  plan.task_id = task_id;
  plan.path = path;
  plan.watches = watches_it->second;
  if (auto it = registry.offsets.find(key); it != registry.offsets.end()) plan.offset = it->second;
  if (auto it = registry.carries.find(key); it != registry.carries.end()) plan.carry = it->second;
  // Taken together with the offset and carry, so that commit_scan can tell whether either was
  // changed while the file was being read.
  plan.version = version_of(registry, key);
  return plan;
}

ScanOutcome run_scan(const ScanPlan& plan, std::optional<std::uint64_t> budget, std::uint64_t floor) {
  ScanOutcome out;
  out.offset = plan.offset;
  out.carry = plan.carry;
  fs_atomic::FileHandle fd(::open(plan.path.c_str(), O_RDONLY | O_CLOEXEC));
  // The outcome still holds the plan's offset and carry, so committing it leaves the position
  // where it was.
  if (fd.get() < 0) return out;
  struct stat st {};
  const bool sized = ::fstat(fd.get(), &st) == 0;
  const std::uint64_t size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Without a stored offset the scan starts at the end of the file and finds nothing yet; its
  // commit then fixes that position for later scans.
  std::uint64_t start = plan.offset.value_or(size);
  std::string& carry = out.carry;
  // A floor beyond the end of the file is ignored. Taking it would put the offset past the end,
  // and bytes written up to there later would be skipped.
  if (floor > start && floor <= size) {
    // What lies before the floor is gone; a match cannot span the gap either.
    start = floor;
    carry.clear();
  }
  // What is read is what was there when the scan began; later bytes are the next scan's.
  std::uint64_t end = sized ? size : std::numeric_limits<std::uint64_t>::max();
  // The budget counts new bytes, not the carry, and the rest is left to a later scan. The
  // difference is compared first so that start + *budget cannot overflow.
  if (budget && end > start && end - start > *budget) end = start + *budget;

  const std::vector<OutputWatch>& watches = plan.watches;
  const std::string& task_id = plan.task_id;
  // A watch reports at most one match per scan, whether or not it is a once watch.
  std::vector<bool> done(watches.size(), false);
  std::size_t pending = watches.size();
  std::string window;
  std::uint64_t pos = start;
  while (pos < end) {
    if (pending == 0 && end - pos > kScanWindowBytes) {
      // Nothing left to test: only the carry of the last bytes is needed.
      carry.clear();
      pos = end - kCarryBytes;
    }
    window.resize(carry.size() + static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, kScanWindowBytes)));
    std::copy(carry.begin(), carry.end(), window.begin());
    ssize_t n;
    do {
      // Reads at a given position behind the carry. A short read is fine: the window is cut to
      // what arrived and the loop goes on from there.
      n = ::pread(fd.get(), window.data() + carry.size(), window.size() - carry.size(), static_cast<off_t>(pos));
    } while (n < 0 && errno == EINTR);
    // At the end of the file or on an error, pos stays behind the last byte read, so the next scan
    // resumes there.
    if (n <= 0) break;
    window.resize(carry.size() + static_cast<std::size_t>(n));
    // File position of the window's first byte. With pos 1000 and a carry of 200 it is 800, so a
    // match at window byte 150 is reported at offset 950.
    const std::uint64_t window_start = pos >= carry.size() ? pos - carry.size() : 0;
    if (pending > 0) {
      std::optional<WindowText> decoded_text;
      auto decoded = [&]() -> const WindowText& {
        // Decoded at most once per window and shared by its watches. The text may view the window
        // directly, so the window must not change until the matches are built.
        if (!decoded_text) decoded_text.emplace(window);
        return *decoded_text;
      };
      for (std::size_t w = 0; w < watches.size(); ++w) {
        if (done[w]) continue;
        const OutputWatch& watch = watches[w];
        const auto hit = first_new_match(watch.matcher, window, decoded, carry.size());
        if (!hit) continue;
        const WindowText& text = decoded();
        done[w] = true;
        --pending;
        WatchMatch m;
        m.watch_id = watch.watch_id;
        m.task_id = task_id;
        m.once = watch.once;
        if (const auto* literal = std::get_if<std::string>(&watch.matcher)) {
          // Literal hits are window bytes: find their text positions for the context.
          m.match_text = *literal;
          m.match_offset = saturating_add(window_start, hit->start);
          const std::size_t tstart = text.text_of(hit->start);
          // A literal is valid text and takes as many bytes there as in the window, so its size
          // can be added to the text position.
          m.context = context_of(text.text(), tstart, tstart + literal->size());
        } else {
          // The text of an expression's match may contain U+FFFD where the file has invalid bytes,
          // while the offset still counts the file's own bytes.
          m.match_text = std::string(text.text().substr(hit->start, hit->end - hit->start));
          m.match_offset = saturating_add(window_start, text.raw_of(hit->start));
          m.context = context_of(text.text(), hit->start, hit->end);
        }
        out.matches.push_back(std::move(m));
      }
    }
    pos = saturating_add(pos, static_cast<std::uint64_t>(n));
    // Cut from the whole window, old carry included, so that several short reads still build up a
    // full carry.
    carry.assign(window, carry_start(window));
  }
  out.offset = pos;
  return out;
}

bool commit_scan(WatchRegistry& registry, const ScanPlan& plan, ScanOutcome outcome, std::vector<WatchMatch>& kept) {
  // A stale outcome is dropped whole. The check of watched_tasks is needed besides the version:
  // once a task's entries are erased its version reads 0, which would equal that of a plan made
  // before the key was stamped, and the commit would bring the erased entries back.
  if (version_of(registry, plan.key) != plan.version || !registry.watched_tasks.count(plan.task_id)) return false;
  if (outcome.offset) registry.offsets[plan.key] = *outcome.offset;
  registry.carries[plan.key] = std::move(outcome.carry);
  // A second scan planned from the same position now fails its commit, so the same bytes are not
  // reported twice.
  renew_version(registry, plan.key);
  for (WatchMatch& m : outcome.matches) {
    // A watch removed while the scan ran reports nothing.
    auto it = registry.active_watches.find(plan.task_id);
    // Looked up anew for each match, since remove_watch below may have erased the task's whole
    // list.
    if (it == registry.active_watches.end() ||
        std::none_of(it->second.begin(), it->second.end(), [&](const OutputWatch& w) { return w.watch_id == m.watch_id; }))
      continue;
    registry.matched_tasks.insert(plan.task_id);
    // Must come before the move below, because remove_watch compares against a view of m.watch_id.
    if (m.once) remove_watch(registry, plan.task_id, m.watch_id);
    kept.push_back(std::move(m));
  }
  return true;
}

// Plans, reads and commits in one go, without a lock, a budget or a floor. A caller that holds
// registry.mu holds it through the file reads too.
std::vector<WatchMatch> scan_task_output(WatchRegistry& registry, const std::string& key, const std::string& task_id,
                                         const fs::path& path) {
  std::vector<WatchMatch> matches;
  auto plan = plan_scan(registry, key, task_id, path);
  if (!plan) return matches;
  commit_scan(registry, *plan, run_scan(*plan, std::nullopt, 0), matches);
  return matches;
}

// Locks registry.mu for the plan and again for the commit. Call it without that lock held, or the
// file would be read under it.
std::vector<WatchMatch> scan_without_lock(WatchRegistry& registry, const std::string& key, const std::string& task_id,
                                          const fs::path& path, std::optional<std::uint64_t> budget,
                                          std::uint64_t floor) {
  std::vector<WatchMatch> matches;
  // A refused commit leads to a fresh plan from the current position. The loop also ends when the
  // task has no watches left, since there is then no plan.
  while (true) {
    std::optional<ScanPlan> plan;
    {
      std::lock_guard lk(registry.mu);
      plan = plan_scan(registry, key, task_id, path);
    }
    if (!plan) return matches;
    ScanOutcome outcome = run_scan(*plan, budget, floor);
    std::lock_guard lk(registry.mu);
    // Another scan that went first read the same bytes and reported them.
    if (commit_scan(registry, *plan, std::move(outcome), matches)) return matches;
  }
}

void remove_watch(WatchRegistry& registry, const std::string& task_id, std::string_view watch_id) {
  auto it = registry.active_watches.find(task_id);
  if (it == registry.active_watches.end()) return;
  std::erase_if(it->second, [&](const OutputWatch& w) { return w.watch_id == watch_id; });
  // An empty list is dropped, but the task stays in watched_tasks, so its end is still handled as
  // that of a watched task.
  if (it->second.empty()) registry.active_watches.erase(it);
}

void remove_task_watches(WatchRegistry& registry, const std::string& task_id) {
  registry.active_watches.erase(task_id);
  registry.watched_tasks.erase(task_id);
  registry.matched_tasks.erase(task_id);
  // The colon keeps tasks apart whose ids begin alike: "t1:" does not match the keys of "t10".
  // told_ends is left alone, as claim_task_end relies on it after this call.
  const std::string prefix = task_id + ":";
  std::erase_if(registry.offsets, [&](const auto& e) { return e.first.starts_with(prefix); });
  std::erase_if(registry.carries, [&](const auto& e) { return e.first.starts_with(prefix); });
  std::erase_if(registry.versions, [&](const auto& e) { return e.first.starts_with(prefix); });
}

WatchFlags task_flags(const WatchRegistry& registry, const std::string& task_id) {
  return {registry.watched_tasks.count(task_id) > 0, registry.matched_tasks.count(task_id) > 0};
}

WatchFlags find_task_watches(WatchRegistry& registry, const std::string& task_id) {
  std::lock_guard lk(registry.mu);
  return task_flags(registry, task_id);
}

// The last three fields describe captured output, which task_exit_frame fills in; for a match they
// stay empty.
BashPatternMatchFrame pattern_match_frame(std::string_view session_id, const WatchMatch& match) {
  return {match.task_id,   std::string(session_id), match.watch_id, match.match_text, match.match_offset,
          match.context,   match.once,              "pattern_match", false,          std::nullopt,
          std::nullopt};
}

BashPatternMatchFrame task_exit_frame(const BgCompletion& completion) {
  std::string reason;
  switch (completion.status) {
    case BgTaskStatus::Killed: reason = "killed"; break;
    case BgTaskStatus::TimedOut: reason = "timed out"; break;
    default:
      // An exit code says more than the status, so the lower-case status name is used only without
      // one. Code 3 gives "exited (exit 3)", a killed task "exited (killed)".
      if (completion.exit_code) {
        reason = fmt::format("exit {}", *completion.exit_code);
      } else {
        reason = std::string(status_name(completion.status));
        std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char c) { return std::tolower(c); });
      }
  }
  std::string context = fmt::format("task {} exited ({})", completion.task_id, reason);
  std::string_view preview = completion.output_preview;
  while (!preview.empty() && std::isspace(static_cast<unsigned char>(preview.back()))) preview.remove_suffix(1);
  // Trailing white space is gone by now, so a blank preview adds no empty second line.
  if (!preview.empty()) {
    context += '\n';
    context += preview;
  }
  return {completion.task_id,
          completion.session_id,
          "exit",
          fmt::format("exited ({})", reason),
          0,
          std::move(context),
          true,
          "task_exit",
          completion.output_truncated,
          completion.output_path,
          completion.stderr_path};
}

// Lets the caller take over reporting the end of a watched task. A second claim returns false
// because the first one removed the task's marks, and the entry in told_ends keeps
// end_task_watches from sending an exit frame as well. Takes no lock itself.
bool claim_task_end(WatchRegistry& registry, const std::string& task_id) {
  if (!registry.watched_tasks.count(task_id)) return false;
  remove_task_watches(registry, task_id);
  registry.told_ends.insert(task_id);
  return true;
}

void forget_task(WatchRegistry& registry, const std::string& task_id) {
  std::lock_guard lk(registry.mu);
  remove_task_watches(registry, task_id);
  // A claim that end_task_watches never used up would otherwise stay in the set after the task is
  // gone.
  registry.told_ends.erase(task_id);
}

// Returns whether the task was watched or its end already claimed, not whether a frame was sent:
// it is also true when an earlier match, a replay or an empty `send` keeps the exit frame back.
bool end_task_watches(WatchRegistry& registry, const BgCompletion& completion, bool replayed,
                      const std::function<void(BashPatternMatchFrame)>& send) {
  WatchFlags flags;
  {
    std::lock_guard lk(registry.mu);
    // The claim is used up here, so it answers for one completion.
    if (registry.told_ends.erase(completion.task_id)) return true;
    // Read before the removal below, which clears both marks.
    flags = task_flags(registry, completion.task_id);
    if (!flags.watched) return false;
    remove_task_watches(registry, completion.task_id);
  }
  // Called after the lock is released, so `send` may itself use the registry.
  if (!replayed && !flags.matched && send) send(task_exit_frame(completion));
  return true;
}

}  // namespace qor::bash_background::watches
