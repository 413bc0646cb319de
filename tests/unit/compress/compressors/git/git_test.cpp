// The git compressor: its matcher and sub-command dispatch, the shared rules, each local
// treatment's edges on small texts, and the exact texts it makes of what real git 2.39 printed
// (tests/fixtures/compress/git, written by its capture.py) for status, log, add, commit, branch
// and blame, commits refused by hooks among them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"
#include "compress/compressors/git/compressor.h"
#include "compress/compressors/git/local.h"
#include "compress/compressors/git/shared.h"
#include "compress/pipeline.h"
#include "support/process.h"
#include "support/text.h"
#include "temp_dir.h"

namespace qor::compress::git {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("git", name); }

// The fixtures are what this machine's git prints: the capture script, run again, writes the same
// bytes (hashes included, the dates being fixed).
TEST(GitFixtures, AreWhatThisGitPrints) {
  const std::string dir = std::string(test::fixtures_dir()) + "/compress/git";
  auto version = process::run("git", {"--version"});
  ASSERT_TRUE(version && version->success());
  if (version->out != fixture("VERSION")) GTEST_SKIP() << "fixtures are of " << fixture("VERSION");
  test::TempDir out;
  process::Options options;
  options.timeout = std::chrono::minutes(5);  // some sixty repositories and a hundred pushes and pulls
  auto capture = process::run("python3", {dir + "/capture.py", out.path().string()}, options);
  ASSERT_TRUE(capture && capture->success()) << (capture ? capture->out + capture->err : "");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream fresh;
    fresh << in.rdbuf();
    EXPECT_EQ(fresh.str(), fixture(name)) << name;
    ++files;
  }
  EXPECT_EQ(files, 38u);
}

std::string run(std::string_view command, std::string_view output) {
  const GitCompressor git;
  EXPECT_TRUE(git.matches(command)) << command;
  const CompressResult r = git.compress(command, output);
  // No git treatment caps by class: the result never says that lines were cut.
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line) << command;
  return r.text;
}

std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

TEST(GitMatcher, TakesOnlyAFirstWordGit) {
  const GitCompressor git;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"git status", true},   {"git -C x log", true},  {" \tgit\u2003log", true}, {"git", true},
      {"/usr/bin/git status", false}, {"hub status", false}, {"GIT log", false},   {"gitk", false},
      {"", false},            {"echo git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(git.is_fallback());
  EXPECT_FALSE(git.matches_output("On branch main\n"));
}

