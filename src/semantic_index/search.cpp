/*
 * Answers one search request by weighing its hint and the shape of its query, then taking one of
 * two paths: a regex or literal grep, or a semantic ranking optionally merged with trigram
 * evidence. A request record created per call carries the query, a snapshot of the index status,
 * the evidence and the collected warnings through every step. When the semantic side cannot
 * answer, the same record is handed down a chain of fallbacks, from trigram evidence to a literal
 * file scan to a bare message. Each successful path ends by moving the warnings into its outcome,
 * so warnings must be added before that.
 */
#include "semantic_index/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "ignore/project_walk.h"
#include "lexical/file_search.h"
#include "lexical/grep_search.h"
#include "lexical/pattern.h"
#include "local_embed/runtime_check.h"
#include "search_index/indexed_search.h"
#include "semantic_index/evidence.h"
#include "semantic_index/query_state.h"
#include "semantic_index/rank.h"
#include "semantic_index/results.h"
#include "support/text.h"

namespace qor::semantic_index {

namespace {

using nlohmann::json;
using query_shape::Kind;
using query_shape::QueryShape;

constexpr std::uint64_t kPatternSizeLimit = 10485760;
// Bounds the fallback scan on huge trees; reaching it is reported as an engine cap, not as an
// error.
constexpr std::size_t kScanFileCap = 5000;
constexpr std::string_view kLexicalOnlyNotice = "Semantic search unavailable; returning lexical-only fallback results.";

// How a request is answered once its hint and shape are weighed.
enum class Mode { Regex, Literal, Semantic, Hybrid };

bool lexical_mode(Mode m) { return m == Mode::Regex || m == Mode::Literal; }

// Everything the answers below need of one request.
struct Request {
  SearchEnvironment& env;
  SearchQuery params;
  QueryShape shape;
  // Refers into the environment, as env does, so a request must not outlive the call that made it.
  const std::filesystem::path& project_root;
  SemanticIndexStatus status;
  bool lexical_ready = false;
  Mode mode = Mode::Semantic;
  // Stays empty on the grep path; semantic_answer fills it before looking at the index status,
  // because the fallbacks read it.
  LexicalEvidence evidence;
  std::vector<std::string> warnings;
};

using Answer = tl::expected<SemanticSearchOutcome, error::QorError>;

// The trigram index can serve lexical evidence: the slot holds one and it is ready.
bool lexical_ready(const search_index::SearchIndexState& lexical) { return lexical.index && lexical.index->ready; }

// Maximal runs of ASCII letters, digits and "_".
std::vector<std::string_view> word_tokens(std::string_view s) {
  // The views point into s, which must outlive them. The loop runs one position past the end and
  // reads a space there, which closes a run reaching the last character: "a_b c1" gives "a_b" and
  // "c1".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in = false;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    const char c = i < s.size() ? s[i] : ' ';
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word && !in) start = i;
    if (!word && in) out.push_back(s.substr(start, i - start));
    in = word;
  }
  return out;
}

// Counts bytes and is true for an empty range, which is why both callers test for emptiness first.
template <class Range>
bool all_shorter_than_3(const Range& items) {
  return std::all_of(items.begin(), items.end(), [](const auto& s) { return std::string_view(s).size() < 3; });
}

