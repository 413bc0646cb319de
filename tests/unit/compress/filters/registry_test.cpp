// The filter registry and the filter listing over real directories: precedence by keyword between
// built-in, user and trusted project filters, load errors, the legacy move, and project files that
// must not be read (links out of the project, FIFOs, oversized files) turning into errors quickly.
#include "compress/filters/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "compress/filters/builtin_filters.h"
#include "compress/filters/filter_files.h"
#include "compress/filters/listing.h"
#include "compress/filters/trust_list.h"
#include "temp_dir.h"

namespace qor::compress {
namespace {

namespace fs = std::filesystem;
using toml_filter::FilterSource;

// Writes the bytes unchanged, creating missing parent directories. The stream is a temporary,
// closed at the end of the statement, so the file is complete when the caller goes on.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// keywords is the inside of a TOML array, quotes included: "x", "only-a" gives matches = ["x",
// "only-a"].
std::string filter_text(const std::string& keywords) { return "[filter]\nmatches = [" + keywords + "]\n"; }

// One temporary tree per test. Members are initialised in the order written and later paths are
// built from earlier ones, so dir must stay first, and storage and project before user and own.
// The constructor makes the project directory but not the filter directories; a test that needs
// those creates them, mostly through put.
struct Places {
  test::TempDir dir;
  fs::path storage = dir / "storage";
  fs::path project = dir / "project";
  fs::path user = storage / "opencode" / "filters";
  fs::path own = project / ".qor" / "filters";
  Places() { fs::create_directories(project); }
  FilterPlaces places() const { return {storage, config::Harness::OpenCode, project}; }
  // Records the project in the trust list under storage, so it counts for loads that are given the
  // same storage. A failing ASSERT leaves this helper, not the calling test.
  void trust() const { ASSERT_TRUE(trust_list::update(storage, project, true)); }
};

// Which file (or "builtin") serves a keyword.
std::string owner(const FilterRegistry& r, std::string_view keyword) {
  const auto* f = r.find(keyword);
  if (!f) return "none";
  if (f->source.kind == FilterSource::Kind::builtin) return "builtin:" + f->name;
  return f->source.path.filename().string();
}

TEST(FilterRegistry, WithoutStorageOnlyBuiltInFiltersLoad) {
  Places p;
  put(p.own / "make.toml", filter_text("\"make\""));
  // Trust is recorded under p.storage, but the load below is given no storage, so the project's
  // make.toml stays out.
  p.trust();
  const auto r = load_filter_registry({std::nullopt, std::nullopt, p.project});
  EXPECT_EQ(r.filters.size(), kBuiltinFilters.size());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(owner(r, "make"), "builtin:make");
  EXPECT_EQ(owner(r, "gmake"), "builtin:make");
  EXPECT_EQ(owner(r, "Make"), "none");
}

TEST(FilterRegistry, LaterSourcesTakeKeywordsOneByOne) {
  Places p;
  put(p.user / "make.toml", filter_text("\"make\""));
  // Both a.toml and b.toml claim x. Files register in name order and the later one takes a
  // keyword, so b.toml gets x while a.toml keeps only-a.
  put(p.user / "a.toml", filter_text("\"x\", \"only-a\""));
  put(p.user / "b.toml", filter_text("\"x\""));
  put(p.user / "notes.txt", filter_text("\"notes\""));
  put(p.user / "upper.TOML", filter_text("\"upper\""));
  put(p.own / "make.toml", filter_text("\"make\""));

  auto untrusted = load_filter_registry(p.places());
  // The project's make.toml waits for trust, so the user's wins over the built-in one; gmake,
  // which neither file names, stays built in.
  EXPECT_EQ(owner(untrusted, "make"), "make.toml");
  EXPECT_EQ(untrusted.find("make")->source.kind, FilterSource::Kind::user);
  EXPECT_EQ(owner(untrusted, "gmake"), "builtin:make");
  EXPECT_EQ(owner(untrusted, "x"), "b.toml");
  EXPECT_EQ(owner(untrusted, "only-a"), "a.toml");
  EXPECT_EQ(owner(untrusted, "notes"), "none");
  EXPECT_EQ(owner(untrusted, "upper"), "none");
  EXPECT_TRUE(untrusted.errors.empty());

  p.trust();
  auto trusted = load_filter_registry(p.places());
  EXPECT_EQ(trusted.find("make")->source, FilterSource::project(p.own / "make.toml"));
  EXPECT_EQ(owner(trusted, "gmake"), "builtin:make");
  // The user's make filter is still registered, only without the keyword.
  EXPECT_EQ(trusted.filters.size(), kBuiltinFilters.size() + 4);
}

TEST(FilterRegistry, RegisteringAFilterAgainReplacesIt) {
  FilterRegistry r;
  auto first = toml_filter::parse_filter("f", filter_text("\"a\", \"b\""), FilterSource::user("/u/f.toml"));
  auto again = toml_filter::parse_filter("f", filter_text("\"a\""), FilterSource::user("/u/f.toml"));
  // Same name but another source, which makes it a separate filter rather than a replacement.
  auto other = toml_filter::parse_filter("f", filter_text("\"c\""), FilterSource::project("/p/f.toml"));
  ASSERT_TRUE(first && again && other);
  register_filters(r, *first);
  register_filters(r, *other);
  register_filters(r, *again);
  ASSERT_EQ(r.filters.size(), 2u);
  // Replacing takes the old entry out and appends the new one, so the project's filter has moved
  // to the front.
  EXPECT_EQ(r.filters[0].source, FilterSource::project("/p/f.toml"));
  EXPECT_EQ(r.filters[1].match_keywords, std::vector<std::string>{"a"});
  // The keyword the new version dropped stays with the old one's copy.
  ASSERT_NE(r.find("b"), nullptr);
  // Two keywords mean that this is still the first version, a and b; the new one has just a.
  EXPECT_EQ(r.find("b")->match_keywords.size(), 2u);
}

TEST(FilterRegistry, ABrokenFileIsOneErrorAndRegistersNothing) {
  Places p;
  put(p.user / "bad.toml", "[filter\nmatches = [\"bad\"]\n");
  put(p.user / "typed.toml", "[filter]\nmatches = \"typed\"\n");
  put(p.user / "ok.toml", filter_text("\"ok\""));
  fs::create_directories(p.user / "dir.toml");
  const auto r = load_filter_registry(p.places());
  ASSERT_EQ(r.errors.size(), 3u);
  // rfind with position 0 tests for a prefix, as the rest of the message is detail this test
  // leaves open. Errors come in file name order: bad, dir, typed.
  EXPECT_EQ(r.errors[0].rfind("filter " + (p.user / "bad.toml").string() + ": invalid TOML: ", 0), 0u) << r.errors[0];
  EXPECT_EQ(r.errors[1], "filter " + (p.user / "dir.toml").string() + ": read failed: Is a directory");
  EXPECT_EQ(r.errors[2].rfind("filter " + (p.user / "typed.toml").string() + ": ", 0), 0u) << r.errors[2];
  EXPECT_EQ(owner(r, "bad"), "none");
  EXPECT_EQ(owner(r, "ok"), "ok.toml");
}

TEST(FilterRegistry, UnlistableDirectoryIsAnErrorAMissingOneIsNot) {
  Places p;
  // Makes a plain file at the path of p.user, so the path exists but cannot be listed as a
  // directory.
  put(p.storage / "opencode" / "filters", "a file where the directory should be");
  const auto r = load_filter_registry(p.places());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("filter dir " + p.user.string() + ": ", 0), 0u) << r.errors[0];
  fs::remove(p.user);
  EXPECT_TRUE(load_filter_registry(p.places()).errors.empty());
}

TEST(FilterRegistry, LegacyUserFiltersMoveUnlessTheNameIsTaken) {
  // Without a collision the file moves and the emptied legacy directory goes too. With one, both
  // stay, and the legacy file's keyword is not served, as the legacy directory itself is not
  // loaded.
  for (const bool collide : {false, true}) {
    Places p;
    const fs::path legacy = p.storage / "filters";
    put(legacy / "x.toml", filter_text("\"legacy-x\""));
    if (collide) put(p.user / "x.toml", filter_text("\"user-x\""));
    const auto r = load_filter_registry(p.places());
    EXPECT_EQ(fs::exists(legacy / "x.toml"), collide);
    EXPECT_EQ(fs::exists(legacy), collide);
    EXPECT_EQ(owner(r, "legacy-x"), collide ? "none" : "x.toml");
    EXPECT_EQ(owner(r, "user-x"), collide ? "x.toml" : "none");
  }
  Places pi;
  put(pi.storage / "filters" / "y.toml", filter_text("\"y\""));
  // Called directly to show that the harness picks the target: pi/filters here, opencode/filters
  // above.
  migrate_legacy_user_filters(pi.storage, config::Harness::Pi);
  EXPECT_TRUE(fs::exists(pi.storage / "pi" / "filters" / "y.toml"));
}

TEST(FilterRegistry, AProjectThatIsGoneIsUntrusted) {
  Places p;
  put(p.own / "p.toml", filter_text("\"p\""));
  p.trust();
  EXPECT_EQ(owner(load_filter_registry(p.places()), "p"), "p.toml");
  // The trust list lies under storage, outside the removed directory, so this shows that an entry
  // there is not enough once the project is gone.
  fs::remove_all(p.project);
  const auto r = load_filter_registry(p.places());
  EXPECT_EQ(owner(r, "p"), "none");
  EXPECT_TRUE(r.errors.empty());
}

// Project files a cloned repository may plant: each is refused with why, without being read.
struct Hostile {
  const char* name;
  const char* reason;
  // Creates the entry at the given path; outside is a directory beside the project that holds a
  // credentials.toml.
  void (*plant)(const fs::path& file, const fs::path& outside);
};

const std::vector<Hostile> kHostile = {
    {"secret.toml", "resolves outside the project",
     [](const fs::path& f, const fs::path& outside) { fs::create_symlink(outside / "credentials.toml", f); }},
    {"viadir.toml", "resolves outside the project",
     [](const fs::path& f, const fs::path& outside) {
       // The file links to a path that looks local, through a directory link beside it; that it
       // leads outside shows once the whole path is resolved. The link "out" has no .toml ending
       // and so adds no entry of its own.
       fs::create_directory_symlink(outside, f.parent_path() / "out");
       fs::create_symlink("out/credentials.toml", f);
     }},
    {"fifo.toml", "not a regular file", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
    {"zero.toml", "resolves outside the project", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); }},
    {"huge.toml", "larger than 1048576 bytes",
     [](const fs::path& f, const fs::path&) {
       put(f, filter_text("\"huge\""));
       // Grows the file to one byte over the limit, the smallest size to be refused.
       fs::resize_file(f, kMaxFilterFileBytes + 1);
     }},
};

