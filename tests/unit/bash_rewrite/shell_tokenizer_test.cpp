/*
 * Checks the shell tokenizer in two ways: against a hand-written table of lines with the result
 * wanted for each, and against bash itself. For the second, each accepted line is run in its own
 * scratch directory with word 0 defined as a function that reports what it received, and that
 * report is compared with one built from the parsed command. The lines come from the table, from a
 * list of typical commands and from a seeded random generator. Refused lines are left out of the
 * bash runs, since they give no parsed words to compare; only the table checks which lines must be
 * refused.
 */
#include "bash_rewrite/shell_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"
#include "temp_dir.h"

namespace qor::bash_rewrite::shell_tokenizer {
namespace {

using Words = std::vector<std::string>;

// One table row. The wanted result is either a full command or a refusal, so a row also pins down
// what must not be accepted.
struct Case {
  const char* name;
  // A view with its own length rather than a C string, so a row can hold a NUL byte: the NUL row
  // passes its length, 8, by hand, because a plain literal conversion would stop after "echo a".
  std::string_view line;
  // Unset: refused.
  std::optional<TokenizedCommand> want;
};

// These three helpers fill TokenizedCommand by position: words, then heredoc body, then append
// target. Reordering its fields would silently swap body and target here, as both are optional
// strings.
TokenizedCommand words(Words args) { return {std::move(args), std::nullopt, std::nullopt}; }
TokenizedCommand append(Words args, std::string target) { return {std::move(args), std::nullopt, std::move(target)}; }
// Takes the target before the body, as they stand in a shell line, and swaps them for the struct's
// order. There is no helper for a body without a target, because the table refuses such lines.
TokenizedCommand heredoc(Words args, std::string target, std::string body) {
  return {std::move(args), std::move(body), std::move(target)};
}
// Converts to an empty optional in a row's want field, which is how a refusal is stored.
constexpr std::nullopt_t kRefused = std::nullopt;

// A text's bytes with the invisible and non-ASCII ones spelled out, for failure messages.
std::string visible(std::string_view s) {
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xC2 would be negative, and the
  // hex escape would print it sign-extended to more digits than the buffer holds.
  for (unsigned char c : s) {
    // A real line feed becomes \n while a real backslash is doubled, so a backslash followed by
    // the letter n prints as \\n and the two can be told apart.
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c >= 0x7F) {
      // Holds the longest result, such as \xC2, which is four characters and the ending NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

// Renders a result on one line: append({"echo", "hi"}, "f") gives [echo][hi] >> [f]. A missing
// target or body prints nothing, while an empty body prints as "body []", so the two stay
// distinct.
std::string describe(const std::optional<TokenizedCommand>& p) {
  if (!p) return "refused";
  std::string s;
  for (const auto& w : p->args) s += "[" + visible(w) + "]";
  if (p->append_target) s += " >> [" + visible(*p->append_target) + "]";
  if (p->heredoc) s += " body [" + visible(*p->heredoc) + "]";
  return s;
}

// Lines and what bash makes of them. Those marked (mended) are lines that a reading of quotes and
// blanks alone gets wrong.
const Case kCases[] = {
    // Words and quotes.
    {"single quotes keep a blank", "grep 'a b' c", words({"grep", "a b", "c"})},
    {"escaped blank", "grep a\\ b c", words({"grep", "a b", "c"})},
    {"adjacent quotes join", "echo 'it''s'", words({"echo", "its"})},
    {"double quotes keep a blank", "grep \"a b\" c", words({"grep", "a b", "c"})},
    {"quoted text joins its neighbours", "x a'b c'd", words({"x", "ab cd"})},
    {"tabs and runs of blanks", " \t cat\t\t a   b \t", words({"cat", "a", "b"})},
    {"single quotes keep everything", "echo '$HOME `x` \\ \" * ~ # ; |'",
     words({"echo", "$HOME `x` \\ \" * ~ # ; |"})},
    {"line feed inside quotes", "echo 'a\nb' \"c\nd\"", words({"echo", "a\nb", "c\nd"})},
    {"escaped specials are plain", "echo \\$HOME \\* \\; \\# \\~ \\'", words({"echo", "$HOME", "*", ";", "#", "~", "'"})},
    {"backslash ending the line (mended)", "echo a\\", kRefused},
    {"backslash ending the line after a quoted line feed", "echo 'a\nb' c\\", kRefused},
    {"escaped trailing blank", "echo a\\ ", words({"echo", "a "})},
    {"non-ASCII letters", "grep héllo 日本", words({"grep", "héllo", "日本"})},
    {"unterminated double quote", "echo \"abc", kRefused},
    {"unterminated single quote", "echo 'abc", kRefused},
    {"backslash ending a double quote", "echo \"abc\\", kRefused},
    {"blank line only", " \t \n ", kRefused},
    {"empty", "", kRefused},
    // Backslash in double quotes: removed only before $ ` " \ (mended).
    {"backslash before a letter stays", "grep \"\\bfoo\\b\" src", words({"grep", "\\bfoo\\b", "src"})},
    {"backslash before the special four goes", "echo \"\\$ \\` \\\" \\\\ \\n\"", words({"echo", "$ ` \" \\ \\n"})},
    // Empty words: unquoted nothing is dropped; a quoted empty word is an empty argument to bash,
    // which no rule expects, so it refuses (mended).
    {"empty quotes next to a word", "ls ''a \"\"b", words({"ls", "a", "b"})},
    {"empty quotes alone", "ls ''", kRefused},
    {"empty double quotes alone", "grep \"\" f", kRefused},
    // Comments (mended: "#" starting a word is a comment).
    {"comment", "cat file # note", kRefused},
    {"comment hides an append", "echo hi # c >> f", kRefused},
    {"hash inside a word", "echo a#b", words({"echo", "a#b"})},
    {"quoted hash", "echo '#' \\#x", words({"echo", "#", "#x"})},
    // Operators and substitutions.
    {"pipe", "ls | head", kRefused},
    {"list", "ls; pwd", kRefused},
    {"and list", "cd a && ls", kRefused},
    {"output redirection", "cat a > b", kRefused},
    {"input redirection", "cat < a", kRefused},
    {"descriptor duplication", "cat a 2>&1", kRefused},
    {"command substitution", "echo $(pwd)", kRefused},
    {"braced parameter", "echo ${HOME}", kRefused},
    {"parameter", "echo $HOME", kRefused},
    {"parameter in double quotes", "echo \"$HOME\"", kRefused},
    {"underscore parameter", "echo $_x", kRefused},
    {"backquotes", "echo `pwd`", kRefused},
    {"backquotes in double quotes", "echo \"`pwd`\"", kRefused},
    {"subshell", "(ls)", kRefused},
    {"here-string", "cat <<< x", kRefused},
    // Shell syntax that only looked like text (mended).
    {"background job", "grep a &", kRefused},
    {"ampersand inside a word", "echo a&b", kRefused},
    {"positional parameter", "echo $1", kRefused},
    {"exit status", "echo $?", kRefused},
    {"special parameters", "echo $# $$ $* $@ $- $!", kRefused},
    {"ANSI-C quoting", "echo $'a'", kRefused},
    {"locale quoting", "echo $\"a\"", kRefused},
    {"arithmetic", "echo \"$[1+1]\"", kRefused},
    {"positional parameter in double quotes", "echo \"$1\"", kRefused},
    {"dollar before nothing special", "echo a$ $% \"b$ $/\" $", words({"echo", "a$", "$%", "b$ $/", "$"})},
    {"tilde", "ls ~", kRefused},
    {"tilde path", "cat ~/x", kRefused},
    {"tilde after equals", "echo a=~", kRefused},
    {"tilde after colon", "echo a=b:~", kRefused},
    {"tilde inside a word", "echo a~b", words({"echo", "a~b"})},
    {"glob star", "ls *.c", kRefused},
    {"glob question mark", "ls a?", kRefused},
    {"glob bracket", "ls [ab]", kRefused},
    {"brace expansion", "echo a{b,c}", kRefused},
    {"closing brackets alone", "echo a] b}", words({"echo", "a]", "b}"})},
    {"parentheses", "echo a(b)", kRefused},
    {"second command on a new line", "echo a\necho b", kRefused},
    {"line continuation", "echo a\\\nb", kRefused},
    {"line continuation in double quotes", "echo \"a\\\nb\"", kRefused},
    {"blank lines around the command", "\n \necho hi\n\n \n", words({"echo", "hi"})},
    // Only space and tab separate words (mended).
    {"no-break space", "cat\xC2\xA0/etc/passwd", kRefused},
    {"em space after the command", "echo hi\xE2\x80\x83", kRefused},
    {"leading ideographic space", "\xE3\x80\x80ls", kRefused},
    {"carriage return", "echo hi\r", kRefused},
    {"vertical tab", "echo a\vb", kRefused},
    {"quoted wide space", "grep '\xC2\xA0' \"\xE2\x80\xA8\"", words({"grep", "\xC2\xA0", "\xE2\x80\xA8"})},
    {"escaped wide space", "grep \\\xC2\xA0", words({"grep", "\xC2\xA0"})},
    {"non-space characters with a wide lead byte", "echo \xC2\xA9 \xE2\x82\xAC \xE3\x81\x82",
     words({"echo", "\xC2\xA9", "\xE2\x82\xAC", "\xE3\x81\x82"})},
    {"NUL (mended)", std::string_view("echo a\0b", 8), kRefused},
    // Append target.
    {"append", "echo hi >> out.txt", append({"echo", "hi"}, "out.txt")},
    {"append without blanks", "echo hi>>out.txt", append({"echo", "hi"}, "out.txt")},
    {"quoted target", "echo hi >> \"my file\"", append({"echo", "hi"}, "my file")},
    {"target with a trailing line feed", "echo hi >> f\n", append({"echo", "hi"}, "f")},
    {"two words after the operator", "echo hi >> a b", kRefused},
    {"no target", "echo hi >>", kRefused},
    {"empty target", "echo hi >> ''", kRefused},
    {"second append", "echo hi >> a >> b", kRefused},
    {"target then a command", "echo hi >> a\nls", kRefused},
    {"standard error appended (mended)", "echo hi 2>>err", kRefused},
    {"descriptor digit after a word", "echo hi1>>err", kRefused},
    {"quoted digit is a word", "echo '2'>>f", append({"echo", "2"}, "f")},
    {"comment as the target (mended)", "echo hi >> #f", kRefused},
    {"tilde target", "echo hi >> ~/f", kRefused},
    {"target parameter", "echo hi >> $f", kRefused},
    {"target glob", "echo hi >> f*", kRefused},
    {"clobbering append", "echo hi >>| f", kRefused},
    {"append of both streams", "echo hi &>> f", kRefused},
    // Heredocs.
    {"heredoc", "cat >> f << EOF\nx\nEOF", heredoc({"cat"}, "f", "x\n")},
    {"heredoc, terminator ends with a line feed", "cat >> f <<EOF\na\nb\nEOF\n", heredoc({"cat"}, "f", "a\nb\n")},
    {"heredoc with an empty body", "cat >> f << EOF\nEOF", heredoc({"cat"}, "f", "")},
    {"empty body, then blank lines", "cat >> f << EOF\nEOF\n\n  \n", heredoc({"cat"}, "f", "")},
    {"terminator followed by blank lines", "cat >> f << EOF\nx\nEOF\n \t\n\n", heredoc({"cat"}, "f", "x\n")},
    {"body keeps quotes, blanks and specials", "cat >> f << END\n 'a' \"b\" # ; | * ~\n\nEND",
     heredoc({"cat"}, "f", " 'a' \"b\" # ; | * ~\n\n")},
    {"first body line only starts with the delimiter", "cat >> f << EOF\nEOFX\nEOF", heredoc({"cat"}, "f", "EOFX\n")},
    {"single-quoted delimiter", "cat >> f << 'EOF'\nx\nEOF", kRefused},
    {"double-quoted delimiter", "cat >> f << \"EOF\"\nx\nEOF", kRefused},
    {"escaped delimiter (mended)", "cat >> f << \\EOF\nx\n\\EOF", kRefused},
    {"tab-stripping operator (mended)", "cat >> f <<-EOF\nx\nEOF", kRefused},
    {"delimiter starting with a dash", "cat >> f << -EOF\nx\n-EOF", heredoc({"cat"}, "f", "x\n")},
    {"delimiter with an operator", "cat >> f << E;F\nx\nE;F", kRefused},
    {"delimiter comment", "cat >> f << #E\nx\n#E", kRefused},
    {"no delimiter", "cat >> f <<\nx\n", kRefused},
    {"body with a parameter (mended)", "cat >> f << EOF\n$HOME\nEOF", kRefused},
    {"body with a backquote (mended)", "cat >> f << EOF\n`pwd`\nEOF", kRefused},
    {"body with a backslash (mended)", "cat >> f << EOF\na\\\nb\nEOF", kRefused},
    {"command after the delimiter (mended)", "cat >> f << EOF && rm x\nx\nEOF", kRefused},
    {"blanks after the delimiter", "cat >> f << EOF \t\nx\nEOF", heredoc({"cat"}, "f", "x\n")},
    {"heredoc without a target", "cat << EOF\nx\nEOF", kRefused},
    {"heredoc before the target", "cat << EOF >> f\nx\nEOF", kRefused},
    {"no terminator", "cat >> f << EOF\nx\n", kRefused},
    {"no body line", "cat >> f << EOF", kRefused},
    {"command after the terminator", "cat >> f << EOF\nx\nEOF\nls", kRefused},
    {"body line that only starts with the delimiter", "cat >> f << EOF\nx\nEOFX\nEOF", kRefused},
    {"terminator with a trailing blank (mended)", "cat >> f << EOF\nx\nEOF ", kRefused},
    {"terminator with a carriage return", "cat >> f << EOF\r\nx\nEOF\r\n", kRefused},
    {"indented terminator", "cat >> f << EOF\nx\n EOF", kRefused},
    {"second heredoc", "cat >> f << A << B\nx\nA\ny\nB", kRefused},
    {"descriptor before the heredoc", "cat >> f 0<< EOF\nx\nEOF", kRefused},
    {"digit target before the heredoc", "cat >> 0<<EOF\nx\nEOF", kRefused},
};

// Compares the rendered forms rather than the structs, so a failure shows both sides with
// invisible bytes spelled out. EXPECT does not stop at the first failure, so one run reports every
// wrong row.
TEST(Tokenize, GivesBashsWordsOrRefuses) {
  for (const auto& c : kCases) {
    auto got = tokenize(c.line);
    EXPECT_EQ(describe(got), describe(c.want)) << c.name;
  }
}

// Tests read_word alone, through its in-out position: it goes in as the place to start and comes
// back just past the word. In "a\>b>c" the escaped ">" belongs to the word and the bare one at
// index 4 ends it.
TEST(ReadWord, StopsAtBlanksAndRedirections) {
  const struct {
    std::string_view text;
    // Need not be 0: the second row starts at 2, just past ">>", the way a target is read after
    // its operator.
    std::size_t pos;
    std::optional<std::string> word;
    std::size_t end;
  } cases[] = {
      {"  'a b'c d", 0, "a bc", 8},
      {">> out.txt", 2, "out.txt", 10},
      {"f<<EOF", 0, "f", 1},
      {"a\\>b>c", 0, "a>b", 4},
      {"  ", 0, std::nullopt, 2},
      {"'' x", 0, std::nullopt, 2},
      {"$HOME", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = c.pos;
    auto word = read_word(c.text, pos);
    EXPECT_EQ(word, c.word) << c.text;
    // The end is compared only when a word came back, so the end values in the rows without a word
    // have no effect on the result.
    if (word) {
      EXPECT_EQ(pos, c.end) << c.text;
    }
  }
}


// --- Differential oracle: bash itself runs every accepted line. ---------------------------------
//
// Word 0 names a function exported to bash (a function wins over builtins and commands) that
// prints its name, its arguments NUL-separated and then its standard input. So bash's words, the
// file its output lands in and the heredoc body it feeds are all visible in the scratch directory
// and on standard output, and must equal the tokenizer's byte for byte.

// What the function prints for `p`: the argument count, the name and the words, each followed by
// NUL, then the body.
std::string expected_record(const TokenizedCommand& p) {
  // Matches "$#" in the function, which does not count the function's own name: {"echo", "hi"}
  // gives "1", then "echo" and "hi", each closed by a NUL. The words must not be empty, or the
  // unsigned subtraction would wrap round.
  std::string r = std::to_string(p.args.size() - 1);
  // push_back is needed because appending the literal "\0" as a C string would add nothing.
  r.push_back('\0');
  for (const auto& w : p.args) {
    r += w;
    r.push_back('\0');
  }
  // A command without a heredoc gets the same record as one with an empty body: its standard input
  // is /dev/null, so the function reads nothing and prints nothing after the last NUL.
  return r + p.heredoc.value_or("");
}

// Runs lines in bash, each in a fresh scratch directory, and compares what bash did with what the
// tokenizer read. One bash process drives a batch: starting each line from this process would cost
// a fork of the whole test binary per line.
class BashOracle {
 public:
  // Pairs the text bash will run with the reading it is held to. The text is an owned copy, so the
  // line may come from a temporary.
  struct Line {
    std::string text;
    TokenizedCommand parsed;
  };

  // For each line, empty when bash gave what the tokenizer gave, else what differed.
  std::vector<std::string> mismatches(const std::vector<Line>& lines) {
    // Sized in full before the threads start. Each thread writes only the elements of its own
    // range and the vector does not grow, so no lock is needed.
    std::vector<std::string> out(lines.size());
    // Three drivers at a time: a bash start costs tens of milliseconds on a busy machine.
    constexpr std::size_t kDrivers = 3;
    // Rounds up, so no more than three batches are made: 100 lines give batches of 34, 34 and 32.
    // With no lines the batch is 0, but then the loop below does not run at all.
    const std::size_t batch = (lines.size() + kDrivers - 1) / kDrivers;
    std::vector<std::thread> drivers;
    for (std::size_t start = 0; start < lines.size(); start += batch) {
      // start is captured by value because the loop changes it while threads run. The rest is
      // captured by reference and stays valid until the joins below.
      drivers.emplace_back([&, start] { run_batch(lines, start, std::min(lines.size(), start + batch), out); });
    }
    // Must come before the return, since the threads still write to the local vector.
    for (auto& t : drivers) t.join();
    return out;
  }

 private:
  // Handles the lines from start up to, but not including, end. Directories and output files are
  // numbered from 0 within the batch, as the driver counts, so i - start must be used for paths
  // and i for lines and results.
  static void run_batch(const std::vector<Line>& lines, std::size_t start, std::size_t end,
                        std::vector<std::string>& out) {
    qor::test::TempDir dir;
    // After -c and the script, bash takes the next argument as $0, so "driver" only fills that
    // place; the directory becomes $1 and the function body $2.
    std::vector<std::string> args = {"-c", kDriver, "driver", dir.path().string(), kFunction};
    for (std::size_t i = start; i < end; ++i) {
      std::filesystem::create_directory(dir.path() / std::to_string(i - start));
      // The name is the parsed word 0, not the raw text: for 'g'rep the function is called grep.
      // If the tokenizer misread the name, bash would not reach the function and the record would
      // differ.
      args.push_back(lines[i].parsed.args[0]);
      args.push_back(lines[i].text);
    }
    qor::process::Options o;
    // Covers the whole batch, not one line, so it has to grow with the number of lines given to a
    // driver.
    o.timeout = std::chrono::minutes(3);
    // Settings inherited from the caller could change the outcome: BASH_ENV names a script that a
    // non-interactive bash runs first, and SHELLOPTS, BASHOPTS and GLOBIGNORE alter options and
    // globbing.
    o.env_remove = {"BASH_ENV", "ENV", "CDPATH", "GLOBIGNORE", "BASHOPTS", "SHELLOPTS"};
    // Fixes the locale, so how bash classifies and decodes non-ASCII bytes does not depend on the
    // machine's settings.
    o.env = {{"LC_ALL", "C.UTF-8"}};
    auto run = qor::process::run("bash", args, o);
    for (std::size_t i = start; i < end; ++i) {
      // A failing line does not end up here: the driver's loop finishes with an assignment, so its
      // status is 0 even if a line's own bash failed. When the driver itself fails, each line of
      // the batch gets the same message, as its files may be incomplete.
      if (!run || !run->success()) {
        out[i] = "the driver failed: " + (run ? visible(run->err) : run.error().message);
      } else {
        out[i] = compare(dir.path() / std::to_string(i - start), lines[i].parsed);
      }
    }
  }

  // Arguments: the scratch directory, the function body, then a name and a line for each line. Line
  // i runs in directory i (made beforehand), its standard output goes to i.out and its errors to
  // i.err. Only the line's own bash is started per line: on a busy machine each start counts.
  static constexpr const char* kDriver = R"(d=$1 f=$2; shift 2; i=0
while (($#)); do
  (cd "$d/$i" && eval "$1() $f" && export -f "$1" && exec bash -c "$2") </dev/null >"$d/$i.out" 2>"$d/$i.err"
  shift 2; i=$((i+1))
done)";
  // Reads its standard input with a builtin: a cat would be one more process start per line.
  static constexpr const char* kFunction =
      R"({ builtin printf '%s\0' "$#" "${FUNCNAME[0]}" "$@"; IFS= builtin read -r -d '' b; builtin printf %s "$b"; })";

  // Reads in binary so that line feeds and carriage returns arrive unchanged. A file that cannot
  // be opened reads as empty, which then shows up as a difference from the wanted record.
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Returns an empty string on a match, else the first difference found. The .out and .err files
  // lie beside the directory rather than in it, so whatever is listed inside was made by the line
  // itself.
  static std::string compare(const std::filesystem::path& dir, const TokenizedCommand& p) {
    const std::string want = expected_record(p);
    std::string got = slurp(dir.string() + ".out");
    const std::string err = slurp(dir.string() + ".err");
    std::vector<std::string> files;
    // Dot files are listed too, so a target such as .env is found. The implicit conversion of a
    // path to std::string relies on POSIX, where paths hold narrow characters.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().filename());
    if (p.append_target) {
      // With a target, the function's whole record must go to the file. Text on standard output
      // means that bash did not take the redirection the tokenizer saw.
      if (!got.empty()) return "output on stdout instead of " + visible(*p.append_target) + ": " + visible(got);
      // Asks for exactly one file with exactly this name, which catches a target cut short,
      // unquoted differently or split so that a second file appears. Listing order does not
      // matter, as only a one-element list can match.
      if (files != std::vector<std::string>{*p.append_target}) {
        std::string names;
        for (const auto& f : files) names += "[" + visible(f) + "]";
        return "files " + names + ", want [" + visible(*p.append_target) + "]; stderr " + visible(err);
      }
      // The directory was empty before the run, so although the line appends, the file holds just
      // this record.
      got = slurp(dir / *p.append_target);
    } else if (!files.empty()) {
      return "a file was written: " + visible(files.front());
    }
    if (got != want) return "bash gave " + visible(got) + ", want " + visible(want) + "; stderr " + visible(err);
    return {};
  }
};

// Lines shaped to reach every refusal and every accepted form: command names quoted several ways,
// words built from plain text, quotes, escapes, shell specials and white space of every kind, an
// optional ">>" target and an optional heredoc with right and wrong delimiters, bodies and
// terminators.
class LineGenerator {
 public:
  // One seed makes one line, so any generated line can be rebuilt from its seed alone.
  explicit LineGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string line() {
    std::string s;
    if (chance(8)) s += pick({"\n", " \n\t", "\xC2\xA0", "\xE3\x80\x80"});
    // Every choice spells grep, cat, echo or ls once its quotes and escapes are removed, so word 0
    // is a name bash can define as a function.
    s += pick({"grep", "cat", "echo", "ls", "'g'rep", "\"cat\"", "\\echo", "l''s", "ca\\t"});
    // Word 0 names the oracle's function: a blank always follows it.
    const int n = next(5);
    for (int i = 0; i < n; ++i) {
      // separator() may return an empty string, which would glue the next piece to the command
      // name and leave the driver with a name that may not be valid for a function.
      s += i == 0 ? pick({" ", "\t", "  "}) : separator();
      s += word();
    }
    if (chance(2)) s += append();
    if (chance(8)) s += pick({" ", "\n", "\n\n \n", " \t", "\r", "\xE2\x80\x83"});
    return s;
  }

 private:
  // Takes the remainder of the raw generator output, whose sequence the C++ standard fixes, so a
  // seed yields the same draws with any standard library; uniform_int_distribution gives no such
  // promise. n must be positive.
  int next(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  bool chance(int one_in) { return next(one_in) == 0; }
  // Each call uses one draw, and an option listed twice is twice as likely. Adding or removing
  // options changes which line a given seed produces.
  std::string pick(std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, next(static_cast<int>(options.size())));
    return *it;
  }

  std::string separator() {
    // About one separator in twelve is not a plain blank: nothing, which joins two words, a line
    // feed, which starts a second command, or white space that bash does not split on.
    if (chance(12)) return pick({"", "\n", "\xC2\xA0", "\xE2\x80\x80", "\v", "\r"});
    return pick({" ", " ", "\t", "  ", " \t "});
  }

  // A character of quoted or escaped text: anything bash might treat specially, and plain text.
  std::string any_char() {
    return pick({"a", "b", "z", "0", "9", " ", "\t", "\n", "$", "`", "\\", "\"", "'", "#", "~", "*", "?", "[",
                 "]", "{", "}", "(", ")", "&", ";", "|", "<", ">", "=", ":", "!", "%", "-", "_", "@", "^", ",",
                 ".", "/", "\xC2\xA0", "\xE2\x80\x83", "\xC2\x85", "\r", "\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5"});
  }

  std::string piece() {
    // Weights the kinds of piece: of nine outcomes two are plain text, two double quotes, and the
    // others one each.
    switch (next(9)) {
      case 0: case 1:
        return pick({"a", "foo", "x.txt", "-n", "--flag=v", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "a]",
                     "}", "%", ",", "!", "a=b", ":", "2", "-", "src/", ".", "1a", "@"});
      case 2:
        // Chiefly shell syntax that must be refused, mixed with lookalikes that stay plain text,
        // such as "$%", "$/" and a "#" inside a word.
        return pick({"$", "$1", "$?", "$x", "$_", "$'a'", "$\"a\"", "$%", "$[1]", "${a}", "$(a)", "$#", "$$", "$-",
                     "$@", "$*", "$!", "$/", "~", "#", "*", "?", "[", "{", "(", ")", "&", "&&", ";", "|", "<", ">",
                     "`a`", "=~", ":~", "a=~", "a#", "~a", "\\\n", "\\", "\"a\\", "\xC2\xA9", "\xE1\x9A\x80",
                     "\xE2\x80\xA8"});
      case 3: {
        std::string s = "'";
        for (int i = next(6); i > 0; --i) {
          std::string c = any_char();
          // Nothing can be escaped between single quotes, so a quote drawn here would close the
          // string early; it is dropped instead.
          if (c != "'") s += c;
        }
        // One string in thirty is left open. A quote in a later piece may still close it, in which
        // case the text between becomes part of the word.
        return s + (chance(30) ? "" : "'");
      }
      case 4: case 5: {
        std::string s = "\"";
        for (int i = next(6); i > 0; --i) {
          // Puts a backslash before any character, reaching both cases of the rule: removed before
          // $ ` " and \, kept before others. Before a line feed it makes a line continuation.
          if (chance(3)) s += "\\" + any_char();
          else {
            std::string c = any_char();
            // A bare quote is escaped so that it does not end the string, but a drawn backslash
            // goes in as it is. If it comes last it escapes the closing quote and leaves the
            // string open.
            s += c == "\"" ? "\\\"" : c;
          }
        }
        return s + (chance(30) ? "" : "\"");
      }
      case 6:
        return "\\" + any_char();
      case 7:
        return pick({"''", "\"\"", "'a b'", "\"a b\""});
      default:
        // Usually gives b, c.d or e/f; "a" appears only when any_char happens to draw it.
        return any_char() == "a" ? "a" : pick({"b", "c.d", "e/f"});
    }
  }

  std::string word() {
    std::string s;
    // Joins one to three pieces with nothing between them, so quoted, escaped and plain parts meet
    // inside one word.
    for (int i = 1 + next(3); i > 0; --i) s += piece();
    return s;
  }

  std::string target() {
    // Half the targets are ordinary random words; the rest split evenly between plain names,
    // quoted or escaped names, and forms aimed at refusal.
    switch (next(6)) {
      case 0:
        return pick({"out", "o.txt", "\xC3\xA9.log", "a-b_c"});
      case 1:
        return pick({"\"my file\"", "'o x'", "o'x'", "f\\ g", "\"f\\\"g\"", "'#f'", "a#", "f\\~", "2", "a2"});
      case 2:
        return pick({"#f", "~f", "$f", "f*", "''", "\"\"", "a b", "f>g", "f<g", "|f", "&f", ">f", "(f)", "$(f)",
                     "f\xC2\xA0", "f\\\ng", "", "f;"});
      default:
        return word();
    }
  }

  std::string append() {
    std::string s = pick({" >> ", ">>", " >>", " 2>>", " >>\t", " >> ", " > ", " >>> ", " &>> "});
    s += target();
    // A heredoc is generated only here, after a target, which is the one order the table accepts.
    if (chance(2)) s += heredoc();
    else if (chance(8)) s += pick({" extra", " >> again", " # c", "\nls", "\n\n"});
    return s;
  }

  std::string heredoc() {
    const std::string delimiter = pick({"EOF", "EOF", "END", "-EOF", "E.F", "\xC3\xA9", "e_1"});
    std::string s = pick({" << ", "<<", " <<", " 0<< ", " <<- ", " <<<"});
    // Four of the sixteen outcomes quote the delimiter or put a special character in it; the other
    // twelve leave it plain, so enough heredocs remain acceptable.
    switch (next(16)) {
      case 0: s += "'" + delimiter + "'"; break;
      case 1: s += "\"" + delimiter + "\""; break;
      case 2: s += "\\" + delimiter; break;
      // The last option is split into two literals because F is a hex digit: written as one, \xA0F
      // would be read as a single, too large escape.
      case 3: s += pick({"E;F", "#E", "E$F", "E`F", "E|F", "E&F", "E(F", "E~F", "E*F", "E\xC2\xA0" "F"}); break;
      default: s += delimiter;
    }
    // Only the blank and the tab may follow a delimiter; the other choices put a command, a word,
    // a carriage return or a second append there.
    if (chance(6)) s += pick({" ", "\t", " && rm x", " x", "\r", ">> g"});
    if (chance(20)) return s;
    s += "\n";
    for (int i = next(4); i > 0; --i) {
      // Adds lines that nearly match a terminator. Some can match exactly, such as "-EOF" when
      // that is the delimiter drawn, and then the body ends early with text left over.
      if (chance(6)) {
        s += pick({"EOFX", "EOF ", " EOF", "-EOF", "END ", "EO", "xEOF", "a EOF"});
      } else {
        for (int j = next(8); j > 0; --j) {
          std::string c = any_char();
          // One of these can be enough to have the body refused, so three in four are replaced by
          // "x" to let more bodies through while still reaching the refusals.
          if (c == "$" || c == "`" || c == "\\") {
            if (!chance(4)) c = "x";
          }
          // A drawn line feed is dropped, so the inner loop builds exactly one line and the count
          // of the outer loop holds.
          s += c == "\n" ? "" : c;
        }
      }
      s += "\n";
    }
    if (chance(10)) return s;
    s += delimiter;
    // Five times in eight the text ends right at the terminator. Cases 0 and 1 add line feeds and
    // blank lines, which are accepted; case 2 spoils the terminator or puts more text after it.
    switch (next(8)) {
      case 0: s += "\n"; break;
      case 1: s += "\n\n \t\n"; break;
      case 2: s += pick({" ", "X", "\r", "\nls", "\nEOF"}); break;
      default: break;
    }
    return s;
  }

  std::mt19937 rng_;
};

// Setting the variable to a seed from a failure message makes that line the first one generated,
// as line i uses base + i. Text that is not a number reads as 0.
std::uint32_t base_seed() {
  if (const char* s = std::getenv("QOR_TOKENIZER_ORACLE_SEED")) return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  // A fixed default, so runs without the variable test the same lines each time.
  return 7919;
}

// Command lines as an agent writes them, beside the table's.
constexpr std::string_view kAgentLines[] = {
    "grep -rn \"parse_command\" src/",
    "grep -rn 'fn main' --include=\"*.rs\" .",
    "grep -n \"\\bTODO\\b\" src/main.cpp",
    "grep -E \"foo|bar\" README.md",
    "grep -c '^#include' src/a.cpp",
    "rg -n \"impl\\s+Display\" crates",
    "rg --files-with-matches 'use std::io' -g '*.rs'",
    "cat README.md",
    "cat 'my notes.txt' src/a\\ b.c",
    "ls -la src/bash_rewrite",
    "ls",
    "find . -name \"*.py\" -not -path './node_modules/*'",
    "find src -type f -name '*.h'",
    "sed -n '1,40p' src/main.cpp",
    "sed -n \"10,20p\" \"src/a b.c\"",
    "sed 's/foo/bar/g' x.txt",
    "head -n 20 CHANGELOG.md",
    "echo \"done\" >> log.txt",
    "echo 'line with \"quotes\"' >> notes.md",
    "printf '%s\\n' a b >> out.txt",
    "cat >> notes.md << EOF\n## Findings\n- the parser keeps quotes\n- 'single' and \"double\"\nEOF\n",
    "cat >> .env << END\nKEY=value\nOTHER=1\nEND",
    "cat >> notes.md << 'EOF'\n$HOME\nEOF",
    "cat >> f <<EOF\nuses $HOME\nEOF",
    "git status",
    "npm test -- --watch=false",
    "python3 -c \"print('hi')\"",
    "grep -rn foo src | head -20",
    "cd src && ls",
    "ls ~/projects",
    "grep -rn \"$PATTERN\" .",
    "find . -name *.py",
};

TEST(TokenizeOracle, HandWrittenLinesRunAlikeInBash) {
  std::vector<BashOracle::Line> lines;
  std::vector<std::string> names;
  for (const auto& c : kCases) {
    if (!c.want) continue;
    // Sends the table's wanted result to bash, not the tokenizer's answer, so this test checks the
    // table itself: a row with a wrong expectation fails here even if the tokenizer agrees with
    // it.
    lines.push_back({std::string(c.line), *c.want});
    names.push_back(c.name);
  }
  for (std::string_view line : kAgentLines) {
    auto parsed = tokenize(line);
    // Some of these lines are meant to be refused, such as "cd src && ls". They are passed over
    // without a check, so this list tests only how accepted lines are read.
    if (!parsed) continue;
    lines.push_back({std::string(line), std::move(*parsed)});
    names.push_back("agent line");
  }
  auto diffs = BashOracle().mismatches(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(diffs[i], "") << names[i] << ": " << visible(lines[i].text)
                            << "\n  tokenizer: " << describe(lines[i].parsed);
  }
}

TEST(TokenizeOracle, GeneratedLinesRunAlikeInBash) {
  constexpr int kLines = 2000;
  const std::uint32_t base = base_seed();
  std::vector<BashOracle::Line> lines;
  std::vector<std::uint32_t> seeds;
  int with_target = 0;
  int with_heredoc = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::uint32_t seed = base + static_cast<std::uint32_t>(i);
    std::string line = LineGenerator(seed).line();
    auto parsed = tokenize(line);
    if (!parsed) continue;
    // The oracle looks for the output in one plain file of the scratch directory.
    const auto& target = parsed->append_target;
    // With a slash the output would land in a subdirectory or outside the scratch directory, and
    // "." and ".." are directories. Such lines are skipped and count as not accepted in the totals
    // below.
    if (target && (*target == "." || *target == ".." || target->find('/') != std::string::npos)) continue;
    // Both counts must be taken before the line below moves the parsed command away; target also
    // refers into it and must not be used after that.
    with_target += parsed->append_target.has_value();
    with_heredoc += parsed->heredoc.has_value();
    lines.push_back({std::move(line), std::move(*parsed)});
    // Kept in step with lines, because skipped lines make the index differ from the offset to the
    // base seed.
    seeds.push_back(seed);
  }
  auto diffs = BashOracle().mismatches(lines);
  int mismatches = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Counts every mismatch but prints only the first 20. The empty check has to stand first, as
    // the increment must happen for real differences only.
    if (!diffs[i].empty() && ++mismatches <= 20) {
      ADD_FAILURE() << "seed " << seeds[i] << ": " << visible(lines[i].text)
                    << "\n  tokenizer: " << describe(lines[i].parsed) << "\n  " << diffs[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The generator must keep reaching both sides of the tokenizer, appends and heredocs included.
  const int accepted = static_cast<int>(lines.size());
  // Of 2000 lines, more than 200 and fewer than 1800 must be accepted. Without the lower bound, a
  // generator or tokenizer that led to nearly everything being refused would pass with hardly a
  // line run in bash.
  EXPECT_GT(accepted, kLines / 10);
  EXPECT_LT(accepted, kLines * 9 / 10);
  EXPECT_GT(with_target, accepted / 10);
  // A fixed floor rather than a share, since a heredoc has many parts and any one of them can get
  // the line refused.
  EXPECT_GT(with_heredoc, 10);
}

}  // namespace
}  // namespace qor::bash_rewrite::shell_tokenizer
