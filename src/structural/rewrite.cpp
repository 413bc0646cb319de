#include "structural/rewrite.h"

#include <atomic>

#include "parser/file_parser.h"
#include "sorvel_core/replacer.h"
#include "structural/source.h"
#include "support/data_parallel.h"

namespace qor::structural {

namespace {

constexpr std::string_view kAnonymousVariadic =
    "ast_replace: anonymous `$$$` in rewrite is not supported by sorvel (it would be emitted as the literal string "
    "`$$$` instead of expanding the captured nodes). Use a NAMED variadic in BOTH pattern and rewrite, e.g. pattern: "
    "`test($NAME, () => { $$$BODY })`, rewrite: `test($NAME, async () => { $$$BODY })`. Single-node `$VAR` and "
    "named variadic `$$$VAR` work as expected.";

}  // namespace

bool has_anonymous_variadic(std::string_view rewrite) {
  std::size_t i = 0;
  while ((i = rewrite.find("$$$", i)) != std::string_view::npos) {
    std::size_t after = i + 3;
    while (after < rewrite.size() && rewrite[after] == '$') ++after;
    if (after == rewrite.size() || !sorvel_core::is_reference_name_char(rewrite[after])) return true;
    i = after;
  }
  return false;
}

error::QorError anonymous_variadic_refusal() { return error::Refusal{"invalid_rewrite", std::string(kAnonymousVariadic)}; }

std::optional<FileRewrite> rewrite_file(const std::string& path, const sorvel_core::StructuralPattern& pattern,
                                        sorvel_lang::AstLang lang, const sorvel_core::RewriteTemplate& tmpl,
                                        RewriteExtras extras) {
  auto doc = read_source(path, lang);
  if (!doc) return std::nullopt;
  std::vector<sorvel_core::ReplacementEdit> edits = sorvel_core::replacement_edits(pattern, tmpl, {doc->root(), &*doc});
  if (edits.empty()) return std::nullopt;
  FileRewrite out;
  out.path = path;
  out.replacements = edits.size();
  sorvel_core::AppliedEdits applied = sorvel_core::apply_edits_for_reparse(doc->text(), std::move(edits));
  out.new_text = std::move(applied.text);
  // The extras are worth doing here only while the old tree can be reused. Densely edited files
  // are left to the caller: a pool worker's memory is mostly pages it has yet to touch, which on a
  // big file cost more than the parsing itself, and the caller's thread has them warm.
  const bool reuse = applied.tree_edits && parser::reparse_pays_off(out.new_text.size(), applied.tree_edits->size());
  if (reuse && extras.syntax_check) {
    out.syntax_checked = true;
    out.syntax_valid =
        parser::reparse_text_for_path(out.new_text, path, doc->tree(), doc->language(), &*applied.tree_edits);
  }
  out.old_text = std::move(*doc).take_text();
  // Freed first, the tree's memory serves the diff.
  doc.reset();
  if (reuse && extras.diff) {
    out.diffed = true;
    out.diff = extras.diff(out.old_text, out.new_text, path);
  }
  return out;
}

std::vector<FileRewrite> rewrite_files(const std::vector<std::string>& files,
                                       const sorvel_core::StructuralPattern& pattern, sorvel_lang::AstLang lang,
                                       const sorvel_core::RewriteTemplate& tmpl, RewriteExtras extras) {
  std::vector<std::optional<FileRewrite>> results(files.size());
  std::atomic<std::size_t> next{0};
  data_parallel::run_workers([&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      results[i] = rewrite_file(files[i], pattern, lang, tmpl, extras);
    }
  });
  std::vector<FileRewrite> out;
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace qor::structural
