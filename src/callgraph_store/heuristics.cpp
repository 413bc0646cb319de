#include "callgraph_store/heuristics.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/page_cache.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/node.h"
#include "callgraph_store/ordered_handoff.h"
#include "support/blake3.h"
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
    "  AND (r.full_ref LIKE '%.%' OR r.full_ref LIKE '%::%' OR r.full_ref LIKE '%->%')\n"
    "  AND NOT EXISTS (\n"
    "      SELECT 1 FROM edges e WHERE e.ref_id = r.ref_id AND e.kind = 'call'\n"
    "  )";
constexpr std::string_view kOneFileOrder = " AND r.caller_file = ?1 ORDER BY r.caller_file, r.byte_start, r.ref_id";

constexpr std::string_view kSelectCandidates =
    "SELECT n.id, n.file_path, n.scoped_name, n.kind\n"
    "FROM nodes n JOIN files f ON f.path = n.file_path\n"
    "WHERE n.name = ?1\n"
    "  AND f.lang = ?2\n"
    "  AND n.kind IN ('method', 'function')\n"
    "ORDER BY n.file_path, n.scoped_name, n.start_line, n.start_col, n.id";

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

tl::expected<MethodCandidate, CallgraphStoreError> read_method_candidate(const db::Statement& row) {
  auto values = row.row<std::string, std::string, std::string, std::string>();
  if (!values) return tl::unexpected(values.error());
  auto& [id, file_path, scoped_name, kind] = *values;
  return MethodCandidate{std::move(id), std::move(file_path), std::move(scoped_name), std::move(kind)};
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

// The selected rows of a run, their texts copied into shared blocks: calls of one file share its
// path and language, calls of one function its caller's texts, so each is kept once for the rows
// that repeat it. A whole-store selection holds hundreds of thousands of calls; as one MemberCall
// each they cost the pass more in allocation than the query costs to run.
class SelectedCalls {
 public:
  struct Row {
    std::uint32_t ref_id, caller_node, caller_file, scoped_name, signature, full_ref, lang;  // text numbers
    std::int64_t line;
  };
  static constexpr std::uint32_t kNull = UINT32_MAX;

  // Keeps the row when it stands for a member call (parse_member_call answers one for it).
  void add(const MemberCallRow& r) {
    if (!r.caller_node || !r.full_ref || !split_member_ref(*r.full_ref)) return;
    const Row* prev = rows_.empty() ? nullptr : &rows_.back();
    Row row{};
    row.ref_id = put(r.ref_id);
    row.caller_node = repeat(prev ? prev->caller_node : kNull, *r.caller_node);
    row.caller_file = repeat(prev ? prev->caller_file : kNull, r.caller_file);
    row.scoped_name = repeat(prev ? prev->scoped_name : kNull, r.scoped_name);
    row.signature = r.signature ? repeat(prev ? prev->signature : kNull, *r.signature) : kNull;
    row.full_ref = put(*r.full_ref);
    row.lang = repeat(prev ? prev->lang : kNull, r.lang);
    row.line = r.line;
    rows_.push_back(row);
  }

  std::size_t size() const { return rows_.size(); }
  const Row& row(std::size_t i) const { return rows_[i]; }
  std::string_view text(std::uint32_t n) const { return texts_[n]; }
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
    return *parse_member_call(row);  // kept rows always parse
  }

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

// Every selected call, read to the end before anything is written, so the edges of this run
// never change what it selects.
tl::expected<void, CallgraphStoreError> select_calls(db::Statement& select, SelectedCalls& calls) {
  for (;;) {
    auto more = select.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    auto row = read_member_call_row(select);
    if (!row) return tl::unexpected(row.error());
    calls.add(*row);
  }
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
  std::vector<std::string_view> scope_pieces;  // the scoped name split at "::"
};

// The candidates of one (method, language), in the query's order, with their scoring aids made
// once the first call needs them (calls of one method often share hundreds of candidates). The
// aids are made under a once-flag: calls of one list are decided on several threads.
class CandidateList {
 public:
  explicit CandidateList(std::vector<MethodCandidate> candidates) : candidates_(std::move(candidates)) {}

  const std::vector<MethodCandidate>& candidates() const { return candidates_; }

  const std::vector<CandidateAids>& aids() const {
    std::call_once(made_, [this] {
      aids_.reserve(candidates_.size());
      for (const MethodCandidate& c : candidates_) {
        aids_.push_back({name_tokens(c.scoped_name), split_keep_empty(directory_of(c.file_path), "/"),
                         split_keep_empty(c.scoped_name, "::")});
      }
    });
    return aids_;
  }

 private:
  std::vector<MethodCandidate> candidates_;
  mutable std::once_flag made_;
  mutable std::vector<CandidateAids> aids_;
};

// The candidate lists of one run, one query per (method, language).
class CandidateCache {
 public:
  explicit CandidateCache(db::Statement query) : query_(std::move(query)) {}

  tl::expected<const CandidateList*, CallgraphStoreError> get(std::string_view method, std::string_view lang) {
    std::string key(method);
    key.push_back('\0');
    key += lang;
    if (auto hit = lists_.find(key); hit != lists_.end()) return &hit->second;
    std::vector<MethodCandidate> list;
    const db::Param params[] = {method, lang};
    if (auto reset = query_.reset(); !reset) return tl::unexpected(reset.error());
    if (auto bound = query_.bind_all(params); !bound) return tl::unexpected(bound.error());
    for (;;) {
      auto more = query_.step();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      auto candidate = read_method_candidate(query_);
      if (!candidate) return tl::unexpected(candidate.error());
      list.push_back(std::move(*candidate));
    }
    return &lists_.try_emplace(std::move(key), std::move(list)).first->second;
  }

 private:
  db::Statement query_;
  std::unordered_map<std::string, CandidateList> lists_;  // nodes never move: calls point into them
};

// Leading directory components two keys share (their directories split at "/"); two files at the
// root share one.
std::size_t directory_closeness(const std::vector<std::string_view>& pa, const std::vector<std::string_view>& pb) {
  std::size_t n = 0;
  while (n < pa.size() && n < pb.size() && pa[n] == pb[n]) ++n;
  return n;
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
  const MethodCandidate* found = nullptr;
  for (const MethodCandidate& c : candidates) {
    if (c.id == call.caller_node) continue;
    const bool matches = c.scoped_name == qualified || c.scoped_name.ends_with(nested);
    if (!matches) continue;
    if (found) return nullptr;
    found = &c;
  }
  return found;
}

bool qualifies_by_name(const MemberCall& call, const MethodCandidate& c, const CandidateList& list, std::size_t i) {
  if (c.id == call.caller_node) return false;
  if (!call.is_path) return true;
  if (c.kind != "method") return false;
  const std::vector<std::string_view>& pieces = list.aids()[i].scope_pieces;
  return std::find(pieces.begin(), pieces.end(), call.receiver) != pieces.end();
}

// The target the method's name picks: the only qualifying candidate, or the one whose name shares
// clearly more words with the receiver than any other. `caller_directory` is the call's file's
// directory split at "/".
const MethodCandidate* name_match(const MemberCall& call, const CandidateList& list,
                                  const std::vector<std::string_view>& caller_directory) {
  if (is_common_method_name(call.method)) return nullptr;
  const std::vector<MethodCandidate>& candidates = list.candidates();
  std::vector<std::size_t> qualifying;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (qualifies_by_name(call, candidates[i], list, i)) qualifying.push_back(i);
  }
  if (qualifying.empty()) return nullptr;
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
  MemberCall call;
  call.method = std::string(parts->method);
  call.is_path = parts->is_path;
  call.receiver = std::string(parts->receiver);
  call.ref_id = row.ref_id;
  call.caller_node = *row.caller_node;
  call.caller_file = row.caller_file;
  call.scoped_name = row.scoped_name;
  call.signature = row.signature;
  call.lang = row.lang;
  call.line = row.line >= 1 ? static_cast<std::uint32_t>(std::min<std::int64_t>(row.line, UINT32_MAX)) : 0;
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

// One edge through a prepared insert: the pass prepares it once for all its edges.
tl::expected<void, CallgraphStoreError> write_edge(db::Statement& insert, std::string_view ref_id,
                                                   std::string_view caller_node, std::uint32_t line,
                                                   const MethodCandidate& target, std::string_view provenance) {
  const std::string edge_id =
      to_hex(hash::Blake3().update(ref_id).update(std::string_view("\0", 1)).update(provenance).update(
          std::string_view("\0", 1)).update("edge").digest());
  const db::Param params[] = {std::string_view(edge_id),           ref_id,
                              caller_node,                         std::string_view(target.id),
                              std::string_view(target.file_path),  std::string_view(target.scoped_name),
                              std::int64_t{line},                  provenance};
  if (auto done = insert.run(params); !done) return tl::unexpected(done.error());
  return {};
}

}  // namespace

