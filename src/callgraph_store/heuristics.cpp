#include "callgraph_store/heuristics.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "callgraph/resolution_cache.h"
#include "callgraph_store/cold_build.h"
#include "callgraph_store/inherited_calls.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/page_cache.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/node.h"
#include "callgraph_store/ordered_handoff.h"
#include "callgraph_store/statement_rows.h"
#include "support/blake3.h"
#include "support/hash.h"
#include "support/text.h"

namespace qor::callgraph_store {

namespace {

constexpr std::string_view kSelectMemberCalls =
    "SELECT r.ref_id, r.caller_node, r.caller_file, n.scoped_name,\n"
    "       n.signature, r.short_name, r.full_ref, r.line, f.lang\n"
    "FROM refs r\n"
    "JOIN files f ON f.path = r.caller_file\n"
    "JOIN nodes n ON n.id = r.caller_node\n"
    "WHERE r.kind = 'call'\n"
    "  AND r.status = 'unresolved'\n"
    "  AND r.caller_node IS NOT NULL\n"
    "  AND r.full_ref IS NOT NULL\n"
    "  AND (r.full_ref LIKE '%.%' OR r.full_ref LIKE '%::%' OR r.full_ref LIKE '%->%'\n"
    "       OR f.lang IN ('java', 'kotlin'))\n"
    "  AND NOT EXISTS (\n"
    "      SELECT 1 FROM edges e WHERE e.ref_id = r.ref_id AND e.kind = 'call'\n"
    "  )";
constexpr std::string_view kOneFileOrder = " AND r.caller_file = ?1 ORDER BY r.caller_file, r.byte_start, r.ref_id";

// The method and function nodes a member call may reach: each with the position that orders a
// list (candidate_order) and the name and language that key it.
constexpr std::string_view kSelectCandidates =
    "SELECT n.id, n.file_path, n.scoped_name, n.kind, n.start_line, n.start_col, n.name, f.lang\n"
    "FROM nodes n JOIN files f ON f.path = n.file_path\n"
    "WHERE n.kind IN ('method', 'function')";
constexpr std::string_view kOfOneNameAndLang = " AND n.name = ?1 AND f.lang = ?2";

constexpr std::string_view kInsertEdge =
    "INSERT OR REPLACE INTO edges(\n"
    "    edge_id, ref_id, source_node, target_node, target_file, target_symbol,\n"
    "    kind, line, provenance\n"
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'call', ?7, ?8)";

constexpr std::string_view kTypeMatch = "type_match";
constexpr std::string_view kNameMatch = "name_match";

constexpr std::array<std::string_view, 79> kCommonMethodNames = {
    "ok",
    "err", "get", "len", "map", "max", "min", "new", "pop", "sum",
    "find", "from", "into", "iter", "join", "lock", "next", "push", "read", "recv", "send", "sort", "take", "trim",
    "clear", "clone", "count", "dedup", "drain", "entry", "is_ok", "parse", "split", "write",
    "as_mut", "as_ref", "as_str", "borrow", "expect", "extend", "filter", "insert", "is_err", "remove", "retain",
    "unwrap",
    "collect", "default", "get_mut", "is_none", "is_some", "map_err", "or_else", "replace", "sort_by",
    "and_then", "as_bytes", "as_deref", "contains", "is_empty", "iter_mut", "position", "to_owned", "try_from",
    "try_into",
    "ends_with", "into_iter", "or_insert", "to_string", "unwrap_or",
    "borrow_mut", "filter_map", "or_default",
    "starts_with", "contains_key", "with_capacity", "or_insert_with", "unwrap_or_else", "unwrap_or_default"};

using NullableText = std::optional<std::string>;

// A NULL in a required column reads as an error like any other misfit value. The short name is
// selected for its type check alone.
tl::expected<MemberCallRow, CallgraphStoreError> read_member_call_row(const db::Statement& row) {
  auto values = row.row<std::string, NullableText, std::string, std::string, NullableText, NullableText, NullableText,
                        std::optional<std::int64_t>, std::string>();
  if (!values) return tl::unexpected(values.error());
  auto& [ref_id, caller_node, caller_file, scoped_name, signature, short_name, full_ref, line, lang] = *values;
  return MemberCallRow{std::move(ref_id),    std::move(caller_node), std::move(caller_file),
                       std::move(scoped_name), std::move(signature), std::move(full_ref),
                       line.value_or(0),       std::move(lang)};
}

// A candidate with its node's position, which orders a list after the file and the scoped name.
struct CandidateRow {
  MethodCandidate candidate;
  std::int64_t start_line = 0;
  std::int64_t start_col = 0;
};

tl::expected<CandidateRow, CallgraphStoreError> read_method_candidate(const db::Statement& row) {
  auto values = row.row<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>();
  if (!values) return tl::unexpected(values.error());
  auto& [id, file_path, scoped_name, kind, start_line, start_col] = *values;
  return CandidateRow{{std::move(id), std::move(file_path), std::move(scoped_name), std::move(kind)},
                      start_line,
                      start_col};
}

// A list's order: by file, scoped name, position, then id, the node's key, so no two rows tie. Texts
// compare byte by byte, as SQLite's default collation does.
bool candidate_order(const CandidateRow& a, const CandidateRow& b) {
  return std::tie(a.candidate.file_path, a.candidate.scoped_name, a.start_line, a.start_col, a.candidate.id) <
         std::tie(b.candidate.file_path, b.candidate.scoped_name, b.start_line, b.start_col, b.candidate.id);
}

// A member reference split at its last ".", "::" or "->": nothing without a separator, with the
// separator first or with nothing after it.
struct MemberRefParts {
  std::string_view method;
  std::string_view receiver;  // never empty
  bool is_path = false;       // the separator was "::"
};

std::optional<MemberRefParts> split_member_ref(std::string_view full) {
  std::size_t sep_at = std::string_view::npos;
  std::size_t sep_len = 0;
  for (std::string_view sep : {std::string_view("."), std::string_view("::"), std::string_view("->")}) {
    const std::size_t at = full.rfind(sep);
    if (at != std::string_view::npos && (sep_at == std::string_view::npos || at > sep_at)) {
      sep_at = at;
      sep_len = sep.size();
    }
  }
  if (sep_at == std::string_view::npos || sep_at == 0 || sep_at + sep_len >= full.size()) return std::nullopt;
  MemberRefParts parts;
  parts.method = full.substr(sep_at + sep_len);
  parts.is_path = full.substr(sep_at, sep_len) == "::";
  const std::string_view before = full.substr(0, sep_at);
  std::string_view receiver;
  for (std::size_t start = 0; start <= before.size();) {
    const std::size_t end = std::min(before.size(), before.find_first_of(".:/\\->", start));
    if (end > start) receiver = before.substr(start, end - start);
    start = end + 1;
  }
  parts.receiver = receiver.empty() ? before : receiver;
  return parts;
}

// The call a row stands for, with the method and receiver still to be set.
MemberCall call_of_row(const MemberCallRow& row) {
  MemberCall call;
  call.ref_id = row.ref_id;
  call.caller_node = row.caller_node.value_or("");
  call.caller_file = row.caller_file;
  call.scoped_name = row.scoped_name;
  call.signature = row.signature;
  call.lang = row.lang;
  call.line = row.line >= 1 ? static_cast<std::uint32_t>(std::min<std::int64_t>(row.line, UINT32_MAX)) : 0;
  return call;
}

// The call by bare name a kept row stands for: its method is the whole reference.
MemberCall bare_call(const MemberCallRow& row) {
  MemberCall call = call_of_row(row);
  call.method = row.full_ref.value_or("");
  call.bare = true;
  return call;
}

// The selected rows of a run, their texts copied into shared blocks: calls of one file share its
// path and language, calls of one function its caller's texts, so each is kept once for the rows
// that repeat it. A whole-store selection holds hundreds of thousands of calls; as one MemberCall
// each they cost the pass more in allocation than the query costs to run.
class SelectedCalls {
 public:
  struct Row {
    std::uint32_t ref_id, caller_node, caller_file, scoped_name, signature, full_ref, lang;  // text numbers
    std::uint32_t method_at;  // where the method's name starts in the full reference
    std::int64_t line;
    bool bare;       // a Java or Kotlin call by bare name
    bool own_class;  // a call the inherited-method walk decides (calls_through_own_class)
  };
  static constexpr std::uint32_t kNull = UINT32_MAX;