TEST(GitMatcher, FindsTheSubCommandAfterOptionsAndSettings) {
  const struct {
    const char* command;
    std::optional<std::string_view> sub;
  } cases[] = {
      {"git status", "status"},
      {"git --no-pager log -5", "log"},
      {"git -c color.ui=never status", "status"},
      {"git -c core.pager=cat -c x=y --bare blame f", "blame"},
      {"git -C repo status", "repo"},
      {"sudo git commit -m x", "commit"},  // words before "git" are skipped
      {"git", std::nullopt},
      {"git --version", std::nullopt},
      {"", std::nullopt},
      {"make all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_subcommand(c.command), c.sub) << c.command;
}

TEST(GitMatcher, DispatchesThroughWrappersToTheRightTreatment) {
  const std::string status = fixture("status_4097.txt");
  const std::string log = fixture("log_oneline.txt");
  // "-C repo" names "repo" as the sub-command: the default treatment, which keeps the status.
  EXPECT_EQ(run("git -C repo status", status), status);
  EXPECT_EQ(run("git -c x=y status", status), compress_status(status));
  EXPECT_EQ(run("git --no-pager log", log), compress_log(log));
  EXPECT_NE(compress_status(status), status);
  // Without a sub-command, by output alone, and for sub-commands without a treatment: escapes go
  // and runs of repeated lines collapse.
  const std::string noisy = "\x1b[32mok\x1b[0m\nsame\nsame\nsame\nsame\n";
  EXPECT_EQ(run("git", noisy), "ok\nsame\n... (3 more)\n");
  EXPECT_EQ(run("git merge topic", noisy), "ok\nsame\n... (3 more)\n");
  EXPECT_EQ(GitCompressor().compress_output(noisy), GitCompressor().compress("", noisy));

  // Through the pipeline, after the command line is normalised; an absolute path to git is not
  // git's command line, so only the generic fallback applies.
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FilterSlot>();
  const CompressionPipeline pipeline(builtin_compressors(), enabled, slot);
  EXPECT_EQ(pipeline.compress_command_output("cd sub && git status", status).text, compress_status(status));
  EXPECT_EQ(pipeline.compress_command_output("/usr/bin/git status", status).text, status);
  EXPECT_EQ(pipeline.compress_command_output("/usr/bin/git log", log).text, log);
}

TEST(GitSharedRules, ErrorLinesCapsAndDiffstatSummaries) {
  const struct {
    const char* output;
    bool error;
  } errors[] = {
      {"error: pathspec 'x' did not match", true},
      {"ok\n  fatal: not a git repository\n", true},
      {"CONFLICT (content): Merge conflict in a.c", true},
      {"CONFLICT(content)", false},
      {"Automatic merge failed; fix conflicts", true},
      {" ! [rejected]        main -> main (fetch first)", true},
      {" ! [remote rejected] main -> main (pre-receive hook declined)", true},
      {"\tfailed to push some refs", true},
      {"Error: x\nwarning: y\nthe error: z", false},
      {"\xe2\x80\x83" "error: wide space before", true},
      {"", false},
  };
  for (const auto& c : errors) EXPECT_EQ(has_error_line(c.output), c.error) << c.output;

  EXPECT_EQ(cap_list({"a ", "b", "c"}, "files added", 50), "a\nb\nc");
  EXPECT_EQ(cap_list({"a", "b", "c", "d"}, "stash status lines", 2), "a\nb\n... (2 more stash status lines)");
  EXPECT_EQ(cap_list({"a\r", "", "b"}, "push lines", 3), "a\n\nb");
  EXPECT_EQ(cap_list({}, "pull lines", 50), "");

  EXPECT_TRUE(is_diffstat_summary(" 3 files changed, 10 insertions(+), 2 deletions(-)"));
  EXPECT_TRUE(is_diffstat_summary(" 1 file changed, 1 insertion(+)"));
  EXPECT_FALSE(is_diffstat_summary(" 1 file-changed"));
}

TEST(GitStatus, SectionsKeepTheirHintsAndTenEntries) {
  // Entries "\tnew file:   f01" to "f12", joined with "\n" from the first to `to`.
  auto entries = [](int to) {
    std::string s;
    for (int i = 1; i <= to; ++i) s += fmt::format("{}\tnew file:   f{:02}", i > 1 ? "\n" : "", i);
    return s;
  };
  // Long enough that the sections are cut.
  const std::string pad = std::string(4096, '#') + "\n";
  const struct {
    std::string in, want;
  } cases[] = {
      // Short outputs only lose trailing white space and carriage returns.
      {"On branch main  \r\nnothing to commit\n", "On branch main\nnothing to commit"},
      // A hint after the entries still comes before them; "no changes" ends a section.
      {pad + "Changes to be committed::\n" + entries(12) + "\n  (use \"git restore --staged <file>...\")\n" +
           "no changes here\n\tmodified:   outside\n",
       pad + "Changes to be committed::\n  (use \"git restore --staged <file>...\")\n" + entries(10) +
           "\n... and 2 more\nno changes here\n\tmodified:   outside"},
      // A title that does not start the line is no section.
      {pad + " Untracked files:\n" + entries(12) + "\n", pad + " Untracked files:\n" + entries(12)},
      // A section still open at the end is written then.
      {pad + "Untracked files\n" + entries(12) + "\n", pad + "Untracked files\n" + entries(10) + "\n... and 2 more"},
      // Ten entries need no count; a new section header ends the one before.
      {pad + "Unmerged paths:\n" + entries(10) + "\nUntracked files:\n\tb\n",
       pad + "Unmerged paths:\n" + entries(10) + "\nUntracked files:\n\tb"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(compress_status(cases[i].in), cases[i].want) << i;
}

TEST(GitStatus, RealOutputsAtTheSizeLimit) {
  // A status of a kilobyte or two is not cut: the cut would save little and cost a second read.
  for (const char* name : {"status_1024.txt", "status_1025.txt", "status_conflict.txt"}) {
    const std::string short_status = fixture(name);
    EXPECT_EQ(compress_status(short_status), short_status.substr(0, short_status.size() - 1)) << name;
  }
  const std::string at_limit = fixture("status_4096.txt");
  const std::string over = fixture("status_4097.txt");
  ASSERT_EQ(at_limit.size(), 4096u);
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_EQ(compress_status(at_limit), at_limit.substr(0, 4095));

  std::vector<std::string> want = {
      "On branch main",
      "Changes not staged for commit:",
      "  (use \"git add <file>...\" to update what will be committed)",
      "  (use \"git restore <file>...\" to discard changes in working directory)",
  };
  for (int i = 1; i <= 10; ++i) want.push_back(fmt::format("\tmodified:   src/module_{:02}.c", i));
  want.insert(want.end(), {"... and 115 more", "", "no changes added to commit (use \"git add\" and/or \"git commit -a\")"});
  EXPECT_EQ(run("git status", over), lines(want));
}

TEST(GitStatus, RealMergeConflictWithUntrackedFiles) {
  // Its sections as they would be cut in a longer status.
  const std::string pad(4096, '#');
  const std::string raw = pad + "\n" + fixture("status_conflict.txt");
  std::vector<std::string> want = {
      pad,
      "On branch main",
      "You have unmerged paths.",
      "  (fix conflicts and run \"git commit\")",
      "  (use \"git merge --abort\" to abort the merge)",
      "",
      "Changes to be committed:",
      "\tmodified:   clean.txt",
      "",
      "Unmerged paths:",
      "  (use \"git add <file>...\" to mark resolution)",
  };
  for (int i = 1; i <= 10; ++i) want.push_back(fmt::format("\tboth modified:   src/conflicting_{:02}.c", i));
  want.insert(want.end(), {"... and 4 more", "", "Untracked files:",
                           "  (use \"git add <file>...\" to include in what will be committed)"});
  for (int i = 1; i <= 10; ++i) want.push_back(fmt::format("\tuntracked_{:02}.md", i));
  want.push_back("... and 3 more");
  EXPECT_EQ(run("git status", raw), lines(want));
}

TEST(GitLog, CommitStartsAndRepeatedAuthors) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"abc1234 fix\nabc1234\nabc123 x\nABCDEF0 up\n", "abc1234 fix\nabc1234\nabc123 x\nABCDEF0 up"},
      {"preamble\ncommit 1\nAuthor: A\ncommit 2\nAuthor: B\ncommit 3\nAuthor: A\nAuthor: B \n",
       "preamble\ncommit 1\nAuthor: A\ncommit 2\nAuthor: B\ncommit 3\nAuthor: B"},  // exact lines only
  };
  for (const auto& c : cases) EXPECT_EQ(compress_log(c.in), c.want) << c.in;

  // A hash of 41 digits, or "commit" without its blank, starts no commit.
  std::string many;
  for (int i = 0; i < 22; ++i) many += fmt::format("{:07x} c{}\n", 0xabc0000 + i, i);
  many += std::string(41, 'a') + " long\ncommit\n";
  std::string want;
  for (int i = 0; i < 20; ++i) want += fmt::format("{:07x} c{}\n", 0xabc0000 + i, i);
  EXPECT_EQ(compress_log(many), want + "... 2 more commits");
}

TEST(GitLog, RealLogOfTwentyFiveCommitsByThreeAuthors) {
  const std::string full = fixture("log_full.txt");
  std::vector<std::string> hashes;
  for (std::string_view l : text::split_lines(full)) {
    if (l.starts_with("commit ")) hashes.emplace_back(l.substr(7));
  }
  ASSERT_EQ(hashes.size(), 25u);
  const char* authors[] = {"Ada Lovelace <ada@example.com>", "Brian Kernighan <bwk@example.com>",
                           "Grace Hopper <grace@example.com>"};
  std::vector<std::string> want;
  for (int n = 25, k = 0; n >= 6; --n, ++k) {
    want.push_back("commit " + hashes[k]);
    // Commits 25, 24 and 23 show the three authors; from commit 22 on each author was shown before.
    if (n >= 23) want.push_back(std::string("Author: ") + authors[n % 3]);
    want.push_back(fmt::format("Date:   Mon Jan 1 00:00:{:02} 2024 +0000", n));
    want.insert(want.end(), {"", fmt::format("    Change number {}", n), "", fmt::format("    Body of change {}.", n), ""});
  }
  want.push_back("... 5 more commits");
  EXPECT_EQ(run("git log", full), lines(want));

  const std::string oneline = fixture("log_oneline.txt");
  const std::vector<std::string_view> raw_lines = text::split_lines(oneline);
  ASSERT_EQ(raw_lines.size(), 25u);
  std::vector<std::string> want_oneline(raw_lines.begin(), raw_lines.begin() + 20);
  EXPECT_EQ(want_oneline.back().substr(7), " Change number 6");
  want_oneline.push_back("... 5 more commits");
  EXPECT_EQ(run("git log --oneline", oneline), lines(want_oneline));
}

TEST(GitAdd, SilenceFilesAndErrors) {
  EXPECT_EQ(compress_add(""), "git: ok");
  EXPECT_EQ(compress_add(" \n\t\n"), "git: ok");
  EXPECT_EQ(compress_add("a \n\n  b\n"), "a\n  b");
  EXPECT_EQ(compress_add("add 'x'\nerror: 'y' does not have a commit checked out\n"),
            "add 'x'\nerror: 'y' does not have a commit checked out");
  EXPECT_EQ(run("git add -v .", fixture("add_8.txt")),
            "add 'added_1.txt'\nadd 'added_2.txt'\nadd 'added_3.txt'\nadd 'added_4.txt'\nadd 'added_5.txt'\n"
            "... (3 more files added)");
  EXPECT_EQ(run("git add missing.txt", fixture("add_missing.txt")),
            "fatal: pathspec 'missing.txt' did not match any files");
}

TEST(GitCommit, HeaderSummaryAndWhatElseIsKeptWhole) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \n", "  \n"},
      {"[main 1a2b3c4] msg  \n", "[main 1a2b3c4] msg"},
      {"  [main (root-commit) 1a2b3c4] first\n 1 file changed, 2 insertions(+)  \n",
       "  [main (root-commit) 1a2b3c4] first\n1 file changed, 2 insertions(+)"},
      {"[detached HEAD 0123456789abcdef0123456789abcdef01234567] x\n", "[detached HEAD 0123456789abcdef0123456789abcdef01234567] x"},
      // Summary without header, and headers not of git's form: kept as they came.
      {" 1 file changed\n", " 1 file changed\n"},
      {"[abc1234] no branch\n 1 file changed\n", "[abc1234] no branch\n 1 file changed\n"},
      {"[main abc123] short hash\n", "[main abc123] short hash\n"},
      {"[main abcdefg] not hex\n", "[main abcdefg] not hex\n"},
      {"[STARTED] Preparing lint-staged...\n[FAILED] eslint\n", "[STARTED] Preparing lint-staged...\n[FAILED] eslint\n"},
      // "nothing to commit" wins over a header; an error line over both.
      {"[main 1a2b3c4] x\nnothing to commit here \n", "nothing to commit here"},
      {"[main 1a2b3c4] x\nfatal: cannot lock ref\n", "[main 1a2b3c4] x\nfatal: cannot lock ref"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_commit(c.in), c.want) << c.in;
}

