/*
 * Turns the per-file record into JSON and back, and puts file paths into the one textual form that
 * records share. Writing builds an object and leaves out optional lists that are empty; reading
 * checks each known member against a small type predicate and gives up on the whole record at the
 * first one that does not fit. The readers nest: a contribution reads its lists, a list reads its
 * elements, an element reads its members, and a failure at the bottom travels up as an empty
 * optional or false. Paths are split into normalised components, compared with the root's and
 * joined again, without asking the file system.
 */
#include "inspect/categories/dead_code/records.h"

#include <limits>
#include <utility>

#include "support/text.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starting from json::array() makes the result an array of objects whatever the list holds; a
// default json value would be null, which the reader refuses for a list.
json imported_json(const std::vector<ImportedExportContribution>& list) {
  json out = json::array();
  for (const auto& item : list) out.push_back({{"file", item.file}, {"symbol", item.symbol}});
  return out;
}

// A member that the reader's rules describe: absent, present with its type, or present with
// another (which makes the whole contribution unreadable).
enum class Member { Absent, Fits, Misfit };

// The lookup under all the required and optional readers. `out` points into `object`, so it holds
// only while that object lives unchanged, and it stays null when the member is absent. Callers
// have checked beforehand that `object` is a JSON object.
template <class Check>
Member member_of(const json& object, std::string_view name, Check&& fits, const json*& out) {
  auto it = object.find(name);
  if (it == object.end()) return Member::Absent;
  out = &*it;
  return fits(*it) ? Member::Fits : Member::Misfit;
}

// These predicates are passed to member_of as `fits`. None accepts null, so a member stored as
// null is a misfit, not an absent one.
bool is_string(const json& v) { return v.is_string(); }
bool is_array(const json& v) { return v.is_array(); }
bool is_bool(const json& v) { return v.is_boolean(); }
// An integer 0 to 4294967295; a float never is one, whatever its value. The parser stores a
// non-negative number as unsigned, but a record built in memory may hold it signed.
bool is_line(const json& v) {
  // Tested first because is_number_integer() is also true for unsigned values. 4294967295 passes
  // here and 4294967296 does not.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  // Turns away floats such as 3.0 along with everything that is not a number.
  if (!v.is_number_integer()) return false;
  const std::int64_t n = v.get<std::int64_t>();
  // The bound is widened to a signed 64-bit value so that both comparisons are signed: -1 fails
  // the first instead of turning into a huge unsigned number.
  return n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
}

// A required string: false when absent or of another type.
bool required_string(const json& object, std::string_view name, std::string& out) {
  const json* value = nullptr;
  if (member_of(object, name, is_string, value) != Member::Fits) return false;
  out = value->get<std::string>();
  return true;
}

// An optional string or flag: false only when present with another type.
bool optional_string(const json& object, std::string_view name, std::string& out) {
  // `out` is written only when the member fits, so an absent member leaves the default that the
  // caller's struct was built with.
  const json* value = nullptr;
  switch (member_of(object, name, is_string, value)) {
    case Member::Absent: return true;
    case Member::Fits: out = value->get<std::string>(); return true;
    case Member::Misfit: return false;
  }
  // Reached only for a value outside the enum; the switch returns for each of its three members.
  return false;
}

bool optional_flag(const json& object, std::string_view name, bool& out) {
  const json* value = nullptr;
  switch (member_of(object, name, is_bool, value)) {
    case Member::Absent: return true;
    case Member::Fits: out = value->get<bool>(); return true;
    case Member::Misfit: return false;
  }
  return false;
}

