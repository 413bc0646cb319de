/*
 * Turns inspection requests into work for the inspection module and shapes its answers as JSON.
 * Reading comes first: result limits and category names are checked without touching the project,
 * while a scope is carried along as raw JSON. The report handler then obtains the job context,
 * resolves the scope against that context's project root and asks the module for an answer. The
 * background-run handler shares the category parser and the job context, but only schedules scans
 * and reports what became of each category.
 */
#include "commands/inspect.h"

#include <algorithm>
#include <optional>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "fs_watch/module.h"
#include "inspect/module.h"
#include "lsp/module.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::commands::inspect {

using nlohmann::json;
using protocol::BridgeResponse;
namespace manager = qor::inspect::manager;

namespace {

constexpr std::string_view kCommand = "inspect";
constexpr std::string_view kTier2RunCommand = "inspect_tier2_run";

bool is_blank(const std::string& s) { return text::trim_whitespace(s).empty(); }

// Shared by both handlers through inspect_job_context, which answers with this when the module has
// no project context yet.
BridgeResponse not_configured(const std::string& id) {
  return BridgeResponse::error(id, "not_configured",
                               "inspect: configure must run before qor_inspect so the harness-scoped cache path is known");
}

}  // namespace

tl::expected<std::uint32_t, std::string> parse_top_k(const json& params) {
  const json* v = json_reader::member_or_null(params, "topK");
  if (!v) v = json_reader::member_or_null(params, "top_k");
  if (!v || v->is_null()) return kDefaultTopK;
  if (v->is_string() && is_blank(v->get_ref<const std::string&>())) return kDefaultTopK;
  // Non-negative integers pass whether the JSON library stores them as signed or unsigned.
  // Negative numbers, floats such as 5.0 and text such as "5" fall through to the last refusal.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const auto n = v->get<std::uint64_t>();
    if (n == 0) return tl::unexpected(std::string("inspect: topK must be greater than 0"));
    // The cap is applied in 64 bits before narrowing: 250 becomes 100, and 4294967297 also becomes
    // 100, where narrowing first would have wrapped it to 1.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxTopK));
  }
  return tl::unexpected(std::string("inspect: topK must be a positive integer"));
}

std::optional<std::string> add_section(std::string_view name, CategorySet& set) {
  if (name == "all") {
    // Relies on the enabled categories having consecutive codes from 0 up to Duplicates. A
    // category added after Duplicates stays out of "all" until this bound moves, and one disabled
    // inside the range would be inserted without the check made below for single names.
    for (std::uint8_t c = 0; c <= manager::code(InspectCategory::Duplicates); ++c)
      set.insert(static_cast<InspectCategory>(c));
    return std::nullopt;
  }
  const auto category = manager::category_from_name(name);
  if (!category) return fmt::format("inspect: unknown inspect category '{}'", name);
  if (manager::is_disabled(*category))
    return fmt::format("inspect: category '{}' is registered but disabled in v0.33", *category);
  set.insert(*category);
  return std::nullopt;
}

// Absent, null, blank and empty-array values all give an empty set, whose meaning is left to the
// caller: no drill-down for the report, the default list for a background run. The first bad entry
// refuses the whole value and drops the names already collected. For example, [null, " all ", ""]
// gives the same set as "all".
tl::expected<CategorySet, std::string> parse_sections(const json* value) {
  CategorySet set;
  if (!value || value->is_null()) return set;
  if (value->is_string()) {
    const std::string_view name = text::trim_whitespace(value->get_ref<const std::string&>());
    if (!name.empty())
      if (auto refused = add_section(name, set)) return tl::unexpected(std::move(*refused));
    return set;
  }
  if (!value->is_array()) return tl::unexpected(std::string("inspect: sections must be a string or string array"));
  for (const json& entry : *value) {
    if (entry.is_null()) continue;
    if (!entry.is_string()) return tl::unexpected(std::string("inspect: sections array entries must be strings"));
    const std::string_view name = text::trim_whitespace(entry.get_ref<const std::string&>());
    if (name.empty()) continue;
    if (auto refused = add_section(name, set)) return tl::unexpected(std::move(*refused));
  }
  return set;
}

