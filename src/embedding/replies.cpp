/*
 * Parses embedding replies into float vectors and checks their number and shape. The reply
 * functions run a ReplyReader through read(): the JSON parser calls the reader for each token, and
 * the reader uses its context stack, last key and skip depth to decide whether to store, ignore or
 * reject it. A rejected token stores a message in `error` and returns false, which ends the parse.
 * The reply functions then compare what was collected with the number of inputs. The loading check
 * and validate_embeddings() work on their arguments alone, without the reader.
 */
#include "embedding/replies.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

#include "support/text.h"

namespace qor::embedding {
namespace {

using json = nlohmann::json;

enum class Shape { OpenAi, Ollama };

// One element of an OpenAI-style "data" list.
struct Element {
  Vector embedding;
  // Kept apart from the vector's size: `"embedding": []` counts as present here and is refused
  // later as a missing vector.
  bool has_embedding = false;
  // Empty when the member is absent or null; the element's position in the list then decides its
  // slot.
  std::optional<std::uint32_t> index;
};

// Where the reader stands: the containers it is inside, innermost last.
enum class Ctx {
  Root,       // the reply object
  Data,       // "data": [ ... ]
  Element,    // one element of "data"
  Embedding,  // an element's "embedding": [ numbers ]
  Rows,       // "embeddings": [ ... ]
  Row,        // one row of "embeddings": [ numbers ]
};

// A value as the reader met it, described only when a message needs it.
struct Seen {
  // Tells which of the value fields below is meaningful; the others keep their defaults.
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Map, Sequence } kind;
  double number = 0;
  std::int64_t integer = 0;
  std::uint64_t unsigned_value = 0;
  bool flag = false;

  std::string describe() const {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return fmt::format("boolean `{}`", flag);
      case Kind::Integer: return fmt::format("integer `{}`", integer);
      case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
      case Kind::Float: return fmt::format("floating point `{}`", number);
      case Kind::String: return "a string";
      case Kind::Map: return "map";
      case Kind::Sequence: return "sequence";
    }
    return "a value";
  }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
  // Call only when is_number() holds: any kind other than Float and Integer is read from
  // unsigned_value.
  float as_float() const {
    return kind == Kind::Float ? static_cast<float>(number)
           : kind == Kind::Integer ? static_cast<float>(integer)
                                   : static_cast<float>(unsigned_value);
  }
};

// A SAX reader that keeps only the members the shape needs and skips everything else.
class ReplyReader {
 public:
  explicit ReplyReader(Shape shape) : shape_(shape) {}

  // Set by the callback that stops the parse; read() reports it in preference to the parser's
  // plain false.
  std::optional<std::string> error;
  // Set as soon as the list opens, so an empty list is not a missing field; the count checks judge
  // it.
  bool seen_list = false;
  std::vector<Element> elements;  // OpenAI shape
  std::vector<Vector> rows;       // Ollama shape

  bool null() { return scalar(Seen{Seen::Kind::Null}); }
  bool boolean(bool b) {
    Seen s{Seen::Kind::Bool};
    s.flag = b;
    return scalar(s);
  }
  // The parser uses this callback for negative integers and number_unsigned for the rest, so an
  // index of -1 arrives here and is refused in scalar().
  bool number_integer(json::number_integer_t v) {
    Seen s{Seen::Kind::Integer};
    s.integer = v;
    return scalar(s);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Seen s{Seen::Kind::Unsigned};
    s.unsigned_value = v;
    return scalar(s);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    // The hot path: one call per vector component.
    if (skip_ == 0 && !stack_.empty() && (stack_.back() == Ctx::Embedding || stack_.back() == Ctx::Row)) {
      current_vector().push_back(static_cast<float>(v));
      return true;
    }
    Seen s{Seen::Kind::Float};
    s.number = v;
    return scalar(s);
  }
  bool string(json::string_t&) { return scalar(Seen{Seen::Kind::String}); }
  // Required by the SAX interface; JSON text has no binary values.
  bool binary(json::binary_t&) { return scalar(Seen{Seen::Kind::String}); }