// Fields are filled straight into `out`, and a misfit drops the half-filled export, so a caller
// gets a complete one or none.
std::optional<ExportContribution> read_export(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ExportContribution out;
  if (!required_string(value, "symbol", out.symbol) || !required_string(value, "kind", out.kind)) return std::nullopt;
  const json* line = nullptr;
  if (member_of(value, "line", is_line, line) != Member::Fits) return std::nullopt;
  // The narrowing loses nothing, since is_line has already limited the value to 32 bits and ruled
  // out negatives.
  out.line = static_cast<std::uint32_t>(line->get<std::uint64_t>());
  if (!optional_flag(value, "is_type_like", out.is_type_like)) return std::nullopt;
  if (!optional_flag(value, "is_entry_point", out.is_entry_point)) return std::nullopt;
  return out;
}

// A stored call also carries "line", which is passed over here because the type read back has no
// place for it.
std::optional<InternalCallContribution> read_call(const json& value) {
  if (!value.is_object()) return std::nullopt;
  InternalCallContribution out;
  if (!required_string(value, "file", out.file) || !required_string(value, "symbol", out.symbol)) return std::nullopt;
  if (!optional_string(value, "caller_symbol", out.caller_symbol)) return std::nullopt;
  return out;
}

std::optional<ImportedExportContribution> read_imported(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ImportedExportContribution out;
  if (!required_string(value, "file", out.file) || !required_string(value, "symbol", out.symbol)) return std::nullopt;
  return out;
}

std::optional<std::string> read_string(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Every element of the array read with `read`; false when one does not read.
template <class T, class Read>
bool read_list(const json& array, Read&& read, std::vector<T>& out) {
  // Elements are appended in array order. On a failure those already read stay in `out`, so the
  // caller has to discard it, as read_contribution does with its whole record.
  out.reserve(array.size());
  for (const json& element : array) {
    auto item = read(element);
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

// An empty array satisfies this; only a missing member, a value of another type or an unreadable
// element fails.
template <class T, class Read>
bool required_list(const json& object, std::string_view name, Read&& read, std::vector<T>& out) {
  const json* value = nullptr;
  if (member_of(object, name, is_array, value) != Member::Fits) return false;
  return read_list(*value, read, out);
}

template <class T, class Read>
bool optional_list(const json& object, std::string_view name, Read&& read, std::vector<T>& out) {
  const json* value = nullptr;
  switch (member_of(object, name, is_array, value)) {
    case Member::Absent: return true;
    case Member::Fits: return read_list(*value, read, out);
    case Member::Misfit: return false;
  }
  return false;
}

// The lexical normal form: "." components and empty ones (a trailing or doubled '/') dropped; a
// ".." removes the last component kept so far unless that is the root or nothing is kept, and is
// kept itself then. So a ".." kept at the front is removed again by a later one.
std::vector<std::string> normal_components(const fs::path& path) {
  // Examples: "/a/./b/../c" gives "/", "a", "c". "/../x" keeps its "..", as only the root stands
  // before it. "../../x" gives just "x", because the second ".." removes the first.
  std::vector<std::string> out;
  for (const fs::path& component : path) {
    const std::string& piece = component.native();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty() && out.back() != "/") {
        out.pop_back();
      } else {
        out.push_back(piece);
      }
      continue;
    }
    out.push_back(piece);
  }
  return out;
}

// The root component "/" already ends in a separator, so "/", "a", "b" becomes "/a/b" and not
// "//a/b".
std::string joined(std::span<const std::string> components) {
  std::string out;
  for (const std::string& piece : components) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
  }
  return out;
}

}  // namespace