  // Keeps the row when it stands for a member call (parse_member_call answers one for it), or for
  // a Java or Kotlin call by bare name.
  void add(const MemberCallRow& r) {
    if (!r.caller_node || !r.full_ref) return;
    const auto parts = split_member_ref(*r.full_ref);
    const bool bare = !parts && (r.lang == "java" || r.lang == "kotlin") && is_plain_identifier(*r.full_ref);
    if (!parts && !bare) return;
    const Row* prev = rows_.empty() ? nullptr : &rows_.back();
    Row row{};
    row.ref_id = put(r.ref_id);
    row.caller_node = repeat(prev ? prev->caller_node : kNull, *r.caller_node);
    row.caller_file = repeat(prev ? prev->caller_file : kNull, r.caller_file);
    row.scoped_name = repeat(prev ? prev->scoped_name : kNull, r.scoped_name);
    row.signature = r.signature ? repeat(prev ? prev->signature : kNull, *r.signature) : kNull;
    row.full_ref = put(*r.full_ref);
    row.method_at = bare ? 0 : static_cast<std::uint32_t>(parts->method.data() - r.full_ref->data());
    row.lang = repeat(prev ? prev->lang : kNull, r.lang);
    row.line = r.line;
    row.bare = bare;
    row.own_class = (r.lang == "java" || r.lang == "kotlin") &&
                    (bare || (!parts->is_path && (parts->receiver == "this" || parts->receiver == "super")));
    rows_.push_back(row);
  }