// An explicit hint always wins and a contradicting shape only adds a warning; the shape decides
// under Auto alone. Hybrid is reachable only through Auto and only with a ready trigram index.
Mode choose_mode(Request& r) {
  const Kind kind = r.shape.kind;
  const std::string& q = r.params.query;
  switch (r.params.hint) {
    case SearchHint::Regex:
      if (kind == Kind::NaturalLanguage) {
        r.warnings.emplace_back(
            "hint:'regex' was provided for a natural-language-looking query; interpreting it as regex.");
      }
      return Mode::Regex;
    case SearchHint::Literal: {
      auto tokens = word_tokens(q);
      // Only a warning: the literal search runs either way. "a b" triggers it, while "a foo" does
      // not, since one token has three characters.
      if (!tokens.empty() && all_shorter_than_3(tokens)) {
        r.warnings.emplace_back(
            "Literal query with tokens shorter than 3 chars requires per-file scan; latency may be slow on large "
            "repos.");
      }
      return Mode::Literal;
    }
    case SearchHint::Semantic:
      if (kind == Kind::Regex) {
        r.warnings.emplace_back(
            "hint:'semantic' was provided for a regex-looking query; skipping lexical/regex matching.");
      }
      return Mode::Semantic;
    case SearchHint::Auto:
      break;
  }
  if (kind == Kind::Regex) return Mode::Regex;
  if (kind == Kind::NaturalLanguage) {
    // Brief prose still works as keywords, so "login flow" with its two words goes hybrid when the
    // trigram index is ready; "how does login work" has four and is ranked by meaning alone.
    return r.lexical_ready && text::split_whitespace(q).size() < 3 ? Mode::Hybrid : Mode::Semantic;
  }
  auto terms = query_shape::lexical_terms(q, kind);
  // Tested before index readiness, because a trigram needs three characters: for a query such as
  // "io fd" even a ready index has nothing to look up.
  if (!terms.empty() && all_shorter_than_3(terms)) {
    r.warnings.emplace_back(
        "Auto mode is using literal full-file scan for all-short exact tokens because the trigram index cannot rank "
        "tokens shorter than 3 chars.");
    return Mode::Literal;
  }
  if (r.lexical_ready) return Mode::Hybrid;
  r.warnings.emplace_back("Lexical trigram index is unavailable; using semantic search only.");
  return Mode::Semantic;
}

// The semantic status defaults to the state's own name; the fallbacks overwrite it with the
// wording of their situation.
SemanticSearchOutcome base_outcome(const Request& r) {
  SemanticSearchOutcome o;
  o.query = r.params.query;
  o.query_kind = r.shape.kind;
  o.semantic_status = std::string(r.status.name());
  return o;
}

// Moves the warnings out of the request, so it has to be the last step of an answer: a warning
// pushed afterwards would be lost.
Answer answer(Request& r, SemanticSearchOutcome o) {
  o.warnings = std::move(r.warnings);
  return o;
}

// The query compiled the way the grep command compiles it, or the refusal to answer with.
tl::expected<lexical::CompiledPattern, error::QorError> compile_query(const Request& r, bool literal) {
  lexical::CompileOptions options;
  options.size_limit = kPatternSizeLimit;
  options.literal = literal;
  options.case_insensitive = false;
  auto compiled = lexical::compile_pattern(r.params.query, options);
  if (compiled) return std::move(*compiled);
  const std::string& q = r.params.query;
  // An invalid pattern is the user's syntax error, an unsupported one is valid elsewhere but not
  // in this engine. They get separate refusal codes, and only the second names the feature to
  // rewrite.
  if (const auto* invalid = std::get_if<lexical::PatternInvalid>(&compiled.error())) {
    return tl::unexpected(error::Refusal{"invalid_pattern", invalid->message, json{{"pattern", q}}});
  }
  const std::string& feature = std::get<lexical::PatternUnsupported>(compiled.error()).feature;
  return tl::unexpected(error::Refusal{
      "unsupported_pattern",
      fmt::format("Pattern uses regex syntax not supported by QOR's engine: {}. Use hint:'literal' or rewrite without "
                  "{}.",
                  feature, feature),
      json{{"feature", feature}, {"pattern", q}}});
}

json grep_lines(const std::vector<lexical::GrepMatch>& matches, std::string_view source) {
  json out = json::array();
  for (const lexical::GrepMatch& m : matches) out.push_back(grep_line_json(m, source));
  return out;
}

