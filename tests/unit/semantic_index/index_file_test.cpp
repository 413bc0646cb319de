// semantic.bin: the writer checked by an independent reader, the reader against damaged files,
// the fingerprint comparison, file modes and the cross-process cache lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "semantic_index/index_file.h"
#include "storage/cache_paths.h"
#include "storage/layout.h"
#include "storage_test_support.h"
#include "support/hash.h"
#include "test_paths.h"

namespace qor::semantic_index {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// One key serves every test here, because each test works in a temporary storage directory of its
// own and cannot meet another's file.
constexpr std::string_view kKey = "0123456789abcdef";

// The default dimension of 2 must agree with the two-component vectors in sample_index and with
// RawFile::dimension. Callers that compare fingerprints alone, without vectors, can pass another
// value such as 384.
SemanticIndexFingerprint fingerprint(std::uint64_t dimension = 2) {
  return {"fastembed", "all-MiniLM-L6-v2", "none", dimension, 2};
}

SemanticEntry make_entry(const fs::path& file, std::string name, parser::SymbolKind kind, std::vector<float> vector) {
  SemanticEntry e;
  e.file = file;
  e.name = std::move(name);
  e.kind = kind;
  e.start_line = 3;
  e.end_line = 9;
  e.exported = true;
  // The last character takes two bytes in UTF-8, so the snippet is 7 bytes for 6 characters. A
  // length counted in characters would misplace each field after it.
  e.snippet = "snip \xC3\xA9";
  // Built from e.name, because the parameter was moved from above and no longer holds a dependable
  // value.
  e.embed_text = "embed " + e.name;
  e.vector = std::move(vector);
  return e;
}

// An index under `root` with two files and three entries of dimension 2.
SemanticIndex sample_index(const fs::path& root) {
  SemanticIndex index;
  index.project_root = root;
  index.fingerprint = fingerprint();
  index.dimension = 2;
  const fs::path a = root / "src" / "a.ts";
  const fs::path b = root / "b.py";
  // The order of the entries matters: the tests below expect it unchanged in the file and after
  // loading. 1e-3f has no exact binary form, so a vector stored through a lossy conversion would
  // fail the equality checks.
  index.entries = {make_entry(a, "alpha", parser::SymbolKind::Function, {0.5f, -1.25f}),
                   make_entry(a, "beta", parser::SymbolKind::Class, {1e-3f, 3.0f}),
                   make_entry(b, "b", parser::SymbolKind::FileSummary, {2.0f, 0.0f})};
  parser::ContentHash hash{};
  // Marking just the first and last byte makes a reversed, shifted or shortened hash visible,
  // which an all-equal pattern would hide.
  hash[0] = 0xab;
  hash[31] = 0xcd;
  index.record_stamp(a, {{1700000000, 123456789}, 42, hash});
  index.record_stamp(b, {{-5, 7}, 7, {}});  // before the epoch: stored as the epoch
  return index;
}

fs::path bin_path(const fs::path& storage) { return storage::semantic_index_dir(storage, kKey) / "semantic.bin"; }

TEST(SemanticIndexFile, IndependentReaderDecodesWhatIsWritten) {
  test::TempDir storage;
  test::TempDir root;
  SemanticIndex index = sample_index(root.path());
  // Records outside the root are left out of the file.
  index.entries.push_back(make_entry("/elsewhere/x.ts", "outside", parser::SymbolKind::Function, {1, 1}));
  // The stamp needs a check apart from the entry's, since file records and entries are separate
  // sections and each must drop paths outside the root.
  index.record_stamp("/elsewhere/x.ts", {});
  index.persist(storage.path(), kKey);

  // The Python decoder stands next to this test, reached from the parent of the fixtures
  // directory. Decoding outside the C++ code matters because a mistake shared by persist and load
  // would cancel out in a plain round trip.
  const std::string script = (fs::path(::qor::test::fixtures_dir()).parent_path() / "unit/semantic_index/decode_semantic_bin.py").string();
  const auto decoded = nlohmann::json::parse(test::shell_output("python3 '" + script + "' '" + bin_path(storage.path()).string() + "'"));
  EXPECT_EQ(decoded["version"], 6);
  EXPECT_EQ(decoded["dimension"], 2);
  EXPECT_EQ(decoded["trailing"], 0);
  // Compared as text rather than as parsed JSON, so the order of the members and the absence of
  // spaces are part of what is checked.
  EXPECT_EQ(decoded["fingerprint"],
            R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","base_url":"none","dimension":2,"chunking_version":2})");
  // Three stamps were recorded; the one for /elsewhere/x.ts must be gone.
  ASSERT_EQ(decoded["files"].size(), 2u);
  // b.py comes first although it was stamped second: the file records are written in path order.
  // Its time of -5 s and 7 ns becomes 0 and 0, so the nanoseconds are dropped together with the
  // negative seconds.
  EXPECT_EQ(decoded["files"][0], nlohmann::json({{"path", "b.py"}, {"secs", 0}, {"nanos", 0}, {"size", 7},
                                                {"hash", std::string(64, '0')}}));
  EXPECT_EQ(decoded["files"][1]["path"], "src/a.ts");
  EXPECT_EQ(decoded["files"][1]["secs"], 1700000000);
  EXPECT_EQ(decoded["files"][1]["nanos"], 123456789);
  EXPECT_EQ(decoded["files"][1]["size"], 42);
  // 32 bytes make 64 hex digits: ab, thirty zero bytes, cd.
  EXPECT_EQ(decoded["files"][1]["hash"], "ab" + std::string(60, '0') + "cd");
  // Unlike the file records, entries keep their order in the index, so the b.py entry stays last.
  ASSERT_EQ(decoded["entries"].size(), 3u);
  const auto& beta = decoded["entries"][1];
  EXPECT_EQ(beta["file"], "src/a.ts");
  EXPECT_EQ(beta["name"], "beta");
  EXPECT_EQ(beta["kind"], 1);
  EXPECT_EQ(beta["start"], 3);
  EXPECT_EQ(beta["end"], 9);
  EXPECT_EQ(beta["exported"], 1);
  EXPECT_EQ(beta["snippet"], "snip \xC3\xA9");
  EXPECT_EQ(beta["embed_text"], "embed beta");
  EXPECT_EQ(beta["vector"][0].get<float>(), 1e-3f);
  EXPECT_EQ(beta["vector"][1].get<float>(), 3.0f);
  EXPECT_EQ(decoded["entries"][2]["kind"], 9);

  // And the reader gives back the index it was written from (without the outside records).
  LogCapture capture("info");
  auto loaded = SemanticIndex::load(storage.path(), kKey, root.path(), fingerprint().to_json(), false);
  ASSERT_TRUE(loaded);
  // The expectation is built afresh instead of reusing the persisted index, which still holds the
  // two outside records.
  SemanticIndex expected = sample_index(root.path());
  // A time before the epoch does not survive the round trip, so the expected stamp is the zero
  // time rather than the recorded -5 s.
  expected.file_mtimes[root.path() / "b.py"] = {};
  EXPECT_EQ(loaded->entries, expected.entries);
  EXPECT_EQ(loaded->file_mtimes, expected.file_mtimes);
  EXPECT_EQ(loaded->file_sizes, expected.file_sizes);
  EXPECT_EQ(loaded->file_hashes, expected.file_hashes);
  EXPECT_EQ(loaded->fingerprint, expected.fingerprint);
  EXPECT_EQ(loaded->dimension, 2u);
  EXPECT_TRUE(LogCapture::any_contains("loaded semantic index from disk: 3 entries"));
}

TEST(SemanticIndexFile, SameIndexGivesTheSameBytesWhateverTheInsertionOrder) {
  test::TempDir root;
  SemanticIndex forward = sample_index(root.path());
  SemanticIndex backward = forward;
  // The copy keeps the same entries; emptying the three maps lets them be filled again in the
  // opposite order, so insertion order is the one thing that differs between the two indexes.
  backward.file_mtimes.clear();
  backward.file_sizes.clear();
  backward.file_hashes.clear();
  std::vector<fs::path> paths;
  // Fifty files spread over seven directories, for example d0/f0.ts and d1/f8.ts, give the path
  // order something to sort within directories and between them.
  for (int i = 0; i < 50; ++i) paths.push_back(root.path() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".ts"));
  // The two sample files join the list so that both indexes end up with the same 52 stamps. The
  // loop binds to a member of a temporary index, which keeps that whole temporary alive until the
  // loop ends.
  for (const auto& [p, m] : sample_index(root.path()).file_mtimes) paths.push_back(p);
  // The seconds come from the length of the path, so a file gets the same stamp in both passes
  // while files with paths of different lengths get different ones.
  for (const auto& p : paths) forward.record_stamp(p, {{static_cast<std::int64_t>(p.native().size()), 1}, 3, {}});
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    backward.record_stamp(*it, {{static_cast<std::int64_t>(it->native().size()), 1}, 3, {}});
  }
  const std::string bytes = encode_index(forward);
  EXPECT_EQ(bytes, encode_index(backward));
  // Encoding the same object a second time must not change the result either.
  EXPECT_EQ(bytes, encode_index(forward));
}