  std::size_t size() const { return rows_.size(); }
  const Row& row(std::size_t i) const { return rows_[i]; }
  std::string_view text(std::uint32_t n) const { return texts_[n]; }
  // The method and language whose candidates the call chooses from.
  std::pair<std::string_view, std::string_view> candidates_key(std::size_t i) const {
    return {text(rows_[i].full_ref).substr(rows_[i].method_at), text(rows_[i].lang)};
  }
  std::optional<std::string> optional_text(std::uint32_t n) const {
    if (n == kNull) return std::nullopt;
    return std::string(text(n));
  }
  // The call the row stands for.
  MemberCall call(std::size_t i) const {
    const Row& r = rows_[i];
    MemberCallRow row{std::string(text(r.ref_id)),      std::string(text(r.caller_node)),
                      std::string(text(r.caller_file)), std::string(text(r.scoped_name)),
                      optional_text(r.signature),       std::string(text(r.full_ref)),
                      r.line,                           std::string(text(r.lang))};
    if (r.bare) return bare_call(row);
    return *parse_member_call(row);  // kept rows other than bare calls always parse
  }
  bool through_own_class(std::size_t i) const { return rows_[i].own_class; }

 private:
  std::uint32_t put(std::string_view t) {
    if (block_room_ < t.size()) {
      const std::size_t size = std::max(kBlockBytes, t.size());
      blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
      next_ = blocks_.back().get();
      block_room_ = size;
    }
    std::copy(t.begin(), t.end(), next_);
    texts_.emplace_back(next_, t.size());
    next_ += t.size();
    block_room_ -= t.size();
    return static_cast<std::uint32_t>(texts_.size() - 1);
  }
  std::uint32_t repeat(std::uint32_t previous, std::string_view t) {
    return previous != kNull && text(previous) == t ? previous : put(t);
  }

  // Texts go into blocks that never move, rows and views into deques that never copy: the
  // selection grows to hundreds of megabytes, and each doubling of one buffer would copy it all
  // into freshly mapped memory.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  std::deque<Row> rows_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t block_room_ = 0;
  std::deque<std::string_view> texts_;
};

// One row of the selection into `calls`.
tl::expected<void, CallgraphStoreError> add_selected_call(const db::Statement& st, SelectedCalls& calls) {
  auto row = read_member_call_row(st);
  if (!row) return tl::unexpected(row.error());
  calls.add(*row);
  return {};
}

std::vector<std::string_view> split_keep_empty(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

std::string_view directory_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// What scoring reads of one candidate, split once for every call that scores it.
struct CandidateAids {
  std::vector<std::string> tokens;             // name_tokens of the scoped name
  std::vector<std::string_view> directory;     // its file's directory split at "/"
};

// The candidates of one (method, language), in the query's order, with their scoring aids made
// once the first call needs them (calls of one method often share hundreds of candidates). The
// aids are made under a once-flag: calls of one list are decided on several threads.
class CandidateList {
 public:
  explicit CandidateList(std::vector<CandidateRow> rows) {
    std::sort(rows.begin(), rows.end(), candidate_order);
    candidates_.reserve(rows.size());
    for (CandidateRow& row : rows) candidates_.push_back(std::move(row.candidate));
  }

  const std::vector<MethodCandidate>& candidates() const { return candidates_; }

  // The candidates defined inside a scope of that name (Math for Math::average, Tree for
  // ns::Tree::UnwrapTree), in list order; nullptr when none is.
  const std::vector<std::size_t>* in_scope(std::string_view scope) const {
    std::call_once(scopes_made_, [this] {
      for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const std::string_view scoped = candidates_[i].scoped_name;
        const std::size_t last = scoped.rfind("::");
        if (last == std::string_view::npos) continue;
        std::vector<std::string_view> pieces = split_keep_empty(scoped.substr(0, last), "::");
        std::sort(pieces.begin(), pieces.end());
        pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
        for (std::string_view piece : pieces) scopes_[piece].push_back(i);
      }
    });
    const auto it = scopes_.find(scope);
    return it == scopes_.end() ? nullptr : &it->second;
  }

  const std::vector<CandidateAids>& aids() const {
    std::call_once(made_, [this] {
      aids_.reserve(candidates_.size());
      for (const MethodCandidate& c : candidates_) {
        aids_.push_back({name_tokens(c.scoped_name), split_keep_empty(directory_of(c.file_path), "/")});
      }
    });
    return aids_;
  }

 private:
  std::vector<MethodCandidate> candidates_;
  mutable std::once_flag made_;
  mutable std::vector<CandidateAids> aids_;
  mutable std::once_flag scopes_made_;
  mutable std::unordered_map<std::string_view, std::vector<std::size_t>> scopes_;
};

// The candidate lists of one run, one per (method, language), and the list of each selected call.
class CallCandidates {
 public:
  // Reads the lists `calls` choose from: with `scan` in one scan of every candidate of the store,
  // else with one query per (method, language). A whole-store selection asks for tens of thousands
  // of names, and as many queries cost several times the scan; a few files ask for a few.
  static tl::expected<CallCandidates, CallgraphStoreError> read(db::Connection& conn, const SelectedCalls& calls,
                                                               bool scan) {
    CallCandidates out;
    // The keys in order of their first call, the names' texts those of the calls.
    std::unordered_map<std::string, std::uint32_t, callgraph::TextHash, std::equal_to<>> numbers;
    std::vector<std::pair<std::string_view, std::string_view>> keys;
    std::string key;
    out.of_call_.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto [method, lang] = calls.candidates_key(i);
      set_key(key, method, lang);
      const auto [it, added] = numbers.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
      if (added) keys.emplace_back(method, lang);
      out.of_call_.push_back(it->second);
    }
    std::vector<std::vector<CandidateRow>> rows(keys.size());
    const auto add_to = [](std::vector<CandidateRow>& list, const db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
      auto row = read_method_candidate(st);
      if (!row) return tl::unexpected(row.error());
      list.push_back(std::move(*row));
      return {};
    };
    if (scan) {
      auto query = conn.prepare(kSelectCandidates);
      if (!query) return tl::unexpected(query.error());
      auto read = step_rows(*query, [&](const db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
        auto keyed = st.row<std::string, std::string>(6);
        if (!keyed) return tl::unexpected(keyed.error());
        set_key(key, std::get<0>(*keyed), std::get<1>(*keyed));
        const auto it = numbers.find(key);
        if (it == numbers.end()) return {};
        return add_to(rows[it->second], st);
      });
      if (!read) return tl::unexpected(read.error());
    } else if (!keys.empty()) {
      auto query = conn.prepare(std::string(kSelectCandidates).append(kOfOneNameAndLang));
      if (!query) return tl::unexpected(query.error());
      for (std::size_t n = 0; n < keys.size(); ++n) {
        const db::Param params[] = {keys[n].first, keys[n].second};
        auto read = each_row(*query, params, [&](const db::Statement& st) { return add_to(rows[n], st); });
        if (!read) return tl::unexpected(read.error());
      }
    }
    for (std::vector<CandidateRow>& list : rows) out.lists_.emplace_back(std::move(list));
    return out;
  }

