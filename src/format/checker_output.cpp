/*
 * Turns the raw output of a checker into ValidationError records about one edited file.
 * parse_checker_output picks a parser by the base name of the program, and that parser reads
 * either lines of text or JSON and drops findings whose path does not fit the edited file. The tsc
 * and cargo parsers compare path endings as they are, while the others normalise both paths first.
 * JSON is read through small helpers that return nothing for a missing key or a wrong type, so
 * lookups can be chained without checks. Text that cannot be parsed adds no findings, so an empty
 * result does not prove a clean file; run_full_check also looks at the exit status.
 */
#include "format/checker_output.h"

#include <locale.h>
#include <wctype.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include "support/text.h"

namespace qor::format {
namespace {

using nlohmann::json;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ending test of tsc and cargo: no normalisation, an empty name passes.
bool path_tail_matches(std::string_view edited, std::string_view reported) {
  // Both directions are tested because either path may be the longer one: an edited "/p/src/a.ts"
  // accepts a reported "src/a.ts", and an edited "src/a.ts" accepts "/p/src/a.ts".
  return reported.empty() || ends_with(edited, reported) || ends_with(reported, edited);
}

// Lower-cases with the C library's Unicode tables; severity words are almost always ASCII, but a
// localised checker may print others.
std::string unicode_lower(std::string_view s) {
  // Created on the first call and kept for the life of the process. If the locale cannot be
  // created, bytes outside ASCII are copied unchanged.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += text::ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = text::utf8_sequence_length(s, i);
    // A length of 0 means no usable sequence starts here; the byte is kept as it is and the scan
    // moves on by one, so the loop still ends.
    if (n == 0 || !utf8_locale) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For É (C3 89) this gives 3, and the next byte makes it 0xC9; its lower case 0xE9
    // is written back below as C3 A9.
    char32_t cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    // The output length follows from the lower-case character, not from the input, because the two
    // can differ: the Kelvin sign U+212A takes three bytes, its lower case k one. The input index
    // therefore advances by n, whatever was written.
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += n;
  }
  return out;
}

// --- reading JSON values: a wrong type counts as missing -------------------------------------

const json* member(const json* v, std::string_view key) {
  // A null value gives null again, which is what lets path_of and the parsers pass on a failed
  // lookup unchecked.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Applies member once per key, from the outside in. After the first key that is missing, cur stays
// null through the remaining keys. The result points into v and is valid only as long as that
// document lives.
template <class... Keys>
const json* path_of(const json& v, Keys... keys) {
  const json* cur = &v;
  ((cur = member(cur, keys)), ...);
  return cur;
}

// The view refers to the string inside the document, so it must be copied before the document goes
// away.
std::optional<std::string_view> string_at(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// A non-negative integer, its low 32 bits; negative and fractional numbers are missing.
std::optional<std::uint32_t> uint_at(const json* v) {
  if (!v) return std::nullopt;
  // The cast keeps the low 32 bits, so 4294967298 becomes 2. A number written as 3.0 is stored as
  // floating point and counts as missing.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// An empty severity names no level: such a finding counts as an error, as one without the key.
std::string severity_of(const json& v) {
  auto s = string_at(member(&v, "severity"));
  return s && !s->empty() ? unicode_lower(*s) : "error";
}

// "{code}: {message}", or whichever of the two is there.
std::string code_and_message(const json& v) {
  // Only strings count here: {"code": 7, "message": "x"} gives "x", because the numeric code is
  // treated as absent.
  auto code = string_at(member(&v, "code"));
  auto message = string_at(member(&v, "message"));
  if (code && message) return std::string(*code) + ": " + std::string(*message);
  if (message) return std::string(*message);
  if (code) return std::string(*code);
  return "unknown error";
}

// Stands for a list element that is not a JSON object, so that the element still counts as a
// finding.
ValidationError unknown_error(std::uint32_t line_and_column) {
  return {"unknown error", "error", line_and_column, line_and_column};
}

// Reports bad input as nothing instead of throwing. The whole text must be one JSON value: two
// objects on two lines fail here, which parse_staticcheck relies on to switch to reading line by
// line.
std::optional<json> parse_json(std::string_view text) {
  json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<json> parse_trimmed_document(std::string_view text) {
  text = text::trim_whitespace(text);
  if (text.empty()) return std::nullopt;
  return parse_json(text);
}

// The elements of a top-level array or of a top-level object's "diagnostics" array.
const json* diagnostics_array(const json& doc) {
  if (doc.is_array()) return &doc;
  const json* d = member(&doc, "diagnostics");
  return d && d->is_array() ? d : nullptr;
}

// --- line formats ----------------------------------------------------------------------------

// One go vet line: "file:line[:col]: message", the file as short as the line allows.
struct GoVetLine {
  std::string_view file, line, col, message;
};

// Returns the length of the run, not its end; 0 when no digit stands at from or when from is the
// end of the text.
std::size_t digit_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - from;
}

std::optional<GoVetLine> match_go_vet_line(std::string_view s) {
  for (std::size_t colon = s.find(':', 1); colon != std::string_view::npos; colon = s.find(':', colon + 1)) {
    std::size_t line_len = digit_run(s, colon + 1);
    if (line_len == 0) continue;
    std::size_t after_line = colon + 1 + line_len;
    if (after_line >= s.size() || s[after_line] != ':') continue;
    GoVetLine m{s.substr(0, colon), s.substr(colon + 1, line_len), {}, {}};
    std::size_t col_len = digit_run(s, after_line + 1);
    std::size_t rest = after_line + 1;
    // Digits are a column only when a colon closes them. In "a.go:3:4 args" they belong to the
    // message, so col stays empty and the message is "4 args".
    if (col_len > 0 && after_line + 1 + col_len < s.size() && s[after_line + 1 + col_len] == ':') {
      m.col = s.substr(after_line + 1, col_len);
      rest = after_line + 2 + col_len;
    }
    m.message = s.substr(rest);
    return m;
  }
  return std::nullopt;
}

std::vector<ValidationError> parse_go_vet(std::string_view stderr_text, std::string_view edited) {
  std::vector<ValidationError> out;
  text::for_each_line(stderr_text, [&](std::string_view line) {
    auto m = match_go_vet_line(line);
    // Lines without a position, such as the "# package" headings, are not findings.
    if (!m) return;
    std::string_view file = text::trim_whitespace(m->file);
    // go vet puts type-checking failures behind "vet: "; without this they would never count as
    // findings in the file and a broken edit would look like a failed checker.
    if (file.substr(0, 5) == "vet: ") file = text::trim_whitespace(file.substr(5));
    if (!reported_path_matches(edited, file)) return;
    out.push_back({std::string(text::trim_whitespace(m->message)), "error", read_decimal_u32(m->line),
                   m->col.empty() ? 0u : read_decimal_u32(m->col)});
  });
  return out;
}

std::vector<ValidationError> parse_tsc(std::string_view text, std::string_view edited) {
  std::vector<ValidationError> out;
  text::for_each_line(text, [&](std::string_view line) {
    std::size_t sep = line.find("): ");
    if (sep == std::string_view::npos) return;
    std::string_view location = line.substr(0, sep);
    std::string_view message = line.substr(sep + 3);
    std::string_view file = location.substr(0, location.find('('));
    if (!path_tail_matches(edited, file)) return;
    std::size_t last_open = location.rfind('(');
    std::string_view coords = last_open == std::string_view::npos ? location : location.substr(last_open + 1);
    std::size_t comma = coords.find(',');
    std::uint32_t line_no = read_decimal_u32(coords.substr(0, comma));
    std::uint32_t column = 0;
    if (comma != std::string_view::npos) {
      std::string_view rest = coords.substr(comma + 1);
      // Stops at the next comma, so a range such as "3,1,3,9" still yields column 1.
      column = read_decimal_u32(rest.substr(0, rest.find(',')));
    }
    // The finding starts as an error with the full message; a message with neither level word in
    // front keeps both.
    ValidationError e{std::string(message), "error", line_no, column};
    if (message.substr(0, 6) == "error ") {
      e.message = std::string(message.substr(6));
    } else if (message.substr(0, 8) == "warning ") {
      e.severity = "warning";
      e.message = std::string(message.substr(8));
    }
    out.push_back(std::move(e));
  });
  return out;
}

// --- JSON formats ----------------------------------------------------------------------------

void ruff_document(std::string_view text, std::string_view edited, std::vector<ValidationError>& out) {
  auto doc = parse_trimmed_document(text);
  if (!doc) return;
  const json* items = diagnostics_array(*doc);
  if (!items) return;
  for (const json& item : *items) {
    auto file = string_at(member(&item, "filename"));
    // A missing name becomes "", which matches the edited file. An element that is not an object
    // therefore gets past this test and reaches the branch below, and an object without a filename
    // is kept too.
    if (!reported_path_matches(edited, file.value_or(""))) continue;
    if (!item.is_object()) {
      out.push_back(unknown_error(0));
      continue;
    }
    auto line = uint_at(path_of(item, "location", "row"));
    if (!line) line = uint_at(path_of(item, "location", "line"));
    out.push_back({code_and_message(item), severity_of(item), line.value_or(0),
                   uint_at(path_of(item, "location", "column")).value_or(0)});
  }
}

// Returns nothing when the file cannot be opened or read or is not valid UTF-8. The caller then
// leaves the finding at 0:0.
std::optional<std::string> read_utf8_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// Line and column (both counting from 1, the column in characters) of a byte offset.
std::pair<std::uint32_t, std::uint32_t> line_column_of_offset(std::string_view content, std::uint64_t offset) {
  if (content.empty()) return {1, 1};
  std::uint32_t line = 1, column = 1;
  std::size_t i = 0;
  while (i < content.size() && i < offset) {
    if (content[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    std::size_t n = text::utf8_sequence_length(content, i);
    i += n == 0 ? 1 : n;
    ++column;
  }
  return {line, column};
}

void biome_document(std::string_view text, std::string_view edited, std::vector<ValidationError>& out) {
  auto doc = parse_trimmed_document(text);
  if (!doc) return;
  const json* items = diagnostics_array(*doc);
  if (!items) return;
  // Read at most once per document, and only when a finding needs a byte offset converted.
  std::optional<std::optional<std::string>> content;
  for (const json& item : *items) {
    if (!item.is_object()) {
      out.push_back(unknown_error(0));
      continue;
    }
    std::optional<std::string_view> file;
    // The more specific place comes first. When location.path is an object its "file" is used;
    // when it is a plain string the first lookup fails and the second finds it.
    for (const json* candidate : {path_of(item, "location", "path", "file"), path_of(item, "location", "path"),
                                  member(&item, "filename"), member(&item, "file")}) {
      if ((file = string_at(candidate))) break;
    }
    // A finding that names no file is kept and counted as being about the edited one.
    if (file && !reported_path_matches(edited, *file)) continue;

    std::uint32_t line = 0, column = 0;
    auto given_line = uint_at(path_of(item, "location", "line"));
    if (!given_line) given_line = uint_at(member(&item, "line"));
    const json* span = path_of(item, "location", "span");
    // Three sources of a position are tried in order: an explicit line, a start position, then a
    // byte span. With none of them usable the finding stays at 0:0.
    if (given_line) {
      line = *given_line;
      auto given_column = uint_at(path_of(item, "location", "column"));
      if (!given_column) given_column = uint_at(member(&item, "column"));
      column = given_column.value_or(0);
    } else if (auto start_line = uint_at(path_of(item, "location", "start", "line"))) {
      // Newer biome releases report the start position itself, already counting from 1; without
      // this every finding of theirs would sit at 0:0.
      line = *start_line;
      column = uint_at(path_of(item, "location", "start", "column")).value_or(0);
    } else if (span && span->is_array() && !span->empty() && (*span)[0].is_number()) {
      // The outer optional says whether reading was tried, the inner one whether it worked, so an
      // unreadable file is not opened again for the next finding. Offsets only fit if the file
      // still holds the text the checker saw.
      if (!content) content = read_utf8_file(edited);
      auto offset = uint_at(&(*span)[0]);
      if (*content && offset) std::tie(line, column) = line_column_of_offset(**content, *offset);
    }
    std::string message = "unknown error";
    // The first key with a string value wins. A value of another type, such as an array under
    // "message", is passed over.
    for (const char* key : {"description", "message", "text", "category"}) {
      if (auto m = string_at(member(&item, key))) {
        message = std::string(*m);
        break;
      }
    }
    out.push_back({std::move(message), severity_of(item), line, column});
  }
}

std::vector<ValidationError> parse_pyright(std::string_view stdout_text, std::string_view edited) {
  std::vector<ValidationError> out;
  auto doc = parse_json(stdout_text);
  if (!doc) return out;
  const json* items = member(&*doc, "generalDiagnostics");
  if (!items || !items->is_array()) return out;
  for (const json& item : *items) {
    auto file = string_at(member(&item, "file"));
    if (!reported_path_matches(edited, file.value_or(""))) continue;
    auto line = uint_at(path_of(item, "range", "start", "line"));
    auto character = uint_at(path_of(item, "range", "start", "character"));
    auto message = string_at(member(&item, "message"));
    out.push_back({message ? std::string(*message) : "unknown error", severity_of(item),
                   line ? *line + 1 : 1, character ? *character + 1 : 1});
  }
  return out;
}

std::vector<ValidationError> parse_staticcheck(std::string_view stdout_text, std::string_view stderr_text,
                                               std::string_view edited) {
  std::vector<ValidationError> out;
  std::string joined;
  joined.reserve(stdout_text.size() + 1 + stderr_text.size());
  // The line feed keeps the last line of stdout and the first of stderr apart; run together they
  // would not parse as JSON.
  joined.append(stdout_text).append("\n").append(stderr_text);
  std::string_view text = text::trim_whitespace(joined);
  if (text.empty()) return out;
  // The whole text is tried first, which covers a single finding, an array, or a document spread
  // over several lines. One object per line, the form staticcheck prints for several findings,
  // fails here and is read line by line below, where lines that are not JSON are skipped.
  if (auto whole = parse_json(text)) {
    collect_json_diagnostics(*whole, edited, out);
    return out;
  }
  text::for_each_line(text, [&](std::string_view line) {
    line = text::trim_whitespace(line);
    if (line.empty()) return;
    if (auto v = parse_json(line)) collect_json_diagnostics(*v, edited, out);
  });
  return out;
}

}  // namespace

nlohmann::json to_json(const ValidationError& e) {
  return {{"column", e.column}, {"line", e.line}, {"message", e.message}, {"severity", e.severity}};
}

// Accepts digits with at most one leading "+", and gives 0 for anything else: "+7" is 7, while "",
// "12a" and "4294967296" are 0. Callers cannot tell such a 0 from a real one.
std::uint32_t read_decimal_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so even
    // a very long run of digits cannot overflow the 64-bit sum.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::string normalize_reported_path(std::string_view path) {
  while (path.substr(0, 7) == "file://") path.remove_prefix(7);
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  // skip grows only past characters that matched, so it stays within the string and compare does
  // not throw.
  std::size_t skip = 0;
  while (out.compare(skip, 2, "./") == 0) skip += 2;
  return out.substr(skip);
}

bool reported_path_matches(std::string_view edited_path, std::string_view reported_file) {
  // A finding without a file name is taken to be about the edited file, so it is reported instead
  // of lost.
  if (reported_file.empty()) return true;
  std::string edited = normalize_reported_path(edited_path);
  std::string reported = normalize_reported_path(reported_file);
  return edited == reported || ends_with(edited, reported) || ends_with(reported, edited);
}

// Both kinds of slash separate directories on every platform, and case is ignored:
// "C:\bin\Tsc.CMD" is read as "tsc". A path that ends in a slash has no base name and is compared
// whole.
CheckerParser parser_for_program(std::string_view program_path) {
  std::size_t slash = program_path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  if (base.empty()) base = program_path;
  std::string name = text::ascii_lower(base);
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (ends_with(name, suffix)) {
      // Relies on each suffix in the list being four characters long; a longer or shorter one
      // would need its own size here.
      name.resize(name.size() - 4);
      break;
    }
  }
  if (name == "go") return CheckerParser::GoVet;
  // When the checker is started through npx, that is the base name seen here, and the output is
  // read in tsc's format.
  if (name == "tsc" || name == "tsgo" || name == "npx") return CheckerParser::Tsc;
  if (name == "cargo") return CheckerParser::Cargo;
  if (name == "ruff") return CheckerParser::Ruff;
  if (name == "biome") return CheckerParser::Biome;
  if (name == "pyright") return CheckerParser::Pyright;
  if (name == "staticcheck") return CheckerParser::Staticcheck;
  return CheckerParser::None;
}

std::vector<ValidationError> parse_checker_output(std::string_view stdout_text, std::string_view stderr_text,
                                                  std::string_view edited_path, std::string_view program_path) {
  switch (parser_for_program(program_path)) {
    case CheckerParser::GoVet:
      return parse_go_vet(stderr_text, edited_path);
    case CheckerParser::Tsc: {
      std::string both;
      both.reserve(stdout_text.size() + stderr_text.size());
      both.append(stdout_text).append(stderr_text);
      return parse_tsc(both, edited_path);
    }
    case CheckerParser::Cargo:
      return parse_cargo_messages(stdout_text, edited_path);
    case CheckerParser::Ruff:
      return parse_ruff_output(stdout_text, stderr_text, edited_path);
    case CheckerParser::Biome: {
      std::vector<ValidationError> out;
      // Each stream is parsed as a document of its own, because two documents joined together
      // would not parse.
      biome_document(stdout_text, edited_path, out);
      biome_document(stderr_text, edited_path, out);
      return out;
    }
    case CheckerParser::Pyright:
      return parse_pyright(stdout_text, edited_path);
    case CheckerParser::Staticcheck:
      return parse_staticcheck(stdout_text, stderr_text, edited_path);
    case CheckerParser::None:
      break;
  }
  return {};
}

std::vector<ValidationError> parse_cargo_messages(std::string_view stdout_text, std::string_view edited_path) {
  std::vector<ValidationError> out;
  text::for_each_line(stdout_text, [&](std::string_view line) {
    // Cheap pre-check: most of a long build's lines are artifact records.
    if (line.find("compiler-message") == std::string_view::npos) return;
    auto record = parse_json(line);
    if (!record) return;
    auto reason = string_at(member(&*record, "reason"));
    const json* message = member(&*record, "message");
    // An absent reason also compares unequal, so such a record is dropped here.
    if (reason != "compiler-message" || !message) return;
    std::string severity = "error";
    if (auto level = string_at(member(message, "level"))) {
      // Other levels, such as notes, are dropped; a message without a level counts as an error.
      if (*level != "warning" && *level != "error") return;
      severity = std::string(*level);
    }
    auto text_of = string_at(member(message, "message"));
    std::string text = text_of ? std::string(*text_of) : "unknown error";
    const json* spans = member(message, "spans");
    if (!spans || !spans->is_array()) return;
    for (const json& span : *spans) {
      const json* primary = member(&span, "is_primary");
      // Only primary spans become findings; the others mark related places. A message with two
      // primary spans in the edited file gives two findings with the same text, and one with no
      // spans gives none.
      if (!primary || !primary->is_boolean() || !primary->get<bool>()) continue;
      auto file = string_at(member(&span, "file_name")).value_or("");
      if (!path_tail_matches(edited_path, file)) continue;
      out.push_back({text, severity, uint_at(member(&span, "line_start")).value_or(0),
                     uint_at(member(&span, "column_start")).value_or(0)});
    }
  });
  return out;
}

std::vector<ValidationError> parse_ruff_output(std::string_view stdout_text, std::string_view stderr_text,
                                               std::string_view edited_path) {
  std::vector<ValidationError> out;
  ruff_document(stdout_text, edited_path, out);
  ruff_document(stderr_text, edited_path, out);
  return out;
}

// A value that is an array, or holds one under "diagnostics" or "issues", is taken as a list, in
// that order of preference. An empty list adds nothing, while a value without a list is itself
// treated as one finding.
void collect_json_diagnostics(const nlohmann::json& value, std::string_view edited_path,
                              std::vector<ValidationError>& out) {
  const json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (const json* d = member(&value, "diagnostics"); d && d->is_array()) {
    list = d;
  } else if (const json* i = member(&value, "issues"); i && i->is_array()) {
    list = i;
  }
  if (!list) {
    json_diagnostic_to_error(value, edited_path, out);
    return;
  }
  for (const json& item : *list) json_diagnostic_to_error(item, edited_path, out);
}

void json_diagnostic_to_error(const nlohmann::json& value, std::string_view edited_path,
                              std::vector<ValidationError>& out) {
  if (!value.is_object()) {
    out.push_back(unknown_error(0));
    return;
  }
  // For file, line and column alike, the entry under "location" comes before the top-level one.
  // For example, {"code":"X1","message":"m","location":{"file":"a.go","line":8}} becomes "X1: m",
  // an error at 8:0, when the edited file is "/p/a.go".
  auto file = string_at(path_of(value, "location", "file"));
  if (!file) file = string_at(member(&value, "file"));
  if (!reported_path_matches(edited_path, file.value_or(""))) return;
  auto line = uint_at(path_of(value, "location", "line"));
  if (!line) line = uint_at(member(&value, "line"));
  auto column = uint_at(path_of(value, "location", "column"));
  if (!column) column = uint_at(member(&value, "column"));
  out.push_back({code_and_message(value), severity_of(value), line.value_or(0), column.value_or(0)});
}

}  // namespace qor::format