TEST(FilterRegistry, HostileProjectFilesAreErrorsNotReads) {
  Places p;
  put(p.dir / "outside" / "credentials.toml", "[filter]\nmatches = [\"leak\"]\ndescription = \"aws_secret\"\n");
  put(p.own / "inner.toml", filter_text("\"inner\""));
  // A link whose target stays inside the project is allowed and adds no error to the list expected
  // below.
  fs::create_symlink("inner.toml", p.own / "alias.toml");
  for (const auto& h : kHostile) h.plant(p.own / h.name, p.dir / "outside");
  // Not read at all while untrusted.
  EXPECT_TRUE(load_filter_registry(p.places()).errors.empty());
  p.trust();
  const auto r = load_filter_registry(p.places());
  std::vector<std::string> expected;
  // Errors are expected in file name order, which kHostile does not follow; the inner loop looks
  // up the reason by name.
  for (const auto& name : {"fifo.toml", "huge.toml", "secret.toml", "viadir.toml", "zero.toml"}) {
    for (const auto& h : kHostile) {
      if (std::string(h.name) == name) {
        expected.push_back("filter " + (p.own / name).string() + ": read failed: " + h.reason);
      }
    }
  }
  EXPECT_EQ(r.errors, expected);
  EXPECT_EQ(owner(r, "leak"), "none");
  EXPECT_EQ(owner(r, "inner"), "inner.toml");  // the later name, alias.toml, registered first
}