// Serves the two grep modes without consulting the semantic index, so a disabled or building one
// does not affect the result. The outcome still reports that index's status for information.
Answer lexical_answer(Request& r) {
  const bool literal = r.mode == Mode::Literal;
  const std::string_view source = literal ? "literal" : "regex";
  auto pattern = compile_query(r, literal);
  if (!pattern) return tl::unexpected(pattern.error());
  // Without a path no path is checked.
  auto paths = lexical::resolve_paths(r.project_root, nullptr, r.params.top_k, {});
  if (!paths) return tl::unexpected(paths.error());
  lexical::GrepResult result = lexical::execute_search(search_index::index_access(r.env.lexical), r.project_root,
                                                       *pattern, *paths, lexical::GrepOptions{{}, {}, r.params.top_k});
  // The search itself reports whether it had to read files instead of using the trigram index; the
  // notice then explains why from the environment's reasons.
  if (result.full_scan) r.warnings.push_back(degraded_notice(r.env.degraded_reasons));

  SemanticSearchOutcome o = base_outcome(r);
  o.status = "ready";
  o.complete = true;
  o.interpreted_as = std::string(source);
  o.results = grep_lines(result.matches, source);
  o.text = fmt::format("{}\n[interpreted_as: {}]", lexical::format_text_output(result, r.project_root), source);
  // Two signs of more: the search cut its list, or it counted more matches than it returned, as
  // with 25 counted and 10 returned.
  o.more_available = result.truncated || result.total_matches > result.matches.size();
  o.engine_capped = result.stopped_early;
  o.fully_degraded = result.full_scan;
  return answer(r, std::move(o));
}

// The literal scan of the project's files that stands in when neither index can answer.
Answer full_scan_fallback(Request& r, const std::string& message, std::string_view semantic_status) {
  // Compiled as a literal whatever the shape, so a prose query matches only lines that contain the
  // whole sentence verbatim, and characters such as "?" or "(" have no regex meaning.
  auto pattern = compile_query(r, true);
  if (!pattern) return tl::unexpected(pattern.error());

  std::vector<std::string> files;
  bool walk_capped = false;
  ignore::project_walker(r.project_root).run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File) return true;
    // Tested before adding, so a project of exactly 5000 files is scanned whole without being
    // flagged; the 5001st stops the walk and sets the flag.
    if (files.size() == kScanFileCap) {
      walk_capped = true;
      return false;
    }
    files.push_back(e.path);
    return true;
  });

  const std::uint64_t top_k = r.params.top_k;
  lexical::GrepResult scan;
  bool limit_hit = false;
  for (const std::string& file : files) {
    // Asks for one counted line more than there is room for, to learn whether matches go beyond
    // top_k. With top_k 10 and 7 held, room is 3 and counting may reach 4. Once room is 0, files
    // are still scanned until one more matching line turns up or the files run out.
    const std::uint64_t room = top_k - scan.matches.size();
    lexical::FileHits hits = lexical::scan_file(file, *pattern, room, room + 1);
    // Files not taken as text are left out of the searched count too.
    if (!hits.text) continue;
    ++scan.files_searched;
    if (hits.lines > 0) ++scan.files_with_matches;
    scan.total_matches += hits.lines;
    for (lexical::GrepMatch& m : hits.matches) scan.matches.push_back(std::move(m));
    if (hits.lines > room) {
      // The first matching line beyond top_k is counted, and ends the scan.
      limit_hit = true;
      break;
    }
  }
  // Sorting comes after the limit, so it orders the matches the walk happened to reach first; it
  // does not select the most recently modified files of the project.
  lexical::sort_matches_by_mtime(scan.matches, r.project_root);
  scan.truncated = limit_hit;
  scan.full_scan = true;
  scan.stopped_early = limit_hit || walk_capped;
  lexical::GrepRoot root{r.project_root, r.project_root, true};
  scan.index_status = lexical::index_status_for(search_index::index_access(r.env.lexical), root);

  r.warnings.push_back(degraded_notice(r.env.degraded_reasons));
  r.warnings.emplace_back(kLexicalOnlyNotice);
  SemanticSearchOutcome o = base_outcome(r);
  const std::size_t n = scan.matches.size();
  o.text = n > 0 ? fmt::format("{}\n{}\n\n{}\n\nFound {} lexical fallback result(s). [semantic: unavailable]", message,
                               kLexicalOnlyNotice, lexical::format_text_output(scan, r.project_root), n)
                 : fmt::format("{}\nSemantic search unavailable; lexical-only fallback returned 0 result(s). "
                               "[semantic: unavailable]",
                               message);
  o.results = grep_lines(scan.matches, "literal");
  o.status = "ready";
  o.complete = false;
  o.interpreted_as = "literal";
  // A capped walk alone does not claim more matches, since the files left out may hold none; it
  // shows in the engine cap below.
  o.more_available = limit_hit || scan.total_matches > n;
  o.engine_capped = limit_hit || walk_capped;
  o.fully_degraded = true;
  o.semantic_status = std::string(semantic_status);
  o.extra = json{{"lexical_only_fallback", true}, {"semantic_unavailable", true}};
  return answer(r, std::move(o));
}