TEST(GitCommit, RealCommitsAndHookRefusals) {
  EXPECT_EQ(run("git commit -m 'Add a and b'", fixture("commit_clean.txt")),
            "[main 63c18c3] Add a and b\n2 files changed, 3 insertions(+)");
  EXPECT_EQ(run("git commit -m Again", fixture("commit_nothing.txt")), "nothing to commit, working tree clean");
  // A refusing hook's output is all the agent learns of the failure: kept whole.
  const std::string refused = fixture("commit_hook_refused.txt");
  ASSERT_TRUE(refused.starts_with("[INFO] Initializing environment"));
  EXPECT_EQ(run("git commit -m 'Add c'", refused), refused);
  EXPECT_EQ(run("git commit -m 'Add c'", fixture("commit_hook_lint_staged.txt")),
            "[STARTED] Preparing lint-staged...\n[COMPLETED] Preparing lint-staged...\n"
            "[STARTED] Running tasks for staged files...\n[FAILED] eslint --fix [FAILED]\n... (3 more)\n\n"
            "\xe2\x9c\x96 eslint --fix:\n/repo/c.js\n  1:7  error  'x' is assigned a value but never used  no-unused-vars\n");
  // A hook that passed: git's own header is found behind the hook's lines.
  EXPECT_EQ(run("git commit -m 'Add c'", fixture("commit_hook_passed.txt")),
            "[main 22163b7] Add c\n1 file changed, 1 insertion(+)");
}

