/*
 * Turns the map of category results into one JSON answer. assemble_response walks the enabled
 * categories in a fixed order and sorts their names into the stale, pending and failed lists. It
 * also asks section_summary for a summary of each and details_of for the lists of the requested
 * sections. The digest lines are then built from those summaries and details, not from the raw
 * reports, so a field the text needs must first survive summarize_section. The finished pieces are
 * moved into the body last. No state is kept between calls; the helpers pass pointers into the
 * caller's JSON.
 */
#include "inspect/report.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/json_reader.h"

namespace qor::inspect::report {

using nlohmann::json;

namespace {

// The order here is the order of names within the stale, pending and failed lists, and so within
// the digest's note line. A category left out gets neither summary nor details, even when the
// caller names it in `sections`.
constexpr InspectCategory kEnabled[] = {InspectCategory::Diagnostics,   InspectCategory::Metrics,
                                        InspectCategory::Todos,         InspectCategory::DeadCode,
                                        InspectCategory::UnusedExports, InspectCategory::Duplicates};

using json_reader::member_or_null;
using json_reader::string_member_or;

// Keeps "no readable number" apart from a real 0. carries_numbers and duplicates_total_groups
// depend on that difference, while count_of and count_value flatten it to 0.
std::optional<std::uint64_t> non_negative(const json* v) {
  return v ? json_reader::non_negative_or_none(*v) : std::nullopt;
}

std::uint64_t count_value(const json& v) { return non_negative(&v).value_or(0); }

// The member is copied whatever its type, so readers of the copy still have to check it. The
// fallback is used only when the lookup finds nothing.
json copy_or(const json& report, std::string_view key, json fallback) {
  const json* v = member_or_null(report, key);
  return v ? *v : std::move(fallback);
}

// A "top" that is not an array becomes an empty one, so the digest can loop over it.
json top_of(const json& report) {
  const json* v = member_or_null(report, "top");
  return v && v->is_array() ? *v : json::array();
}

// The report a result carries: Ready's, or a stale result's last aggregate.
const json* report_of(const CategoryResult& result) {
  // The returned pointer refers into `result` and is good only while that result lives unchanged.
  // Null covers absent and failed results, and a cached result that holds no aggregate.
  if (const auto* ready = std::get_if<manager::ReadyResult>(&result)) return &ready->report;
  if (const auto* cached = std::get_if<manager::CachedResult>(&result)) return cached->report ? &*cached->report : nullptr;
  return nullptr;
}

// Null unless "totals" is an object, which lets carries_numbers use the pointer as a yes or no.
const json* metrics_totals(const json& report) {
  const json* totals = member_or_null(report, "totals");
  return totals && totals->is_object() ? totals : nullptr;
}

// Metrics counts come flat ("files") or under "totals" ("/totals/file_count").
std::uint64_t metrics_count(const json& report, std::string_view flat, std::string_view total) {
  // The flat member wins as soon as it exists: {"files": 12, "totals": {"file_count": 40}} gives
  // 12. A flat member that is not a count gives 0 and the totals are not consulted.
  if (member_or_null(report, flat)) return count_of(report, flat);
  const json* totals = metrics_totals(report);
  return totals ? count_of(*totals, total) : 0;
}

// The four counts stand alone only when the report is complete and a server ran. Otherwise the
// status and server lists are added, so that zero errors cannot be mistaken for a finished check.
json summarize_diagnostics(const json& report) {
  json out{{"errors", count_of(report, "errors")},
           {"warnings", count_of(report, "warnings")},
           {"info", count_of(report, "info")},
           {"hints", count_of(report, "hints")}};
  const json* complete = member_or_null(report, "complete");
  const json* server_ran = member_or_null(report, "server_ran");
  // Only a JSON true counts; a missing member, 1 or "true" leaves the report treated as
  // unfinished.
  const auto is_true = [](const json* v) { return v && v->is_boolean() && v->get<bool>(); };
  if (is_true(complete) && is_true(server_ran)) return out;
  const json* status = member_or_null(report, "status");
  out["status"] = status && status->is_string() ? *status : json("pending");
  out["servers_pending"] = copy_or(report, "servers_pending", json::array());
  out["servers_not_installed"] = copy_or(report, "servers_not_installed", json::array());
  out["files_without_server"] = count_of(report, "files_without_server");
  return out;
}

// Tries "total_groups", then "groups_count", then "count". With groups_count 7 and count 3 the
// result is 7. A "total_groups" that is present but unreadable skips "groups_count" and goes
// straight to "count".
json duplicates_total_groups(const json& report) {
  if (const json* total = member_or_null(report, "total_groups")) {
    if (auto n = non_negative(total)) return *n;
  } else if (auto n = non_negative(member_or_null(report, "groups_count"))) {
    return *n;
  }
  return count_of(report, "count");
}

// Metrics has no list to drill into, so its details are the summary object itself. For the other
// categories the answer is an array, empty when there is no report, so a requested section still
// gets its key.
json details_of(InspectCategory category, const json* report, std::uint32_t top_k) {
  if (category == InspectCategory::Metrics) return summarize_section(category, report);
  if (!report || !report->is_object()) return json::array();
  // "groups" is consulted only when "items" is absent; an "items" of the wrong type yields the
  // empty array.
  const json* list = member_or_null(*report, "items");
  if (!list) list = member_or_null(*report, "groups");
  json out = json::array();
  if (!list || !list->is_array()) return out;
  // Bounds the copy by both limits: top_k 5 over a list of 3 copies 3.
  const std::size_t n = std::min<std::size_t>(top_k, list->size());
  for (std::size_t i = 0; i < n; ++i) out.push_back((*list)[i]);
  return out;
}

// A dead-code report of a project too large for a call graph: nothing was analysed, so there is
// no count, only why.
bool is_unanalysed(InspectCategory category, const json& report) {
  // Only an explicit false means unanalysed. A report without the flag, or with one of another
  // type, is summarized by its count.
  if (category != InspectCategory::DeadCode) return false;
  const json* available = member_or_null(report, "callgraph_available");
  return available && available->is_boolean() && !available->get<bool>();
}

// The text status and reason replace the count, and push_section_lines prints both. With 1200
// files and a limit of 1000 the reason ends "1200 files, more than max_callgraph_files=1000".
json unanalysed_summary(const json& report) {
  const std::uint64_t files = count_of(report, "scanned_files");
  const std::uint64_t limit = count_of(report, "max_callgraph_files");
  return json{{"status", "not_analysed"},
              {"files", files},
              {"max_callgraph_files", limit},
              {"reason", fmt::format("no call graph was built: {} files, more than max_callgraph_files={}", files, limit)}};
}

// Whether a stored report still has the numbers its summary shows: metrics keeps its totals, the
// other categories a count (or, for dead code, why nothing was counted).
bool carries_numbers(InspectCategory category, const json& report) {
  if (category == InspectCategory::Metrics)
    return non_negative(member_or_null(report, "files")) || metrics_totals(report);
  return non_negative(member_or_null(report, "count")) || is_unanalysed(category, report);
}

// The languages of the project a liveness report did not analyse, from its "languages_skipped".
json languages_not_analysed(const json& report) {
  // Entries that are not strings are dropped here, so an array holding nothing readable counts as
  // no skipped language in liveness_summary.
  const json* skipped = member_or_null(report, "languages_skipped");
  json out = json::array();
  if (!skipped || !skipped->is_array()) return out;
  for (const json& name : *skipped)
    if (name.is_string()) out.push_back(name);
  return out;
}

// A liveness summary: the count over the analysed languages, with the languages not analysed
// named; when the project has no file of an analysed language there is no count at all.
json liveness_summary(const json& report, json counted) {
  json not_analysed = languages_not_analysed(report);
  if (not_analysed.empty()) return counted;
  // The count is withheld only when "languages_analysed" is present and empty. If the member is
  // missing, the count stays and the skipped languages are added beside it.
  const json* analysed = member_or_null(report, "languages_analysed");
  if (analysed && analysed->is_array() && analysed->empty())
    return json{{"status", "not_analysed"}, {"languages_not_analysed", std::move(not_analysed)}};
  counted["languages_not_analysed"] = std::move(not_analysed);
  return counted;
}

// Maps the result's state to a summary: absent or missing gives "pending", failed gives "failed",
// and a cached report is summarized with "stale": true added. A ready result is summarized as it
// is.
json section_summary(InspectCategory category, const CategoryResult* result) {
  if (!result || std::holds_alternative<manager::AbsentResult>(*result)) return status_summary("pending");
  if (std::holds_alternative<manager::FailedResult>(*result)) return status_summary("failed");
  if (const auto* cached = std::get_if<manager::CachedResult>(result)) {
    // Without this test a cached report lacking its numbers would be summarized as 0, because
    // count_of reads a missing member as 0, and the digest would claim there were no findings.
    if (!cached->report || !carries_numbers(category, *cached->report)) return status_summary("stale");
    json out = summarize_section(category, &*cached->report);
    out["stale"] = true;
    return out;
  }
  return summarize_section(category, report_of(*result));
}

// "python", "typescript" and "javascript" are shortened in the digest; sorting uses full names.
std::string_view short_language(const std::string& name) {
  // The fall-through returns a view of `name` itself, so the caller's string must outlive the
  // result. language_part uses the view while its pairs are still in place.
  if (name == "python") return "py";
  if (name == "typescript") return "ts";
  if (name == "javascript") return "js";
  return name;
}

// For {"python": 3, "rust": 5, "go": 3} this returns " (rust 5, go 3, py 3)". The leading space
// belongs to the result, so an empty breakdown adds nothing to the line.
std::string language_part(const json& summary) {
  const json* by_language = member_or_null(summary, "by_language");
  if (!by_language || !by_language->is_object() || by_language->empty()) return {};
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (const auto& [name, value] : by_language->items()) pairs.emplace_back(name, count_value(value));
  // Larger counts come first and ties go by full name, which makes the order the same from run to
  // run.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out = " (";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}{} {}", i ? ", " : "", short_language(pairs[i].first), pairs[i].second);
  return out + ")";
}

// `lead` then the languages a section did not analyse, joined by ", "; empty when it names none.
std::string not_analysed_part(const json& section, std::string_view lead) {
  // The lead is part of the result so that callers can append it unconditionally: " for " with go
  // and rust gives " for go, rust", and no names gives the empty text.
  const json* names = member_or_null(section, "languages_not_analysed");
  if (!names || !names->is_array() || names->empty()) return {};
  std::vector<std::string> list;
  for (const json& n : *names)
    if (n.is_string()) list.push_back(n.get<std::string>());
  return fmt::format("{}{}", lead, fmt::join(list, ", "));
}

void push_duplicates_lines(std::vector<std::string>& lines, const json& summary, const json& details) {
  static const json kNone = nullptr;
  const json* found = member_or_null(summary, "duplicates");
  const json& section = found ? *found : kNone;
  if (const json* status = member_or_null(section, "status"); status && status->is_string()) {
    lines.push_back(fmt::format("Duplicates: {}", status->get<std::string>()));
    return;
  }
  const std::uint64_t n = count_of(section, "count");
  if (n == 0) {
    lines.push_back("Duplicates: 0");
    return;
  }
  lines.push_back(fmt::format("Duplicates: {} (top by cost):", n));
  // The heading shows the full count, while the groups listed below it come from the details or
  // "top" and may be fewer.
  const json* items = section_items(summary, details, "duplicates");
  if (!items) return;
  for (const json& group : *items) {
    std::string names;
    if (const json* files = member_or_null(group, "files"); files && files->is_array()) {
      for (const json& f : *files) {
        if (!f.is_string()) continue;
        // The separator depends on the text gathered so far, not on the index, so a skipped entry
        // leaves no stray " == ". Files a.ts and b.ts with cost 120 print as "  120  a.ts ==
        // b.ts".
        if (!names.empty()) names += " == ";
        names += f.get<std::string>();
      }
    }
    lines.push_back(fmt::format("  {}  {}", count_of(group, "cost"), names));
  }
}

void push_todo_lines(std::vector<std::string>& lines, const json& summary, const json& details) {
  const json* section = member_or_null(summary, "todos");
  if (!section) return;
  const auto n = non_negative(member_or_null(*section, "count"));
  if (!n || *n == 0) return;
  const json* by_kind = member_or_null(*section, "by_kind");
  if (by_kind && by_kind->is_object() && !by_kind->empty()) {
    std::string pairs;
    // nlohmann's objects keep their members in byte order of the names.
    for (const auto& [marker, value] : by_kind->items())
      fmt::format_to(std::back_inserter(pairs), "{}{} {}", pairs.empty() ? "" : ", ", marker, count_value(value));
    lines.push_back(fmt::format("TODOs: {} ({})", *n, pairs));
  } else {
    lines.push_back(fmt::format("TODOs: {}", *n));
  }
  const json* items = member_or_null(details, "todos");
  if (!items || !items->is_array()) return;
  for (const json& item : *items)
    lines.push_back(fmt::format("  {}:{} {} {}", string_member_or(item, "file", "?"), count_of(item, "line"),
                                string_member_or(item, "marker", "?"), string_member_or(item, "text", "")));
}

}  // namespace

std::uint64_t count_of(const json& report, std::string_view key) {
  return non_negative(member_or_null(report, key)).value_or(0);
}

json status_summary(std::string_view status) { return json{{"status", status}}; }

json summarize_section(InspectCategory category, const json* report) {
  // Stands in for a missing report so the cases below can read members without testing for null.
  // details_of gets here with no report for Metrics, which then gives files 0 and loc 0.
  static const json kNone = nullptr;
  const json& r = report ? *report : kNone;
  switch (category) {
    case InspectCategory::Diagnostics:
      return report ? summarize_diagnostics(r) : status_summary("pending");
    case InspectCategory::Metrics:
      return json{{"files", metrics_count(r, "files", "file_count")}, {"loc", metrics_count(r, "loc", "loc")}};
    case InspectCategory::Todos: {
      const json* by_kind = member_or_null(r, "by_kind");
      // "by_marker" is accepted as another name for the same breakdown; the summary exposes it as
      // "by_kind" either way.
      if (!by_kind) by_kind = member_or_null(r, "by_marker");
      return json{{"count", count_of(r, "count")}, {"by_kind", by_kind ? *by_kind : json::object()}};
    }
    case InspectCategory::DeadCode:
      // Tested before the count is read, since an unanalysed report must end up with a status
      // instead of a number.
      if (is_unanalysed(category, r)) {
        return unanalysed_summary(r);
      } else {
        json out{{"count", count_of(r, "count")},
                 {"by_language", copy_or(r, "by_language", json::object())},
                 {"top", top_of(r)}};
        // Copied only when it is an array; otherwise the key is left out and the digest prints no
        // line for it.
        if (const json* assumed = member_or_null(r, "assumed_roots"); assumed && assumed->is_array())
          out["assumed_roots"] = *assumed;
        return liveness_summary(r, std::move(out));
      }
    case InspectCategory::UnusedExports:
      return liveness_summary(r, json{{"count", count_of(r, "count")}, {"top", top_of(r)}});
    case InspectCategory::Duplicates:
      return json{{"count", count_of(r, "count")}, {"total_groups", duplicates_total_groups(r)}, {"top", top_of(r)}};
    default:
      return status_summary("pending");
  }
}

// The pointer refers into `details` or `summary`, so both must stay unmoved while it is used. An
// empty details array falls through to "top", which lets a section with no drill-down still list
// items.
const json* section_items(const json& summary, const json& details, std::string_view key) {
  if (const json* d = member_or_null(details, key); d && d->is_array() && !d->empty()) return d;
  if (const json* s = member_or_null(summary, key))
    if (const json* top = member_or_null(*s, "top"); top && top->is_array()) return top;
  return nullptr;
}

// A string status ends the section early. Otherwise the line joins count, languages and gaps, as
// in "Dead code: 5 (py 5); not analysed for go".
void push_section_lines(std::vector<std::string>& lines, std::string_view label, const json& summary,
                        const json& details, std::string_view key) {
  const json* section = member_or_null(summary, key);
  if (!section) return;
  if (const json* status = member_or_null(*section, "status"); status && status->is_string()) {
    std::string said = status->get<std::string>();
    // Done before the languages and reason are appended, so "not_analysed" reads as words while a
    // name such as max_callgraph_files in the reason keeps its underscores.
    std::replace(said.begin(), said.end(), '_', ' ');
    said += not_analysed_part(*section, " for ");
    if (const json* reason = member_or_null(*section, "reason"); reason && reason->is_string())
      said += fmt::format(" ({})", reason->get<std::string>());
    lines.push_back(fmt::format("{}: {}", label, said));
    return;
  }
  const std::uint64_t n = count_of(*section, "count");
  const std::string not_analysed = not_analysed_part(*section, "; not analysed for ");
  if (n == 0) {
    lines.push_back(fmt::format("{}: 0{}", label, not_analysed));
  } else {
    lines.push_back(fmt::format("{}: {}{}{}", label, n, language_part(*section), not_analysed));
  }
  // Printed before the return for a zero count, because the assumed roots also qualify a result of
  // 0.
  if (const json* assumed = member_or_null(*section, "assumed_roots"); assumed && assumed->is_array()) {
    std::vector<std::string> roots;
    for (const json& r : *assumed)
      if (r.is_string()) roots.push_back(r.get<std::string>());
    if (!roots.empty()) lines.push_back(fmt::format("  roots assumed: {}", fmt::join(roots, "; ")));
  }
  if (n == 0) return;
  const json* items = section_items(summary, details, key);
  if (!items) return;
  for (const json& item : *items)
    lines.push_back(fmt::format("  {}::{}", string_member_or(item, "file", "?"), string_member_or(item, "symbol", "?")));
}

// A category with no entry in `results` gets a pending summary but is not put in the pending list;
// only an explicit absent result is.
json assemble_response(const Results& results, const std::set<InspectCategory>& sections, std::uint32_t top_k,
                       const ScannerFacts& facts) {
  json stale = json::array(), pending = json::array(), failed = json::array();
  json summary = json::object(), details = json::object();
  for (const InspectCategory category : kEnabled) {
    const std::string name(manager::category_name(category));
    const auto it = results.find(category);
    const CategoryResult* result = it == results.end() ? nullptr : &it->second;
    const json* report = result ? report_of(*result) : nullptr;
    if (result) {
      if (std::holds_alternative<manager::CachedResult>(*result)) stale.push_back(name);
      if (std::holds_alternative<manager::AbsentResult>(*result)) pending.push_back(name);
      if (const auto* f = std::get_if<manager::FailedResult>(result))
        failed.push_back(json{{"category", name}, {"message", f->message}});
    }
    // A result can be ready or cached while its own report still says "pending". Such diagnostics
    // are added to the pending list by that inner status, and the search keeps the name from
    // appearing twice.
    if (category == InspectCategory::Diagnostics && report) {
      const json* status = member_or_null(*report, "status");
      if (status && *status == "pending" && std::find(pending.begin(), pending.end(), name) == pending.end())
        pending.push_back(name);
    }
    summary[name] = section_summary(category, result);
    // A requested category is stored even when its list is empty, so the caller can tell "asked,
    // nothing found" from "not asked".
    if (sections.count(category)) details[name] = details_of(category, report, top_k);
  }

  std::vector<std::string> notes;
  for (const json& n : stale) notes.push_back(n.get<std::string>() + " stale");
  // Pending diagnostics are left out of the note; they remain visible in pending_categories and in
  // the diagnostics summary.
  for (const json& n : pending)
    if (n != "diagnostics") notes.push_back(n.get<std::string>() + " pending");
  for (const json& f : failed) notes.push_back(f["category"].get<std::string>() + " failed");

  std::vector<std::string> lines;
  if (!notes.empty()) lines.push_back(fmt::format("note: {}", fmt::join(notes, ", ")));
  // These four calls read `summary` and `details`, so they must run before both are moved into the
  // body below.
  push_duplicates_lines(lines, summary, details);
  push_section_lines(lines, "Dead code", summary, details, "dead_code");
  push_section_lines(lines, "Unused exports", summary, details, "unused_exports");
  push_todo_lines(lines, summary, details);

  json disabled = json::array();
  for (const std::string_view name : kDisabledCategories) disabled.push_back(name);
  // The arrays and the summary are moved from here on and must not be read afterwards. The two
  // scanner facts become JSON null when unset, so their keys are present either way.
  json body{{"summary", std::move(summary)},
            {"text", fmt::format("{}", fmt::join(lines, "\n"))},
            {"scanner_state",
             {{"tier2_last_run", facts.tier2_last_run ? json(*facts.tier2_last_run) : json(nullptr)},
              {"tier2_trigger_reason", facts.trigger_reason ? json(*facts.trigger_reason) : json(nullptr)},
              {"stale_categories", std::move(stale)},
              {"pending_categories", std::move(pending)},
              {"failed_categories", std::move(failed)},
              {"disabled_categories", std::move(disabled)}}}};
  if (!details.empty()) body["details"] = std::move(details);
  return body;
}

}  // namespace qor::inspect::report