TEST(FilterListing, ListsEverySourceWithItsValidityAndTrust) {
  Places p;
  put(p.user / "b.toml", filter_text("\"b\""));
  put(p.user / "a.toml", "[filter]\nmatches = [\"a\"]\ndescription = \"the a\"\n");
  put(p.user / "make.toml", filter_text("\"make\""));
  put(p.user / "notes.txt", "x");
  put(p.user / "filter.TOML", filter_text("\"upper\""));
  put(p.user / "latin1.toml", "[filter]\ndescription = \"caf\xe9\"\n");
  put(p.user / "broken.toml", "[filter\n");
  put(p.own / "own.toml", filter_text("\"own\""));

  auto listing = list_filters(p.places());
  EXPECT_EQ(listing.user_dir, p.user);
  EXPECT_EQ(listing.project_dir, p.own);
  EXPECT_TRUE(listing.trusted_projects.empty());
  // Six files: a, b, broken, latin1 and make of the user, own of the project. notes.txt and
  // filter.TOML are left out by their extensions.
  ASSERT_EQ(listing.filters.size(), kBuiltinFilters.size() + 6);
  // Points into listing.filters, so it may be used until listing is assigned again below.
  const auto* user = &listing.filters[kBuiltinFilters.size()];
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back(user[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "broken", "latin1", "make", "own"}));
  EXPECT_EQ(user[0].description, "the a");
  EXPECT_TRUE(user[0].valid);
  EXPECT_EQ(user[0].path, p.user / "a.toml");
  EXPECT_FALSE(user[0].trusted);
  EXPECT_FALSE(user[2].valid);
  // A file that fails to parse still shows its text; one that is not UTF-8, here through a lone
  // \xe9 byte, has empty content and the decoding error.
  EXPECT_EQ(user[2].content, "[filter\n");
  EXPECT_TRUE(user[2].matches.empty());
  EXPECT_FALSE(user[3].valid);
  EXPECT_EQ(user[3].content, "");
  EXPECT_EQ(user[3].error, "stream did not contain valid UTF-8");
  // Same name as a built-in filter: listed once per source.
  EXPECT_EQ(listing.filters[0].name, "make");
  EXPECT_EQ(user[4].origin, ListedFilter::Origin::user);
  EXPECT_EQ(user[5].origin, ListedFilter::Origin::project);
  // Listed although untrusted, whereas the registry leaves such filters out.
  EXPECT_EQ(user[5].trusted, false);

  p.trust();
  listing = list_filters(p.places());
  EXPECT_EQ(listing.filters.back().trusted, true);
  EXPECT_EQ(listing.trusted_projects, std::vector<std::string>{p.project.string()});
}

