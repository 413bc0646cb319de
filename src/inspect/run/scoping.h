// Fitting a category's report to the files and directories a request names. Tier-2 reports are
// computed and cached for the whole project, capped at 100 entries; a scoped request must still see
// every finding inside its scope, so a scoped Tier-2 report is rebuilt from the cached contributions
// with complete lists, filtered, and only then capped. Tier-1 reports and unscoped requests are
// filtered in place.
//
// A report that says no call graph was available is never rebuilt: there are no rows behind it, and
// a rebuild would read as "no dead code" where nothing could be analysed.
//
// Main thread (the inspect command and the synchronous run); the rebuild reads the cache through its
// own locks and takes none itself.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "inspect/cache/cache.h"
#include "inspect/run/candidates.h"
#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"

namespace qor::inspect::manager {

// The result fitted to the scope. `Failed`, `Absent` and `Cached` without a report pass unchanged.
CategoryResult shape_category_result(CategoryResult result, const InspectContext& context, InspectCategory category,
                                     Tier2Cache& cache, const InspectScope& scope);

// Keeps the "items" and "groups" entries in scope and recounts them ("count", and "total_groups" /
// "groups_count" as the report has them; "groups" always gets "total_groups"). A group keeps its
// in-scope "files" and needs two of them; its sample moves to the first one kept. Unchanged when
// the scope has no paths or the report is no object.
nlohmann::json filter_report_to_scope(nlohmann::json report, const InspectScope& scope);

// The category's report rebuilt from every cached contribution without caps, filtered to the scope,
// then cut to 100 entries ("drill_down_capped" says whether it was). The given report is returned
// unchanged for a scope without paths or when it says no call graph was available; otherwise it is
// discarded. An error is the cache's text.
tl::expected<nlohmann::json, std::string> rescope_tier2_report(const InspectContext& context, InspectCategory category,
                                                               Tier2Cache& cache, nlohmann::json report,
                                                               const InspectScope& scope);

// True when the scope has no paths, or when `path` (joined to the scope's root unless it starts with
// "/", then normalised lexically) starts with one of its paths component by component.
bool path_in_scope(const InspectScope& scope, std::string_view path);

}  // namespace qor::inspect::manager
