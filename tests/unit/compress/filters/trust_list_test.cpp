// The trust list of project filters: its two file forms read by one reader, the exact bytes the
// writers produce, and updates that keep the form, start over from a damaged file and store every
// spelling of a root as its one canonical text.
#include "compress/filters/trust_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qor::compress::trust_list {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, so a test can place a list in a storage directory that
// does not exist yet. Existing content is replaced, and the temporary stream is closed before the
// function returns.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the bytes unchanged, so a missing or extra final newline shows up in a comparison. A
// file that can't be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two forms end differently: the object form has no final newline, the array form has one. An
// empty list stays on one line as [] even in the indented object form.
TEST(TrustList, WritesTheObjectFormByteForByteAndTheArrayFormCompact) {
  EXPECT_EQ(serialize({}, Form::Object), "{\n  \"trusted_projects\": []\n}");
  EXPECT_EQ(serialize({"/a", "/b \"q\""}, Form::Object),
            "{\n  \"trusted_projects\": [\n    \"/a\",\n    \"/b \\\"q\\\"\"\n  ]\n}");
  EXPECT_EQ(serialize({}, Form::Array), "[]\n");
  EXPECT_EQ(serialize({"/a", "/b"}, Form::Array), "[\"/a\",\"/b\"]\n");
}

TEST(TrustList, ReadsBothFormsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;  // empty with an error
    Form form;
    const char* error;  // a part of the error text, or null
  };
  // Reading drops repeats but keeps the order of first appearance, so "/b", "/a", "/b" gives "/b",
  // "/a" and is not sorted. Unknown keys of an object are skipped, while a second trusted_projects
  // key is an error. In the rows with an error the form is not compared.
  const std::vector<Case> cases = {
      {"{\"trusted_projects\": [\"/b\", \"/a\", \"/b\"]}", {"/b", "/a"}, Form::Object, nullptr},
      {" \n{\"other\": {\"x\": 1}, \"trusted_projects\": []} \n", {}, Form::Object, nullptr},
      {"[\"/p\", \"/q\", \"/p\"]\n", {"/p", "/q"}, Form::Array, nullptr},
      {"  [ ]  ", {}, Form::Array, nullptr},
      {"{}", {}, Form::Object, "missing field `trusted_projects`"},
      {"{\"trusted_projects\": [], \"trusted_projects\": []}", {}, Form::Object, "duplicate field `trusted_projects`"},
      {"{\"trusted_projects\": [\"/a\", 1]}", {}, Form::Object, "expected a string"},
      {"{\"trusted_projects\": \"/a\"}", {}, Form::Object, "expected a sequence"},
      {"[\"/a\"] x", {}, Form::Array, "trailing characters"},
      {"[\"/a\", null]", {}, Form::Array, "expected a string"},
      {"17", {}, Form::Object, "expected struct TrustState"},
      {"not json", {}, Form::Object, "expected ident"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << " gave " << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->entries, c.entries) << c.text;
    EXPECT_EQ(parsed->form, c.form) << c.text;
  }
}

TEST(TrustList, ReadFailuresNameTheFile) {
  test::TempDir dir;
  // Nothing has been written yet: a missing file reads as an empty list, not as a failure.
  auto missing = read(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());
  // The byte 0xff can't occur in UTF-8. The error starts with "read" rather than "parse", so the
  // encoding is refused apart from the JSON syntax, which the "{" case below covers.
  put(file_path(dir.path()), "[\"/a\xff\"]");
  auto bad_utf8 = read(dir.path());
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), "read " + file_path(dir.path()).string() + ": stream did not contain valid UTF-8");
  put(file_path(dir.path()), "{");
  auto broken = read(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("parse " + file_path(dir.path()).string() + ": ", 0), 0u) << broken.error();
}

