// Which rewrite templates hold an anonymous variadic reference, which would be written literally.
#include "structural/rewrite.h"

#include <gtest/gtest.h>

namespace qor::structural {
namespace {

TEST(HasAnonymousVariadic, Table) {
  const struct {
    const char* rewrite;
    bool want;
  } cases[] = {
      {"f($$$ )", true},       // a blank follows
      {"f($$$)", true},        // a parenthesis follows
      {"f($$$args)", true},    // a lower-case letter follows
      {"f($$$", true},         // the end of the text
      {"f($$$ARGS)", false},   // a capital
      {"f($$$_REST)", false},  // an underscore
      {"f($$$1)", false},      // a digit
      {"f($$$$A)", false},     // further dollars are skipped, a capital follows
      {"$$", false},           // two characters: never scanned
      {"$A + $$B", false},     // single-node references only
      {"g($$$A, $$$)", true},  // a named one first does not hide a later anonymous one
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_anonymous_variadic(c.rewrite), c.want) << c.rewrite;
}

}  // namespace
}  // namespace qor::structural