// The evidence files as lexical-only results, at most top_k of them.
std::vector<SemanticSearchResult> evidence_results(const Request& r) {
  // With no semantic hits every evidence file becomes a lexical-only result, scored and ordered by
  // the same merge as a full answer.
  return merge_results({}, r.evidence.hits, r.shape.kind, r.params.top_k);
}

// More evidence files exist than top_k results show, or the evidence itself was cut.
bool evidence_exceeds(const Request& r) { return r.params.top_k < r.evidence.hits.size() || r.evidence.capped; }

// The answer from the trigram evidence alone, when a hybrid request's index cannot answer.
Answer trigram_hit_fallback(Request& r, const std::string& message, std::string_view semantic_status) {
  // Reuses the evidence gathered before the status was examined, so no project file is scanned
  // here. Zero hits still make a ready answer, marked incomplete because the semantic half is
  // absent.
  const std::vector<SemanticSearchResult> results = evidence_results(r);
  r.warnings.emplace_back(kLexicalOnlyNotice);
  SemanticSearchOutcome o = base_outcome(r);
  const std::size_t n = results.size();
  o.text = n > 0 ? fmt::format("{}\n{}\n\n{}\n\nFound {} lexical fallback result(s). [semantic: unavailable]", message,
                               kLexicalOnlyNotice, result_listing(results, r.project_root), n)
                 : fmt::format("{}\nSemantic search unavailable; lexical-only fallback returned 0 result(s). "
                               "[semantic: unavailable]",
                               message);
  o.results = result_objects(results);
  o.status = "ready";
  o.complete = false;
  o.interpreted_as = "lexical";
  o.more_available = evidence_exceeds(r);
  o.engine_capped = r.evidence.capped;
  o.semantic_status = std::string(semantic_status);
  o.extra = json{{"lexical_only_fallback", true}, {"semantic_unavailable", true}};
  return answer(r, std::move(o));
}

// The answer while semantic search is disabled or unavailable, or the index is not loaded.
Answer unavailable_fallback(Request& r, const std::string& message, std::string_view status,
                                    std::string_view semantic_status) {
  // A caller who insisted on semantic search gets a refusal instead of lexical results it did not
  // ask for.
  if (r.params.hint == SearchHint::Semantic) {
    return tl::unexpected(error::Refusal{"semantic_unavailable", message});
  }
  if (r.mode == Mode::Hybrid && r.evidence.available) return trigram_hit_fallback(r, message, semantic_status);
  const bool semantic_mode = r.mode == Mode::Semantic;
  // Semantic mode gathers no evidence, so prose or exact terms without a trigram index have only
  // the file scan left. A hybrid request without evidence skips this and gets the bare message
  // below.
  if (semantic_mode && (r.shape.kind == Kind::NaturalLanguage || (r.shape.has_exact_terms && !r.evidence.available))) {
    return full_scan_fallback(r, message, semantic_status);
  }
  SemanticSearchOutcome o = base_outcome(r);
  o.text = message;
  o.status = std::string(status);
  o.complete = false;
  o.interpreted_as = semantic_mode ? "semantic" : "hybrid";
  o.engine_capped = r.evidence.capped;
  o.semantic_status = std::string(semantic_status);
  o.extra = json{{"lexical_only_fallback", false}, {"semantic_unavailable", true}};
  // Hybrid mode arrives here only when its evidence was unavailable, so both halves are missing.
  if (!semantic_mode) o.extra["lexical_unavailable"] = true;
  return answer(r, std::move(o));
}