  const CandidateList& of(std::size_t call) const { return lists_[of_call_[call]]; }

 private:
  static void set_key(std::string& key, std::string_view method, std::string_view lang) {
    key.assign(method);
    key.push_back('\0');
    key += lang;
  }

  std::deque<CandidateList> lists_;     // never move: decisions point into them
  std::vector<std::uint32_t> of_call_;  // each call's list
};

// Leading directory components two keys share (their directories split at "/"); two files at the
// root share one.
std::size_t directory_closeness(const std::vector<std::string_view>& pa, const std::vector<std::string_view>& pb) {
  std::size_t n = 0;
  while (n < pa.size() && n < pb.size() && pa[n] == pb[n]) ++n;
  return n;
}

bool is_header_path(std::string_view path) {
  for (std::string_view ext : {".h", ".hh", ".hpp", ".hxx", ".h++"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// A C or C++ member declared in a header and defined in a source file is one function, reached at
// its definition: the header's declarations drop out when a definition elsewhere remains.
void prefer_definitions(std::vector<std::size_t>& picks, const std::vector<MethodCandidate>& candidates) {
  if (picks.size() < 2) return;
  const auto header = [&](std::size_t i) { return is_header_path(candidates[i].file_path); };
  if (std::all_of(picks.begin(), picks.end(), header) || std::none_of(picks.begin(), picks.end(), header)) return;
  std::erase_if(picks, header);
}

// The target the receiver's declared type picks: the one candidate that is Type::method (with any
// namespace before it). Several or none give nothing.
const MethodCandidate* type_match(const MemberCall& call, const std::vector<MethodCandidate>& candidates,
                                  const std::string& type) {
  std::string qualified = type;
  for (std::size_t at = qualified.find('.'); at != std::string::npos; at = qualified.find('.', at + 2)) {
    qualified.replace(at, 1, "::");
  }
  qualified += "::";
  qualified += call.method;
  const std::string nested = "::" + qualified;
  const auto matches = [&](const MethodCandidate& c) {
    return c.id != call.caller_node && (c.scoped_name == qualified || c.scoped_name.ends_with(nested));
  };
  const auto first = std::find_if(candidates.begin(), candidates.end(), matches);
  if (first == candidates.end()) return nullptr;
  if (std::find_if(first + 1, candidates.end(), matches) == candidates.end()) return &*first;
  std::vector<std::size_t> found;
  for (auto it = first; it != candidates.end(); ++it) {
    if (matches(*it)) found.push_back(static_cast<std::size_t>(it - candidates.begin()));
  }
  prefer_definitions(found, candidates);
  return found.size() == 1 ? &candidates[found.front()] : nullptr;
}

// Whether `piece` is one of the "::" pieces of `scoped`.
bool has_scope_piece(std::string_view scoped, std::string_view piece) {
  if (piece.empty()) return false;
  for (std::size_t at = scoped.find(piece); at != std::string_view::npos; at = scoped.find(piece, at + 1)) {
    const std::size_t end = at + piece.size();
    const bool starts_piece = at == 0 || (at >= 2 && scoped.substr(at - 2, 2) == "::");
    const bool ends_piece = end == scoped.size() || scoped.substr(end, 2) == "::";
    if (starts_piece && ends_piece) return true;
  }
  return false;
}

// A path call (`Tree::UnwrapTree`) reaches what is defined inside a scope of the receiver's name,
// a method or a function: a C++ member defined out of its class, in a file that never sees the
// class body, reads as a function of that scope.
bool qualifies_by_name(const MemberCall& call, const MethodCandidate& c) {
  if (c.id == call.caller_node) return false;
  if (!call.is_path) return true;
  const std::size_t last = c.scoped_name.rfind("::");
  return last != std::string::npos && has_scope_piece(std::string_view(c.scoped_name).substr(0, last), call.receiver);
}

// The target the method's name picks: the one qualifying candidate whose scope the receiver names,
// else the only qualifying candidate, or the one whose name shares clearly more words with the
// receiver than any other. A common name (get, new, from ...) is linked only through its scope:
// by name alone it would reach whichever type happens to define it.
// `caller_directory` is the call's file's directory split at "/".
const MethodCandidate* name_match(const MemberCall& call, const CandidateList& list,
                                  const std::vector<std::string_view>& caller_directory) {
  const std::vector<MethodCandidate>& candidates = list.candidates();
  // The receiver names the candidate's scope (`Math.average` reaches Math::average and not
  // SignedMath::average): that decides before the name alone does.
  std::vector<std::size_t> scoped;
  if (const std::vector<std::size_t>* in_scope = list.in_scope(call.receiver)) {
    for (std::size_t i : *in_scope) {
      if (qualifies_by_name(call, candidates[i])) scoped.push_back(i);
    }
  }
  prefer_definitions(scoped, candidates);
  if (scoped.size() == 1) return &candidates[scoped.front()];
  if (is_common_method_name(call.method)) return nullptr;
  std::vector<std::size_t> qualifying;
  if (!scoped.empty()) {
    qualifying = std::move(scoped);
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (qualifies_by_name(call, candidates[i])) qualifying.push_back(i);
    }
  }
  if (qualifying.empty()) return nullptr;
  prefer_definitions(qualifying, candidates);
  if (qualifying.size() == 1) return &candidates[qualifying.front()];
  const std::vector<std::string> receiver_tokens = name_tokens(call.receiver);
  if (receiver_tokens.empty()) return nullptr;
  const std::vector<CandidateAids>& aids = list.aids();
  const MethodCandidate* best = nullptr;
  double best_score = 0.0;
  bool tie = false;
  for (std::size_t i : qualifying) {
    const std::vector<std::string>& tokens = aids[i].tokens;
    const auto overlap = std::count_if(receiver_tokens.begin(), receiver_tokens.end(), [&](const std::string& t) {
      return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
    });
    const double closeness = static_cast<double>(directory_closeness(caller_directory, aids[i].directory));
    const double score = static_cast<double>(overlap) + 1.0 + std::min(0.05 * closeness, 0.5);
    if (!best || score > best_score) {
      best = &candidates[i];
      best_score = score;
      tie = false;
    } else if (std::abs(score - best_score) < std::numeric_limits<double>::epsilon()) {
      tie = true;
    }
  }
  return best_score >= 2.0 && !tie ? best : nullptr;
}

// Character classes of name_tokens, by Unicode for characters outside ASCII.
enum class CharClass { Other, Lower, Upper, Digit, Space };

CharClass classify(utf8proc_int32_t cp) {
  if (cp < 0) return CharClass::Other;
  switch (cp) {
    case '(': case ')': case '-': case '.': case '/': case ':': case '<': case '>':
    case '[': case '\\': case ']': case '_':
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85:
      return CharClass::Space;
    default: break;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP: return CharClass::Space;
    case UTF8PROC_CATEGORY_ND: return CharClass::Digit;
    default: break;
  }
  if (utf8proc_isupper(cp)) return CharClass::Upper;
  if (utf8proc_islower(cp)) return CharClass::Lower;
  return CharClass::Other;
}

bool is_letter(CharClass c) { return c == CharClass::Upper || c == CharClass::Lower; }

}  // namespace

std::string member_call_selection_sql() {
  return std::string(kSelectMemberCalls).append(" ORDER BY r.caller_file, r.byte_start, r.ref_id");
}

std::optional<MemberCall> parse_member_call(const MemberCallRow& row) {
  if (!row.caller_node || !row.full_ref) return std::nullopt;
  const auto parts = split_member_ref(*row.full_ref);
  if (!parts) return std::nullopt;
  MemberCall call = call_of_row(row);
  call.method = std::string(parts->method);
  call.is_path = parts->is_path;
  call.receiver = std::string(parts->receiver);
  return call;
}

std::vector<std::string> name_tokens(std::string_view text) {
  std::vector<std::pair<utf8proc_int32_t, std::string_view>> chars;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    chars.emplace_back(n > 0 ? cp : -1, text.substr(i, len));
    i += len;
  }
  std::string spaced;
  spaced.reserve(text.size() * 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const CharClass c = classify(chars[i].first);
    if (c == CharClass::Space) {
      spaced.push_back(' ');
      continue;
    }
    const CharClass prev = i > 0 ? classify(chars[i - 1].first) : CharClass::Other;
    const CharClass next = i + 1 < chars.size() ? classify(chars[i + 1].first) : CharClass::Other;
    const bool new_word = (c == CharClass::Upper && prev == CharClass::Lower) ||
                          (is_letter(c) && prev == CharClass::Digit) ||
                          (c == CharClass::Upper && prev == CharClass::Upper && next == CharClass::Lower);
    if (new_word) spaced.push_back(' ');
    spaced.append(chars[i].second);
  }
  std::vector<std::string> out;
  for (std::string_view piece : text::split_whitespace(spaced)) {
    if (piece.size() >= 2) out.push_back(text::ascii_lower(piece));
  }
  return out;
}