TEST(SemanticIndexFile, DirectoryAndFileArePrivate) {
  test::TempDir storage;
  test::TempDir root;
  // With a mask of 0 the modes seen below are the ones the code asks for. A usual mask could hide
  // a mode that is too wide; 077, for instance, would turn a requested 0777 into 0700. The mask
  // belongs to the whole process, so it is put back before any assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  sample_index(root.path()).persist(storage.path(), kKey);
  ::umask(old_mask);
  struct Case {
    fs::path path;
    mode_t mode;
  } cases[] = {{storage.path() / "semantic", 0700},
               {storage::semantic_index_dir(storage.path(), kKey), 0700},
               {bin_path(storage.path()), 0600}};
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    // 07777 keeps the set-id and sticky bits in the comparison along with the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
  // Nothing but the index is left in the directory (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(storage::semantic_index_dir(storage.path(), kKey))) {
    names.push_back(e.path().filename());
  }
  // Comparing the whole list also catches a lock file or any other leftover beside the index.
  EXPECT_EQ(names, std::vector<std::string>{"semantic.bin"});
}

TEST(SemanticIndexFile, EmptyIndexLeavesAnExistingFileUntouched) {
  test::TempDir storage;
  test::TempDir root;
  sample_index(root.path()).persist(storage.path(), kKey);
  const std::string before = test::read_file(bin_path(storage.path()));
  // Capture starts after the first persist, so the message looked for below can come only from the
  // empty one.
  LogCapture capture("info");
  SemanticIndex empty;
  empty.project_root = root.path();
  empty.persist(storage.path(), kKey);
  // Zero entries mean that nothing is written, not that an empty index replaces the good one.
  EXPECT_EQ(test::read_file(bin_path(storage.path())), before);
  EXPECT_TRUE(LogCapture::any_contains("skipping semantic index persistence (0 entries)"));
}

