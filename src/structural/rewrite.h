// Structural rewriting: every match of a pattern in a file replaced by a template filled with the
// match's meta-variables, computed for a list of files on the data-parallel pool. Nothing here
// writes a file; the caller decides what to do with the new texts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel_core/matcher/pattern.h"
#include "sorvel_core/replacer/template.h"
#include "sorvel_lang/lang.h"
#include "support/error.h"

namespace qor::structural {

// Whether the template holds "$$$" (or a longer run of "$") that no name character (A-Z, 0-9,
// "_") follows: such a reference would be written out literally instead of expanding a capture.
bool has_anonymous_variadic(std::string_view rewrite);

// ast_replace's refusal ("invalid_rewrite") of a template with an anonymous variadic reference.
error::QorError anonymous_variadic_refusal();

// What the worker that rewrote a file may also work out for it, while the file's old syntax tree
// is at hand to be reused and the pool's other workers are busy with other files. It does so only
// where the tree can be reused (parser::reparse_pays_off); the flags of FileRewrite tell.
struct RewriteExtras {
  bool syntax_check = false;  // FileRewrite::syntax_valid
  // FileRewrite::diff: the caller's rendering of the change (old text, new text, listed path).
  std::function<std::string(std::string_view, std::string_view, std::string_view)> diff;
};

// One file that had at least one match.
struct FileRewrite {
  std::string path;  // as the scope listed it
  std::string old_text;
  std::string new_text;
  std::size_t replacements = 0;
  // With RewriteExtras::syntax_check, `syntax_checked` may be set and `syntax_valid` then holds
  // parser::parse_text_for_path's verdict on the new text under `path` (which only the path's
  // language decides).
  bool syntax_checked = false;
  std::optional<bool> syntax_valid{};
  // With RewriteExtras::diff, `diffed` may be set and `diff` then holds what it rendered from the
  // old to the new text, under `path`.
  bool diffed = false;
  std::string diff{};
};

// Nothing when the file cannot be read as UTF-8 or has no match. Runs on any thread.
std::optional<FileRewrite> rewrite_file(const std::string& path, const sorvel_core::StructuralPattern& pattern,
                                        sorvel_lang::AstLang lang, const sorvel_core::RewriteTemplate& tmpl,
                                        RewriteExtras extras = {});

// Every file rewritten on the pool; the files with matches, in list order. Waits for the pool.
std::vector<FileRewrite> rewrite_files(const std::vector<std::string>& files,
                                       const sorvel_core::StructuralPattern& pattern, sorvel_lang::AstLang lang,
                                       const sorvel_core::RewriteTemplate& tmpl, RewriteExtras extras = {});

}  // namespace qor::structural