TEST(GitBranchAndBlame, CollapsedListsAndFiftyLines) {
  EXPECT_EQ(run("git branch", fixture("branch.txt")), "  feature/login\n  feature/search\n  fix/crash\n* main\n  release/1.0");
  // No escape stripping in the branch treatment.
  EXPECT_EQ(compress_branch("\x1b[32m* main\x1b[m  \nx\nx\nx\nx\n"), "\x1b[32m* main\x1b[m\nx\n... (3 more)");

  const std::string fifty = fixture("blame_50.txt");
  ASSERT_EQ(text::split_lines(fifty).size(), 50u);
  EXPECT_EQ(run("git blame blame_50.txt", fifty), fifty.substr(0, fifty.size() - 1));
  const std::string fifty_one = fixture("blame_51.txt");
  const std::vector<std::string_view> raw = text::split_lines(fifty_one);
  ASSERT_EQ(raw.size(), 51u);
  std::vector<std::string> want(raw.begin(), raw.begin() + 50);
  want.push_back("... 1 more blame lines");
  EXPECT_EQ(run("git blame blame_51.txt", fifty_one), lines(want));
  // Past the limit lines are kept as they are, trailing white space included.
  std::string padded;
  for (int i = 0; i < 52; ++i) padded += "l \r\n";
  std::string padded_want;
  for (int i = 0; i < 50; ++i) padded_want += "l \n";
  EXPECT_EQ(compress_blame(padded), padded_want + "... 2 more blame lines");
}

}  // namespace
}  // namespace qor::compress::git