// --- Damaged and stale files -------------------------------------------------------------------

struct RawFileRecord {
  std::string path;
  std::uint64_t secs = 1;
  std::uint32_t nanos = 0;
};

struct RawEntry {
  std::string file;
  std::uint8_t kind = 0;
};

// A file written by hand, field by field, so each field can be damaged alone.
struct RawFile {
  std::uint8_t version = 6;
  std::uint32_t dimension = 2;
  // A set value replaces the real count, which lets the header disagree with the records that
  // follow it.
  std::optional<std::uint32_t> entry_count;  // default: the number of entries
  std::string fingerprint = fingerprint_json();
  std::optional<std::uint32_t> file_count;  // default: the number of file records
  std::vector<RawFileRecord> files = {{"a.ts"}};
  std::vector<RawEntry> entries = {{"a.ts"}};

  // The qualified name is needed because inside the struct the plain name finds the string member
  // instead of the function.
  static std::string fingerprint_json() { return qor::semantic_index::fingerprint().to_json(); }

  // Writes the fields in file order: version, dimension, entry count, fingerprint, file count,
  // file records, entries. The first three take 1 + 4 + 4 = 9 bytes and the length of the
  // fingerprint 4 more, so its text starts at byte 13. The cases that cut the file short rely on
  // these offsets.
  std::string bytes() const {
    std::string out;
    auto u8 = [&](std::uint8_t v) { out.push_back(static_cast<char>(v)); };
    // Copies the integer in the machine's own byte order.
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    // A string is its length in four bytes followed by its bytes, without a terminator.
    auto str = [&](std::string_view s) {
      u32(static_cast<std::uint32_t>(s.size()));
      out.append(s);
    };
    u8(version);
    u32(dimension);
    u32(entry_count.value_or(static_cast<std::uint32_t>(entries.size())));
    str(fingerprint);
    u32(file_count.value_or(static_cast<std::uint32_t>(files.size())));
    for (const auto& f : files) {
      str(f.path);
      u64(f.secs);
      u32(f.nanos);
      u64(5);
      out.append(32, '\0');
    }
    for (const auto& e : entries) {
      str(e.file);
      str("name");
      u8(e.kind);
      u32(0);
      u32(4);
      u8(1);
      str("snippet");
      str("embed text of some length");
      // The number of floats follows the dimension field, so a changed dimension still gives
      // vectors that agree with the header. The case with 4097 is therefore refused for its range
      // and not for missing data.
      for (std::uint32_t i = 0; i < dimension; ++i) {
        float v = 0.5f;
        out.append(reinterpret_cast<const char*>(&v), 4);
      }
    }
    return out;
  }
};