  bool start_object(std::size_t) {
    // Inside a skipped member only the depth matters. For `"usage": {"a": [1]}` the map sets skip_
    // to 1, the array raises it to 2, and the two closing brackets bring it back to 0.
    if (skip_ > 0) return ++skip_, true;
    if (stack_.empty()) return stack_.push_back(Ctx::Root), true;
    switch (stack_.back()) {
      case Ctx::Root: return start_member_container(Seen{Seen::Kind::Map});
      case Ctx::Data:
        // The element is added before its members are read, so elements.back() is the one being
        // filled for as long as Ctx::Element is on the stack.
        elements.emplace_back();
        stack_.push_back(Ctx::Element);
        return true;
      case Ctx::Element: return start_member_container(Seen{Seen::Kind::Map});
      case Ctx::Embedding:
      case Ctx::Row: return fail(expected_text(Seen{Seen::Kind::Map}, "f32"));
      case Ctx::Rows: return fail(expected_text(Seen{Seen::Kind::Map}, "a sequence"));
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (stack_.empty()) return fail(expected_text(Seen{Seen::Kind::Sequence}, root_name()));
    switch (stack_.back()) {
      case Ctx::Root:
      case Ctx::Element: return start_member_container(Seen{Seen::Kind::Sequence});
      case Ctx::Data: return fail(expected_text(Seen{Seen::Kind::Sequence}, "struct OpenAiEmbeddingResult"));
      case Ctx::Embedding:
      case Ctx::Row: return fail(expected_text(Seen{Seen::Kind::Sequence}, "f32"));
      case Ctx::Rows:
        rows.emplace_back();
        stack_.push_back(Ctx::Row);
        return true;
    }
    return true;
  }
  bool key(json::string_t& k) {
    // Keys inside a skipped member must not replace the one being read. A key left over from a
    // finished element does no harm, since the next member sets its own before its value arrives.
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    // The parser pairs brackets, so an object that isn't skipped can only be Root or Element here.
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    // Members may come in any order, so a missing one can be known only when its object closes.
    if (ctx == Ctx::Element && !elements.back().has_embedding) return fail("missing field `embedding`");
    if (ctx == Ctx::Root && !seen_list) return fail(fmt::format("missing field `{}`", list_key()));
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Keeps a message that is already there; otherwise the parser's own text is used.
    if (!error) error = ex.what();
    return false;
  }

 private:
  Shape shape_;
  std::vector<Ctx> stack_;
  std::string key_;
  std::size_t skip_ = 0;  // depth inside a member nobody reads

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  const char* list_key() const { return shape_ == Shape::OpenAi ? "data" : "embeddings"; }
  const char* root_name() const { return shape_ == Shape::OpenAi ? "struct OpenAiResponse" : "struct OllamaResponse"; }
  static std::string expected_text(const Seen& s, std::string_view what) {
    return fmt::format("invalid type: {}, expected {}", s.describe(), what);
  }
  // Valid only while the innermost context is Row or Embedding; start_array and start_object have
  // by then added the entry that back() refers to.
  Vector& current_vector() { return stack_.back() == Ctx::Row ? rows.back() : elements.back().embedding; }

  // A map or sequence as the value of the member named by key_.
  bool start_member_container(const Seen& s) {
    const bool sequence = s.kind == Seen::Kind::Sequence;
    if (stack_.back() == Ctx::Root && key_ == list_key()) {
      if (!sequence) return fail(expected_text(s, "a sequence"));
      seen_list = true;
      // If the list's key occurs twice, the later list replaces the earlier one instead of adding
      // to it. The clear() of `embedding` below does the same within an element.
      elements.clear();
      rows.clear();
      stack_.push_back(shape_ == Shape::OpenAi ? Ctx::Data : Ctx::Rows);
      return true;
    }
    if (stack_.back() == Ctx::Element && key_ == "embedding") {
      if (!sequence) return fail(expected_text(s, "a sequence"));
      elements.back().has_embedding = true;
      elements.back().embedding.clear();
      stack_.push_back(Ctx::Embedding);
      return true;
    }
    if (stack_.back() == Ctx::Element && key_ == "index") return fail(expected_text(s, "u32"));
    // Counts the container just opened, so its own closing bracket brings the depth back to 0.
    skip_ = 1;
    return true;
  }

  bool scalar(const Seen& s) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return fail(expected_text(s, root_name()));
    switch (stack_.back()) {
      case Ctx::Root:
        if (key_ == list_key()) return fail(expected_text(s, "a sequence"));
        // Other plain members of the reply object are ignored, whatever their type.
        return true;
      case Ctx::Data: return fail(expected_text(s, "struct OpenAiEmbeddingResult"));
      case Ctx::Rows: return fail(expected_text(s, "a sequence"));
      case Ctx::Embedding:
      case Ctx::Row:
        if (!s.is_number()) return fail(expected_text(s, "f32"));
        // Whole numbers such as `0` or `1` in a vector come this way, since number_float sees only
        // those written as floating point.
        current_vector().push_back(s.as_float());
        return true;
      case Ctx::Element:
        if (key_ == "embedding") return fail(expected_text(s, "a sequence"));
        if (key_ != "index") return true;
        if (s.kind == Seen::Kind::Null) {
          elements.back().index.reset();
          return true;
        }
        // 4294967295 is the largest index taken; 4294967296 has the right type but falls through
        // to the "invalid value" message, while `1.0` is a float and gets "invalid type".
        if (s.kind == Seen::Kind::Unsigned && s.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
          elements.back().index = static_cast<std::uint32_t>(s.unsigned_value);
          return true;
        }
        if (s.kind == Seen::Kind::Unsigned || s.kind == Seen::Kind::Integer) {
          return fail(fmt::format("invalid value: {}, expected u32", s.describe()));
        }
        return fail(expected_text(s, "u32"));
    }
    return true;
  }
};

std::optional<std::string> read(std::string_view body, ReplyReader& reader) {
  const bool ok = json::sax_parse(body.begin(), body.end(), &reader);
  // Comes first because a callback that fails also makes sax_parse return false, and its message
  // says more.
  if (reader.error) return reader.error;
  if (!ok) return std::string("malformed JSON");
  return std::nullopt;
}

}  // namespace