// Adds only the counts known so far, for example " files: 120 entries done: 300 / 900" after the
// stage.
std::string building_message(const SemanticIndexStatus& s) {
  std::string m = fmt::format("Semantic index is still building (stage: {}).", s.stage);
  if (s.files) m += fmt::format(" files: {}", *s.files);
  if (s.entries_done) m += fmt::format(" entries done: {}", *s.entries_done);
  if (s.entries_total) m += fmt::format(" / {}", *s.entries_total);
  return m;
}

// Unknown counts become null, so the keys are present in every building answer.
json optional_count(const std::optional<std::uint64_t>& n) { return n ? json(*n) : json(nullptr); }

// The answer while the index builds: the literal scan for prose, else whatever the trigram
// evidence gives.
Answer building_answer(Request& r) {
  const std::string message = building_message(r.status);
  // Unlike the unavailable case, a semantic hint is not refused while building: it falls through
  // and gets the progress with an empty result list, so the caller can try again later.
  if (r.params.hint != SearchHint::Semantic && r.shape.kind == Kind::NaturalLanguage && r.mode == Mode::Semantic) {
    return full_scan_fallback(r, message, "building");
  }
  const std::string note =
      r.evidence.available
          ? "Semantic index is rebuilding; results are lexical-only fallback results from the trigram index."
          : "Semantic index is rebuilding; lexical fallback is unavailable because the trigram index is not ready.";
  const std::vector<SemanticSearchResult> results = evidence_results(r);
  SemanticSearchOutcome o = base_outcome(r);
  const std::size_t n = results.size();
  o.text = n > 0 ? fmt::format("{}\n{}\n\n{}\n\nFound {} lexical fallback result(s). [semantic: rebuilding]", message,
                               note, result_listing(results, r.project_root), n)
                 : fmt::format("{}\n{}\nFound 0 lexical fallback result(s). [semantic: rebuilding]", message, note);
  o.results = result_objects(results);
  o.status = "building";
  o.complete = false;
  // Names what could really be consulted: the trigram index if it was available, otherwise the
  // mode that was meant to run.
  o.interpreted_as = r.evidence.available ? "lexical" : (r.mode == Mode::Hybrid ? "hybrid" : "semantic");
  o.more_available = evidence_exceeds(r);
  o.engine_capped = r.evidence.capped;
  o.semantic_status = "building";
  o.extra = json{{"entries_done", optional_count(r.status.entries_done)},
                 {"entries_total", optional_count(r.status.entries_total)},
                 {"files", optional_count(r.status.files)},
                 {"lexical_only_fallback", r.evidence.available},
                 {"note", note},
                 {"semantic_rebuilding", true},
                 {"stage", r.status.stage}};
  return answer(r, std::move(o));
}

SemanticQueryState& query_state(Request& r) { return r.env.semantic.query; }

// The query's vector: from the cache of the context's model, or embedded (and cached) by it, the
// model made from the configuration on first need. An error text when there is none to rank with.
tl::expected<embedding::Vector, std::string> query_vector(Request& r, const SemanticIndex& index) {
  SemanticQueryState& state = query_state(r);
  // The model lives in the query state, so later queries reuse it together with its vector cache.
  // A failed construction stores nothing, and the next query tries again.
  if (!state.model) {
    auto made = embedding::EmbeddingModel::from_config(r.env.config);
    if (!made) return tl::unexpected(made.error());
    state.model.emplace(std::move(*made));
  }
  embedding::QueryVectorCache& cache = state.model->query_cache();
  embedding::Vector vector;
  if (const embedding::Vector* cached = cache.lookup(r.params.query)) {
    vector = *cached;
  } else {
    auto embedded = state.model->embed({r.params.query});
    if (!embedded) return tl::unexpected(fmt::format("failed to embed query: {}", embedded.error()));
    if (embedded->empty()) return tl::unexpected(std::string("embedding model returned no query vector"));
    vector = std::move(embedded->front());
    // Cached before the dimension test below, so repeating a mismatched query costs no second
    // embedding, yet fails the test again.
    cache.insert(r.params.query, vector);
  }
  // Dot products need equal lengths, and a vector from another model could not be compared with
  // the entries. An empty index has nothing to compare, so any length passes.
  if (!index.entries.empty() && index.dimension != vector.size()) {
    return tl::unexpected(fmt::format(
        "semantic embedding dimension mismatch: query backend returned {}, index expects {}. Rebuild the semantic "
        "index for the active backend/model.",
        vector.size(), index.dimension));
  }
  return vector;
}

