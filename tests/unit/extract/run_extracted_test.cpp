// Extraction and inlining judged by running the code: each fixture program runs under Debian's
// python3 or node, then again after extract_function moved the marked lines into a new function,
// and both runs must print the same. A missed parameter or a wrong return kind parses
// fine and fails only here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "extract/analysis.h"
#include "extract/extract_lines.h"
#include "extract/generate.h"
#include "extract/inline_support.h"
#include "extract_test_support.h"
#include "storage_test_support.h"
#include "support/process.h"

namespace qor::extract {
namespace {

using parser::LangId;

// Writes programs to a temporary directory, runs them with the real interpreter and compares what
// they print before and after a rewrite. For extraction, the BEGIN and END marks in a fixture
// become a line range, extract returns the rewritten program, and run_program executes both
// versions. For inlining, the call and its substituted body are put in turn into the same program.
// Both interpreters must exist at the fixed paths in run_program, or the tests fail at the first
// run.
struct RunResult {
  bool ok;
  std::string out;
};

// The file name is fixed per language, so each run overwrites the program before it and runs
// sharing a directory must follow one another.
RunResult run_program(const std::filesystem::path& dir, LangId lang, const std::string& code) {
  const bool py = lang == LangId::Python;
  auto file = dir / (py ? "prog.py" : "prog.js");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the interpreter opens it. A named stream could still hold the text in its buffer.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << code;
  auto out = process::run(py ? "/usr/bin/python3" : "/usr/bin/node", {file.string()});
  // Reached when the run gives no result at all; the message takes the place of the output so that
  // the assertion prints the reason.
  if (!out) return {false, out.error().message};
  // Error output is appended to normal output, so a traceback shows up in the failure message, and
  // a warning printed by only one version makes the comparison fail.
  return {out->success(), out->out + out->err};
}

std::uint32_t line_number(const std::string& code, std::size_t offset) {
  return static_cast<std::uint32_t>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(offset), '\n') + 1);
}

// The marked lines, from the line holding "BEGIN" through the line holding "END" (one line may
// hold both), extracted as the command does.
std::string extract(const std::string& code, LangId lang, std::vector<std::string>* parameters = nullptr) {
  const std::size_t begin_mark = code.find("BEGIN");
  // The search starts at BEGIN, so END is the first one after it, on the same line or a later one.
  const std::size_t end_mark = code.find("END", begin_mark);
  auto p = test::parse(lang, code);
  auto done = extract_lines(code, p.tree.get(), lang, line_number(code, begin_mark), line_number(code, end_mark) + 1,
                            "extracted");
  // A refusal comes back in place of the program text, so the caller's failure message shows it.
  // The parameter list is then left as it was.
  if (!done) return "refused: " + done.error().message;
  if (parameters) *parameters = done->parameters;
  return done->text;
}

struct Fixture {
  const char* what;
  LangId lang;
  std::string code;
  // Compared in order as well as by name. In these fixtures it is the order of first use in the
  // range: `[v * scale for v in values]` gives scale before values, and v, bound by the
  // comprehension itself, is absent.
  std::vector<std::string> parameters;
};

