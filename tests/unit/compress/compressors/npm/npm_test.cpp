// The npm compressor: its matcher and sub-command dispatch past options, the install and audit
// treatments' edges on small texts (deprecation counts, "audited" and "added", the tail, npm 10.6's
// level-named prefixes), and the exact texts it makes of what this machine's npm printed
// (tests/fixtures/compress/npm, written by its capture.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/npm/compressor.h"
#include "compress/output_text.h"

namespace qor::compress::npm {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("npm", name); }

std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

std::string run(std::string_view command, std::string_view output) {
  const CompressResult r = NpmCompressor().compress(command, output);
  // No npm treatment caps by class.
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line) << command;
  return r.text;
}

TEST(NpmMatcher, TakesOnlyAFirstWordNpm) {
  const NpmCompressor npm;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"npm install", true}, {" \tnpm\u2003ci", true}, {"npm", true},          {"npx tsc", false},
      {"yarn add x", false}, {"pnpm i", false},        {"/usr/bin/npm i", false}, {"echo npm", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(npm.matches(c.command), c.match) << c.command;
  EXPECT_TRUE(npm.is_fallback());
  EXPECT_FALSE(npm.matches_output("added 1 package in 1s\n"));
}

TEST(NpmMatcher, DispatchesOnTheFirstListedWordAfterNpm) {
  // An output that each treatment makes something different of: a fetch line the install drops and
  // the audit keeps, eleven advisories the audit cuts, a run of repeated lines only the default
  // treatment collapses.
  std::string output = "npm http fetch GET 200 https://registry.example/x 5ms\n";
  for (int i = 1; i <= 11; ++i) output += fmt::format("VULN pkg{}\n", i);
  output += "same\nsame\nsame\nsame\n";
  const std::string install = compress_install(output), audit = compress_audit(output);
  const std::string fallback = output_text::default_treatment(output);
  ASSERT_NE(install, audit);
  ASSERT_NE(install, fallback);
  ASSERT_NE(audit, fallback);
  const struct {
    const char* command;
    const std::string& want;
  } cases[] = {
      {"npm install", install},
      {"npm --prefix web install", install},  // "--prefix" and "web" are passed over
      {"npm -g i typescript", install},
      {"npm ci", install},
      {"npm publish --access public", install},
      {"sudo npm install", install},  // words before "npm" are passed over
      {"npm audit", audit},
      {"npm --json audit fix", audit},
      {"npm run build", fallback},
      {"npm test", fallback},
      {"npm install-test", fallback},  // not a listed word, and nothing listed follows
      {"npm --version", fallback},
      {"npm", fallback},
      {"npm run install", fallback},  // the first listed word decides
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, output), c.want) << c.command;
  EXPECT_EQ(NpmCompressor().compress_output(output), NpmCompressor().compress("", output));
  EXPECT_EQ(NpmCompressor().compress_output(output).text, fallback);
}