tl::expected<void, CallgraphStoreError> insert_heuristic_edge(db::Connection& conn, const MemberCall& call,
                                                              const MethodCandidate& target,
                                                              std::string_view provenance) {
  auto insert = conn.prepare(kInsertEdge);
  if (!insert) return tl::unexpected(insert.error());
  return write_edge(*insert, call.ref_id, call.caller_node, call.line, target, provenance);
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
// the same trees (page_cache.h).
constexpr std::int64_t kPassCacheKib = 64 * 1024;
constexpr std::int64_t kAsideCacheKib = 256 * 1024;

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

struct Decision {
  const MethodCandidate* target = nullptr;
  std::string_view provenance;
  std::uint32_t line = 0;
};

// Decides the calls [begin, end) of one caller file, one parse of the file at most.
void decide_file(const SelectedCalls& selected, const std::vector<const CandidateList*>& lists, std::size_t begin,
                 std::size_t end, const std::filesystem::path& project_root, const HandedReceiverTypes* handed,
                 std::vector<Decision>& decisions) {
  ParsedFileCache parsed;
  const std::string_view caller_file = selected.text(selected.row(begin).caller_file);
  const std::vector<ReceiverTypeRow>* file_types = handed ? handed->of(caller_file) : nullptr;
  const std::vector<std::string_view> caller_directory = split_keep_empty(directory_of(caller_file), "/");
  for (std::size_t i = begin; i < end; ++i) {
    const MemberCall call = selected.call(i);
    Decision& d = decisions[i];
    d.line = call.line;
    // A known type never falls back to names: a name match would likely pick another type's method.
    if (auto type = receiver_type(call, project_root, file_types, parsed)) {
      d.target = type_match(call, lists[i]->candidates(), *type);
      d.provenance = kTypeMatch;
    } else {
      d.target = name_match(call, *lists[i], caller_directory);
      d.provenance = kNameMatch;
    }
  }
}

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
    if (!files) {
      if (auto read = select_calls(*select, calls); !read) return tl::unexpected(read.error());
    } else {
      for (const std::string& file : *files) {
        if (auto reset = select->reset(); !reset) return tl::unexpected(reset.error());
        if (auto bound = select->bind(1, std::string_view(file)); !bound) return tl::unexpected(bound.error());
        if (auto read = select_calls(*select, calls); !read) return tl::unexpected(read.error());
      }
    }
  }

  auto candidate_query = conn.prepare(kSelectCandidates);
  if (!candidate_query) return tl::unexpected(candidate_query.error());
  CandidateCache candidates(std::move(*candidate_query));
  auto insert = conn.prepare(kInsertEdge);
  if (!insert) return tl::unexpected(insert.error());
  std::vector<const CandidateList*> lists;
  lists.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const SelectedCalls::Row& row = calls.row(i);
    auto list = candidates.get(split_member_ref(calls.text(row.full_ref))->method, calls.text(row.lang));
    if (!list) return tl::unexpected(list.error());
    lists.push_back(*list);
  }

  bool aside = false;
  if (!files) {
    auto worth = worth_setting_indexes_aside(conn, calls.size());
    if (!worth) return tl::unexpected(worth.error());
    if (*worth) {
      if (auto dropped = for_edge_indexes(conn, false); !dropped) return tl::unexpected(dropped.error());
      // The edges table, written once and scanned once per index, stays in the cache for the scans.
      if (const auto now = page_cache_kib(conn); !now || *now < kAsideCacheKib) {
        if (auto sized = cache.resize(kAsideCacheKib); !sized) return tl::unexpected(sized.error());
      }
      aside = true;
    }
  }

  // The calls come grouped by caller file; each group is one task.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i == 0 || calls.text(calls.row(i).caller_file) != calls.text(calls.row(i - 1).caller_file)) starts.push_back(i);
  }
  starts.push_back(calls.size());
  std::vector<Decision> decisions(calls.size());
  const std::size_t groups = starts.size() - 1;
  std::uint64_t inserted = 0;
  {
    // The pool decides the files while this thread writes the edges of each file, in list order,
    // as soon as it is decided. One file is decided here, without a pool.
    OrderedHandoff<bool> decided(std::max<std::size_t>(groups, 1));
    std::atomic<bool> stopped{false};
    const auto decide = [&](std::size_t g) {
      if (!stopped) decide_file(calls, lists, starts[g], starts[g + 1], project_root, handed, decisions);
      decided.put(g, true);
    };
    std::optional<BuildPoolThread> deciding;
    if (groups == 1) {
      decide(0);
    } else if (groups > 1) {
      deciding.emplace(groups, std::thread::hardware_concurrency(), decide, [&] { stopped = true; });
    }
    for (std::size_t g = 0; g < groups; ++g) {
      (void)decided.take(g);
      for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
        const Decision& d = decisions[i];
        if (!d.target) continue;
        const SelectedCalls::Row& row = calls.row(i);
        if (auto done = write_edge(*insert, calls.text(row.ref_id), calls.text(row.caller_node), d.line, *d.target,
                                   d.provenance);
            !done) {
          return tl::unexpected(done.error());
        }
        ++inserted;
      }
    }
  }
  if (aside) {
    if (auto rebuilt = for_edge_indexes(conn, true); !rebuilt) return tl::unexpected(rebuilt.error());
  }
  return inserted;
}

}  // namespace qor::callgraph_store