TEST(FilterListing, WithoutConfigurationOnlyBuiltInsAndTheHarnessNamesTheUserDirectory) {
  const auto bare = list_filters({});
  EXPECT_EQ(bare.filters.size(), kBuiltinFilters.size());
  EXPECT_FALSE(bare.user_dir);
  EXPECT_FALSE(bare.project_dir);
  for (const auto& f : bare.filters) {
    EXPECT_TRUE(f.valid) << f.name;
    EXPECT_FALSE(f.path);
    EXPECT_FALSE(f.trusted);
    EXPECT_FALSE(f.matches.empty());
  }
  EXPECT_EQ(*list_filters({"/s", config::Harness::Pi, std::nullopt}).user_dir, fs::path("/s/pi/filters"));
  EXPECT_EQ(*list_filters({"/s", config::Harness::OpenCode, std::nullopt}).user_dir, fs::path("/s/opencode/filters"));
  EXPECT_EQ(*list_filters({"/s", std::nullopt, std::nullopt}).user_dir, fs::path("/s/opencode/filters"));
}

TEST(FilterListing, HostileProjectFilesAreInvalidWithEmptyContent) {
  Places p;
  put(p.dir / "outside" / "credentials.toml", "aws_secret_access_key = \"k\"\n");
  // Needed before planting: unlike put, mkfifo and the link calls make no parent directories.
  fs::create_directories(p.own);
  for (const auto& h : kHostile) h.plant(p.own / h.name, p.dir / "outside");
  const auto listing = list_filters(p.places());
  ASSERT_EQ(listing.filters.size(), kBuiltinFilters.size() + kHostile.size());
  // No user filters exist here, so what follows the built-in ones is exactly the planted files.
  // The project is not trusted, so the listing refuses them whatever the trust.
  for (std::size_t i = kBuiltinFilters.size(); i < listing.filters.size(); ++i) {
    const auto& f = listing.filters[i];
    EXPECT_FALSE(f.valid) << f.name;
    EXPECT_EQ(f.content, "") << f.name;
    EXPECT_TRUE(f.error && !f.error->empty()) << f.name;
    EXPECT_EQ(f.trusted, false) << f.name;
  }
}

}  // namespace
}  // namespace qor::compress
