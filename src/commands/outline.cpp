#include "commands/outline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "commands/params.h"
#include "commands/source.h"
#include "support/binary_sample.h"
#include "context/context.h"
#include "ignore/dir_names.h"
#include "ignore/walk.h"
#include "parser/languages.h"
#include "parser/symbol_cache.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"
#include "write_pipeline/syntax.h"

namespace qor::commands::outline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

constexpr std::string_view kFilesModeTarget = "files mode requires a directory target";

using paths::relative_below;

tl::expected<std::vector<parser::Symbol>, error::QorError> file_symbols(context::AppContext& ctx, const fs::path& path) {
  return parser::SymbolCache::symbols_for_file(ctx.parser, path);
}

BridgeResponse outline_single(const protocol::RawRequest& req, context::AppContext& ctx, const fs::path& path,
                              std::string_view source) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return BridgeResponse::error(req.id, "file_not_found", fmt::format("file not found: {}", source));
  }
  auto symbols = file_symbols(ctx, path);
  if (!symbols) return symbols.error().to_response(req.id);
  std::string header = path.has_filename() ? text::to_utf8_lossy(path.filename().native()) : std::string(source);
  return BridgeResponse::success(req.id,
                                 json{{"text", render_single_file(header, build_entry_tree(*symbols))}, {"complete", true}});
}

std::string_view skip_reason(std::string_view code) {
  if (code == "parse_error") return "parse_error";
  if (code == "file_not_found") return "file_not_found";
  if (code == "invalid_request") return "unsupported_language";
  if (code == "project_too_large") return "too_large";
  return "error";
}

struct SkippedFile {
  std::string file;
  std::string reason;
};

struct Outlined {
  std::vector<FileOutline> outlines;
  std::vector<SkippedFile> skipped;
};

tl::expected<Outlined, BridgeResponse> outline_files(const std::vector<std::string>& paths, const protocol::RawRequest& req,
                                                     context::AppContext& ctx) {
  Outlined out;
  const auto& root = ctx.project_root();
  for (const std::string& text : paths) {
    auto resolved = ctx.validate_path(req.id, text);
    if (!resolved) return tl::unexpected(resolved.error());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
      out.skipped.push_back({text, "file_not_found"});
      continue;
    }
    std::string display = text;
    if (root) {
      if (auto rest = relative_below(*resolved, *root)) display = text::to_utf8_lossy(rest->native());
    }
    auto skip = [&](std::string_view reason) { out.skipped.push_back({display, std::string(reason)}); };
    if (!S_ISREG(st.st_mode) || ::stat(resolved->c_str(), &st) != 0) {
      skip("file_not_found");
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxOutlineFileBytes) {
      skip("too_large");
      continue;
    }
    if (!parser::detect_lang_from_path(resolved->native())) {
      skip("unsupported_language");
      continue;
    }
    // The edits' syntax check, on the file as it is on disk now.
    auto syntax = write_pipeline::check_syntax(*resolved);
    if (!syntax) {
      skip(skip_reason(syntax.error().code()));
      continue;
    }
    if (*syntax == std::optional<bool>(false)) {
      skip("parse_error");
      continue;
    }
    auto symbols = file_symbols(ctx, *resolved);
    if (!symbols) {
      skip(skip_reason(symbols.error().code()));
      continue;
    }
    out.outlines.push_back({std::move(display), build_entry_tree(*symbols)});
  }
  return out;
}

json skipped_files_json(const std::vector<SkippedFile>& skipped) {
  json arr = json::array();
  for (const auto& s : skipped) arr.push_back({{"file", s.file}, {"reason", s.reason}});
  return arr;
}

BridgeResponse directory_mode(const protocol::RawRequest& req, context::AppContext& ctx, const std::string& dir) {
  auto resolved = ctx.validate_path(req.id, dir);
  if (!resolved) return resolved.error();
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec)) {
    return BridgeResponse::error(req.id, "file_not_found", fmt::format("directory not found: {}", dir));
  }
  DirectoryFiles files = collect_directory_files(*resolved, nullptr);
  auto outlined = outline_files(files.paths, req, ctx);
  if (!outlined) return outlined.error();
  const std::size_t total = files.paths.size();
  return BridgeResponse::success(
      req.id, json{{"text", render_file_outlines(std::move(outlined->outlines), total)},
                   {"complete", !files.walk_truncated && !files.collection_truncated},
                   {"walk_truncated", files.walk_truncated},
                   {"collection_truncated", files.collection_truncated},
                   {"skipped_files", skipped_files_json(outlined->skipped)}});
}