struct DamageCase {
  std::string label;
  std::string bytes;
  std::string log_line;  // the whole message after the session prefix
};

std::vector<DamageCase> damage_cases() {
  std::vector<DamageCase> cases;
  // Starts from an undamaged file, applies one change and encodes the result, so a failing case
  // points at a single field.
  auto with = [](auto change) {
    RawFile f;
    change(f);
    return f.bytes();
  };
  const std::string corrupt = "corrupt semantic index, rebuilding: ";
  // Eight bytes end inside the entry count. This length has a message of its own, without the
  // usual prefix for corrupt files.
  cases.push_back({"eight_bytes", RawFile{}.bytes().substr(0, 8), "corrupt semantic index (too small: 8 bytes), removing"});
  // Twelve bytes hold the version, dimension and entry count but one byte too few for the length
  // of the fingerprint, which ends at byte 13.
  cases.push_back({"twelve_bytes", RawFile{}.bytes().substr(0, 12),
                   corrupt + "data too short for semantic index v2/v3/v4/v5/v6 header"});
  cases.push_back({"version_5", with([](RawFile& f) { f.version = 5; }),
                   "cached semantic index version 5 is older than 6, rebuilding"});
  cases.push_back({"dimension_0", with([](RawFile& f) { f.dimension = 0; }),
                   corrupt + "invalid embedding dimension: 0; supported range is 1..=4096"});
  cases.push_back({"dimension_4097", with([](RawFile& f) { f.dimension = 4097; }),
                   corrupt + "invalid embedding dimension: 4097; supported range is 1..=4096"});
  // That many vectors would not fit in the file either, so the expected message also fixes that
  // the limit on the count is tested before the available data.
  cases.push_back({"entries_over_a_million", with([](RawFile& f) { f.entry_count = 1'000'001; }),
                   corrupt + "too many semantic index entries: 1000001"});
  cases.push_back({"files_over_a_million", with([](RawFile& f) { f.file_count = 1'000'001; }),
                   corrupt + "too many semantic file mtimes: 1000001"});
  // 1000 vectors of two floats need 8000 bytes, far more than this file of a few hundred has. The
  // count is refused before any entry is decoded.
  cases.push_back({"vectors_beyond_the_data", with([](RawFile& f) { f.entry_count = 1000; }),
                   corrupt + "semantic index vectors exceed available data"});
  // 13 bytes of header leave 17 bytes of the fingerprint, fewer than its stored length promises.
  cases.push_back({"fingerprint_beyond_the_data", RawFile{}.bytes().substr(0, 30),
                   corrupt + "unexpected end of data reading fingerprint"});
  // The expected text stops at the colon, since what follows is the JSON library's own wording.
  cases.push_back({"fingerprint_not_json", with([](RawFile& f) { f.fingerprint = "{nope"; }),
                   corrupt + "invalid semantic fingerprint: "});
  cases.push_back({"fingerprint_not_an_object", with([](RawFile& f) { f.fingerprint = "[1]"; }),
                   corrupt + "invalid semantic fingerprint: invalid type: sequence, expected struct SemanticIndexFingerprint"});
  cases.push_back({"dot_dot_file_path", with([](RawFile& f) { f.files[0].path = "../a.ts"; }),
                   corrupt + "cached semantic mtime path escapes project root"});
  cases.push_back({"absolute_entry_path", with([](RawFile& f) { f.entries[0].file = "/etc/passwd"; }),
                   corrupt + "cached semantic entry path escapes project root"});
  cases.push_back({"nanos_of_a_whole_second", with([](RawFile& f) { f.files[0].nanos = 1'000'000'000; }),
                   corrupt + "invalid semantic mtime: nanos 1000000000 >= 1_000_000_000"});
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit value.
  cases.push_back({"seconds_beyond_i64", with([](RawFile& f) { f.files[0].secs = 1ull << 63; }),
                   corrupt + "invalid semantic mtime: secs=9223372036854775808 nanos=0 overflows SystemTime"});
  // The header count follows the list, so the two entries agree with it and the missing record for
  // b.ts is the sole damage.
  cases.push_back({"entry_without_file_record", with([](RawFile& f) { f.entries.push_back({"b.ts"}); }),
                   corrupt + "semantic cache metadata missing for entry file "});
  // Two vectors need just 16 bytes, so this count passes the size test that 1000 fails. The
  // difference shows once the data has run out after one entry.
  cases.push_back({"entry_count_drift", with([](RawFile& f) { f.entry_count = 2; }),
                   corrupt + "semantic cache entry count drift: header=2 decoded=1"});
  // The last vector has 7 of its 8 bytes left. The file as a whole is still larger than 8 bytes,
  // so the early size test lets it through and reading the vector finds the gap.
  cases.push_back({"vector_cut_short", RawFile{}.bytes().substr(0, RawFile{}.bytes().size() - 1),
                   corrupt + "unexpected end of data reading vector"});
  cases.push_back({"no_entries", with([](RawFile& f) { f.entries.clear(); }), "cached semantic index is empty, will rebuild"});
  cases.push_back({"no_fingerprint", with([](RawFile& f) { f.fingerprint.clear(); }),
                   "cached semantic index fingerprint mismatch, rebuilding"});
  cases.push_back({"other_model", with([](RawFile& f) { f.fingerprint = R"({"backend":"fastembed","model":"other","dimension":2})"; }),
                   "cached semantic index fingerprint mismatch, rebuilding"});
  return cases;
}

class DamagedIndexFileTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedIndexFileTest, IsReportedAndRemovedUnlessWritingIsOff) {
  const DamageCase& c = GetParam();
  // Both modes must give the same message and the same refusal; they differ only in whether the
  // file is deleted. Each round builds fresh directories, because the first one removes its file.
  for (bool no_write : {false, true}) {
    SCOPED_TRACE(no_write ? "no-write" : "write");
    test::TempDir storage;
    test::TempDir root;
    test::write_file(root.path() / "a.ts", "x");
    fs::create_directories(storage::semantic_index_dir(storage.path(), kKey));
    test::write_file(bin_path(storage.path()), c.bytes);
    LogCapture capture("info");
    auto loaded = SemanticIndex::load(storage.path(), kKey, root.path(), RawFile::fingerprint_json(), no_write);
    EXPECT_FALSE(loaded);
    const auto lines = LogCapture::lines();
    // Asserted rather than expected, as lines[0] is read next. A second line would mean that one
    // damaged file is reported twice.
    ASSERT_EQ(lines.size(), 1u);
    // A prefix match, because some messages go on with library text or a path that changes from
    // run to run.
    EXPECT_TRUE(lines[0].starts_with("[qor] " + c.log_line)) << lines[0];
    EXPECT_EQ(fs::exists(bin_path(storage.path())), no_write);
  }
}

// The labels become parts of test names, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedIndexFileTest, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return info.param.label; });

TEST(SemanticIndexFile, UnknownKindReadsAsHeadingAndTrailingBytesAreIgnored) {
  test::TempDir storage;
  test::TempDir root;
  RawFile raw;
  raw.entries[0].kind = 200;
  fs::create_directories(storage::semantic_index_dir(storage.path(), kKey));
  test::write_file(bin_path(storage.path()), raw.bytes() + "trailing");
  // No a.ts exists under this root, so a successful load also shows that the source files need not
  // be present.
  auto loaded = SemanticIndex::load(storage.path(), kKey, root.path(), RawFile::fingerprint_json(), false);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->entries.size(), 1u);
  EXPECT_EQ(loaded->entries[0].kind, parser::SymbolKind::Heading);
  // The relative path in the file is joined to the root passed to load, so the entry comes back
  // with a full path.
  EXPECT_EQ(loaded->entries[0].file, root.path() / "a.ts");
  EXPECT_EQ(loaded->entries[0].vector, (std::vector<float>{0.5f, 0.5f}));
}

