// git push, pull, fetch and stash: the reference-update test, the error and up-to-date rules, the
// caps, the stash action read from the command line, and the exact texts made of what real git
// 2.39 printed against a bare repository on the local file system (tests/fixtures/compress/git).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/git/compressor.h"
#include "compress/compressors/git/remote.h"

namespace qor::compress::git {
namespace remote_test {

// The helpers here share their names with those of git_test.cpp in the same outer namespace; there
// an unnamed namespace keeps them apart, here remote_test does. Moving them out to
// qor::compress::git would bring the two sets together.
std::string fixture(const std::string& name) { return test::compress_fixture("git", name); }

// The command chooses the treatment, so one output can give different texts under push, pull and
// fetch. Only the text is returned; a command that does not match is recorded as a failure and the
// comparison still goes on.
std::string run(std::string_view command, std::string_view output) {
  const GitCompressor git;
  EXPECT_TRUE(git.matches(command));
  return git.compress(command, output).text;
}

// A line qualifies in two ways: by a flag (+ * - = !) in front, or by a word of two hex runs
// joined by exactly two dots. Each run has 4 to 40 digits in either case, and an arrow with blanks
// around it must follow. Three dots are accepted behind a flag, as in the forced update, and
// refused without one.
TEST(GitRemote, ReferenceUpdateLines) {
  const struct {
    std::string line;
    bool ref;
  } cases[] = {
      {"   1a2b3c4..5d6e7f8  main -> main", true},
      {"   1a2b3c4...5d6e7f8 main -> main", false},  // three dots and no flag
      {"+ 1a2b3c4...5d6e7f8 main -> main (forced update)", true},
      {" * [new branch]      main -> main", true},
      {" - [deleted]         (none)     -> origin/gone", true},
      {" = [up to date]      main -> main", true},
      {" ! [rejected]        main -> main (fetch first)", true},
      {"1a2b..5d6e x -> y", true},                     // 4 digits each side
      {"1a2..5d6e x -> y", false},                     // 3 before
      {"1a2b3c4..5d6e7f8g x -> y", false},             // not hex after
      {"1a2b3c4..5d6e7f8", false},                     // no arrow
      {"   1a2b3c4..5d6e7f8  main->main", false},
      {fmt::format("{}..{} x -> y", std::string(40, 'a'), std::string(40, 'B')), true},
      {fmt::format("{}..abcd x -> y", std::string(41, 'a')), false},
      {"\xe2\x80\x83" "1a2b3c4..5d6e7f8\xe2\x80\x83main -> main", true},  // Unicode blanks around the word
      {"To ../remote.git", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ref_update_line(c.line), c.ref) << c.line;
}

// An error line outranks the choice of lines to keep: in the rejected push that choice would leave
// "To r" and the " ! " line, yet the progress comes back as well. An up-to-date line replaces the
// whole output. When no line is kept, the plain treatment applies, which leaves the final line
// feed in place, while kept lines are joined without one.
TEST(GitRemote, ErrorsEmptinessAndUpToDateLines) {
  // The text ends with a line feed. The two rejected rows cut that byte off and put it back at the
  // start of the next literal, so they want the progress unchanged and only the very last line
  // feed gone.
  const std::string progress = "Enumerating objects: 5, done.\nWriting objects: 100% (3/3), 300 bytes\nremote: x\n";
  const struct {
    const char* command;
    std::string output, want;
  } cases[] = {
      {"git push", "", ""},
      {"git pull", "", ""},
      {"git fetch", "", "git fetch: ok"},
      {"git fetch", " \n\t\n", "git fetch: ok"},
      {"git push", " \n", " \n"},  // blank but not empty: escapes and repeats only
      {"git push", "  Everything up-to-date  \nremote: noise\n", "  Everything up-to-date"},
      {"git pull", "From x\nAlready up to date.\n", "Already up to date."},
      {"git fetch", "Already up to date.\n", "Already up to date.\n"},  // fetch has no such step
      // Any error line returns the whole output, progress included.
      {"git push", progress + "To r\n ! [rejected]  main -> main (non-fast-forward)\n",
       progress.substr(0, progress.size() - 1) + "\nTo r\n ! [rejected]  main -> main (non-fast-forward)"},
      {"git push", progress + "To r\n ! [remote rejected] main -> main (hook declined)\n",
       progress.substr(0, progress.size() - 1) + "\nTo r\n ! [remote rejected] main -> main (hook declined)"},
      {"git pull", "Updating a..b\nCONFLICT (content): x  \n", "Updating a..b\nCONFLICT (content): x"},
      {"git fetch", "fatal: 'nowhere' does not appear to be a git repository\r\n",
       "fatal: 'nowhere' does not appear to be a git repository"},
      // Progress only: nothing kept, so escapes and repeats only.
      {"git push", progress, progress},
      // The kept lines: "To " and "From " only at the first byte.
      {"git push", progress + " To r\nTo r  \n   1a2b3c4..5d6e7f8  main -> main\n",
       "To r\n   1a2b3c4..5d6e7f8  main -> main"},
      {"git fetch", " From r\nFrom r\n   1a2b3c4...5d6e7f8 main -> main\n", "From r"},
      // A pull keeps its lines without their leading blanks; the per-file lines go.
      {"git pull", "From r\n   1a2b..5d6e main -> origin/main\n  Updating 1a2b..5d6e\n  Fast-forward \n a | 2 +-\n"
                   " 1 file changed, 1 insertion(+), 1 deletion(-)\n",
       "Updating 1a2b..5d6e\nFast-forward\n1 file changed, 1 insertion(+), 1 deletion(-)"},
      {"git pull", "Merge made by the 'ort' strategy.\n b | 1 +\n", "Merge made by the 'ort' strategy."},
  };
  // The command is printed too, because the empty output stands in three rows and only the command
  // tells them apart.
  for (const auto& c : cases) EXPECT_EQ(run(c.command, c.output), c.want) << c.command << ": " << c.output;
}

TEST(GitRemote, RealPushes) {
  EXPECT_EQ(run("git push -u origin main", fixture("push_new_branch.txt")),
            "To ../remote.git\n * [new branch]      main -> main");
  EXPECT_EQ(run("git push", fixture("push_up_to_date.txt")), "Everything up-to-date");
  const std::string rejected = fixture("push_rejected.txt");
  // The fixture must really hold a rejection, or the next comparison would exercise another rule;
  // the assertion ends the test here if it does not.
  ASSERT_NE(rejected.find(" ! [rejected]"), std::string::npos);
  EXPECT_EQ(run("git push", rejected), rejected.substr(0, rejected.size() - 1));
  // The "To " line and 60 new branches: 50 lines, then the count of the other 11.
  std::string want = "To ../remote.git";
  for (int i = 1; i <= 49; ++i) want += fmt::format("\n * [new branch]      topic/{0:02} -> topic/{0:02}", i);
  want += "\n... (11 more push lines)";
  EXPECT_EQ(run("git push origin refs/heads/topic/*:refs/heads/topic/*", fixture("push_60_branches.txt")), want);
}

TEST(GitRemote, RealPullsAndFetches) {
  const std::string ff = fixture("pull_fast_forward.txt");
  // Proves that the raw pull has a per-file line, so that its absence from the next expected text
  // means it was dropped.
  ASSERT_NE(ff.find("\n a.txt | 1 +\n"), std::string::npos);
  EXPECT_EQ(run("git pull", ff), "Updating f9340aa..d42f257\nFast-forward\n1 file changed, 1 insertion(+)");
  EXPECT_EQ(run("git pull --no-rebase", fixture("pull_merge.txt")),
            "Merge made by the 'ort' strategy.\n1 file changed, 1 insertion(+)");
  EXPECT_EQ(run("git pull", fixture("pull_up_to_date.txt")), "Already up to date.");
  const std::string conflict = fixture("pull_conflict.txt");
  // The conflict line counts as an error, so the whole pull is wanted back, less its last line
  // feed.
  EXPECT_EQ(run("git pull --no-rebase", conflict), conflict.substr(0, conflict.size() - 1));

  EXPECT_EQ(run("git fetch", fixture("fetch_new_branch.txt")),
            "From ../remote\n * [new branch]      feature    -> origin/feature");
  // Three dots stand between the hashes here, so it is the + flag that saves the line. Unlike a
  // pull, a fetch keeps the leading blanks.
  EXPECT_EQ(run("git fetch", fixture("fetch_forced.txt")),
            "From ../remote\n + f72d6a2...f521a83 feature    -> origin/feature  (forced update)");
  EXPECT_EQ(run("git fetch --prune", fixture("fetch_pruned.txt")),
            "From ../remote\n - [deleted]         (none)     -> origin/feature\n"
            " - [deleted]         (none)     -> origin/topic/60");
}

// The action is the first word after "stash" that does not start with a dash. An empty view means
// that none was found, whether "stash" ended the command or "git" was missing. For "git -C repo
// status" find_subcommand stops at "repo", as git_test.cpp shows, whereas this search goes on past
// such a word.
TEST(GitStash, TheActionAfterOptionsAndOtherWords) {
  const struct {
    const char* command;
    std::string_view action;
  } cases[] = {
      {"git stash", ""},
      {"git stash pop", "pop"},
      {"git -c x=y --no-pager stash --quiet pop", "pop"},
      {"git -C repo stash list", "list"},  // "repo" is passed over
      {"git stash push -m wip", "push"},
      {"git stash -m wip", "wip"},  // an option's value is a word like any other
      {"env A=1 git stash apply", "apply"},
      {"git status stash", ""},
      {"stash pop", ""},  // no "git"
  };
  for (const auto& c : cases) EXPECT_EQ(find_stash_action(c.command), c.action) << c.command;

  std::string pop, pop_want;
  // Each line ends in two blanks that the wanted text lacks, so the loop tests trimming along with
  // the cap: 25 lines less the 20 shown leave 5 to count.
  for (int i = 1; i <= 25; ++i) pop += fmt::format("line {}  \n", i);
  for (int i = 1; i <= 20; ++i) pop_want += fmt::format("line {}\n", i);
  EXPECT_EQ(run("git stash pop", pop), pop_want + "... (5 more stash status lines)");
  EXPECT_EQ(run("git stash apply stash@{1}", pop), pop_want + "... (5 more stash status lines)");
  EXPECT_EQ(run("git stash pop", "a\nerror: your local changes would be overwritten\n"),
            "a\nerror: your local changes would be overwritten");
  EXPECT_EQ(run("git stash save x", "Other\nSaved working directory and index state WIP on main: 1 x \n"),
            "Saved working directory and index state WIP on main: 1 x");
  // With a blank in front the line is not taken for git's message, so the output keeps both that
  // blank and its line feed.
  EXPECT_EQ(run("git stash", " Saved working directory and index state\n"), " Saved working directory and index state\n");
  EXPECT_EQ(run("git stash show", "\x1b[1ma | 1 +\x1b[m\n"), "a | 1 +\n");
  // Silence stays silence here; a silent fetch is answered with "git fetch: ok" instead.
  EXPECT_EQ(run("git stash", ""), "");
}

TEST(GitStash, RealStashes) {
  EXPECT_EQ(run("git stash push -m wip", fixture("stash_push.txt")), "Saved working directory and index state On main: wip");
  // The line feed survives because this message has no rule of its own and gets the plain
  // treatment. The dropped stash below comes back unchanged in the same way, while a pop loses its
  // last line feed.
  EXPECT_EQ(run("git stash", fixture("stash_nothing.txt")), "No local changes to save\n");
  EXPECT_EQ(run("git stash list", fixture("stash_list.txt")),
            "stash@{0}: WIP on main: d68290c Initial\nstash@{1}: On main: wip");
  const std::string drop = fixture("stash_drop.txt");
  EXPECT_EQ(run("git stash drop", drop), drop);
  const std::string pop = fixture("stash_pop.txt");
  EXPECT_EQ(run("git stash pop", pop), pop.substr(0, pop.size() - 1));
  const std::string conflict = fixture("stash_pop_conflict.txt");
  ASSERT_NE(conflict.find("CONFLICT (content)"), std::string::npos);
  EXPECT_EQ(run("git stash pop", conflict), conflict.substr(0, conflict.size() - 1));
}

}  // namespace remote_test
}  // namespace qor::compress::git
