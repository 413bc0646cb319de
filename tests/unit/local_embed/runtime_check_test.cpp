/*
 * Checks how an ONNX Runtime library is judged before use: the version is read from file names,
 * compared with the supported range, and turned into either a pass or a message for the user. The
 * text helpers are tested directly in this process. The library check mostly runs through the
 * probe program, which takes the path from ORT_DYLIB_PATH and prints "ok" or the error, because a
 * runtime already loaded here would influence the result. The messages are compared in full, so a
 * change of wording has to be made on both sides.
 */
#include "local_embed/runtime_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "local_embed/local_embed_test_support.h"
#include "test_paths.h"

namespace qor::local_embed {
namespace {

using test::TempDir;

TEST(ExtractVersion, FindsTheLeftmostThreePartVersion) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"libonnxruntime.so.1.19.2", "1.19.2"},
      {"libonnxruntime.so.1", std::nullopt},
      {"libonnxruntime.1.2.dylib", std::nullopt},
      {"v12.34.567.8", "12.34.567"},
      {"a1.2.b3.4.5", "3.4.5"},
      {"1..2.3.4", "2.3.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_version(c.text), c.want) << c.text;
}

TEST(LooksLikeMissingRuntime, NeedsARuntimeNameAndALoadingPhrase) {
  // Both halves are required: "not found" names no runtime, and "invalid graph" is no loading
  // problem. Letter case and leading white space do not matter, including the wide space U+3000. A
  // version mismatch must not count as missing, since a library was found.
  struct Case {
    std::string_view message;
    bool want;
  } cases[] = {
      {"failed to load onnxruntime: shared library missing", true},
      {"onnxruntime: invalid graph", false},
      {"not found", false},
      {"   ONNX Runtime not found. anything", true},
      {"\u3000ONNX Runtime not found.", true},
      {"LIBONNXRUNTIME.so: No such file", true},
      {"ONNX Runtime version mismatch: found v1.19.2 at 'x', but QOR requires v1.20+. Solutions:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_missing_runtime(c.message), c.want) << c.message;
}

// The full text expected for a refused version. The path appears three times and is the one that
// was opened, not the file a link leads to.
std::string mismatch(std::string_view version, const std::string& found) {
  return fmt::format(
      "ONNX Runtime version mismatch: found v{0} at '{1}', but QOR requires v1.20+. Solutions:\n"
      "1. Auto-fix (recommended): run `npx @quillbern/qor doctor --fix`. This downloads QOR-managed ONNX Runtime "
      "v1.24 into QOR's storage and configures the bridge to load it instead of the system library — no changes to "
      "'{1}'.\n"
      "2. Remove the old library and restart (QOR auto-downloads the correct version on next start):\n"
      "   rm '{1}'\n"
      "3. Or install ONNX Runtime 1.24 system-wide: https://github.com/microsoft/onnxruntime/releases/tag/v1.24.0\n"
      "4. Run `npx @quillbern/qor doctor` for full diagnostics.",
      version, found);
}

// Each case lays out links to the real library in a fresh directory and runs the check in a
// process that never loaded the runtime (the loader would otherwise report the first path).
TEST(RuntimeCheck, JudgesTheVersionTheFileNamesShow) {
  struct Case {
    std::string name;
    // link name → target (a name in the same directory, or "" for the real library)
    std::vector<std::pair<std::string, std::string>> links;
    // Empty files placed beside the library; the name is all they contribute.
    std::vector<std::string> plain_files;
    std::string opened;
    // The accepted versions here are 1.20.0, 1.22.0 and 1.24.1. Version 2.0.0 is refused just like
    // 1.19.2, so a higher number alone is not enough.
    std::optional<std::string> failing_version;  // nullopt: the check passes
  } cases[] = {
      {"too old", {{"libonnxruntime.so.1.19.2", ""}}, {}, "libonnxruntime.so.1.19.2", "1.19.2"},
      {"oldest accepted", {{"libonnxruntime.so.1.20.0", ""}}, {}, "libonnxruntime.so.1.20.0", std::nullopt},
      {"newer minor", {{"libonnxruntime.so.1.24.1", ""}}, {}, "libonnxruntime.so.1.24.1", std::nullopt},
      {"major 2", {{"libonnxruntime.so.2.0.0", ""}}, {}, "libonnxruntime.so.2.0.0", "2.0.0"},
      {"target decides",
       {{"libonnxruntime.so.1.16.3", ""}, {"libonnxruntime.so", "libonnxruntime.so.1.16.3"}},
       {},
       "libonnxruntime.so",
       "1.16.3"},
      {"target passes",
       {{"libonnxruntime.so.1.22.0", ""}, {"libonnxruntime.so", "libonnxruntime.so.1.22.0"}},
       {},
       "libonnxruntime.so",
       std::nullopt},
      {"sibling decides", {{"libonnxruntime.so", ""}}, {"libonnxruntime.so.1.18.1"}, "libonnxruntime.so", "1.18.1"},
      {"no version anywhere", {{"libonnxruntime.so", ""}}, {}, "libonnxruntime.so", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [link, target] : c.links) {
      // All links end at the same real library, so differing verdicts can come only from the
      // names. A named target is stored as a relative path, which the system resolves against the
      // directory of the link.
      std::filesystem::create_symlink(target.empty() ? std::filesystem::path(::qor::test::ort_library()) : std::filesystem::path(target),
                                      dir / link);
    }
    for (const auto& f : c.plain_files) test::write_file(dir / f, "");
    std::string path = (dir / c.opened).string();
    auto out = test::run_probe({"check"}, {{"ORT_DYLIB_PATH", path}});
    // The probe returns 0 from a check whether it passes or not, so the exit code shows that it
    // ran to the end and the verdict is in the output.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, c.failing_version ? mismatch(*c.failing_version, path) : "ok");
  }
}

TEST(RuntimeCheck, AMissingLibraryIsReportedAsNotFound) {
  TempDir dir;
  std::string missing = (dir / "libonnxruntime.so").string();
  auto out = test::run_probe({"check"}, {{"ORT_DYLIB_PATH", missing}});
  EXPECT_EQ(out.out, fmt::format("ONNX Runtime not found. dlopen('{0}') failed: {0}: cannot open shared object file: "
                                 "No such file or directory. Run `npx @quillbern/qor doctor` to diagnose.",
                                 missing));
  // Ties the two functions together: the message the check produces must be one that the
  // classifier recognises.
  EXPECT_TRUE(looks_like_missing_runtime(out.out));

  // An empty value counts as unset: the default name goes to the system loader, which does not
  // know it here (the test programs have no link beside them).
  out = test::run_probe({"check"}, {{"ORT_DYLIB_PATH", ""}});
  EXPECT_EQ(out.out, "ONNX Runtime not found. dlopen('libonnxruntime.so') failed: libonnxruntime.so: cannot open "
                     "shared object file: No such file or directory. Run `npx @quillbern/qor doctor` to diagnose.");
  // The explicit length 5 keeps the nul byte inside the string; without it the string would end
  // after "lib". The reported position is zero-based, hence 3.
  EXPECT_EQ(check_runtime_at(std::string("lib\0x", 5)).error(),
            "invalid library path: nul byte found in provided data at position: 3");
}

}  // namespace
}  // namespace qor::local_embed