bool is_common_method_name(std::string_view method) {
  return std::find(kCommonMethodNames.begin(), kCommonMethodNames.end(), method) != kCommonMethodNames.end();
}

namespace {

using EdgeDigest = std::array<std::uint8_t, 32>;

// The digest of the id of a reference's edge of that provenance. It is made of nothing else, so
// writing the edge again replaces it.
EdgeDigest edge_digest(std::string_view ref_id, std::string_view provenance) {
  const std::string_view nul("\0", 1);
  return hash::Blake3().update(ref_id).update(nul).update(provenance).update(nul).update("edge").digest();
}

// One edge through a prepared insert: the pass prepares it once for all its edges.
tl::expected<void, CallgraphStoreError> write_edge(db::Statement& insert, const EdgeDigest& id,
                                                   std::string_view ref_id, std::string_view caller_node,
                                                   std::uint32_t line, const MethodCandidate& target,
                                                   std::string_view provenance) {
  char edge_id[2 * std::tuple_size_v<EdgeDigest>];
  hash::to_hex(id, edge_id);
  const db::Param params[] = {std::string_view(edge_id, sizeof edge_id), ref_id,
                              caller_node,                              std::string_view(target.id),
                              std::string_view(target.file_path),       std::string_view(target.scoped_name),
                              std::int64_t{line},                       provenance};
  if (auto done = insert.run(params); !done) return tl::unexpected(done.error());
  return {};
}

}  // namespace