// A query that cannot be embedded: prose and unsupported exact terms still get the file scan,
// everything else is an error.
Answer embedding_failure(Request& r, const std::string& error) {
  const bool semantic_mode = r.mode == Mode::Semantic;
  // Repeats the conditions under which unavailable_fallback chooses the file scan, so the call
  // below ends there and not at its refusal or bare message. A hybrid request is an error here
  // even if it has evidence.
  if (r.params.hint != SearchHint::Semantic && semantic_mode &&
      (r.shape.kind == Kind::NaturalLanguage || (r.shape.has_exact_terms && !r.evidence.available))) {
    return unavailable_fallback(r, fmt::format("Semantic search unavailable: {}", error), "unavailable",
                                "unavailable");
  }
  // A missing local runtime gets its own refusal code, which lets callers tell an installation
  // problem from a failed embedding call.
  if (local_embed::looks_like_missing_runtime(error)) {
    return tl::unexpected(
        error::Refusal{"semantic_search_unavailable", fmt::format("Semantic search unavailable: {}", error)});
  }
  return tl::unexpected(error::Refusal{"semantic_search_failed", fmt::format("semantic_search: {}", error)});
}

// Ranked entries merged with the evidence, the best ones previewed from their source.
Answer ranked_answer(Request& r, const std::shared_ptr<const SemanticIndex>& index) {
  auto vector = query_vector(r, *index);
  if (!vector) return embedding_failure(r, vector.error());
  const std::uint64_t top_k = r.params.top_k;
  const RankedHits ranked =
      rank_semantic_entries(*index, query_state(r).norms.of(index), *vector, candidate_pool_size(top_k));
  // One result beyond top_k tells whether more exist.
  std::vector<SemanticSearchResult> results =
      merge_results(ranked.hits, r.evidence.hits, r.shape.kind, top_k + 1);
  // More results may exist because the ranking was cut, because the evidence was capped, or,
  // below, because the extra result came back: with top_k 10 the merge is asked for 11, and an
  // eleventh is dropped but sets the flag.
  bool more = ranked.cut || r.evidence.capped;
  if (results.size() > top_k) {
    results.resize(top_k);
    more = true;
  }
  // Runs after the list is cut, so previews and the zoom hint concern shown results only, and
  // before the text and JSON are built, since both take the snippets it rewrites.
  const bool zoom_due = apply_source_previews(results, r.project_root);

  SemanticSearchOutcome o = base_outcome(r);
  o.text = answer_text(results, r.project_root, more, zoom_due);
  o.results = result_objects(results);
  o.status = "ready";
  o.complete = true;
  o.interpreted_as = r.mode == Mode::Hybrid ? "hybrid" : "semantic";
  o.more_available = more;
  o.engine_capped = r.evidence.capped;
  o.fully_degraded = false;
  return answer(r, std::move(o));
}

Answer semantic_answer(Request& r) {
  if (r.mode == Mode::Hybrid) {
    r.evidence =
        gather_lexical_evidence(r.lexical_ready ? &*r.env.lexical.index : nullptr, r.params.query, r.shape.kind);
  } else {
    // Semantic mode gathers no evidence; its availability is then the lexical-ready test.
    r.evidence = LexicalEvidence{{}, r.lexical_ready, false};
  }
  using State = SemanticIndexStatus::State;
  switch (r.status.state) {
    case State::Disabled:
      return unavailable_fallback(r, "Semantic search is not enabled.", "disabled", "disabled");
    case State::Unavailable:
      return unavailable_fallback(r, fmt::format("Semantic search unavailable: {}", r.status.reason), "unavailable",
                                  "unavailable");
    case State::Building:
      return building_answer(r);
    case State::Ready:
      break;
  }
  // Refreshing files do not hold up the query: the current index answers and the warning tells
  // which gaps to expect.
  if (!r.status.refreshing.empty()) {
    r.warnings.push_back(fmt::format("{} file(s) refreshing; results for those files may be temporarily missing",
                                     r.status.refreshing.size()));
  }
  // The shared pointer is held until the answer is complete, so the entries stay alive even if the
  // context switches to another index meanwhile.
  auto index = r.env.semantic.current_index();
  // The status can say ready while no index is loaded; this is treated like an unavailable one,
  // under its own "not_ready" status.
  if (!index) return unavailable_fallback(r, "Semantic index is not ready yet.", "not_ready", "unavailable");
  return ranked_answer(r, index);
}

}  // namespace

