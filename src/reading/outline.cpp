/*
 * Turns files and directories into the texts of the outline tool. For a directory or a list,
 * outline_files puts each file through outline_one, which gives an entry tree or a skip reason,
 * and the trees are rendered as one text. Files mode goes another way: collect_rows makes a row
 * per file and render_table writes as many as fit. Symbols come through the parser's caches on
 * each route. A refused path ends the whole request, while a file that can't be outlined costs
 * only its own entry.
 */
#include "reading/outline.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "parser/file_stamp.h"
#include "parser/languages.h"
#include "support/text.h"
#include "write_pipeline/syntax.h"

namespace qor::reading {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilesModeTarget = "files mode requires a directory target";

// The cached list itself: a copy would cost as much as the outline of a deeply nested file.
tl::expected<parser::SymbolList, error::QorError> file_symbols(OutlineProject& project, const fs::path& path) {
  return parser::SymbolCache::shared_symbols_for_file(project.parser, path);
}

// Narrows the error codes of the syntax check and the symbol extraction to the reasons SkippedFile
// lists. Two are renamed: "invalid_request" becomes "unsupported_language" and "project_too_large"
// becomes "too_large". An unlisted code becomes "error".
std::string_view skip_reason(std::string_view code) {
  if (code == "parse_error") return "parse_error";
  if (code == "file_not_found") return "file_not_found";
  if (code == "invalid_request") return "unsupported_language";
  if (code == "project_too_large") return "too_large";
  return "error";
}

// Why a file that exists is left out of the outlines, or its outline.
std::variant<std::string_view, FileOutline> outline_one(OutlineProject& project, const fs::path& path,
                                                        std::string display) {
  struct stat st {};
  // A path that exists but is no regular file, such as a directory, gets the same reason as a
  // missing one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "file_not_found";
  // Size and language are tested before the content is parsed. A file of exactly the limit still
  // passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxOutlineFileBytes) return "too_large";
  if (!parser::detect_lang_from_path(path.native())) return "unsupported_language";
  // The edits' syntax check, on the file as it is on disk now.
  auto syntax = write_pipeline::check_syntax(path);
  if (!syntax) return skip_reason(syntax.error().code());
  // The result is itself optional: only a definite false stops here, and an empty one leaves the
  // decision to the symbol extraction.
  if (*syntax == std::optional<bool>(false)) return "parse_error";
  auto symbols = file_symbols(project, path);
  if (!symbols) return skip_reason(symbols.error().code());
  return FileOutline{std::move(display), build_entry_tree(**symbols)};
}

// Each path lands in exactly one of the two lists.
struct Outlined {
  std::vector<FileOutline> outlines;
  std::vector<SkippedFile> skipped;
};

tl::expected<Outlined, error::QorError> outline_files(OutlineProject& project, const std::vector<std::string>& paths) {
  Outlined out;
  for (const std::string& text : paths) {
    auto resolved = project.check(text);
    if (!resolved) return tl::unexpected(resolved.error());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
      // A missing file is reported under the text the request gave; later skips use the display
      // name, relative to the root where possible.
      out.skipped.push_back({text, "file_not_found"});
      continue;
    }
    std::string display = text;
    if (project.root) {
      if (auto rest = paths::relative_below(*resolved, *project.root)) display = text::to_utf8_lossy(rest->native());
    }
    auto one = outline_one(project, *resolved, display);
    if (auto* reason = std::get_if<std::string_view>(&one)) {
      out.skipped.push_back({std::move(display), std::string(*reason)});
    } else {
      out.outlines.push_back(std::move(std::get<FileOutline>(one)));
    }
  }
  return out;
}

// Files mode ---------------------------------------------------------------------------------------

std::string language_name(parser::LangId lang) { return text::ascii_lower(parser::lang_name(lang)); }

