// A console reporter that also keeps each benchmark's real time per iteration by name, so a
// benchmark's main() can print ratios of runs made in the same process.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qor::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Under repetitions the median stands for the benchmark; the other aggregates (a deviation,
      // a coefficient of variation) are no times to take a ratio of.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      // Also under the name as registered, without the settings the library appends
      // ("/min_time:2.000/real_time"), so callers can look a run up by the name they gave it.
      std::string plain = r.run_name.function_name;
      if (!r.run_name.args.empty()) plain += "/" + r.run_name.args;
      times[plain] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace qor::bench
