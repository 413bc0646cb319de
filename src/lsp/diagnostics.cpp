/*
 * Turns the diagnostics a server sends into stored records and keeps the latest list per server
 * and file. Conversion is all or nothing: one malformed item rejects the whole list.
 * `DiagnosticsStore` holds its entries in a map and the publishing order in a list, each slot
 * remembering its list position, so both must change together. Queries match paths by component
 * and return pointers into the store, which last only until the entry is published again, evicted
 * or removed.
 */
#include "lsp/diagnostics.h"

#include <algorithm>
#include <tuple>

#include "support/json_reader.h"
#include "support/paths.h"
#include "support/text.h"

#include <limits>

#include "lsp/position.h"

namespace qor::lsp::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;

const char* severity_name(StoredSeverity s) {
  switch (s) {
    case StoredSeverity::Error: return "error";
    case StoredSeverity::Warning: return "warning";
    case StoredSeverity::Information: return "information";
    case StoredSeverity::Hint: return "hint";
  }
  // Reached only by a value outside the enum; it matches the severity `convert_one` assumes by
  // default.
  return "warning";
}

// Uses the ordered JSON type so that members come out in the order assigned here. A missing code
// or source is written as null, so the set of members is the same for every diagnostic.
nlohmann::ordered_json diagnostic_to_json(const StoredDiagnostic& d) {
  nlohmann::ordered_json o;
  o["file"] = d.file.string();
  o["line"] = d.line;
  o["column"] = d.column;
  o["end_line"] = d.end_line;
  o["end_column"] = d.end_column;
  o["severity"] = severity_name(d.severity);
  o["message"] = d.message;
  o["code"] = d.code ? nlohmann::ordered_json(*d.code) : nlohmann::ordered_json(nullptr);
  o["source"] = d.source ? nlohmann::ordered_json(*d.source) : nlohmann::ordered_json(nullptr);
  return o;
}

std::string diagnostic_json_text(const StoredDiagnostic& d) { return diagnostic_to_json(d).dump(); }

