// The diagnostics store: for every (running server, file) pair, the latest diagnostics that server
// reported, whether pushed ("textDocument/publishDiagnostics") or pulled ("textDocument/diagnostic").
// Also the conversion of protocol diagnostics into stored records (1-based positions).
//
// Bounded at 5000 entries; publishing a new pair when full evicts the pair published longest ago,
// and republishing a pair refreshes its recency. Every publish takes the next value of a store-wide
// counter, so a caller can snapshot `generation()` and later accept only newer entries.
//
// Main thread only: the servers' reader threads queue events, the main thread applies them here.
// The queries return pointers into the store, valid until its next change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/servers.h"

namespace qor::lsp::diagnostics {

using manager::ServerKey;

enum class StoredSeverity : std::uint8_t { Error, Warning, Information, Hint };
const char* severity_name(StoredSeverity s);

struct StoredDiagnostic {
  std::filesystem::path file;
  std::uint32_t line = 0, column = 0, end_line = 0, end_column = 0;  // 1-based
  StoredSeverity severity = StoredSeverity::Warning;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> source;
};

// {"file","line","column","end_line","end_column","severity","message","code","source"}, in this
// order (absent code and source as null).
std::string diagnostic_json_text(const StoredDiagnostic& d);
nlohmann::ordered_json diagnostic_to_json(const StoredDiagnostic& d);
// The same members as a plain object (keys in byte order), the path as text with invalid UTF-8
// replaced: how command answers list diagnostics.
nlohmann::json diagnostic_report_json(const StoredDiagnostic& d);
// The order reports list diagnostics in, stable: file (component by component), line, column, end
// line, end column, message (bytes).
void sort_for_report(std::vector<StoredDiagnostic>& list);

// Converts protocol diagnostics; nothing when one of them does not decode (a missing "range" or
// "message", a field of the wrong type), so the whole report can be dropped.
std::optional<std::vector<StoredDiagnostic>> convert_lsp_diagnostics(const std::filesystem::path& file,
                                                                     const nlohmann::json& diagnostics);

// A protocol record's optional text member: absent or null is none, another type fails (false).
bool optional_text_member(const nlohmann::json& obj, const char* name, std::optional<std::string>& out);

struct DiagnosticsEntry {
  std::vector<StoredDiagnostic> diagnostics;
  std::optional<std::string> result_id;  // pulled full reports only
  std::optional<std::int32_t> version;   // pushes that named a document version
  std::uint64_t generation = 0;
};

// Paths compare component by component: "/a//b/" and "/a/b" are one file.
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};
// `p` with "." and repeated or trailing separators gone (".." kept: it may cross a link).
std::filesystem::path normal_components(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `dir`'s components are a prefix of `file`'s.
bool path_under(const std::filesystem::path& file, const std::filesystem::path& dir);

class DiagnosticsStore {
 public:
  using Key = std::pair<ServerKey, std::filesystem::path>;
  static constexpr std::size_t kCapacity = 5000;

  void publish(const ServerKey& server, const std::filesystem::path& file, std::vector<StoredDiagnostic> diagnostics,
               std::optional<std::string> result_id, std::optional<std::int32_t> version);
  void remove_server(const ServerKey& server);
  // Drops every server's entry for `path`; true when one was dropped.
  bool invalidate_path(const std::filesystem::path& path);
  bool has_entry(const ServerKey& server, const std::filesystem::path& file) const;
  const DiagnosticsEntry* entry(const ServerKey& server, const std::filesystem::path& file) const;

  std::vector<const StoredDiagnostic*> all_diagnostics() const;
  std::vector<const StoredDiagnostic*> diagnostics_for_file(const std::filesystem::path& file) const;
  std::vector<const StoredDiagnostic*> diagnostics_under_dir(const std::filesystem::path& dir) const;
  // The entries of one file (as given, no canonicalization), every server.
  std::vector<std::pair<const Key*, const DiagnosticsEntry*>> entries_for_file(const std::filesystem::path& file) const;

  std::uint64_t generation() const { return generation_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return PathLess{}(a.second, b.second);
    }
  };
  struct Slot {
    DiagnosticsEntry entry;
    std::list<Key>::iterator order_pos;
  };
  void erase(std::map<Key, Slot, KeyLess>::iterator it);
  // The diagnostics of every entry whose file `keep` accepts.
  template <class Keep>
  std::vector<const StoredDiagnostic*> collect(Keep keep) const;

  std::map<Key, Slot, KeyLess> entries_;
  std::list<Key> order_;  // least recently published first
  std::uint64_t generation_ = 0;
};

}  // namespace qor::lsp::diagnostics

namespace qor::lsp::manager {

// The first key of `keys` at or after `*pos` that is neither in `answered` nor in `skip`; advances
// `*pos` past it. Nothing at the end.
template <class Map>
std::optional<ServerKey> next_waiting_server(const std::vector<ServerKey>& keys, std::size_t* pos, const Map& answered,
                                             const std::vector<ServerKey>& skip) {
  while (*pos < keys.size()) {
    const ServerKey& k = keys[(*pos)++];
    if (answered.count(k)) continue;
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || s == k;
    if (!skipped) return k;
  }
  return std::nullopt;
}

}  // namespace qor::lsp::manager
