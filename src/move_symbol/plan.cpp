/*
 * Builds the new texts in a fixed order: the destination, the source, then the consumers, which
 * are shared out among worker threads. Each rewrite answers that a file is unchanged, rewritten or
 * impossible to rewrite; the last adds its reason to one shared list and planning goes on, so the
 * caller gets the reasons together. Only a failure to list the consumer files ends the planning
 * with an error.
 */
#include "move_symbol/plan.h"

#include <atomic>

#include "move_symbol/consumers.h"
#include "parser/file_parser.h"
#include "parser/languages.h"
#include "support/data_parallel.h"

namespace qor::move_symbol {
namespace {

namespace fs = std::filesystem;

// The destination's new text: the declaration appended, its own import of the symbol dropped and
// the imports the declaration needs added.
std::string plan_destination(const Move& move, std::string_view source_text, const CutDeclaration& cut,
                             std::string_view existing_destination, std::vector<std::string>& unrewritable) {
  // The conflict is looked for in the text before the append; afterwards the moved declaration
  // would itself count as an existing one.
  if (auto conflict = destination_conflict(existing_destination, move)) unrewritable.push_back(std::move(*conflict));
  std::string text = append_declaration(existing_destination, cut.moved);
  // The range indexes the uncut source, so `source_text` must be the text `cut` was taken from,
  // not `cut.source_without`.
  auto answer = rewrite_destination_imports(source_text, {cut.start, cut.end}, text, move);
  if (answer.kind == FileAnswer::Kind::Rewritten) text = std::move(answer.text);
  if (answer.kind == FileAnswer::Kind::CannotRewrite) unrewritable.push_back(std::move(answer.reason));
  return text;
}

// One consumer's answer; for a rewritten one, the verdicts on its text as read (from the rewrite's
// own parse, when the file's language is the move's) and on its new text.
FileAnswer plan_consumer(const Move& move, const fs::path& consumer, const ReadText& read_text,
                         const NoteVerdict& note_verdict) {
  auto text = read_text(consumer);
  if (!text) return FileAnswer::unchanged();
  FileAnswer answer = rewrite_consumer_imports(*text, consumer.native(), move);
  if (answer.kind != FileAnswer::Kind::Rewritten || !note_verdict) return answer;
  // The rewrite parses in the move's language, so its verdict holds only for a file of that
  // language; a TSX consumer of a TypeScript move gets no verdict on its old text.
  if (answer.parsed_clean && parser::detect_lang_from_path(consumer.native()) == move.lang) {
    note_verdict(consumer, *text, *answer.parsed_clean);
  }
  if (std::optional<bool> clean = parser::parse_text_for_path(answer.text, consumer)) {
    note_verdict(consumer, answer.text, *clean);
  }
  return answer;
}

// Each consumer's new text, in the order of `files`; a file that cannot be read is left as it is.
std::vector<ConsumerUpdate> plan_consumers(const Move& move, const std::vector<fs::path>& files,
                                           const ReadText& read_text, const NoteVerdict& note_verdict,
                                           std::vector<std::string>& unrewritable) {
  // One slot per file, sized before the workers start. Each worker writes only the slots whose
  // index it drew, so the answers need no lock.
  std::vector<FileAnswer> answers(files.size());
  std::atomic<std::size_t> next{0};
  data_parallel::run_workers([&](std::size_t) {
    // `fetch_add` hands out each index once. With two files and three workers, 0 and 1 are
    // processed, and each worker stops at the first index of 2 or more it draws.
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      answers[i] = plan_consumer(move, files[i], read_text, note_verdict);
    }
  });
  // Merged in index order after the workers, so the result does not depend on which one finished
  // first.
  std::vector<ConsumerUpdate> updates;
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileAnswer& answer = answers[i];
    if (answer.kind == FileAnswer::Kind::Rewritten) {
      updates.push_back({files[i], std::move(answer.text)});
    } else if (answer.kind == FileAnswer::Kind::CannotRewrite) {
      unrewritable.push_back(std::move(answer.reason));
    }
  }
  return updates;
}

}  // namespace

tl::expected<MovePlan, error::QorError> plan_move(callgraph::CallGraph& graph, const Move& move,
                                                  std::string_view source_text, const CutDeclaration& cut,
                                                  std::string_view existing_destination, std::size_t file_limit,
                                                  const ReadText& read_text, const NoteVerdict& note_verdict) {
  MovePlan plan;
  plan.destination_text = plan_destination(move, source_text, cut, existing_destination, plan.unrewritable);
  auto files = consumer_files(graph, fs::path(move.source), fs::path(move.destination), move.symbol, file_limit);
  if (!files) return tl::unexpected(std::move(files.error()));
  plan.source_text = cut.source_without;
  // The source, already cut, goes through the consumer rewrite as well: when its remaining code
  // still calls the symbol, an import from the destination is added. An unchanged answer keeps the
  // cut text.
  auto own = rewrite_consumer_imports(plan.source_text, move.source, move);
  if (own.kind == FileAnswer::Kind::Rewritten) {
    plan.source_text = std::move(own.text);
    plan.source_rewritten = true;
  }
  if (own.kind == FileAnswer::Kind::CannotRewrite) plan.unrewritable.push_back(std::move(own.reason));
  plan.consumers = plan_consumers(move, *files, read_text, note_verdict, plan.unrewritable);
  return plan;
}

}  // namespace qor::move_symbol