// Matches exactly and case-sensitively: "Regex" or an empty text gives no hint, and the caller
// decides what that means.
std::optional<SearchHint> parse_hint(std::string_view text) {
  if (text == "regex") return SearchHint::Regex;
  if (text == "literal") return SearchHint::Literal;
  if (text == "semantic") return SearchHint::Semantic;
  if (text == "auto") return SearchHint::Auto;
  return std::nullopt;
}

// Removes one matching pair, ignoring blanks around it, and keeps what is inside untouched.
// Without a pair the query comes back untrimmed, since blanks can matter to a literal or regex
// search. A lone quote stays, because a pair needs two characters.
std::string strip_outer_quotes(std::string_view query) {
  std::string_view t = text::trim_whitespace(query);
  if (t.size() > 1 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(query);
}

json grep_line_json(const lexical::GrepMatch& m, std::string_view source) {
  // Paths may hold bytes that are not UTF-8, which the JSON library rejects when writing, hence
  // the lossy conversion.
  return json{{"column", m.column},       {"file", text::to_utf8_lossy(m.file)}, {"kind", "GrepLine"},
              {"line", m.line},           {"line_text", m.line_text},            {"match_text", m.match_text},
              {"source", std::string(source)}};
}

std::string degraded_notice(const std::vector<std::string>& reasons) {
  std::string out = "Lexical search ran in degraded full-file-scan mode.";
  if (reasons.empty()) return out;
  constexpr std::string_view kTooMany = "search_too_many_files:";
  out += " Reasons: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const std::string& r = reasons[i];
    if (i > 0) out += "; ";
    if (r == "home_root") {
      out += "Project root is set to your home directory; large file-system indexes are disabled to avoid scanning "
             "the whole home tree.";
    } else if (r.rfind(kTooMany, 0) == 0) {
      // The count travels inside the reason after the prefix: "search_too_many_files:25000" is
      // reported as 25000 files.
      out += fmt::format(
          "Project source-file count exceeds search_index threshold ({} files); trigram index disabled. Narrow "
          "project_root or open a smaller subdirectory.",
          r.substr(kTooMany.size()));
    } else {
      // Unrecognised reasons are passed on verbatim, so a new one still reaches the user.
      out += fmt::format("(Degraded: {})", r);
    }
  }
  return out;
}

tl::expected<SemanticSearchOutcome, error::QorError> semantic_search(SearchEnvironment& env, SearchQuery query) {
  // Positional initialisation: the values follow the order of Request's fields, so reordering
  // those fields means reordering this list.
  Request r{env, std::move(query), {}, env.project_root, {}, false, Mode::Semantic, {}, {}};
  // Stripped before anything else, so the quotes influence neither the shape nor the search. The
  // emptiness test follows because a query of just two quotes becomes empty here.
  r.params.query = strip_outer_quotes(r.params.query);
  if (text::trim_whitespace(r.params.query).empty()) {
    return tl::unexpected(error::Refusal{"invalid_request", "query must be non-empty"});
  }
  r.shape = QueryShape::classify(r.params.query);
  // A copy, so the whole request is judged by one state even if the context's status changes.
  r.status = env.semantic.status;
  r.lexical_ready = lexical_ready(env.lexical);
  // Needs the shape and the trigram readiness set just above.
  r.mode = choose_mode(r);
  return lexical_mode(r.mode) ? lexical_answer(r) : semantic_answer(r);
}

}  // namespace qor::semantic_index