TEST(SemanticIndexFile, AbsentFileIsNoIndexAndNothingIsLogged) {
  test::TempDir storage;
  LogCapture capture("info");
  // A missing file is an ordinary state and not damage, hence the empty result without a message.
  EXPECT_FALSE(SemanticIndex::load(storage.path(), kKey, "/p", RawFile::fingerprint_json(), false));
  EXPECT_TRUE(LogCapture::lines().empty());
}

// --- Fingerprint ---------------------------------------------------------------------------------

TEST(SemanticIndexFingerprint, WritesMembersInFieldOrder) {
  EXPECT_EQ(SemanticIndexFingerprint({"ollama", "nomic \"x\"", "http://h:1", 768, 2}).to_json(),
            R"({"backend":"ollama","model":"nomic \"x\"","base_url":"http://h:1","dimension":768,"chunking_version":2})");
}

// Order, spacing and unknown members make no difference. A missing chunking_version still equals
// the current 2, whereas a missing base_url does not equal "none".
TEST(SemanticIndexFingerprint, StoredTextIsComparedAfterReadingItBack) {
  const std::string current = fingerprint(384).to_json();
  struct Case {
    const char* stored;
    bool matches;
  } cases[] = {
      {R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","base_url":"none","dimension":384,"chunking_version":2})", true},
      {R"({ "dimension": 384, "chunking_version": 2, "base_url": "none", "model": "all-MiniLM-L6-v2", "backend": "fastembed" })", true},
      {R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","base_url":"none","dimension":384})", true},
      {R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","base_url":"none","dimension":384,"extra":1})", true},
      {R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","dimension":384})", false},  // base_url reads as ""
      {R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","base_url":"none","dimension":768})", false},
      {R"({"backend":"fastembed","model":"all-MiniLM-L6-v2","base_url":"none","dimension":384,"chunking_version":1})", false},
  };
  for (const Case& c : cases) {
    auto stored = parse_fingerprint(c.stored);
    // Even the texts that do not match must parse, so a false below comes from the comparison and
    // not from a failed read.
    ASSERT_TRUE(stored) << c.stored << ": " << stored.error();
    EXPECT_EQ(SemanticIndexFingerprint::matches(current, *stored), c.matches) << c.stored;
  }
}