tl::expected<std::vector<Vector>, std::string> read_openai_reply(std::string_view body, std::size_t inputs) {
  ReplyReader reader(Shape::OpenAi);
  if (auto fault = read(body, reader)) return tl::unexpected(fmt::format("invalid openai compatible response: {}", *fault));
  // After this check every position i is below `inputs`, so only an explicit index can fail the
  // range test below.
  if (reader.elements.size() != inputs) {
    return tl::unexpected(
        fmt::format("openai compatible response returned {} embeddings for {} inputs", reader.elements.size(), inputs));
  }
  // An element without an index fills the slot of its own position; a later element for a slot
  // replaces an earlier one, so a duplicate leaves some other slot empty.
  std::vector<Vector> slots(inputs);
  for (std::size_t i = 0; i < reader.elements.size(); ++i) {
    Element& e = reader.elements[i];
    // With two inputs, indexes 1 and 0 swap the vectors. Index 1 followed by no index puts both in
    // slot 1, and the empty slot 0 is then reported as missing.
    const std::size_t slot = e.index ? *e.index : i;
    if (slot >= inputs) return tl::unexpected(std::string("openai compatible response contains invalid vector index"));
    slots[slot] = std::move(e.embedding);
  }
  for (const Vector& v : slots) {
    if (v.empty()) return tl::unexpected(std::string("openai compatible response contained missing vectors"));
  }
  return slots;
}

tl::expected<std::vector<Vector>, std::string> read_ollama_reply(std::string_view body, std::size_t inputs) {
  ReplyReader reader(Shape::Ollama);
  if (auto fault = read(body, reader)) return tl::unexpected(fmt::format("invalid ollama response: {}", *fault));
  // Runs before the count check, so an empty list is an error here even for zero inputs, unlike in
  // read_openai_reply().
  if (reader.rows.empty()) return tl::unexpected(std::string("ollama response returned no embeddings"));
  if (reader.rows.size() != inputs) {
    return tl::unexpected(fmt::format("ollama response returned {} embeddings for {} inputs", reader.rows.size(), inputs));
  }
  for (const Vector& v : reader.rows) {
    if (v.empty()) return tl::unexpected(std::string("ollama response contained empty embeddings"));
  }
  return std::move(reader.rows);
}

bool is_model_loading_response(std::uint16_t status, std::string_view body) {
  if (status != 400 && status != 408 && status != 409 && status != 423 && status != 425) return false;
  // The phrases below must be written in lower case to match. `b` is a view of this string, which
  // therefore has to outlive it.
  const std::string lowered = text::ascii_lower(body);
  const std::string_view b = text::trim_whitespace(lowered);
  const auto has = [&](std::string_view needle) { return b.find(needle) != std::string_view::npos; };
  // A plain text equal to the phrase, or a JSON "error" or "message" member holding it.
  const auto says = [&](std::string_view phrase) {
    return b == phrase || has(fmt::format("\"error\":\"{}\"", phrase)) || has(fmt::format("\"message\":\"{}\"", phrase));
  };
  if (has("model was unloaded while the request was still in queue")) return true;
  // Plain text must be the phrase alone or go on with a comma: "model is loading, wait" matches,
  // "model is loading slowly" does not. The JSON forms leave out the closing quote, so any
  // continuation matches.
  if (b == "model is loading" || b.starts_with("model is loading,") || has("\"error\":\"model is loading") ||
      has("\"message\":\"model is loading")) {
    return true;
  }
  return says("model not loaded") || says("loading model into memory") || says("model is being loaded") ||
         says("model is currently loading");
}

tl::expected<void, std::string> validate_embeddings(const std::vector<Vector>& vectors, std::size_t expected) {
  constexpr std::string_view kSubject = "embedding backend";
  if (vectors.empty() && expected > 0) {
    return tl::unexpected(fmt::format("{} returned no vectors for {} inputs", kSubject, expected));
  }
  if (vectors.size() != expected) {
    return tl::unexpected(fmt::format("{} returned {} vectors for {} inputs", kSubject, vectors.size(), expected));
  }
  // Only zero vectors for zero expected gets here empty; returning now keeps front() below from
  // reading an empty list.
  if (vectors.empty()) return {};
  const std::size_t d = vectors.front().size();
  if (d == 0 || d > kMaxEmbeddingDimension) {
    return tl::unexpected(fmt::format("{} returned {}", kSubject,
                                      fmt::format("invalid embedding dimension: {}; supported range is 1..={}", d,
                                                  kMaxEmbeddingDimension)));
  }
  // Vector 0 sets the length, so its range check covers all the others once they are equal to it.
  for (std::size_t i = 1; i < vectors.size(); ++i) {
    if (vectors[i].size() != d) {
      return tl::unexpected(fmt::format(
          "{} returned inconsistent embedding dimensions: vector 0 has length {}, vector {} has length {}", kSubject, d,
          i, vectors[i].size()));
    }
  }
  return {};
}

}  // namespace qor::embedding
