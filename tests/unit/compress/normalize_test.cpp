// Command-line normalisation: what is peeled off, what stays byte for byte, and where a reduction
// must stop (quotes, operators, wrapper options, durations that are not plain).
#include "compress/normalize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qor::compress {
namespace {

struct Case {
  const char* command;
  std::optional<std::string> want;
};

TEST(NormalizeCommand, ReducesToTheProducingCommand) {
  const Case cases[] = {
      {"  npm test", std::nullopt},  // only leading blanks would go
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"(cd web && NODE_ENV=test npm run build)", "npm run build)"},
      {"(make)", "make)"},
      {"(", ""},  // a change was made: the empty text, not nothing
      {"cd 'a;b' && make", "make"},
      {"cd \"a&&b\"; make", "make"},
      {"cd x\\;y; make", "y; make"},  // backslashes do not escape in a cd step
      {"cd /tmp | cat", std::nullopt},
      {"cd /tmp & make", std::nullopt},
      {"cd /tmp &&   ", std::nullopt},
      {"cd a && cd b && cargo build", "cargo build"},
      {"FOO=1 BAR='x y' cargo test", "cargo test"},
      {"FOO=1", std::nullopt},
      {"FOO='unterminated cargo test", std::nullopt},
      {"env A=1 B=2 nohup timeout 30s go test ./...", "go test ./..."},
      {"env make", std::nullopt},
      {"env -i A=1 make", std::nullopt},
      {"timeout 10 make", "make"},
      {"timeout 2h  make -j4", "make -j4"},
      {"timeout 1.5s make", std::nullopt},
      {"timeout 5ms make", std::nullopt},
      {"timeout -s KILL 5 make", std::nullopt},
      {"timeout --signal=KILL 5 make", std::nullopt},
      {"timeout 10", std::nullopt},
      {"timeout s make", std::nullopt},
      {"time make", std::nullopt},
      {"sudo make", std::nullopt},
      {"nohup", std::nullopt},
      {"nohup make &", "make &"},
      {"make; ls", std::nullopt},
      {"_X1=a make", "make"},
      {"1X=a make", std::nullopt},
      {"-D=x make", std::nullopt},
      {"=x make", std::nullopt},
      // Stopping at an unreducible step keeps the reductions made before it.
      {"A=1 time make", "time make"},
      {"(A=1 cd x && B=\"two words\" pytest -q)", "pytest -q)"},
      // Unicode white space separates words like a blank does.
      {"A=1\u00a0make", "make"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_command(c.command), c.want) << c.command;
  }
}

TEST(StripLeadingAssignments, QuotingEscapesAndOperators) {
  const Case cases[] = {
      {"FOO=1;make", ";make"},
      {"FOO=1 && make", "&& make"},
      {"FOO=1|make", "|make"},
      {"A=\"x \\\" y\" B=a\\ b run", "run"},
      {"A='it'\"'\"'s' run", "run"},
      {"A=1 B=\"open run", std::nullopt},  // a quote left open undoes the removals before it
      {"A=1 B=x\\", std::nullopt},       // so does a trailing escape
      {"A=1 run 'open", "run 'open"},    // words after the command are not scanned
      {"  A=1   make  ", "make  "},
      {"A=1 B=2", std::nullopt},
      {"make A=1", std::nullopt},
      {"A-B=1 make", std::nullopt},
      {"A=é make", "make"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_leading_assignments(c.command), c.want) << c.command;
  }
}

}  // namespace
}  // namespace qor::compress