// Tries the paths as given, then with links resolved, and falls back to the whole path. If base
// /tmp/p links to /data/p, the file /data/p/a.c matches only on the second try and shows as a.c.
std::string listed_display_path(const fs::path& path, const fs::path& base) {
  if (auto rest = paths::relative_below(path, base)) return display_path_text(*rest);
  std::error_code e1, e2;
  fs::path cp = fs::canonical(path, e1), cb = fs::canonical(base, e2);
  if (!e1 && !e2) {
    if (auto rest = paths::relative_below(cp, cb)) return display_path_text(*rest);
  }
  return display_path_text(path);
}

// Makes one row, cheapest source first: a count already cached for this file spares both the
// binary test and the parse. The row exists whatever fails; its symbol count then stays 0.
ListedFile list_file(OutlineProject& project, const std::string& path_text, const fs::path& base, std::uint64_t size,
                     parser::Mtime mtime) {
  ListedFile row{listed_display_path(path_text, base), "", 0, size};
  const auto lang = parser::detect_lang_from_path(path_text);
  std::optional<std::size_t> count = project.symbols.fresh_symbol_count(path_text, mtime, size);
  if (!count) {
    if (auto fresh = project.symbols.get_fresh(path_text, mtime)) count = fresh->size();
  }
  if (count) {
    row.language = lang ? language_name(*lang) : "unknown";
    row.symbols = *count;
    return row;
  }
  if (!lang) {
    row.language = looks_binary(path_text) ? "binary" : "unknown";
    return row;
  }
  if (looks_binary(path_text)) {
    row.language = "binary";
    return row;
  }
  row.language = language_name(*lang);
  // Too large to parse here: the row keeps its language and size with 0 symbols.
  if (size > kMaxOutlineFileBytes) return row;
  if (auto symbols = parser::SymbolCache::shared_symbols_for_file(project.parser, path_text)) {
    row.symbols = (*symbols)->size();
  }
  return row;
}

// When the root is unset or can't be resolved, canonical_root stays empty and is_ignored applies
// the matcher without first testing that the path lies below the root.
IgnoreContext ignore_context(const OutlineProject& project) {
  IgnoreContext ignore;
  if (project.root) {
    std::error_code ec;
    fs::path c = fs::canonical(*project.root, ec);
    if (!ec) ignore.canonical_root = c;
  }
  ignore.matcher = project.ignore;
  return ignore;
}

// Every target's files as rows, in path order.
tl::expected<FilesTable, error::QorError> collect_rows(OutlineProject& project, const std::vector<std::string>& targets) {
  const IgnoreContext ignore = ignore_context(project);
  // With several targets, paths relative to each would clash: src and tests may both hold
  // main.cpp. Relative to the root they read src/main.cpp and tests/main.cpp, while src alone
  // shows main.cpp.
  const bool root_based = targets.size() >= 2 && project.root.has_value();
  FilesTable table;
  for (const std::string& target : targets) {
    auto resolved = project.check(target);
    if (!resolved) return tl::unexpected(resolved.error());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
      return tl::unexpected(error::Refusal{"file_not_found", fmt::format("directory not found: {}", target)});
    }
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(error::Refusal{"invalid_request", std::string(kFilesModeTarget)});
    DirectoryFiles files = collect_directory_files(*resolved, &ignore);
    // One truncated target marks the whole table.
    table.walk_truncated |= files.walk_truncated;
    table.collection_truncated |= files.collection_truncated;
    const fs::path& base = root_based ? *project.root : *resolved;
    for (const std::string& path : files.paths) {
      auto meta = parser::stat_file(path);
      // A file that can't be examined any more since the walk is left out without a note.
      if (!meta) continue;
      table.rows.push_back(list_file(project, path, base, meta->size, meta->mtime));
    }
  }
  // Merges the targets' lists by shown path. Equal paths, as when a directory is named twice, all
  // stay, in target order.
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  return table;
}