BridgeResponse list_mode(const protocol::RawRequest& req, context::AppContext& ctx, const OutlineParams& p) {
  auto outlined = outline_files(p.files, req, ctx);
  if (!outlined) return outlined.error();
  return BridgeResponse::success(req.id, json{{"text", render_file_outlines(std::move(outlined->outlines), p.listed)},
                                              {"complete", true},
                                              {"skipped_files", skipped_files_json(outlined->skipped)}});
}

// Files mode -------------------------------------------------------------------------------------

std::vector<std::string> strings_of(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The directories of files mode, from the first of these that names any.
std::vector<std::string> files_mode_targets(const params::Reader& in) {
  if (const std::string* d = in.loose_string("directory")) return {*d};
  if (const json* v = in.member("directories"); v && v->is_array()) {
    if (auto s = strings_of(*v); !s.empty()) return s;
  }
  for (const char* key : {"targets", "target"}) {
    if (const json* v = in.member(key)) {
      if (auto s = strings_of(*v); !s.empty()) return s;
    }
  }
  if (const std::string* f = in.loose_string("file")) return {*f};
  return {};
}

std::string language_name(parser::LangId lang) { return text::ascii_lower(parser::lang_name(lang)); }

struct ListedFile {
  std::string path;
  std::string language;
  std::size_t symbols = 0;
  std::uint64_t bytes = 0;
};

std::string listed_display_path(const fs::path& path, const fs::path& base) {
  if (auto rest = relative_below(path, base)) return display_path_text(*rest);
  std::error_code e1, e2;
  fs::path cp = fs::canonical(path, e1), cb = fs::canonical(base, e2);
  if (!e1 && !e2) {
    if (auto rest = relative_below(cp, cb)) return display_path_text(*rest);
  }
  return display_path_text(path);
}

ListedFile list_file(context::AppContext& ctx, const std::string& path_text, const fs::path& base,
                     std::uint64_t size, parser::Mtime mtime) {
  ListedFile row{listed_display_path(path_text, base), "", 0, size};
  const auto lang = parser::detect_lang_from_path(path_text);
  std::optional<std::size_t> count = ctx.symbol_cache->fresh_symbol_count(path_text, mtime, size);
  if (!count) {
    if (auto fresh = ctx.symbol_cache->get_fresh(path_text, mtime)) count = fresh->size();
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
  if (size > kMaxOutlineFileBytes) return row;
  if (auto symbols = parser::SymbolCache::shared_symbols_for_file(ctx.parser, path_text)) row.symbols = (*symbols)->size();
  return row;
}

}  // namespace

BridgeResponse handle_files_mode(const protocol::RawRequest& req, context::AppContext& ctx,
                                 const std::vector<std::string>& targets) {
  if (targets.empty()) return BridgeResponse::error(req.id, "invalid_request", std::string(kFilesModeTarget));
  const auto& root = ctx.project_root();
  IgnoreContext ignore;
  if (root) {
    std::error_code ec;
    fs::path c = fs::canonical(*root, ec);
    if (!ec) ignore.canonical_root = c;
  }
  ignore.matcher = ctx.ignore.matcher();
  const bool root_based = targets.size() >= 2 && root.has_value();

  std::vector<ListedFile> rows;
  bool walk_truncated = false, collection_truncated = false;
  for (const std::string& target : targets) {
    auto resolved = ctx.validate_path(req.id, target);
    if (!resolved) return resolved.error();
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
      return BridgeResponse::error(req.id, "file_not_found", fmt::format("directory not found: {}", target));
    }
    if (!S_ISDIR(st.st_mode)) return BridgeResponse::error(req.id, "invalid_request", std::string(kFilesModeTarget));
    DirectoryFiles files = collect_directory_files(*resolved, &ignore);
    walk_truncated |= files.walk_truncated;
    collection_truncated |= files.collection_truncated;
    const fs::path& base = root_based ? *root : *resolved;
    for (const std::string& path : files.paths) {
      auto meta = parser::stat_file(path);
      if (!meta) continue;
      rows.push_back(list_file(ctx, path, base, meta->size, meta->mtime));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });

  std::size_t w1 = 0, w2 = 8;
  for (const auto& r : rows) {
    w1 = std::max(w1, r.path.size());
    w2 = std::max(w2, r.language.size());
  }
  std::string text;
  json files = json::array();
  json unchecked = json::array();
  std::size_t shown = 0;
  for (const auto& r : rows) {
    files.push_back({{"path", r.path}, {"language", r.language}, {"symbols", r.symbols}, {"bytes", r.bytes}});
    if (shown < rows.size() && unchecked.empty()) {
      std::string line = fmt::format("{:<{}}  {:<{}} {:>5} syms {:>9} bytes\n", r.path, w1, r.language, w2, r.symbols,
                                     r.bytes);
      if (text.size() + line.size() <= kOutlineTextLimitBytes) {
        text += line;
        ++shown;
        continue;
      }
    }
    unchecked.push_back(r.path);
  }
  const bool cut = !unchecked.empty();
  if (cut) {
    text += fmt::format("\n... truncated ({}/{} files shown, {}KB limit)\nNarrow scope with a more specific directory path.\n",
                        shown, rows.size(), kOutlineTextLimitBytes / 1024);
  } else if (walk_truncated) {
    unchecked.push_back("<additional files not discovered: directory walk limit reached>");
  } else if (collection_truncated) {
    unchecked.push_back("<additional files not discovered: collection safety limit reached>");
  }
  return BridgeResponse::success(req.id, json{{"text", std::move(text)},
                                              {"files", std::move(files)},
                                              {"complete", !cut && !walk_truncated && !collection_truncated},
                                              {"walk_truncated", walk_truncated},
                                              {"collection_truncated", collection_truncated},
                                              {"unchecked_files", std::move(unchecked)}});
}

