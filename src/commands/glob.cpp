#include "commands/glob.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_set>

#include "commands/grep_search.h"
#include "commands/multi_path.h"
#include "commands/params.h"
#include "context/context.h"
#include "lexical/path_scope.h"
#include "search_index/indexed_search.h"
#include "support/paths.h"
#include "support/text.h"
#include "search_index/module.h"

namespace fs = std::filesystem;

namespace qor::commands::glob {

using protocol::BridgeResponse;

namespace {

constexpr std::size_t kListed = 100;
constexpr std::size_t kOutsideCut = 101;

}  // namespace

tl::expected<GlobParams, BridgeResponse> read_glob_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "glob", params::Wording::Required);
  GlobParams p;
  in.required("pattern", p.pattern);
  if (!in) return tl::unexpected(in.error(req.id));
  if (const std::string* path = in.loose_string("path")) p.path = *path;
  return p;
}

std::vector<std::string> collect_matches(const context::AppContext& ctx, const fs::path& project_root,
                                         const fs::path& search_root, const std::string& pattern) {
  lexical::SearchRoot root = lexical::resolve_search_root(project_root, text::to_utf8_lossy(search_root.string()));
  const std::optional<search_index::SearchIndex>& index = ctx.module<search_index::Module>().state.index;
  if (index && index->ready && root.inside_root) {
    // The index's file table answers; no directory is walked and no file examined.
    auto scope = lexical::build_globsets({pattern}, {});
    if (!scope) return {};
    return search_index::files_in_scope(*index, *scope, root.path);
  }
  lexical::GlobScope scope = lexical::build_globsets({pattern}, {}).value_or(lexical::GlobScope{});
  if (root.inside_root) {
    fs::path scope_root = paths::is_under(root.path, project_root) ? project_root : root.path;
    return lexical::walk_project_files(scope_root, root.path, scope, false).files;
  }
  std::vector<std::string> files = lexical::walk_project_files(root.path, root.path, scope, false).files;
  if (files.size() > kOutsideCut) files.resize(kOutsideCut);
  return files;
}

std::string format_text(const std::vector<std::string>& files, const fs::path& project_root,
                        const std::string& pattern) {
  auto noun = [](std::size_t n) { return n == 1 ? "file" : "files"; };
  std::string header = fmt::format("{} {} matching {}", files.size(), noun(files.size()), pattern);
  if (files.empty()) return header;
  if (files.size() <= 20) {
    std::string out = header + "\n";
    for (const std::string& f : files) out += "\n" + lexical::display_path(f, project_root);
    return out;
  }
  std::map<std::string, std::vector<std::string>> groups;  // byte order of the keys
  for (const std::string& f : files) {
    fs::path shown(lexical::display_path(f, project_root));
    fs::path parent = shown.parent_path();
    std::string key = (parent.empty() || parent == ".") ? "./" : parent.string() + "/";
    fs::path last = shown.filename();
    std::string name = (last.empty() || last == "." || last == "..") ? shown.string() : last.string();
    groups[key].push_back(std::move(name));
  }
  const std::size_t shown_groups = groups.size() <= 8 ? groups.size() : 6;
  std::string out = header + "\n";
  std::size_t index = 0;
  std::size_t hidden_files = 0;
  for (const auto& [key, names] : groups) {
    if (index++ >= shown_groups) {
      hidden_files += names.size();
      continue;
    }
    std::string listed;
    if (names.size() >= 8) {
      for (std::size_t i = 0; i < 5; ++i) listed += (i ? ", " : "") + names[i];
      listed += ", ...";
    } else {
      for (std::size_t i = 0; i < names.size(); ++i) listed += (i ? ", " : "") + names[i];
    }
    if (index > 1) out += "\n";
    out += fmt::format("\n{} ({} {})\n  {}", key, names.size(), noun(names.size()), listed);
  }
  if (groups.size() > shown_groups) {
    out += fmt::format("\n\n... and {} more {} in {} {}", hidden_files, noun(hidden_files), groups.size() - shown_groups,
                       "directories");
  }
  return out;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto read = read_glob_params(req);
  if (!read) return read.error();
  const GlobParams& p = *read;
  if (auto scope = lexical::build_globsets({p.pattern}, {}); !scope) {
    return BridgeResponse::error(req.id, "invalid_request", fmt::format("glob: invalid pattern: {}", scope.error()));
  }
  const fs::path project_root = grep::canonical_project_root(ctx);
  std::vector<fs::path> roots;
  if (!p.path) {
    roots.push_back(project_root);
  } else {
    auto validated = ctx.validate_path(req.id, *p.path);
    if (!validated) return validated.error();
    fs::path candidate = lexical::resolve_search_root(project_root, text::to_utf8_lossy(validated->string())).path;
    if (lexical::path_exists(candidate)) {
      roots.push_back(candidate);
    } else {
      auto split = multi_path::split_space_separated_paths(ctx, req.id, project_root, *p.path);
      if (!split) return split.error();
      if (*split) roots = std::move(**split);
      else roots.push_back(candidate);
    }
  }
  for (const fs::path& root : roots) {
    if (!lexical::path_exists(root)) {
      return BridgeResponse::error(req.id, "path_not_found",
                                   fmt::format("glob: search path does not exist: {}", root.string()));
    }
  }
  static const lexical::GlobScope any = lexical::build_globsets({"**/*"}, {}).value();
  bool holds_files = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    return lexical::walk_project_files(project_root, root, any, true).stopped_at_first;
  });

  std::vector<std::string> files;
  if (roots.size() == 1) {
    files = collect_matches(ctx, project_root, roots[0], p.pattern);
  } else {
    std::unordered_set<std::string> taken;
    for (const fs::path& root : roots) {
      for (std::string& f : collect_matches(ctx, project_root, root, p.pattern)) {
        if (taken.insert(lexical::canonical_key(f).string()).second) files.push_back(std::move(f));
      }
    }
    lexical::sort_by_mtime(files);
  }
  const std::size_t total = files.size();
  const bool truncated = total > kListed;
  if (truncated) files.resize(kListed);
  std::string text_out = format_text(files, project_root, p.pattern);
  if (truncated) {
    text_out += "\n\n(Results are truncated: showing first 100 results. Consider using a more specific path or "
                "pattern.)";
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const std::string& f : files) listed.push_back(text::to_utf8_lossy(f));
  return BridgeResponse::success(req.id, nlohmann::json{{"complete", true},
                                                        {"files", std::move(listed)},
                                                        {"no_files_matched_scope", !holds_files},
                                                        {"text", std::move(text_out)},
                                                        {"total", total},
                                                        {"truncated", truncated}});
}

}  // namespace qor::commands::glob