// Lists are written in the order they arrive; nothing is sorted or deduplicated here. A key
// renamed in this function must be renamed in read_contribution too, or stored records stop
// reading or silently lose the list.
json to_json(const WrittenContribution& c) {
  json exports = json::array();
  for (const ExportContribution& e : c.exports) {
    json item = {{"symbol", e.symbol}, {"kind", e.kind}, {"line", e.line}, {"is_entry_point", e.is_entry_point}};
    // Leaving the flag out when false loses nothing, as optional_flag then keeps the false
    // default.
    if (e.is_type_like) item["is_type_like"] = true;
    exports.push_back(std::move(item));
  }
  json calls = json::array();
  for (const InternalCall& k : c.internal_calls) {
    calls.push_back({{"caller_symbol", k.caller_symbol}, {"file", k.file}, {"symbol", k.symbol}, {"line", k.line}});
  }
  json out = {{"file", c.file}, {"exports", std::move(exports)}, {"internal_calls", std::move(calls)},
              {"liveness_roots", c.liveness_roots}};
  if (!c.dispatched_method_names.empty()) out["dispatched_method_names"] = c.dispatched_method_names;
  if (!c.imported_exports.empty()) out["imported_exports"] = imported_json(c.imported_exports);
  if (!c.namespace_imported_exports.empty()) out["namespace_imported_exports"] = imported_json(c.namespace_imported_exports);
  if (!c.used_imports.empty()) out["used_imports"] = imported_json(c.used_imports);
  if (!c.type_ref_names.empty()) out["type_ref_names"] = c.type_ref_names;
  if (!c.read_names.empty()) out["read_names"] = c.read_names;
  return out;
}

std::optional<DeadCodeContribution> read_contribution(const json& value) {
  if (!value.is_object()) return std::nullopt;
  DeadCodeContribution out;
  // The && chain stops at the first member that does not fit. By then `out` may be partly filled,
  // which is why it is returned only when the whole chain held.
  const bool fits = required_string(value, "file", out.file) &&
                    required_list(value, "exports", read_export, out.exports) &&
                    required_list(value, "internal_calls", read_call, out.internal_calls) &&
                    optional_list(value, "liveness_roots", read_string, out.liveness_roots) &&
                    optional_list(value, "imported_exports", read_imported, out.imported_exports) &&
                    optional_list(value, "namespace_imported_exports", read_imported, out.namespace_imported_exports) &&
                    optional_list(value, "used_imports", read_imported, out.used_imports) &&
                    optional_list(value, "dispatched_method_names", read_string, out.dispatched_method_names) &&
                    optional_list(value, "type_ref_names", read_string, out.type_ref_names) &&
                    optional_list(value, "read_names", read_string, out.read_names);
  if (!fits) return std::nullopt;
  return out;
}

std::vector<DeadCodeContribution> parse_contributions(std::span<const manager::FileContribution> rows) {
  std::vector<DeadCodeContribution> out;
  out.reserve(rows.size());
  for (const manager::FileContribution& row : rows) {
    // One unreadable row costs only itself; the rows after it are still read.
    if (auto record = read_contribution(row.contribution)) out.push_back(std::move(*record));
  }
  return out;
}

// With root "/p", both "src/a.go" and "/p/src/a.go" give "src/a.go", while "/q/b.go" stays whole.
// The root itself gives an empty string.
std::string display_path(const fs::path& root, const fs::path& path) {
  const std::vector<std::string> file = normal_components(path.is_absolute() ? path : root / path);
  const std::vector<std::string> base = normal_components(root);
  std::span<const std::string> shown(file);
  // Whole components are compared, so root "/p" does not match "/pq/a.go". The size test must come
  // first: std::equal takes its length from `base` and would otherwise read past a shorter `file`.
  if (base.size() <= file.size() && std::equal(base.begin(), base.end(), file.begin())) {
    shown = shown.subspan(base.size());
  }
  std::string out = text::to_utf8_lossy(joined(shown));
  // Runs after the UTF-8 conversion, where a backslash byte can only be a real backslash and not
  // part of a longer character.
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Unlike display_path, this keeps the root's components, backslashes and raw bytes, so two paths
// that display alike can still have different keys.
std::string lexical_key(const fs::path& root, const fs::path& path) {
  return joined(normal_components(path.is_absolute() ? path : root / path));
}

bool is_type_like_kind(std::string_view kind) {
  return kind == "enum" || kind == "type" || kind == "trait" || kind == "struct" || kind == "interface" ||
         kind == "type_alias";
}

}  // namespace qor::inspect::scanners::dead_code