tl::expected<OutlineParams, BridgeResponse> read_outline_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "outline", params::Wording::Required);
  OutlineParams p;
  const json* files = in.member("files");
  if (in.loose_flag("files")) {
    p.mode = OutlineParams::Mode::Files;
    p.targets = files_mode_targets(in);
  } else if (const std::string* dir = in.loose_string("directory")) {
    p.mode = OutlineParams::Mode::Directory;
    p.target = *dir;
  } else if (files && files->is_array()) {
    p.mode = OutlineParams::Mode::List;
    p.files = strings_of(*files);
    p.listed = files->size();
  } else if (const std::string* one = in.has("file") ? in.loose_string("file") : in.loose_string("target")) {
    p.target = *one;
  } else {
    in.missing({"file", "files", "directory"});
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto p = read_outline_params(req);
  if (!p) return p.error();
  switch (p->mode) {
    case OutlineParams::Mode::Files: return handle_files_mode(req, ctx, p->targets);
    case OutlineParams::Mode::Directory: return directory_mode(req, ctx, p->target);
    case OutlineParams::Mode::List: return list_mode(req, ctx, *p);
    case OutlineParams::Mode::Single: break;
  }
  auto src = source::resolve(req.id, ctx, p->target);
  if (!src) return src.error();
  return outline_single(req, ctx, src->path, src->shown);
}

// Tree and rendering ------------------------------------------------------------------------------

OutlineEntry entry_from_symbol(const parser::Symbol& s) {
  return OutlineEntry{s.name, std::string(parser::symbol_kind_name(s.kind)), {}, s.signature, s.range, s.exported};
}

std::vector<OutlineEntry> build_entry_tree(const std::vector<parser::Symbol>& symbols) {
  std::vector<OutlineEntry> top;
  std::vector<const parser::Symbol*> nested;
  for (const auto& s : symbols) {
    if (!s.parent) {
      top.push_back(entry_from_symbol(s));
    } else {
      nested.push_back(&s);
    }
  }
  for (const parser::Symbol* s : nested) {
    OutlineEntry e = entry_from_symbol(*s);
    std::vector<OutlineEntry>* list = &top;
    std::vector<OutlineEntry>* target = s->scope_chain.empty() ? &top : nullptr;
    for (std::size_t i = 0; i < s->scope_chain.size() && !target; ++i) {
      auto it = std::find_if(list->begin(), list->end(), [&](const OutlineEntry& c) { return c.name == s->scope_chain[i]; });
      if (it == list->end()) break;
      if (i + 1 == s->scope_chain.size()) {
        target = &it->children;
      } else if (it->children.empty()) {
        break;
      } else {
        list = &it->children;
      }
    }
    (target ? target : &top)->push_back(std::move(e));
  }
  return top;
}

std::string kind_abbreviation(std::string_view kind) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"function", "fn"}, {"method", "mth"}, {"class", "cls"},    {"interface", "ifc"}, {"type_alias", "type"},
      {"enum", "enum"},   {"property", "prop"}, {"struct", "st"}, {"heading", "h"},     {"variable", "var"},
  };
  for (const auto& [name, abbr] : kTable) {
    if (name == kind) return std::string(abbr);
  }
  return std::string(kind.substr(0, 4));
}

namespace {

void entry_line(const OutlineEntry& e, bool show_signatures, std::string& out) {
  const std::string& label = show_signatures && e.signature ? *e.signature : e.name;
  fmt::format_to(std::back_inserter(out), "{} {:<4} {} {}:{}\n", e.exported ? "E" : "-", kind_abbreviation(e.kind), label,
                 std::uint64_t{e.range.start_line} + 1, std::uint64_t{e.range.end_line} + 1);
}

}  // namespace