TEST(NpmInstall, EdgesOfTheInstallTreatment) {
  std::vector<std::string> deprecations;
  for (int i = 1; i <= 8; ++i) {
    deprecations.push_back(fmt::format("npm {} deprecated old{}@1.0.0: unsupported", i <= 4 ? "WARN" : "warn", i));
  }
  std::vector<std::string> first_five(deprecations.begin(), deprecations.begin() + 5);

  // 200 lines: errors and summary lines stay wherever they stand, the last five unless noise.
  std::vector<std::string> long_log;
  for (int i = 0; i < 195; ++i) long_log.push_back(fmt::format("npm http cache pkg{}@1.0.0 0ms (cache hit)", i));
  long_log[40] = "npm ERR! code E404";
  long_log[60] = "npm error 404 Not Found - GET https://registry.example/nope";
  long_log[100] = "+ left-pad@1.3.0";
  long_log[120] = "  run `npm fund` for details";
  long_log[130] = "12 packages are looking for funding";
  long_log[140] = "  found 2 vulnerabilities";
  long_log[150] = "npm warn config production Use `--omit=dev` instead.";
  for (const char* l : {"npm timing reify Completed in 12ms", "tail a", "npm verbose exit 1", "tail b  ", "npm info ok"}) {
    long_log.push_back(l);
  }

  const struct {
    std::string in, want;
  } cases[] = {
      // Eight deprecations, in either spelling: the first five, then a count in their place.
      {lines(deprecations) + "\nadded 8 packages, and audited 9 packages in 1s\n\nfound 0 vulnerabilities\n",
       lines(first_five) + "\n... and 3 more deprecation warnings\nadded 8 packages, and audited 9 packages in 1s\n\n"
                           "found 0 vulnerabilities"},
      // The count follows the last kept warning even when other lines come between.
      {lines({deprecations[0], "npm ERR! x", deprecations[1], deprecations[2], deprecations[3], deprecations[4],
              "npm ERR! y", deprecations[5], "a", "b", "c", "d", "e"}),
       lines({deprecations[0], "npm ERR! x", deprecations[1], deprecations[2], deprecations[3], deprecations[4],
              "... and 1 more deprecation warnings", "npm ERR! y", "a", "b", "c", "d", "e"})},
      // Without the blank after "deprecated" it is no deprecation warning.
      {"npm WARN deprecatedx\n", "npm WARN deprecatedx"},
      // With an "audited" line, "added" lines go even from the tail; without one they stay there.
      {"added 3 packages\naudited 120 packages in 2s\n", "audited 120 packages in 2s"},
      {"x\nadded 3 packages\n", "x\nadded 3 packages"},
      {"added 3 packages\n1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5"},
      {lines(long_log),
       "npm ERR! code E404\nnpm error 404 Not Found - GET https://registry.example/nope\n+ left-pad@1.3.0\n"
       "12 packages are looking for funding\n  found 2 vulnerabilities\ntail a\ntail b\nnpm info ok"},
      // A short output loses only its noise.
      {"npm verb cli npm\nnpm http fetch GET 200 x\nnpm timing idealTree 5ms\r\nup to date in 1s  \r\n", "up to date in 1s"},
      {"npm notice Publishing to https://registry.example\n+ pkg@1.0.0\npublished pkg\n1\n2\n3\n4\n5\n",
       "+ pkg@1.0.0\npublished pkg\n1\n2\n3\n4\n5"},
      {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(compress_install(cases[i].in), cases[i].want) << i;

  EXPECT_TRUE(is_summary_line("  audited 1 package"));
  EXPECT_TRUE(is_summary_line("3 high severity vulnerabilities"));
  EXPECT_TRUE(is_summary_line("published pkg@1.0.0"));
  EXPECT_FALSE(is_summary_line("added 1 package"));
  EXPECT_FALSE(is_summary_line("+pkg"));
}

TEST(NpmAudit, TenAdvisoriesThenOnlyTheTotals) {
  std::vector<std::string> report = {"# npm audit report", ""};
  for (int i = 1; i <= 14; ++i) {
    report.push_back(fmt::format("# pkg{} - Prototype pollution", i));
    report.push_back("  severity: high");
    report.push_back("  fix available via `npm audit fix`");
    report.push_back("");
  }
  report.push_back("14 vulnerabilities (3 moderate, 11 high)");
  report.push_back("");
  report.push_back("To address all issues, run:");
  report.push_back("  npm audit fix");
  report.push_back("found 14 vulnerabilities");
  const std::vector<std::string> before_eleventh(report.begin(), report.begin() + 2 + 10 * 4);
  EXPECT_EQ(compress_audit(lines(report)),
            lines(before_eleventh) + "\n14 vulnerabilities (3 moderate, 11 high)\n  npm audit fix\n"
                                     "found 14 vulnerabilities\n... and 4 more vulnerabilities");

  const struct {
    std::string in, want;
  } cases[] = {
      // The VULN form counts; "#" lines without " - " do not.
      {"VULN a\nVULN b\n# note\n", "VULN a\nVULN b\n# note"},
      {"VULNa\n#x - y\n", "VULNa\n#x - y"},
      {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(compress_audit(cases[i].in), cases[i].want) << i;
}

// What npm 11 printed, and what the agent gets of it.
TEST(NpmFixtures, RealOutputs) {
  // Errors of every kind are npm 10.6's "npm error" lines, and all of them stay: the code, the
  // path, the reason and the log's name.
  for (const char* name : {"install_missing.txt", "install_postinstall_fails.txt", "ci_without_lock.txt"}) {
    const std::string out = fixture(name);
    EXPECT_EQ(run(name == std::string("ci_without_lock.txt") ? "npm ci" : "npm install x", out),
              out.substr(0, out.size() - 1))
        << name;
  }
  const std::string ci = run("npm ci", fixture("ci_without_lock.txt"));
  EXPECT_TRUE(ci.starts_with("npm error code EUSAGE\nnpm error\nnpm error The `npm ci` command can only install"));
  EXPECT_EQ(std::count(ci.begin(), ci.end(), '\n'), 97);

  EXPECT_EQ(run("npm install", fixture("install_local.txt")),
            "\nadded 1 package, and audited 3 packages in 3s\n\nfound 0 vulnerabilities");
  // A verbose install: of 224 lines the funding summary and the one tail line that is not verbose.
  EXPECT_EQ(run("npm install --loglevel verbose", fixture("install_registry_verbose.txt")),
            "4 packages are looking for funding\nnpm info ok");
  // An audit that the registry refused has no advisory: every line stays.
  EXPECT_EQ(run("npm audit", fixture("audit.txt")),
            "npm warn audit 405 Method Not Allowed - POST https://registry.npmjs.org/-/npm/v1/security/advisories/bulk\n"
            "\nnpm error audit endpoint returned an error\n"
            "npm error A complete log of this run can be found in: "
            "/tmp/qor-npm-fixtures/cache/_logs/2026-12-16T10_10_05_511Z-debug-0.log");
}

}  // namespace
}  // namespace qor::compress::npm
