// Reading the options of a configure request: what each key accepts, ignores and rejects, and that
// a rejected key leaves the caller's record as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/configure.h"
#include "support/ip_address.h"

namespace qor::commands::configure {
namespace {

using json = nlohmann::json;

// One bad params object and the whole message it must produce. The name becomes part of the test's
// name, so it has to be unique in the table and made of letters, digits and underscores.
struct RejectCase {
  const char* name;
  json params;
  std::string message;
};

class Rejects : public ::testing::TestWithParam<RejectCase> {};

// The message is compared as a whole, so the "configure: " prefix counts too. The limits
// max_callgraph_files, max_background_bash_tasks and the reminder interval answer without that
// prefix, and so do the two base_url refusals.
TEST_P(Rejects, WithExactMessage) {
  config::Config cfg;
  auto r = read_options(GetParam().params, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().message);
}

// Rejected numbers are echoed as JSON, which is why the string "10" shows up with its quotes,
// while paths and names are inserted as plain text. Array entries are named by their zero-based
// index, so a blank id in the second server is reported as lsp_servers[1].id. The
// lsp_extension_type entry has no binary either, yet its extensions are what is reported: they are
// checked before the binary. The backend is trimmed before it is compared, so " onnx " is refused
// as 'onnx'.
const RejectCase kRejects[] = {
    {"validate_capital", {{"validate_on_edit", "Full"}}, "configure: validate_on_edit must be one of 'off', 'syntax', 'full'; got 'Full'"},
    {"validate_string_bool", {{"validate_on_edit", "true"}},
     "configure: validate_on_edit string booleans are not accepted; use a JSON boolean or one of 'off', 'syntax', 'full'"},
    {"validate_null", {{"validate_on_edit", nullptr}}, "configure: validate_on_edit must be a boolean or one of 'off', 'syntax', 'full'"},
    {"timeout_zero", {{"formatter_timeout_secs", 0}}, "configure: formatter_timeout_secs must be in 1..=600, got 0"},
    {"timeout_601", {{"formatter_timeout_secs", 601}}, "configure: formatter_timeout_secs must be in 1..=600, got 601"},
    {"timeout_negative", {{"formatter_timeout_secs", -1}}, "configure: formatter_timeout_secs must be in 1..=600, got -1"},
    {"timeout_fraction", {{"formatter_timeout_secs", 1.5}}, "configure: formatter_timeout_secs must be in 1..=600, got 1.5"},
    {"timeout_string", {{"formatter_timeout_secs", "10"}}, "configure: formatter_timeout_secs must be in 1..=600, got \"10\""},
    {"formatter_not_object", {{"formatter", json::array()}}, "configure: formatter must be an object of string values"},
    {"checker_member", {{"checker", {{"python", 1}}}}, "configure: checker.python must be a string"},
    {"lsp_not_array", {{"lsp_servers", json::object()}}, "configure: lsp_servers must be an array"},
    {"lsp_entry_not_object", {{"lsp_servers", json::array({1})}}, "configure: lsp_servers[0] must be an object"},
    {"lsp_blank_id", {{"lsp_servers", json::array({{{"id", "x"}, {"binary", "b"}}, {{"id", "  "}, {"binary", "b"}}})}},
     "configure: lsp_servers[1].id must not be empty"},
    {"lsp_missing_binary", {{"lsp_servers", json::array({{{"id", "x"}}})}}, "configure: lsp_servers[0].binary must be a string"},
    {"lsp_extension_type", {{"lsp_servers", json::array({{{"id", "x"}, {"extensions", json::array({"ts", 3})}}})}},
     "configure: lsp_servers[0].extensions[1] must be a string"},
    {"lsp_env_value", {{"lsp_servers", json::array({{{"id", "x"}, {"binary", "b"}, {"env", {{"A", 1}}}}})}},
     "configure: lsp_servers[0].env.A must be a string"},
    {"lsp_disabled_string", {{"lsp_servers", json::array({{{"id", "x"}, {"binary", "b"}, {"disabled", "yes"}}})}},
     "configure: lsp_servers[0].disabled must be a boolean"},
    {"disabled_lsp_member", {{"disabled_lsp", json::array({"a", 2})}}, "configure: disabled_lsp[1] must be a string"},
    {"paths_relative", {{"lsp_paths_extra", json::array({"bin"})}}, "configure: lsp_paths_extra[0] must be an absolute path: bin"},
    {"paths_dotdot", {{"lsp_paths_extra", json::array({"/a/../b"})}},
     "configure: lsp_paths_extra[0] must not contain '..' traversal: /a/../b"},
    {"paths_empty", {{"lsp_paths_extra", json::array({""})}}, "configure: lsp_paths_extra[0] must not be empty"},
    {"inflight_type", {{"lsp_inflight_installs", "x"}}, "configure: lsp_inflight_installs must be an array of strings"},
    {"storage_relative", {{"storage_dir", "rel/dir"}}, "configure: storage_dir must be an absolute path"},
    {"storage_escape", {{"storage_dir", "/../x"}}, "configure: storage_dir must not escape via '..' traversal"},
    {"storage_number", {{"storage_dir", 5}}, "configure: storage_dir must be a string"},
    {"url_private_null", {{"url_fetch_allow_private", nullptr}}, "configure: url_fetch_allow_private must be a boolean"},
    {"semantic_backend", {{"semantic", {{"backend", " onnx "}}}}, "configure: unsupported semantic.backend 'onnx'"},
    {"semantic_max_files", {{"semantic", {{"max_files", 0}}}}, "configure: semantic.max_files must be a positive integer (>= 1); got 0"},
    {"semantic_private_url", {{"semantic", {{"base_url", "http://192.168.1.5:11434"}}}},
     "base_url 'http://192.168.1.5:11434' resolves to a private/reserved IP — only loopback (127.0.0.1) and public endpoints are allowed"},
    {"semantic_mdns", {{"semantic", {{"base_url", "http://printer.local"}}}},
     "base_url host 'printer.local' is an mDNS name — only loopback (localhost / 127.0.0.1) and public endpoints are allowed"},
    {"inspect_enabled", {{"inspect", {{"enabled", 1}}}}, "configure: inspect.enabled must be a boolean"},
    {"callgraph_zero", {{"max_callgraph_files", 0}}, "max_callgraph_files must be a positive integer (>= 1); got 0"},
    {"callgraph_null", {{"max_callgraph_files", nullptr}}, "max_callgraph_files must be a positive integer (>= 1); got null"},
    {"bash_tasks", {{"max_background_bash_tasks", -2}}, "max_background_bash_tasks must be a positive integer (>= 1); got -2"},
    {"reminder", {{"bash_long_running_reminder_interval_ms", "5"}},
     "bash_long_running_reminder_interval_ms must be a positive integer (>= 1); got \"5\""},
    // The first rejected key in reading order wins, whatever the object's key order.
    {"first_in_order", {{"inspect", 1}, {"formatter", 1}}, "configure: formatter must be an object of string values"},
};

// The lambda turns each row's name into the test suffix, so a failure reads
// Keys/Rejects.WithExactMessage/timeout_zero and not a bare index.
INSTANTIATE_TEST_SUITE_P(Keys, Rejects, ::testing::ValuesIn(kRejects), [](const auto& info) { return info.param.name; });

// One request carries many keys at once, so the test also shows that a converted, capped or
// ignored value does not stop the keys read after it.
TEST(ReadOptions, AcceptedValuesAreConverted) {
  config::Config cfg;
  json params = {
      {"validate_on_edit", true},
      {"formatter_timeout_secs", 600},
      {"search_index", "yes"},  // ignored, not rejected
      {"search_index_max_file_size", 0},
      {"lsp_servers", json::array({{{"id", " vue "}, {"binary", "vls"}, {"extensions", json::array({".ts", "..tsx", " vue"})},
                                    {"initialization_options", nullptr}}})},
      {"disabled_lsp", json::array({"Pyright", "pyright"})},
      {"lsp_paths_extra", json::array({"/definitely/not/here"})},
      {"storage_dir", "/a/./b/../c"},
      {"semantic", {{"backend", " ollama "}, {"timeout_ms", 999999}, {"max_batch_size", 5000}, {"base_url", "   "}, {"api_key_env", " KEY "}}},
      {"inspect", {{"enabled", false}}},
      {"max_callgraph_files", 7},
  };
  ASSERT_TRUE(read_options(params, cfg).has_value());
  // The boolean form is shorthand for a mode: true is stored as "syntax", not as "full".
  EXPECT_EQ(cfg.validate_on_edit, "syntax");
  EXPECT_EQ(cfg.formatter_timeout_secs, 600u);
  // The string "yes" is neither converted nor refused, so the field keeps its default of false.
  EXPECT_FALSE(cfg.search_index);
  // Zero is a valid size here, unlike for the count limits that must be at least 1.
  EXPECT_EQ(cfg.search_index_max_file_size, 0u);
  ASSERT_EQ(cfg.lsp_servers.size(), 1u);
  EXPECT_EQ(cfg.lsp_servers[0].id, "vue");
  // Surrounding blanks and all leading dots are stripped from an extension: ".ts" gives "ts",
  // "..tsx" gives "tsx" and " vue" gives "vue".
  EXPECT_EQ(cfg.lsp_servers[0].extensions, (std::vector<std::string>{"ts", "tsx", "vue"}));
  // An explicit null is a value of its own: the optional is filled and holds a JSON null, which
  // differs from a server entry that does not name the key.
  ASSERT_TRUE(cfg.lsp_servers[0].initialization_options.has_value());
  EXPECT_TRUE(cfg.lsp_servers[0].initialization_options->is_null());
  // Ids are lower-cased before they enter the set, so "Pyright" and "pyright" fall together into
  // one entry.
  EXPECT_EQ(cfg.disabled_lsp, (std::set<std::string>{"pyright"}));
  // A directory that does not exist is no error; its path is kept as written. Only an existing
  // path is resolved and checked for being a directory.
  EXPECT_EQ(cfg.lsp_paths_extra, (std::vector<std::filesystem::path>{"/definitely/not/here"}));
  EXPECT_EQ(cfg.storage_dir, std::filesystem::path("/a/c"));
  EXPECT_EQ(cfg.semantic.backend, config::SemanticBackend::Ollama);
  // Too large a value is lowered to the cap and not refused: 999999 ms becomes 120000, and a batch
  // size of 5000 becomes 1024.
  EXPECT_EQ(cfg.semantic.timeout_ms, 120000u);
  EXPECT_EQ(cfg.semantic.max_batch_size, 1024u);
  // A base_url of blanks alone counts as none, so it never reaches the host checks that refuse
  // private addresses.
  EXPECT_FALSE(cfg.semantic.base_url.has_value());
  EXPECT_EQ(cfg.semantic.api_key_env, "KEY");
  EXPECT_EQ(cfg.semantic.model, "all-MiniLM-L6-v2");  // absent members keep theirs
  EXPECT_FALSE(cfg.inspect.enabled);
  EXPECT_EQ(cfg.max_callgraph_files, 7u);
}

// The stored fields keep the zero as it came, and the effective_ accessors replace it on reading,
// with 25000 ms and 64. Code that reads the raw fields has to cope with zero itself.
TEST(ReadOptions, ZeroBatchAndTimeoutAreStoredButNeverUsedAsZero) {
  config::Config cfg;
  ASSERT_TRUE(read_options({{"semantic", {{"timeout_ms", 0}, {"max_batch_size", 0}}}}, cfg).has_value());
  EXPECT_EQ(cfg.semantic.timeout_ms, 0u);
  EXPECT_EQ(cfg.semantic.max_batch_size, 0u);
  EXPECT_EQ(cfg.semantic.effective_timeout_ms(), 25000u);
  EXPECT_EQ(cfg.semantic.effective_max_batch_size(), 64u);
}

// Pins the record's state before a configure has run: no root, harness or storage, formatting,
// reminders and inspection on, and the optional features off. The expectations in the tests above
// that a key was ignored rest on these defaults.
TEST(ReadOptions, DefaultsBeforeAnyConfigure) {
  config::Config cfg;
  EXPECT_FALSE(cfg.project_root || cfg.harness || cfg.storage_dir);
  EXPECT_TRUE(cfg.format_on_edit && cfg.bash_long_running_reminder_enabled && cfg.inspect.enabled);
  EXPECT_FALSE(cfg.search_index || cfg.semantic_search || cfg.callgraph_store || cfg.url_fetch_allow_private ||
               cfg.restrict_to_project_root || cfg.bash_permissions || cfg.experimental_bash_background);
}

TEST(ReadOptions, PathsExtraResolvesExistingDirectoriesAndRefusesFiles) {
  auto dir = std::filesystem::temp_directory_path() / "qor_cfg_paths_test";
  std::filesystem::create_directories(dir / "bin");
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before its path is read as an option.
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory_symlink(dir / "bin", dir / "link");
  config::Config cfg;
  ASSERT_TRUE(read_options({{"lsp_paths_extra", json::array({(dir / "link").string()})}}, cfg).has_value());
  // The link is replaced by its target, so the record holds the real directory and not the name it
  // was given under.
  EXPECT_EQ(cfg.lsp_paths_extra, (std::vector<std::filesystem::path>{std::filesystem::canonical(dir / "bin")}));
  // The type is checked after resolving, hence the canonical path in the message below and not the
  // one passed in.
  auto r = read_options({{"lsp_paths_extra", json::array({(dir / "file").string()})}}, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "configure: lsp_paths_extra[0] must resolve to a directory: " +
                           std::filesystem::canonical(dir / "file").string());
  std::filesystem::remove_all(dir);
}

// The work is done on the text of the path alone; none of these paths has to exist. In
// "/a/./b/../c" the dot is dropped and ".." takes back b, which leaves "/a/c". Doubled and
// trailing slashes go too. A single ".." directly under the root has nothing to take back and
// stays in the result, and read_options refuses "/../x" as a storage_dir.
TEST(StorageDir, LexicalNormalisation) {
  EXPECT_EQ(normalize_storage_dir("/a/./b/../c"), "/a/c");
  EXPECT_EQ(normalize_storage_dir("/../../x"), "/x");
  EXPECT_EQ(normalize_storage_dir("/../x"), "/../x");
  EXPECT_EQ(normalize_storage_dir("/a//b/"), "/a/b");
  EXPECT_EQ(normalize_storage_dir("/"), "/");
}

}  // namespace
}  // namespace qor::commands::configure