// None of these texts has base_url or chunking_version, and no error mentions them: backend, model
// and dimension are the required members.
TEST(SemanticIndexFingerprint, RequiredMembersAndTypes) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"model":"m","dimension":1})", "missing field `backend`"},
      {R"({"backend":"b","dimension":1})", "missing field `model`"},
      {R"({"backend":"b","model":"m"})", "missing field `dimension`"},
      {R"({"backend":1,"model":"m","dimension":1})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct SemanticIndexFingerprint"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_fingerprint(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// --- Cache lock ----------------------------------------------------------------------------------

TEST(SemanticCacheLock, AnotherProcessHoldingItMeansAWarningAndNoLock) {
  test::TempDir storage;
  // The lock file needs its directory before the other process can open it; here
  // lock_semantic_cache has not run yet to create it.
  fs::create_directories(storage::semantic_index_dir(storage.path(), kKey));
  const fs::path lock_file = storage::semantic_index_dir(storage.path(), kKey) / "cache.lock";
  {
    test::LockHolder holder(lock_file, 5000);
    // Waiting for this line makes sure the other process has the lock before the attempt below.
    // Without it the two would race and the attempt could succeed.
    ASSERT_EQ(holder.next_line(), "acquired");
    LogCapture capture("warn");
    EXPECT_FALSE(lock_semantic_cache(storage.path(), kKey));
    EXPECT_TRUE(LogCapture::has_line("[qor] failed to acquire semantic cache lock: timed out acquiring semantic cache lock\n"));
    holder.release();
  }
  {
    // Once the holder has released the lock, the same call succeeds, so the earlier failure came
    // from contention and not from the path.
    auto lock = lock_semantic_cache(storage.path(), kKey);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(fs::exists(lock_file));
  }
  // Leaving the scope destroyed the lock object, which also takes its file away.
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST(SemanticCacheLock, CreatesThePrivateDirectoryFirst) {
  test::TempDir storage;
  // Nothing has created the directory at this point, so the call has to do it before it can place
  // the lock file inside.
  auto lock = lock_semantic_cache(storage.path(), kKey);
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat(storage::semantic_index_dir(storage.path(), kKey).c_str(), &st), 0);
  // Tests that group and others have no access; the owner's bits are left open here.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace qor::semantic_index