TEST(TrustList, UpdatesKeepOneCanonicalTextPerRootAndTheFileForm) {
  test::TempDir dir;
  const fs::path storage = dir / "storage";
  const fs::path project = dir / "proj";
  fs::create_directories(project / "sub");
  fs::create_directory_symlink(project, dir / "link");
  // The expected lists contain this text, so the temporary directory's own path must already be
  // canonical, with no symbolic link in it.
  const std::string root = project.string();

  struct Step {
    const char* what;
    std::string existing;  // written before the step; "-" leaves the file as it is, "" removes it
    fs::path root;
    bool trust;
    std::string after;
  };
  const std::string one = serialize({root}, Form::Object);
  const std::string none = serialize({}, Form::Object);
  // The steps run in order on one file, and a row with "-" builds on what the row before it left
  // behind. An update sorts the list as well as removing repeats: "/z", "/a", "/z" plus the root
  // becomes "/a", root, "/z". A damaged file loses its form along with its entries and is written
  // again as an object.
  const std::vector<Step> steps = {
      {"untrust without a file creates an empty list", "", project, false, none},
      {"trust adds the canonical root", "-", project, true, one},
      {"trusting again lists it once", "-", project, true, one},
      {"a trailing slash is the same root", "-", fs::path(root + "/"), true, one},
      {"a .. component is the same root", "-", project / "sub" / "..", true, one},
      {"a link to it is the same root", "-", dir / "link", true, one},
      {"untrusting an unlisted root rewrites the list", "-", dir.path(), false, one},
      {"a damaged file is replaced by the new root alone", "{oops", project, true, one},
      {"a damaged file is replaced by an empty list on untrust", "{oops", project, false, none},
      {"an array stays an array", "[\"/z\",\"/a\",\"/z\"]", project, true, serialize({"/a", root, "/z"}, Form::Array)},
      {"an array stays an array when emptied", "[\"" + root + "\"]", project, false, "[]\n"},
      {"other keys of an object are dropped", "{\"x\":1,\"trusted_projects\":[]}", project, true, one},
  };
  for (const auto& s : steps) {
    // On the first step not even the storage directory exists. fs::remove then just returns false,
    // and the update has to create the directory itself.
    if (s.existing.empty()) fs::remove(file_path(storage));
    if (!s.existing.empty() && s.existing != "-") put(file_path(storage), s.existing);
    auto done = update(storage, s.root, s.trust);
    ASSERT_TRUE(done) << s.what << ": " << done.error();
    EXPECT_EQ(slurp(file_path(storage)), s.after) << s.what;
    // The lock file exists only during an update; it has to be gone by the time update returns.
    EXPECT_FALSE(fs::exists(lock_path(storage))) << s.what;
  }
  // After all the steps the list must be the sole entry in the directory, so no temporary or lock
  // file may remain from any update.
  for (const auto& entry : fs::directory_iterator(storage)) {
    EXPECT_EQ(entry.path().filename(), kFileName) << "left behind: " << entry.path();
  }
}

TEST(TrustList, MembershipNeedsAnExistingRootAndAReadableList) {
  test::TempDir dir;
  const fs::path project = dir / "proj";
  fs::create_directories(project);
  EXPECT_FALSE(is_project_trusted(dir / "storage", project));
  ASSERT_TRUE(update(dir / "storage", project, true));
  EXPECT_TRUE(is_project_trusted(dir / "storage", project));
  EXPECT_TRUE(is_project_trusted(dir / "storage", project / "."));
  // A list written by a host-state write, as an array.
  put(file_path(dir / "array"), "[\n  \"" + project.string() + "\"\n]");
  EXPECT_TRUE(is_project_trusted(dir / "array", project));
  // The closing bracket is missing, so the list can't be parsed. Membership then answers false,
  // even though the project's path is in the text.
  put(file_path(dir / "array"), "[\"" + project.string() + "\"");
  EXPECT_FALSE(is_project_trusted(dir / "array", project));
  // The stored list still names the project, but a root that no longer exists can't be resolved to
  // its canonical text. The membership check turns that into false, while update reports it as an
  // error.
  fs::remove_all(project);
  EXPECT_FALSE(is_project_trusted(dir / "storage", project));
  auto gone = update(dir / "storage", project, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("canonicalize " + project.string() + ": ", 0), 0u) << gone.error();
}

}  // namespace
}  // namespace qor::compress::trust_list