namespace {

bool read_position(const json& range, const char* name, std::uint32_t& line, std::uint32_t& character) {
  auto it = range.find(name);
  if (it == range.end() || !it->is_object()) return false;
  auto l = json_reader::u32_member_or_none(*it, "line");
  auto c = json_reader::u32_member_or_none(*it, "character");
  if (!l || !c) return false;
  line = *l + 1;  // wraps like the protocol's u32 arithmetic
  character = *c + 1;
  return true;
}

// Requires a range with both ends and a text message. Severity, code and source may be absent or
// null, but a wrong type in one of them rejects the diagnostic.
std::optional<StoredDiagnostic> convert_one(const fs::path& file, const json& d) {
  if (!d.is_object()) return std::nullopt;
  StoredDiagnostic out;
  out.file = file;
  auto range = d.find("range");
  if (range == d.end() || !range->is_object()) return std::nullopt;
  if (!read_position(*range, "start", out.line, out.column) || !read_position(*range, "end", out.end_line, out.end_column))
    return std::nullopt;
  auto msg = d.find("message");
  if (msg == d.end() || !msg->is_string()) return std::nullopt;
  out.message = msg->get<std::string>();
  out.severity = StoredSeverity::Warning;
  if (auto sev = d.find("severity"); sev != d.end() && !sev->is_null()) {
    if (!sev->is_number_integer()) return std::nullopt;
    // 2 and unknown numbers such as 7 keep the Warning set above; only a value that isn't an
    // integer is refused.
    switch (sev->get<std::int64_t>()) {
      case 1: out.severity = StoredSeverity::Error; break;
      case 3: out.severity = StoredSeverity::Information; break;
      case 4: out.severity = StoredSeverity::Hint; break;
      default: break;
    }
  }
  if (auto code = d.find("code"); code != d.end() && !code->is_null()) {
    if (code->is_string()) {
      out.code = code->get<std::string>();
    } else if (code->is_number_integer()) {
      // Numeric codes are stored as text, so 2304 becomes "2304". The unsigned branch keeps values
      // above the signed 64-bit maximum from turning negative.
      out.code = code->is_number_unsigned() ? std::to_string(code->get<std::uint64_t>())
                                            : std::to_string(code->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (!optional_text_member(d, "source", out.source)) return std::nullopt;
  return out;
}

}  // namespace

// Returns false only for a value of the wrong type. When the member is absent or null the result
// is true and `out` keeps what it held, so callers should pass it in empty.
bool optional_text_member(const json& obj, const char* name, std::optional<std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An empty array gives an empty list, which is a valid result and differs from the `nullopt` of a
// failed conversion.
std::optional<std::vector<StoredDiagnostic>> convert_lsp_diagnostics(const fs::path& file, const json& diagnostics) {
  if (!diagnostics.is_array()) return std::nullopt;
  std::vector<StoredDiagnostic> out;
  out.reserve(diagnostics.size());
  for (const auto& d : diagnostics) {
    auto one = convert_one(file, d);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

// Drops "." and the empty component left by a trailing slash, so "/a/./b/" becomes "/a/b". ".."
// stays, and the disk isn't consulted, so symbolic links are not resolved.
fs::path normal_components(const fs::path& p) {
  fs::path out;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    out /= c;
  }
  return out;
}

// Orders by the bytes of the normalised text, so spellings such as "a/./b" and "a/b" count as
// equivalent keys.
bool PathLess::operator()(const fs::path& a, const fs::path& b) const {
  return normal_components(a).native() < normal_components(b).native();
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Equal bytes settle the common case without building two normalised paths.
  return a.native() == b.native() || normal_components(a) == normal_components(b);
}

// Compares whole components, so "/src/ab" is not under "/src/a". A path is under itself, and an
// empty `dir` contains every path.
bool path_under(const fs::path& file, const fs::path& dir) {
  const fs::path f = normal_components(file), d = normal_components(dir);
  auto fi = f.begin();
  for (const auto& c : d) {
    if (fi == f.end() || *fi != c) return false;
    ++fi;
  }
  return true;
}

// The list node goes first because its position is stored in the slot that the second line
// destroys. Every removal must go through here to keep both containers in step.
void DiagnosticsStore::erase(std::map<Key, Slot, KeyLess>::iterator it) {
  order_.erase(it->second.order_pos);
  entries_.erase(it);
}

void DiagnosticsStore::publish(const ServerKey& server, const fs::path& file, std::vector<StoredDiagnostic> diagnostics,
                               std::optional<std::string> result_id, std::optional<std::int32_t> version) {
  // Stops at the maximum rather than wrapping to 0, so a later publish never gets a smaller
  // generation than an earlier one.
  if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
  DiagnosticsEntry e{std::move(diagnostics), std::move(result_id), version, generation_};
  Key key{server, file};
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.entry = std::move(e);
    // Moves the existing node to the end without copying it, so `order_pos` stays valid and the
    // entry becomes the last to be evicted.
    order_.splice(order_.end(), order_, it->second.order_pos);
    return;
  }
  // Evicts the entry published longest ago; reading an entry doesn't renew it. Replacing an
  // existing key returned earlier, so only a new key can push one out.
  if (entries_.size() >= kCapacity && !order_.empty()) erase(entries_.find(order_.front()));
  auto pos = order_.insert(order_.end(), key);
  entries_.emplace(std::move(key), Slot{std::move(e), pos});
}

void DiagnosticsStore::remove_server(const ServerKey& server) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The successor is taken before the erase, which invalidates `it`.
    auto next = std::next(it);
    if (it->first.first == server) erase(it);
    it = next;
  }
}

// Drops the file's entries from all servers and tells whether there were any. The path is compared
// as given, without being canonicalised first.
bool DiagnosticsStore::invalidate_path(const fs::path& path) {
  bool dropped = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (same_path(it->first.second, path)) {
      erase(it);
      dropped = true;
    }
    it = next;
  }
  return dropped;
}

bool DiagnosticsStore::has_entry(const ServerKey& server, const fs::path& file) const {
  return entries_.count(Key{server, file}) > 0;
}

// The pointer is into the map node: adding other entries doesn't move it, but removing or evicting
// this one leaves it dangling.
const DiagnosticsEntry* DiagnosticsStore::entry(const ServerKey& server, const fs::path& file) const {
  auto it = entries_.find(Key{server, file});
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::vector<const StoredDiagnostic*> DiagnosticsStore::all_diagnostics() const {
  return collect([](const fs::path&) { return true; });
}

template <class Keep>
std::vector<const StoredDiagnostic*> DiagnosticsStore::collect(Keep keep) const {
  // Results follow the map's key order and, within an entry, the server's own order. The
  // diagnostics are not copied, so the pointers end with the next publish that replaces or evicts
  // their entry.
  std::vector<const StoredDiagnostic*> out;
  for (const auto& [key, slot] : entries_)
    if (keep(key.second))
      for (const auto& d : slot.entry.diagnostics) out.push_back(&d);
  return out;
}

std::vector<const StoredDiagnostic*> DiagnosticsStore::diagnostics_for_file(const fs::path& file) const {
  // Only the argument is canonicalised; stored paths are compared as they were published.
  const fs::path f = paths::canonical_or_same(file);
  return collect([&](const fs::path& p) { return same_path(p, f); });
}

std::vector<const StoredDiagnostic*> DiagnosticsStore::diagnostics_under_dir(const fs::path& dir) const {
  const fs::path d = paths::canonical_or_same(dir);
  return collect([&](const fs::path& p) { return path_under(p, d); });
}

std::vector<std::pair<const DiagnosticsStore::Key*, const DiagnosticsEntry*>> DiagnosticsStore::entries_for_file(
    const fs::path& file) const {
  std::vector<std::pair<const Key*, const DiagnosticsEntry*>> out;
  // Walks all entries because the key starts with the server, so one file's entries need not lie
  // next to each other. An entry with an empty list is included too, unlike in `collect`, where it
  // adds nothing.
  for (const auto& [key, slot] : entries_)
    if (same_path(key.second, file)) out.emplace_back(&key, &slot.entry);
  return out;
}

nlohmann::json diagnostic_report_json(const StoredDiagnostic& d) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  // A path may hold bytes that aren't UTF-8, on which the JSON library throws when dumping, so it
  // is made valid here at the cost of exactness.
  return nlohmann::json{{"file", text::to_utf8_lossy(d.file.string())},
                        {"line", d.line},
                        {"column", d.column},
                        {"end_line", d.end_line},
                        {"end_column", d.end_column},
                        {"severity", severity_name(d.severity)},
                        {"message", d.message},
                        {"code", opt(d.code)},
                        {"source", opt(d.source)}};
}

// Severity, code and source take no part in the order; diagnostics that differ only in those keep
// their relative order because the sort is stable.
void sort_for_report(std::vector<StoredDiagnostic>& list) {
  std::stable_sort(list.begin(), list.end(), [](const StoredDiagnostic& a, const StoredDiagnostic& b) {
    // Component by component: "a/b" before "a.b", whatever the bytes of "/" and "." say.
    if (int c = a.file.compare(b.file); c != 0) return c < 0;
    return std::tie(a.line, a.column, a.end_line, a.end_column, a.message) <
           std::tie(b.line, b.column, b.end_line, b.end_column, b.message);
  });
}

}  // namespace qor::lsp::diagnostics