// A number or an object counts as given so that scope_entries can refuse its shape later;
// answering false would silently widen the request to the whole project.
bool scope_given(const json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_array()) return !value->empty();
  if (value->is_string()) return !is_blank(value->get_ref<const std::string&>());
  return true;
}

// Every returned entry is non-empty, which resolve_scope needs before it looks at the first
// character. Because the text is kept untrimmed, " /src" with its leading space is later treated
// as a relative path.
tl::expected<std::vector<std::string>, std::string> scope_entries(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    // Trimming only decides whether an entry counts; the path keeps its text as written.
    if (!is_blank(value.get_ref<const std::string&>())) out.push_back(value.get<std::string>());
    return out;
  }
  if (!value.is_array()) return tl::unexpected(std::string("inspect: scope must be a string or string array"));
  for (const json& entry : value) {
    if (entry.is_null()) continue;
    if (!entry.is_string()) return tl::unexpected(std::string("inspect: scope array entries must be strings"));
    if (!is_blank(entry.get_ref<const std::string&>())) out.push_back(entry.get<std::string>());
  }
  return out;
}

tl::expected<InspectParams, BridgeResponse> read_inspect_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Option);
  InspectParams p;
  if (auto top_k = parse_top_k(req.params)) {
    p.top_k = *top_k;
  } else {
    in.refuse(std::move(top_k.error()));
  }
  // Sections are parsed only if the limit was accepted, so a request with both wrong is answered
  // with the limit's refusal.
  if (in) {
    if (auto sections = parse_sections(json_reader::member_or_null(req.params, "sections"))) {
      p.sections = std::move(*sections);
    } else {
      in.refuse(std::move(sections.error()));
    }
  }
  if (!in) return tl::unexpected(in.error(req.id));
  // Stored unchecked, because resolving it needs the project root, which is known only once the
  // handler has a job context.
  if (const json* scope = json_reader::member_or_null(req.params, "scope"); scope_given(scope)) p.scope = *scope;
  return p;
}

tl::expected<Tier2RunParams, BridgeResponse> read_tier2_run_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kTier2RunCommand), params::Wording::Option);
  Tier2RunParams p;
  if (auto categories = parse_sections(json_reader::member_or_null(req.params, "categories"))) {
    p.categories = std::move(*categories);
  } else {
    in.refuse(std::move(categories.error()));
  }
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<manager::InspectContext, BridgeResponse> inspect_job_context(const std::string& request_id,
                                                                        context::AppContext& ctx) {
  auto job = qor::inspect::Module::project_context(ctx.env());
  if (!job) return tl::unexpected(not_configured(request_id));
  return std::move(*job);
}

// Stops at the first entry that fails, so a scope is either resolved completely or refused. The
// order of the checks matters: path rules, then existence, then canonical form, then containment
// in the project.
tl::expected<manager::InspectScope, BridgeResponse> resolve_scope(const std::string& request_id,
                                                                 const std::optional<nlohmann::json>& scope,
                                                                 const std::filesystem::path& project_root,
                                                                 const context::AppContext& ctx) {
  if (!scope) return manager::InspectScope::whole_project(project_root);
  auto entries = scope_entries(*scope);
  if (!entries) return tl::unexpected(BridgeResponse::error(request_id, "invalid_request", std::move(entries.error())));
  std::vector<std::filesystem::path> resolved;
  for (const std::string& entry : *entries) {
    // With the root /p, the entry "src/a" becomes /p/src/a, while "/p/src/a" is used as it stands.
    const std::filesystem::path path = entry.front() == '/' ? std::filesystem::path(entry) : project_root / entry;
    auto valid = ctx.validate_path(request_id, path.native());
    if (!valid) return tl::unexpected(std::move(valid.error()));
    // A scope that names nothing in the project would answer zeros that read like a clean result.
    std::error_code ec;
    // The error-code overload does not throw for a path that cannot be examined; it returns false,
    // so such an entry is refused as missing.
    if (!std::filesystem::exists(*valid, ec))
      return tl::unexpected(BridgeResponse::error(request_id, "invalid_request",
                                                  fmt::format("inspect: scope '{}' does not exist", entry)));
    std::filesystem::path canonical = paths::canonical_or_same(*valid);
    // Both sides are canonicalised, so a project root reached through a symlink still matches its
    // own entries, and a link inside the project that leads out of it is refused.
    if (!paths::is_under(canonical, paths::canonical_or_same(project_root)))
      return tl::unexpected(BridgeResponse::error(
          request_id, "invalid_request", fmt::format("inspect: scope '{}' is outside the project", entry)));
    resolved.push_back(std::move(canonical));
  }
  return manager::make_scope(project_root, std::move(resolved));
}