// Matching output shows that values travel both ways. In the first fixture `total` must go in and
// come back: 10 + 1 + 2 prints 13, while a lost return value would print 10.
TEST(RunExtracted, SameOutputBeforeAndAfter) {
  // Several rows rebind a name they also read. In `step`, count must be returned to the loop;
  // otherwise it would stay 0 and `count < limit` would never turn false. In the module-level row
  // count goes 2, 3, 9; assigning it inside a function makes it local there, so without a
  // parameter the first read would raise an error.
  const Fixture fixtures[] = {
      {"python accumulator in a loop", LangId::Python,
       "class Item:\n"
       "    def __init__(self, price):\n"
       "        self.price = price\n"
       "\n"
       "def total_price(items, total):\n"
       "    for item in items:\n"
       "        total += item.price  # BEGIN END\n"
       "    return total\n"
       "\n"
       "print(total_price([Item(1), Item(2)], 10))\n",
       {"total", "item"}},
      {"python typed, defaulted and splat parameters", LangId::Python,
       "def summarize(values: list[int], scale: float = 2.0, *extra: int) -> str:\n"
       "    doubled = [v * scale for v in values]  # BEGIN\n"
       "    bonus = sum(extra)\n"
       "    text = f'{sum(doubled)}+{bonus}'  # END\n"
       "    return text\n"
       "\n"
       "print(summarize([1, 2, 3], 1.5, 4, 5))\n",
       {"scale", "values", "extra"}},
      {"python name read before it is rebound", LangId::Python,
       "def step(count, limit):\n"
       "    while count < limit:\n"
       "        count = count + 1  # BEGIN\n"
       "        if count % 3 == 0:\n"
       "            count += 2  # END\n"
       "    return count\n"
       "\n"
       "print(step(0, 20))\n",
       {"count"}},
      {"python callback defined in the range", LangId::Python,
       "def by_size(words):\n"
       "    def size(w):  # BEGIN\n"
       "        return len(w)\n"
       "    ordered = sorted(words, key=size)  # END\n"
       "    return ordered\n"
       "\n"
       "print(by_size(['ccc', 'a', 'bb']))\n",
       {"words"}},
      {"python with and except targets", LangId::Python,
       "def first_line(path):\n"
       "    try:\n"
       "        with open(path) as fh:\n"
       "            line = fh.readline()  # BEGIN END\n"
       "    except OSError as err:\n"
       "        line = 'error ' + type(err).__name__\n"
       "    return line.strip()\n"
       "\n"
       "print(first_line('/etc/os-release'), first_line('/nonexistent/file'))\n",
       {"fh"}},
      {"javascript callback returning inside the range", LangId::JavaScript,
       "function doubled(xs) {\n"
       "  const ys = xs.map(x => { return x * 2; });  // BEGIN END\n"
       "  return ys.join(',');\n"
       "}\n"
       "console.log(doubled([1, 2, 3]));\n",
       {"xs"}},
      {"javascript accumulator over for...of", LangId::JavaScript,
       "function sum(items) {\n"
       "  let total = 0;\n"
       "  for (const item of items) {\n"
       "    total += item.price;  // BEGIN END\n"
       "  }\n"
       "  return total;\n"
       "}\n"
       "console.log(sum([{ price: 2 }, { price: 5 }]));\n",
       {"total", "item"}},
      {"javascript defaults, rest and destructured parameters", LangId::JavaScript,
       "function describe({ name, tags = [] }, sep = ', ', ...rest) {\n"
       "  const joined = [name, ...tags, ...rest].join(sep);  // BEGIN END\n"
       "  return joined.toUpperCase();\n"
       "}\n"
       "console.log(describe({ name: 'n', tags: ['t'] }, '-', 'r1', 'r2'));\n",
       {"name", "tags", "rest", "sep"}},
      {"javascript catch parameter", LangId::JavaScript,
       "function parse(text) {\n"
       "  try {\n"
       "    return JSON.parse(text);\n"
       "  } catch (err) {\n"
       "    const msg = 'bad: ' + err.name;  // BEGIN END\n"
       "    return msg;\n"
       "  }\n"
       "}\n"
       "console.log(parse('{'));\n",
       {"err"}},
      {"javascript arrow with a lone parameter", LangId::JavaScript,
       "function names(people) {\n"
       "  const out = [];\n"
       "  people.forEach(p => {\n"
       "    out.push(p.name.toUpperCase());  // BEGIN END\n"
       "  });\n"
       "  return out;\n"
       "}\n"
       "console.log(names([{ name: 'ann' }, { name: 'bo' }]).join(' '));\n",
       {"p"}},  // `out` belongs to the outer function, around the new one too
      {"python method: the function goes above the class", LangId::Python,
       "class A:\n"
       "    def f(self, a):\n"
       "        b = a + 1  # BEGIN END\n"
       "        return b\n"
       "\n"
       "print(A().f(2))\n",
       {"a"}},
      {"python __main__ block", LangId::Python,
       "if __name__ == '__main__':\n"
       "    x = 1  # BEGIN\n"
       "    print(x)  # END\n"
       "    print('after')\n",
       {}},
      {"python module-level lines rebinding a global", LangId::Python,
       "count = 2\n"
       "if count:\n"
       "    count = count + 1  # BEGIN\n"
       "    count *= 3  # END\n"
       "print(count)\n",
       {"count"}},
      {"javascript shorthand read after the range", LangId::JavaScript,
       "function sum(items) {\n"
       "  let total = 0;\n"
       "  for (const i of items) total += i;  // BEGIN END\n"
       "  return {total};\n"
       "}\n"
       "console.log(sum([1, 2, 3]).total);\n",
       {"items", "total"}},
      {"javascript method of an exported-style class", LangId::JavaScript,
       "class K {\n"
       "  run(n) {\n"
       "    const m = n * 3;  // BEGIN END\n"
       "    return m + 1;\n"
       "  }\n"
       "}\n"
       "console.log(new K().run(4));\n",
       {"n"}},
  };
  qor::test::TempDir dir;
  for (const auto& f : fixtures) {
    RunResult before = run_program(dir.path(), f.lang, f.code);
    // The fixture has to work by itself first; otherwise two runs failing in the same way would
    // count as equal output.
    ASSERT_TRUE(before.ok) << f.what << ": " << before.out;
    // Fresh for each row, because a refused extraction does not write to it and would otherwise
    // leave the previous row's names.
    std::vector<std::string> parameters;
    std::string after_code = extract(f.code, f.lang, &parameters);
    // Checked besides the output, since a needless extra parameter would still print the right
    // result.
    EXPECT_EQ(parameters, f.parameters) << f.what;
    RunResult after = run_program(dir.path(), f.lang, after_code);
    // An EXPECT, so one broken extraction does not hide the rows after it. The rewritten program
    // is printed because it exists nowhere else in the test's output.
    EXPECT_TRUE(after.ok) << f.what << ":\n" << after_code << "\n" << after.out;
    EXPECT_EQ(after.out, before.out) << f.what << ":\n" << after_code;
  }
}