void render_entries(const std::vector<OutlineEntry>& entries, std::size_t depth, std::string& out, bool show_signatures) {
  for (const auto& e : entries) {
    out.append(2 * depth, ' ');
    entry_line(e, show_signatures, out);
    for (const auto& child : e.children) {
      out.append(2 * (depth + 1), ' ');
      out += '.';
      entry_line(child, show_signatures, out);
      render_entries(child.children, depth + 2, out, show_signatures);
    }
  }
}

std::string render_single_file(std::string_view header, const std::vector<OutlineEntry>& tree) {
  std::string out(header);
  out += '\n';
  render_entries(tree, 1, out, true);
  return out;
}

std::string render_file_outlines(std::vector<FileOutline> outlines, std::size_t total) {
  std::stable_sort(outlines.begin(), outlines.end(),
                   [](const FileOutline& a, const FileOutline& b) { return a.display_path < b.display_path; });
  std::string out;
  std::vector<std::string_view> prev_dirs;
  std::size_t shown = 0;
  for (const auto& f : outlines) {
    std::vector<std::string_view> pieces;
    std::string_view rest = f.display_path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      pieces.push_back(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    std::size_t k = 0;
    while (k < pieces.size() && k < prev_dirs.size() && pieces[k] == prev_dirs[k]) ++k;
    for (std::size_t i = k; i < pieces.size(); ++i) {
      out.append(2 * i, ' ');
      out += pieces[i];
      out += "/\n";
    }
    out.append(2 * pieces.size(), ' ');
    out += rest;
    out += '\n';
    render_entries(f.tree, pieces.size() + 1, out, false);
    prev_dirs = std::move(pieces);
    ++shown;
    if (out.size() > kOutlineTextLimitBytes) {
      out += fmt::format(
          "\n... truncated ({}/{} files shown, {}KB limit)\nNarrow scope with a more specific directory path or use "
          "filePath for single files.\n",
          shown, total, kOutlineTextLimitBytes / 1024);
      break;
    }
  }
  return out;
}

// Directory walk ----------------------------------------------------------------------------------

bool is_ignored(const fs::path& path, bool is_dir, const IgnoreContext* ignore) {
  if (!ignore || !ignore->matcher) return false;
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) p = path;
  if (ignore->canonical_root && !relative_below(p, *ignore->canonical_root)) return false;
  if (ignore->matcher->num_patterns() == 0) return false;
  return ignore->matcher->matched_path_or_any_parents(p, is_dir) == ignore::Match::Ignore;
}

DirectoryFiles collect_directory_files(const fs::path& dir, const IgnoreContext* ignore_ctx) {
  DirectoryFiles result;
  bool capped = false;
  ignore::WalkOptions opts;
  opts.rules = ignore::RuleOptions{false, false, false, false, false, {}};
  opts.skip_hidden = false;
  opts.parents = false;
  opts.global_excludes = std::optional<fs::path>{};
  opts.filter = [&](const ignore::Entry& e) {
    if (e.depth == 0) return true;
    if (result.paths.size() >= kMaxWalkFiles) {
      capped = true;
      return false;
    }
    if (e.type == ignore::FileType::Dir) {
      std::string_view name = e.file_name();
      const bool skipped = ignore::dir_names::contains(ignore::dir_names::kOutlineSkipped, name) || name.starts_with(".");
      if (text::is_valid_utf8(name) && skipped) return false;
      return !is_ignored(e.path, true, ignore_ctx);
    }
    if (e.type == ignore::FileType::File) return !is_ignored(e.path, false, ignore_ctx);
    return false;  // links are never followed; sockets, pipes and devices are no source
  };
  ignore::Walker walker(dir, std::move(opts));
  walker.run([&](const ignore::Entry& e) {
    if (capped) return false;
    if (e.type == ignore::FileType::File) result.paths.push_back(e.path);
    return true;
  });
  std::sort(result.paths.begin(), result.paths.end());
  if (result.paths.size() > kMaxDirectoryFiles) {
    result.paths.resize(kMaxDirectoryFiles);
    result.walk_truncated = true;
  }
  result.collection_truncated = capped;
  return result;
}

std::string display_path_text(const fs::path& path) {
  std::string s = text::to_utf8_lossy(path.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool looks_binary(const fs::path& path) {
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return false;
  char buf[binary_sample::kSampleBytes];
  ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
  return n > 0 && binary_sample::is_binary(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace qor::commands::outline