// Only an empty request selects the default list. Naming nothing but categories outside Tier 2
// gives an empty list, so that request runs nothing instead of falling back to the defaults.
std::vector<InspectCategory> tier2_run_list(const CategorySet& categories) {
  if (categories.empty()) return {manager::kTier2Categories.begin(), manager::kTier2Categories.end()};
  std::vector<InspectCategory> out;
  for (const InspectCategory c : categories)  // a std::set: already in code order
    if (manager::is_tier2(c)) out.push_back(c);
  return out;
}

// The job context has to come first: it supplies the root for the scope, and it makes a missing
// configuration win over a malformed scope.
BridgeResponse handle(const protocol::RawRequest& req, const InspectParams& p, context::AppContext& ctx) {
  auto job = inspect_job_context(req.id, ctx);
  if (!job) return std::move(job.error());
  auto scope = resolve_scope(req.id, p.scope, job->project_root, ctx);
  if (!scope) return std::move(scope.error());
  // The job is moved away here, so its project root must not be read after this point.
  qor::inspect::InspectRequest request{std::move(*job), std::move(*scope), p.scope.has_value(), p.sections, p.top_k,
                                       ctx.project.worktree_bridge, ctx.module<fs_watch::Module>().watcher.running()};
  auto& lsp = *ctx.module<lsp::Module>().manager;
  return BridgeResponse::success(req.id, ctx.module<qor::inspect::Module>().answer(request, lsp));
}

BridgeResponse handle_tier2_run(const protocol::RawRequest& req, const Tier2RunParams& p, context::AppContext& ctx) {
  const std::vector<InspectCategory> run_list = tier2_run_list(p.categories);
  json queued = json::array(), in_flight = json::array(), errors = json::array();
  // A worktree bridge is read-only, so nothing is scheduled: each category of the run list is
  // reported as skipped, and the other three lists stay empty. This returns before the configure
  // check, so it answers even without a job context.
  if (ctx.project.worktree_bridge) {
    json skipped = json::array();
    for (const InspectCategory c : run_list)
      skipped.push_back({{"category", manager::category_name(c)}, {"reason", "worktree_bridge_read_only"}});
    return BridgeResponse::success(req.id, {{"queued_categories", queued}, {"in_flight_categories", in_flight},
                                            {"errors", errors}, {"skipped_categories", std::move(skipped)}});
  }
  auto job = inspect_job_context(req.id, ctx);
  if (!job) return std::move(job.error());
  auto& module = ctx.module<qor::inspect::Module>();
  const manager::Tier2ScheduleResult outcome = module.schedule_categories(std::move(*job), run_list);
  // The refresh time is noted only when this call really started a scan; a call that finds
  // everything already in flight leaves the schedule alone.
  if (!outcome.started.empty()) module.tier2_schedule.note_refresh(module.clock());
  // Every accepted category is listed once: as queued when this call started it, else in flight.
  for (const InspectCategory c : outcome.accepted) {
    const bool started = std::find(outcome.started.begin(), outcome.started.end(), c) != outcome.started.end();
    json& list = started ? queued : in_flight;
    if (std::find(list.begin(), list.end(), manager::category_name(c)) == list.end())
      list.push_back(manager::category_name(c));
  }
  // Categories the scheduler turned down appear under "errors" with its message; the
  // "skipped_categories" key belongs to the worktree bridge answer alone.
  for (const manager::SkippedCategory& s : outcome.skipped)
    errors.push_back({{"category", manager::category_name(s.category)}, {"message", s.message}});
  return BridgeResponse::success(req.id, {{"queued_categories", std::move(queued)},
                                          {"in_flight_categories", std::move(in_flight)},
                                          {"errors", std::move(errors)}});
}

}  // namespace qor::commands::inspect
