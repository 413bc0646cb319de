#include "callgraph_store/heuristics.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "callgraph_store/keys.h"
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

// Every selected call, read to the end before anything is written, so the edges of this run
// never change what it selects.
tl::expected<void, CallgraphStoreError> select_calls(db::Statement& select, std::vector<MemberCall>& calls) {
  for (;;) {
    auto more = select.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    auto row = read_member_call_row(select);
    if (!row) return tl::unexpected(row.error());
    if (auto call = parse_member_call(*row)) calls.push_back(std::move(*call));
  }
}

// The candidates of one (method, language), in the query's order, with the name tokens of their
// scoped names once a call has scored them (calls of one method often share hundreds).
struct CandidateList {
  std::vector<MethodCandidate> candidates;
  std::vector<std::vector<std::string>> tokens;  // parallel to `candidates`, empty until first needed

  const std::vector<std::string>& tokens_of(std::size_t i) {
    if (tokens.empty()) {
      tokens.reserve(candidates.size());
      for (const MethodCandidate& c : candidates) tokens.push_back(name_tokens(c.scoped_name));
    }
    return tokens[i];
  }
};

// The candidate lists of one run, one query per (method, language).
class CandidateCache {
 public:
  explicit CandidateCache(db::Statement query) : query_(std::move(query)) {}

  tl::expected<CandidateList*, CallgraphStoreError> get(const std::string& method, const std::string& lang) {
    std::string key = method;
    key.push_back('\0');
    key += lang;
    if (auto hit = lists_.find(key); hit != lists_.end()) return &hit->second;
    std::vector<MethodCandidate> list;
    const db::Param params[] = {std::string_view(method), std::string_view(lang)};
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
    return &lists_.emplace(std::move(key), CandidateList{std::move(list), {}}).first->second;
  }

 private:
  db::Statement query_;
  std::unordered_map<std::string, CandidateList> lists_;
};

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

// Leading directory components two keys share; two files at the root share one.
std::size_t directory_closeness(std::string_view a, std::string_view b) {
  const auto pa = split_keep_empty(directory_of(a), "/");
  const auto pb = split_keep_empty(directory_of(b), "/");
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

bool qualifies_by_name(const MemberCall& call, const MethodCandidate& c) {
  if (c.id == call.caller_node) return false;
  if (!call.is_path) return true;
  if (c.kind != "method") return false;
  const auto pieces = split_keep_empty(c.scoped_name, "::");
  return std::find(pieces.begin(), pieces.end(), call.receiver) != pieces.end();
}

// The target the method's name picks: the only qualifying candidate, or the one whose name shares
// clearly more words with the receiver than any other.
const MethodCandidate* name_match(const MemberCall& call, CandidateList& list) {
  if (is_common_method_name(call.method)) return nullptr;
  std::vector<std::size_t> qualifying;
  for (std::size_t i = 0; i < list.candidates.size(); ++i) {
    if (qualifies_by_name(call, list.candidates[i])) qualifying.push_back(i);
  }
  if (qualifying.empty()) return nullptr;
  if (qualifying.size() == 1) return &list.candidates[qualifying.front()];
  const std::vector<std::string> receiver_tokens = name_tokens(call.receiver);
  if (receiver_tokens.empty()) return nullptr;
  const MethodCandidate* best = nullptr;
  double best_score = 0.0;
  bool tie = false;
  for (std::size_t i : qualifying) {
    const MethodCandidate& c = list.candidates[i];
    const std::vector<std::string>& tokens = list.tokens_of(i);
    const auto overlap = std::count_if(receiver_tokens.begin(), receiver_tokens.end(), [&](const std::string& t) {
      return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
    });
    const double closeness = static_cast<double>(directory_closeness(call.caller_file, c.file_path));
    const double score = static_cast<double>(overlap) + 1.0 + std::min(0.05 * closeness, 0.5);
    if (!best || score > best_score) {
      best = &c;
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
  const std::string_view full = *row.full_ref;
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
  MemberCall call;
  call.method = std::string(full.substr(sep_at + sep_len));
  call.is_path = full.substr(sep_at, sep_len) == "::";
  const std::string_view before = full.substr(0, sep_at);
  std::string_view receiver;
  for (std::size_t start = 0; start <= before.size();) {
    const std::size_t end = std::min(before.size(), before.find_first_of(".:/\\->", start));
    if (end > start) receiver = before.substr(start, end - start);
    start = end + 1;
  }
  call.receiver = std::string(receiver.empty() ? before : receiver);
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
tl::expected<void, CallgraphStoreError> write_edge(db::Statement& insert, const MemberCall& call,
                                                   const MethodCandidate& target, std::string_view provenance) {
  const std::string edge_id =
      to_hex(hash::Blake3().update(call.ref_id).update(std::string_view("\0", 1)).update(provenance).update(
          std::string_view("\0", 1)).update("edge").digest());
  const db::Param params[] = {std::string_view(edge_id),           std::string_view(call.ref_id),
                              std::string_view(call.caller_node),  std::string_view(target.id),
                              std::string_view(target.file_path),  std::string_view(target.scoped_name),
                              std::int64_t{call.line},             provenance};
  if (auto reset = insert.reset(); !reset) return tl::unexpected(reset.error());
  if (auto bound = insert.bind_all(params); !bound) return tl::unexpected(bound.error());
  if (auto done = insert.step(); !done) return tl::unexpected(done.error());
  return {};
}

}  // namespace

tl::expected<void, CallgraphStoreError> insert_heuristic_edge(db::Connection& conn, const MemberCall& call,
                                                              const MethodCandidate& target,
                                                              std::string_view provenance) {
  auto insert = conn.prepare(kInsertEdge);
  if (!insert) return tl::unexpected(insert.error());
  return write_edge(*insert, call, target, provenance);
}

tl::expected<std::uint64_t, CallgraphStoreError> resolve_refs_heuristically(
    db::Connection& conn, const std::filesystem::path& project_root,
    const std::optional<std::set<std::string>>& files) {
  if (files && files->empty()) return 0;

  std::vector<MemberCall> calls;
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
  ParsedFileCache parsed;
  std::uint64_t inserted = 0;
  for (const MemberCall& call : calls) {
    auto list = candidates.get(call.method, call.lang);
    if (!list) return tl::unexpected(list.error());
    const MethodCandidate* target = nullptr;
    std::string_view provenance;
    // A known type never falls back to names: a name match would likely pick another type's method.
    if (auto type = infer_receiver_type(call, project_root, parsed)) {
      target = type_match(call, (*list)->candidates, *type);
      provenance = kTypeMatch;
    } else {
      target = name_match(call, **list);
      provenance = kNameMatch;
    }
    if (!target) continue;
    if (auto done = write_edge(*insert, call, *target, provenance); !done) return tl::unexpected(done.error());
    ++inserted;
  }
  return inserted;
}

}  // namespace qor::callgraph_store