tl::expected<void, CallgraphStoreError> insert_heuristic_edge(db::Connection& conn, const MemberCall& call,
                                                              const MethodCandidate& target,
                                                              std::string_view provenance) {
  auto insert = conn.prepare(kInsertEdge);
  if (!insert) return tl::unexpected(insert.error());
  return write_edge(*insert, edge_digest(call.ref_id, provenance), call.ref_id, call.caller_node, call.line, target,
                    provenance);
}

namespace {

// A reference id of 64 hexadecimal digits as its 32 bytes; nothing for any other text.
std::optional<std::array<std::uint8_t, 32>> ref_digest(std::string_view ref_id) {
  std::array<std::uint8_t, 32> out{};
  if (ref_id.size() != out.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < ref_id.size(); ++i) {
    const char c = ref_id[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] * 16 + v);
  }
  return out;
}

bool by_ref(const ReceiverTypeRow& a, const ReceiverTypeRow& b) { return a.ref < b.ref; }

// The receiver's declared type: from the types handed for the caller's file when there are some
// (and the call's id is one an extraction gives), else as the rules find it reading the file.
std::optional<std::string> receiver_type(const MemberCall& call, const std::filesystem::path& project_root,
                                         const std::vector<ReceiverTypeRow>* handed, ParsedFileCache& cache) {
  if (handed && file_rule_lang(call)) {
    if (auto digest = ref_digest(call.ref_id)) {
      const ReceiverTypeRow key{*digest, {}};
      const auto it = std::lower_bound(handed->begin(), handed->end(), key, by_ref);
      if (it != handed->end() && it->ref == key.ref) return it->type;
      return std::nullopt;
    }
  }
  return infer_receiver_type(call, project_root, cache);
}

