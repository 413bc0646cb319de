// Build step: turns the pinned vocabulary file (claude.json of the tokenizer package) into the two
// static tables of vocabulary.h.
//
//   qor_tokenizer_gen <claude.json> <output.cpp>
//
// The file's `bpe_ranks` is one line "! 5 <base64> <base64> ...": the first id, then each entry's
// bytes with consecutive ids. Its `explicit_n_vocab` is not used. Before anything is written the
// vocabulary is checked against the rows the counter relies on (the single-byte rule, the telling
// multi-byte rows, the table sizes, the pattern); any disagreement fails the build, since a
// different vocabulary would miscount silently.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/pattern.h"
#include "tokenizer/vocabulary.h"

namespace {

using qor::tokenizer::claude::byte_vocabulary_table_size;
using qor::tokenizer::claude::longest_entry;
using qor::tokenizer::claude::pretokenizer_pattern;
using qor::tokenizer::claude::vocabulary_table_size;

constexpr std::uint32_t kFirstId = 5;
constexpr std::uint32_t kLastId = 64'999;

struct Entry {
  std::string bytes;
  std::uint32_t id;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "qor_tokenizer_gen: " << why << "\n";
  std::exit(1);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) fail("bad base64 entry '" + std::string(s) + "'");
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) fail("bad base64 padding in '" + std::string(s) + "'");
      v[k] = base64_value(c);
      if (v[k] < 0) fail("bad base64 entry '" + std::string(s) + "'");
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

std::vector<Entry> read_vocabulary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    fail(path + ": " + e.what());
  }
  if (!doc.contains("pat_str") || !doc["pat_str"].is_string()) fail(path + ": no pat_str");
  if (doc["pat_str"].get<std::string>() != pretokenizer_pattern)
    fail(path + ": pat_str differs from the counter's pattern: " + doc["pat_str"].get<std::string>());
  if (!doc.contains("bpe_ranks") || !doc["bpe_ranks"].is_string()) fail(path + ": no bpe_ranks");
  std::istringstream words(doc["bpe_ranks"].get<std::string>());
  std::string marker, first;
  words >> marker >> first;
  if (marker != "!" || first != std::to_string(kFirstId)) fail("bpe_ranks does not start with '! 5'");
  std::vector<Entry> entries;
  std::uint32_t id = kFirstId;
  for (std::string w; words >> w;) entries.push_back({base64_decode(w), id++});
  return entries;
}

std::string single_byte_order() {
  std::string order;
  auto printable = [](int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
  for (int b = 0; b < 256; ++b)
    if (printable(b)) order.push_back(char(b));
  for (int b = 0; b < 256; ++b)
    if (!printable(b)) order.push_back(char(b));
  return order;
}

void check(const std::vector<Entry>& entries) {
  if (entries.size() != kLastId - kFirstId + 1)
    fail("expected 64995 entries with ids 5..64999, found " + std::to_string(entries.size()));
  auto bytes_of = [&](std::uint32_t id) -> const std::string& { return entries[id - kFirstId].bytes; };

  std::set<std::string_view> seen;
  std::size_t longest = 0;
  for (const Entry& e : entries) {
    if (!seen.insert(e.bytes).second) fail("byte string of id " + std::to_string(e.id) + " occurs twice");
    longest = std::max(longest, e.bytes.size());
  }

  std::string order = single_byte_order();
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (bytes_of(std::uint32_t(kFirstId + k)) != std::string(1, order[k]))
      fail("single-byte rule broken at id " + std::to_string(kFirstId + k));
  }

  const std::vector<std::pair<std::uint32_t, std::string>> rows = {
      {261, "  "},      {262, "    "},        {263, "in"},      {264, "   "},
      {265, " t"},      {266, "er"},          {267, "        "}, {268, "on"},
      {269, " a"},      {270, "re"},          {2253, " world"}, {9381, "hello"},
      {10002, "Hello"}, {64999, "Were"},      {63466, std::string(1024, ' ')},
      {63480, std::string(1024, '\0')},
  };
  for (const auto& [id, want] : rows)
    if (bytes_of(id) != want) fail("row " + std::to_string(id) + " differs from the expected entry");

  if (longest != longest_entry) fail("longest entry has " + std::to_string(longest) + " bytes, expected 1024");
  for (const Entry& e : entries)
    if (e.bytes.size() == longest_entry && e.id != 63466 && e.id != 63480)
      fail("unexpected entry of 1024 bytes: id " + std::to_string(e.id));
}

// The byte-order mark is valid UTF-8 but goes to the byte table: as a whole text it is merged from
// its bytes rather than answered by the text index.
bool in_text_table(const std::string& bytes) { return bytes != "\xEF\xBB\xBF" && valid_utf8(bytes); }

void write_literal(std::ostream& out, std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::size_t column = 0;
  out << "    \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '?') {
      // A hex escape swallows every hex digit after it: close the literal before one.
      out << char(b);
    } else {
      out << "\\x" << hex[b >> 4] << hex[b & 15] << "\"\"";
    }
    if (++column == 100 && i + 1 < bytes.size()) {
      out << "\"\n    \"";
      column = 0;
    }
  }
  out << "\"\n";
}

void write_tables(const std::vector<Entry>& entries, const std::string& path) {
  std::string blob;
  std::vector<std::string> text_rows, byte_rows;
  for (const Entry& e : entries) {
    std::string row = "{" + std::to_string(blob.size()) + "u," + std::to_string(e.bytes.size()) + "u," +
                      std::to_string(e.id) + "u}";
    blob += e.bytes;
    (in_text_table(e.bytes) ? text_rows : byte_rows).push_back(std::move(row));
  }
  if (text_rows.size() != vocabulary_table_size || byte_rows.size() != byte_vocabulary_table_size)
    fail("tables of " + std::to_string(text_rows.size()) + " and " + std::to_string(byte_rows.size()) +
         " entries, expected 64241 and 754");

  std::ostringstream out;
  out << "// Generated by qor_tokenizer_gen from claude.json; do not edit.\n"
         "#include \"tokenizer/vocabulary.h\"\n\nnamespace qor::tokenizer::claude {\n\n"
         "extern const char vocabulary_bytes[] =\n";
  write_literal(out, blob);
  out << "    ;\n\n";
  auto table = [&](const char* name, const std::vector<std::string>& rows) {
    out << "const VocabularyEntry " << name << "[" << rows.size() << "] = {\n";
    for (std::size_t i = 0; i < rows.size(); ++i) out << rows[i] << (i % 8 == 7 ? ",\n" : ",");
    out << "};\n\n";
  };
  table("vocabulary_table", text_rows);
  table("byte_vocabulary_table", byte_rows);
  out << "}  // namespace qor::tokenizer::claude\n";

  // Written beside and renamed, so an interrupted build leaves no half table behind.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.flush()) fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename " + tmp + " to " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: qor_tokenizer_gen <claude.json> <output.cpp>");
  std::vector<Entry> entries = read_vocabulary(argv[1]);
  check(entries);
  write_tables(entries, argv[2]);
  return 0;
}