// A call replaced by the substituted body computes what the call computed.
TEST(RunInlined, SubstitutedBodyKeepsPrecedence) {
  struct Case {
    LangId lang;
    std::string program;  // "{}" stands where the call or the inlined body goes
    std::string call;
    // Just the returned expression, without `return`, so that it can stand inside `print(...)`
    // where the call stood.
    std::string body;
    ParameterMap arguments;
  };
  // Both rows give another number if the brackets are lost. With x = 4, `(x + 1) * 2` is 10 but `x
  // + 1 * 2` is 6; `10 - (x - 1)` is 7 but `10 - x - 1` is 5.
  const Case cases[] = {
      {LangId::Python, "def mul(a, b):\n    return a * b\nx = 4\nprint({})\n", "mul(x + 1, 2)", "a * b",
       {{"a", "x + 1"}, {"b", "2"}}},
      {LangId::JavaScript, "function sub(a, b) { return a - b; }\nconst x = 4;\nconsole.log({});\n", "sub(10, x - 1)",
       "a - b", {{"a", "10"}, {"b", "x - 1"}}},
  };
  qor::test::TempDir dir;
  for (const auto& c : cases) {
    // Works on a copy, since the same template is filled twice. The first `{}` is the placeholder:
    // the braces of the JavaScript function have text between them and do not match.
    auto with = [&](const std::string& text) {
      std::string program = c.program;
      return program.replace(program.find("{}"), 2, text);
    };
    RunResult before = run_program(dir.path(), c.lang, with(c.call));
    RunResult after = run_program(dir.path(), c.lang, with(substitute_params(c.body, c.arguments, c.lang)));
    // Both runs must succeed before outputs are compared, or two equal error messages would pass.
    ASSERT_TRUE(before.ok && after.ok) << before.out << after.out;
    EXPECT_EQ(after.out, before.out) << c.call;
  }
}

}  // namespace
}  // namespace qor::extract