// Hundreds of thousands of edges go into five B-trees keyed by digests, and the selection probes
// the same trees (page_cache.h). A whole-store pass writing with the edges' indexes set aside keeps
// to it too: the table's full pages spill to the file, to be read back by the index builds, which
// costs less than a quarter gigabyte more of freshly touched memory.
constexpr std::int64_t kPassCacheKib = 64 * 1024;
// The sorter's runs while the edges' indexes are built again: each index's keys are some tens of
// megabytes, which in one run sort on this thread alone at twice the time (page_cache.h).
constexpr std::int64_t kSortRunKib = 4 * 1024;

bool indexes_edges(const IndexStatement& index) {
  return index.create_sql.find(" ON edges(") != std::string_view::npos;
}

// The edges' secondary indexes, dropped while a pass over the whole store writes more edges than
// the table held: one sorted build each afterwards costs a fraction of a random insert per edge into
// each. Only inside the caller's transaction, so a rollback brings them back and no other
// connection sees the table without them. Nothing reads them between the drop and the rebuild: the
// selection and the candidate lists are read before the first edge is written.
tl::expected<void, CallgraphStoreError> for_edge_indexes(db::Connection& conn, bool create) {
  for (const IndexStatement& index : secondary_indexes()) {
    if (!indexes_edges(index)) continue;
    const std::string sql = create ? std::string(index.create_sql) : fmt::format("DROP INDEX IF EXISTS {}", index.name);
    if (auto done = conn.exec_batch(sql); !done) return tl::unexpected(done.error());
  }
  return {};
}

// Whether the whole-store pass should write with the edges' indexes set aside: when its selection
// outnumbers the edges already stored.
tl::expected<bool, CallgraphStoreError> worth_setting_indexes_aside(db::Connection& conn, std::size_t selected) {
  if (!conn.in_transaction() || selected == 0) return false;
  auto st = conn.prepare("SELECT count(*) FROM edges");
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  auto stored = st->int64(0);
  if (!stored) return tl::unexpected(stored.error());
  return static_cast<std::uint64_t>(stored->value_or(0)) < selected;
}

// An edge the pass decided on.
struct Decision {
  std::size_t call = 0;  // the call's place in the selection
  const MethodCandidate* target = nullptr;
  std::string_view provenance;
  std::uint32_t line = 0;
  EdgeDigest edge_id{};  // made on the pool rather than on the thread that writes
};

// Decides the calls [begin, end) of one caller file, one parse of the file at most: the edges to
// write, in call order. `inherited` is set when some call goes through its own class.
std::vector<Decision> decide_file(const SelectedCalls& selected, const CallCandidates& lists, std::size_t begin,
                                  std::size_t end, const std::filesystem::path& project_root,
                                  const HandedReceiverTypes* handed, const InheritedMethods* inherited) {
  std::vector<Decision> decisions;
  ParsedFileCache parsed;
  const std::string_view caller_file = selected.text(selected.row(begin).caller_file);
  const std::vector<ReceiverTypeRow>* file_types = handed ? handed->of(caller_file) : nullptr;
  const std::vector<std::string_view> caller_directory = split_keep_empty(directory_of(caller_file), "/");
  for (std::size_t i = begin; i < end; ++i) {
    const MemberCall call = selected.call(i);
    Decision d;
    // A method of the caller's class or of a type it inherits from is known by its type; a call by
    // bare name that the walk does not decide is left alone, as no receiver names anything.
    if (inherited && selected.through_own_class(i)) {
      d.target = inherited->target(call, lists.of(i).candidates());
      d.provenance = kTypeMatch;
      if (!d.target && call.bare) continue;
    }
    if (!d.target) {
      // A known type never falls back to names: a name match would likely pick another type's method.
      if (auto type = receiver_type(call, project_root, file_types, parsed)) {
        d.target = type_match(call, lists.of(i).candidates(), *type);
        d.provenance = kTypeMatch;
      } else {
        d.target = name_match(call, lists.of(i), caller_directory);
        d.provenance = kNameMatch;
      }
    }
    if (!d.target) continue;
    d.call = i;
    d.line = call.line;
    d.edge_id = edge_digest(call.ref_id, d.provenance);
    decisions.push_back(d);
  }
  return decisions;
}

// Caller files decided ahead of the writing at most: the pool decides faster than SQLite writes,
// and unbounded, every edge of the store would wait in memory.
constexpr std::size_t kFilesDecidedAhead = 2048;

}  // namespace

std::optional<std::vector<ReceiverTypeRow>> extracted_receiver_types(std::string_view text, const parser::Tree& tree,
                                                                     parser::LangId lang,
                                                                     const std::vector<RawRef>& refs) {
  if (!rules_read_caller_file(lang)) return std::nullopt;
  const std::string lang_text = lang_store_name(lang);
  CallerFile file(text, tree);
  std::vector<ReceiverTypeRow> out;
  for (const RawRef& ref : refs) {
    if (ref.kind != "call" || !ref.caller_node || !ref.full_ref) continue;
    MemberCallRow row;
    row.ref_id = ref.ref_id;
    row.caller_node = ref.caller_node;
    row.caller_file = ref.caller_file;
    row.scoped_name = ref.caller_scope.value_or("");  // the caller node's scoped name
    row.full_ref = *ref.full_ref;
    row.line = ref.line;
    row.lang = lang_text;
    const std::optional<MemberCall> call = parse_member_call(row);
    if (!call || !file_rule_lang(*call)) continue;
    auto digest = ref_digest(ref.ref_id);
    if (!digest) continue;  // never handed: the pass reads the file for it
    if (auto type = infer_file_receiver_type(*call, file, lang)) out.push_back({*digest, std::move(*type)});
  }
  std::sort(out.begin(), out.end(), by_ref);
  return out;
}