// The text table of as many rows as fit the limit; the others are unchecked.
void render_table(FilesTable& table) {
  // Column widths cover all rows, including those that are cut later; the language column is at
  // least 8 wide.
  std::size_t w1 = 0, w2 = 8;
  for (const auto& r : table.rows) {
    w1 = std::max(w1, r.path.size());
    w2 = std::max(w2, r.language.size());
  }
  std::size_t shown = 0;
  for (const auto& r : table.rows) {
    // Once a row doesn't fit, `unchecked` is no longer empty and later rows aren't tried, even
    // shorter ones. The text thus shows an unbroken run from the first row.
    if (shown < table.rows.size() && table.unchecked.empty()) {
      std::string line = fmt::format("{:<{}}  {:<{}} {:>5} syms {:>9} bytes\n", r.path, w1, r.language, w2, r.symbols,
                                     r.bytes);
      if (table.text.size() + line.size() <= kOutlineTextLimitBytes) {
        table.text += line;
        ++shown;
        continue;
      }
    }
    table.unchecked.push_back(r.path);
  }
  // Must be set before the notes below go into `unchecked`, or a walk that stopped early would
  // count as a cut text.
  table.cut = !table.unchecked.empty();
  if (table.cut) {
    // This note is added after the limit test, so the text can end up longer than the limit by its
    // length.
    table.text +=
        fmt::format("\n... truncated ({}/{} files shown, {}KB limit)\nNarrow scope with a more specific directory path.\n",
                    shown, table.rows.size(), kOutlineTextLimitBytes / 1024);
  } else if (table.walk_truncated) {
    // The notes about undiscovered files appear only when every row fits, and at most one of them
    // is given.
    table.unchecked.push_back("<additional files not discovered: directory walk limit reached>");
  } else if (table.collection_truncated) {
    table.unchecked.push_back("<additional files not discovered: collection safety limit reached>");
  }
}

}  // namespace

// Takes `path` as already settled: unlike the other modes it doesn't call project.check. Errors
// name `shown`, which may differ from the path.
tl::expected<std::string, error::QorError> single_file_outline(OutlineProject& project, const fs::path& path,
                                                               std::string_view shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(error::Refusal{"file_not_found", fmt::format("file not found: {}", shown)});
  }
  auto symbols = file_symbols(project, path);
  if (!symbols) return tl::unexpected(symbols.error());
  std::string header = path.has_filename() ? text::to_utf8_lossy(path.filename().native()) : std::string(shown);
  return render_single_file(header, build_entry_tree(**symbols));
}

tl::expected<ManyOutlines, error::QorError> directory_outline(OutlineProject& project, const std::string& dir) {
  auto resolved = project.check(dir);
  if (!resolved) return tl::unexpected(resolved.error());
  std::error_code ec;
  // A plain file, a missing path and a failed test all give false here and share one refusal.
  if (!fs::is_directory(*resolved, ec)) {
    return tl::unexpected(error::Refusal{"file_not_found", fmt::format("directory not found: {}", dir)});
  }
  // No ignore context is passed, so files the project's rules ignore are outlined too; only files
  // mode applies them.
  DirectoryFiles files = collect_directory_files(*resolved, nullptr);
  auto outlined = outline_files(project, files.paths);
  if (!outlined) return tl::unexpected(outlined.error());
  // The total is the number of files kept after the walk's cut, skipped ones included. With 200
  // kept and 20 skipped, a truncation note still counts out of 200.
  return ManyOutlines{render_file_outlines(std::move(outlined->outlines), files.paths.size()), files.walk_truncated,
                      files.collection_truncated, std::move(outlined->skipped)};
}

tl::expected<ManyOutlines, error::QorError> list_outline(OutlineProject& project, const std::vector<std::string>& files,
                                                         std::size_t listed) {
  auto outlined = outline_files(project, files);
  if (!outlined) return tl::unexpected(outlined.error());
  // Nothing is walked here, so both truncation flags are false.
  return ManyOutlines{render_file_outlines(std::move(outlined->outlines), listed), false, false,
                      std::move(outlined->skipped)};
}

tl::expected<FilesTable, error::QorError> files_table(OutlineProject& project, const std::vector<std::string>& targets) {
  if (targets.empty()) return tl::unexpected(error::Refusal{"invalid_request", std::string(kFilesModeTarget)});
  auto table = collect_rows(project, targets);
  if (!table) return table;
  render_table(*table);
  return table;
}

}  // namespace qor::reading