void HandedReceiverTypes::take(FileRows& rows) {
  if (!rows.receiver_types) return;
  files_.insert_or_assign(rows.key, std::move(*rows.receiver_types));
  rows.receiver_types.reset();
}

const std::vector<ReceiverTypeRow>* HandedReceiverTypes::of(std::string_view caller_file) const {
  const auto it = files_.find(caller_file);
  return it == files_.end() ? nullptr : &it->second;
}

tl::expected<std::uint64_t, CallgraphStoreError> resolve_refs_heuristically(
    db::Connection& conn, const std::filesystem::path& project_root,
    const std::optional<std::set<std::string>>& files, const HandedReceiverTypes* handed) {
  if (files && files->empty()) return 0;
  PageCacheRun cache(conn, kPassCacheKib);

  SelectedCalls calls;
  {
    const std::string sql = files ? std::string(kSelectMemberCalls).append(kOneFileOrder) : member_call_selection_sql();
    auto select = conn.prepare(sql);
    if (!select) return tl::unexpected(select.error());
    // Every selected call is read to the end before anything is written, so the edges of this run
    // never change what it selects.
    const auto add = [&](const db::Statement& st) { return add_selected_call(st, calls); };
    if (!files) {
      if (auto read = step_rows(*select, add); !read) return tl::unexpected(read.error());
    } else {
      for (const std::string& file : *files) {
        if (auto read = each_row(*select, std::string_view(file), add); !read) return tl::unexpected(read.error());
      }
    }
  }

  auto candidates = CallCandidates::read(conn, calls, !files);
  if (!candidates) return tl::unexpected(candidates.error());
  // The types of the project's Java and Kotlin files, read when some call goes through its class.
  std::unique_ptr<InheritedMethods> inherited;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!calls.through_own_class(i)) continue;
    auto read = InheritedMethods::read(conn, project_root);
    if (!read) return tl::unexpected(read.error());
    inherited = std::move(*read);
    break;
  }
  auto insert = conn.prepare(kInsertEdge);
  if (!insert) return tl::unexpected(insert.error());
  bool aside = false;
  if (!files) {
    auto worth = worth_setting_indexes_aside(conn, calls.size());
    if (!worth) return tl::unexpected(worth.error());
    if (*worth) {
      if (auto dropped = for_edge_indexes(conn, false); !dropped) return tl::unexpected(dropped.error());
      aside = true;
    }
  }

  // The calls come grouped by caller file; each group is one task.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i == 0 || calls.text(calls.row(i).caller_file) != calls.text(calls.row(i - 1).caller_file)) starts.push_back(i);
  }
  starts.push_back(calls.size());
  const std::size_t groups = starts.size() - 1;
  std::uint64_t inserted = 0;
  {
    // The pool decides the files while this thread writes the edges of each file, in list order,
    // as soon as it is decided. One file is decided here, without a pool.
    OrderedHandoff<std::vector<Decision>> decided(std::clamp<std::size_t>(groups, 1, kFilesDecidedAhead));
    const auto decide = [&](std::size_t g) {
      if (!decided.wait_for_room(g)) return;
      decided.put(g, decide_file(calls, *candidates, starts[g], starts[g + 1], project_root, handed, inherited.get()));
    };
    std::optional<BuildPoolThread> deciding;
    if (groups == 1) {
      decide(0);
    } else if (groups > 1) {
      deciding.emplace(groups, std::thread::hardware_concurrency(), decide, [&] { decided.stop(); });
    }
    for (std::size_t g = 0; g < groups; ++g) {
      const std::vector<Decision> edges = decided.take(g);
      for (const Decision& d : edges) {
        const SelectedCalls::Row& row = calls.row(d.call);
        if (auto done = write_edge(*insert, d.edge_id, calls.text(row.ref_id), calls.text(row.caller_node), d.line,
                                   *d.target, d.provenance);
            !done) {
          return tl::unexpected(done.error());
        }
        ++inserted;
      }
    }
  }
  if (aside) {
    if (auto sized = cache.resize_for_sorting(kSortRunKib); !sized) return tl::unexpected(sized.error());
    const SortThreads threads(conn);
    if (auto rebuilt = for_edge_indexes(conn, true); !rebuilt) return tl::unexpected(rebuilt.error());
  }
  return inserted;
}

}  // namespace qor::callgraph_store
