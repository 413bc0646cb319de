/*
 * Turns texts into token ids and attention masks with a WordPiece pipeline described by a JSON
 * definition. Loading parses the JSON and fills one Impl; a definition that asks for an
 * unsupported type is refused. Encoding then takes each text through the same stages: split at
 * added tokens, normalise, split again, cut into words, look up word pieces, truncate, and put the
 * special ids around the result. Padding comes last because it may need the longest encoding of
 * the batch. Encoding just reads the Impl, so texts can run in parallel, but set_truncation writes
 * to it and must not overlap with encoding.
 */
#include "local_embed/tokenizer.h"

#include "local_embed/definition_regex.h"
#include "support/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/parallel_for.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace qor::local_embed {

namespace {

using json = nlohmann::json;

// The transparent hash, together with std::equal_to<>, lets word_piece look up a string_view
// without building a std::string for every candidate. The standard guarantees that a string and a
// view of the same characters hash alike.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// --- Unicode classes, as the BERT tokenizer defines them ---

bool is_rust_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_other(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// All ASCII symbols count as punctuation, including "$", "+" and "^", which Unicode files under
// symbols. Beyond ASCII the P categories decide, so "€" is not punctuation.
bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Covers Han ideographs. Kana and Hangul lie outside these ranges, so the Bert normaliser does not
// put spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Decides where a single_word token may stand. Combining marks count as part of a word, so a token
// is not matched just before a mark that belongs to its last letter.
bool is_word_char(char32_t c) {
  if (c == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Invalid bytes become U+FFFD, as a lossy conversion of the text would give.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

// Four bytes hold any code point's UTF-8 form. For a value above U+10FFFF utf8proc returns 0 and
// nothing is appended.
void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Canonical decomposition with canonical ordering of combining marks.
std::u32string nfd(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // No character below U+00C0 has a canonical decomposition, so plain Latin text skips the table
    // lookup.
    if (c < 0xC0) {
      out.push_back(c);
      continue;
    }
    utf8proc_int32_t buf[8];
    int last = 0;
    auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8, UTF8PROC_DECOMPOSE, &last);
    // A result above 8 means the buffer was too small and its content is incomplete; the character
    // is then kept as it was.
    if (n <= 0 || n > 8) {
      out.push_back(c);
      continue;
    }
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buf[i]));
  }
  auto ccc = [](char32_t c) { return c < 0x300 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class; };
  for (std::size_t i = 0; i < out.size();) {
    if (ccc(out[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && ccc(out[j]) != 0) ++j;
    // The sort has to be stable, because marks of equal class must keep their order. For "a",
    // U+0301 (class 230), U+0323 (class 220) the run of two marks becomes U+0323, U+0301.
    // Characters of class 0 are never moved and bound each run.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                     [&](char32_t a, char32_t b) { return ccc(a) < ccc(b); });
    i = j;
  }
  return out;
}

void lowercase_into(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char32_t>(text::ascii_lower(static_cast<char>(c))));
  } else if (c == 0x130) {
    // The one full lower-case mapping that is longer than its letter.
    out.push_back('i');
    out.push_back(0x307);
  } else {
    // Maps one character at a time without looking at its neighbours, so a capital sigma gives the
    // same small sigma at the end of a word as elsewhere.
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
}

// --- Normalisers ---

struct Normalizer {
  enum class Kind { Bert, Lowercase, Nfd, StripAccents, Replace, Sequence } kind = Kind::Bert;
  // These switches are read by the Bert kind alone; the other kinds ignore them.
  bool clean_text = true, handle_chinese_chars = true, strip_accents = true, lowercase = true;
  std::vector<Normalizer> steps;
  std::optional<DefinitionRegex> pattern;  // Replace: what is replaced
  std::u32string content;                  // Replace: the text put in its place, as it stands

  // Rewrites `s` in place. The Bert kind cleans and spaces out the text first, then strips
  // accents, then lowers case, whichever of these are switched on.
  void apply(std::u32string& s) const {
    switch (kind) {
      case Kind::Bert: {
        std::u32string t;
        t.reserve(s.size());
        for (char32_t c : s) {
          if (clean_text) {
            // Tab, line feed and carriage return are control characters too, so they are exempted
            // here and become spaces on the next line. Other controls and format characters
            // vanish: "a\tb" gives "a b", but an "a" and "b" with U+200B between them give "ab".
            if (c == 0 || c == 0xFFFD || (c != '\t' && c != '\n' && c != '\r' && is_other(c))) continue;
            if (c == '\t' || c == '\n' || c == '\r' || is_rust_whitespace(c)) c = ' ';
          }
          if (handle_chinese_chars && is_chinese_char(c)) {
            // The spaces make every ideograph a word of its own once a pre-tokeniser splits at
            // white space.
            t.push_back(' ');
            t.push_back(c);
            t.push_back(' ');
          } else {
            t.push_back(c);
          }
        }
        // With both switches on, U+0130 is decomposed to "I" and U+0307, loses the mark and ends
        // as "i". With lowercase alone it ends as "i" followed by U+0307.
        if (strip_accents) strip_marks(t);
        if (lowercase) lower(t);
        s = std::move(t);
        break;
      }
      case Kind::Lowercase:
        lower(s);
        break;
      case Kind::Nfd:
        s = nfd(s);
        break;
      case Kind::StripAccents:
        // Without decomposition just the marks that already stand as separate characters go. A
        // precomposed "é" keeps its accent unless an NFD step ran earlier in the sequence.
        strip_marks(s, /*decompose=*/false);
        break;
      case Kind::Replace: {
        std::u32string t;
        std::size_t prev = 0;
        // Copies the text between matches and puts `content` in place of each match. The copying
        // relies on ranges that come in ascending order and do not overlap, since `b - prev` is
        // unsigned.
        for (auto [b, e] : pattern->find_all(s)) {
          t.append(s, prev, b - prev);
          t += content;
          prev = e;
        }
        t.append(s, prev);
        s = std::move(t);
        break;
      }
      case Kind::Sequence:
        for (const auto& n : steps) n.apply(s);
        break;
    }
  }

  static void lower(std::u32string& s) {
    std::u32string t;
    t.reserve(s.size());
    for (char32_t c : s) lowercase_into(t, c);
    s = std::move(t);
  }
  static void strip_marks(std::u32string& s, bool decompose = true) {
    // The text is not composed again afterwards, so a Hangul syllable stays split into its jamo,
    // and vocabulary lookups see that form.
    std::u32string d = decompose ? nfd(s) : s;
    std::erase_if(d, [](char32_t c) {
      // No nonspacing mark lies below U+0300, so the first test saves the category lookup for most
      // Latin text.
      return c >= 0x300 && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN;
    });
    s = std::move(d);
  }
};

// A definition's pattern: {"String": text} matched as it stands, or {"Regex": pattern}.
tl::expected<DefinitionRegex, std::string> read_pattern(const json& j) {
  if (auto s = j.find("String"); s != j.end()) return DefinitionRegex::literal(s->get<std::string>());
  if (auto r = j.find("Regex"); r != j.end()) return DefinitionRegex::regex(r->get<std::string>());
  return tl::unexpected(fmt::format("unsupported pattern {}", j.dump()));
}

// Has three outcomes: an error, an empty optional when the definition names no normaliser, or the
// normaliser itself. Missing or mistyped JSON fields throw instead, and from_json catches that.
tl::expected<std::optional<Normalizer>, std::string> read_normalizer(const json& j) {
  if (j.is_null()) return std::optional<Normalizer>{};
  std::string type = j.value("type", "");
  Normalizer n;
  if (type == "BertNormalizer") {
    n.kind = Normalizer::Kind::Bert;
    n.clean_text = j.value("clean_text", true);
    n.handle_chinese_chars = j.value("handle_chinese_chars", true);
    n.lowercase = j.value("lowercase", true);
    auto sa = j.find("strip_accents");
    // A missing or null strip_accents follows lowercase, so a definition with just "lowercase":
    // false also keeps its accents.
    n.strip_accents = (sa == j.end() || sa->is_null()) ? n.lowercase : sa->get<bool>();
  } else if (type == "Lowercase") {
    n.kind = Normalizer::Kind::Lowercase;
  } else if (type == "NFD") {
    n.kind = Normalizer::Kind::Nfd;
  } else if (type == "StripAccents") {
    n.kind = Normalizer::Kind::StripAccents;
  } else if (type == "Replace") {
    n.kind = Normalizer::Kind::Replace;
    auto pattern = read_pattern(j.at("pattern"));
    if (!pattern) return tl::unexpected(pattern.error());
    n.pattern = std::move(*pattern);
    n.content = decode(j.at("content").get<std::string>());
  } else if (type == "Sequence") {
    n.kind = Normalizer::Kind::Sequence;
    for (const auto& step : j.at("normalizers")) {
      auto r = read_normalizer(step);
      if (!r) return tl::unexpected(r.error());
      if (*r) n.steps.push_back(std::move(**r));
    }
  } else {
    return tl::unexpected(fmt::format("unsupported normalizer type '{}'", type));
  }
  return std::optional<Normalizer>(std::move(n));
}

// --- Pre-tokenisers: a normalised text into words ---

using WordSink = std::function<void(std::u32string_view)>;

// Cuts a text into words, either in one way or through a sequence of nested steps. The words
// handed on are views into the text passed to split, so they are valid no longer than that text. A
// default object hands on the whole text as one word.
struct PreTokenizer {
  enum class Kind { None, Bert, WhitespaceSplit, Split, Sequence } kind = Kind::None;
  // Split: what a delimiter is, and where it goes.
  enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous } behavior = Behavior::Removed;
  std::optional<DefinitionRegex> pattern;
  bool invert = false;
  std::vector<PreTokenizer> steps;

  // Hands each word of `s` to `word`, in order; empty words are never handed on.
  void split(std::u32string_view s, const WordSink& word) const {
    switch (kind) {
      case Kind::None:
        if (!s.empty()) word(s);
        return;
      case Kind::Bert:
      case Kind::WhitespaceSplit:
        split_at_spaces(s, kind == Kind::Bert, word);
        return;
      case Kind::Split:
        split_at_pattern(s, word);
        return;
      case Kind::Sequence:
        run_steps(0, s, word);
        return;
    }
  }

 private:
  // Every later step splits each piece the earlier ones made.
  void run_steps(std::size_t i, std::u32string_view s, const WordSink& word) const {
    if (i == steps.size()) {
      if (!s.empty()) word(s);
      return;
    }
    // Works depth first: a piece goes through all remaining steps before the next piece is cut,
    // which keeps the words in text order.
    steps[i].split(s, [&](std::u32string_view piece) { run_steps(i + 1, piece, word); });
  }

  // With `punctuation` set, "don't stop" gives "don", "'", "t" and "stop"; without it, "don't" and
  // "stop". White space is dropped, while a punctuation character becomes a word of its own.
  static void split_at_spaces(std::u32string_view s, bool punctuation, const WordSink& word) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char32_t c = s[i];
      if (is_rust_whitespace(c)) {
        if (i > start) word(s.substr(start, i - start));
        start = i + 1;
      } else if (punctuation && is_punctuation(c)) {
        if (i > start) word(s.substr(start, i - start));
        word(s.substr(i, 1));
        start = i + 1;
      }
    }
    if (s.size() > start) word(s.substr(start));
  }

  void split_at_pattern(std::u32string_view s, const WordSink& word) const {
    auto matches = pattern->find_matches(s);
    // Swapping the flags makes the pattern describe the words, and the text between its matches
    // becomes the delimiters.
    if (invert) {
      for (auto& m : matches) m.second = !m.second;
    }
    using Range = std::pair<std::size_t, std::size_t>;
    std::vector<Range> pieces;
    bool previous = false;
    // Take the ranges "a", "-", "-", "b" with both hyphens as matches. Removed gives "a", "b";
    // Isolated gives all four; Contiguous gives "a", "--", "b"; MergedWithPrevious gives "a-",
    // "-", "b"; MergedWithNext gives "a", "-", "-b".
    switch (behavior) {
      case Behavior::Removed:
        for (const auto& [r, is_match] : matches) {
          if (!is_match) pieces.push_back(r);
        }
        break;
      case Behavior::Isolated:
        for (const auto& m : matches) pieces.push_back(m.first);
        break;
      case Behavior::Contiguous:
        for (const auto& [r, is_match] : matches) {
          // `previous` starts as false, so a first range that is no match looks like a
          // continuation; the test for empty pieces stops it from extending a piece that does not
          // exist.
          if (is_match == previous && !pieces.empty()) pieces.back().second = r.second;
          else pieces.push_back(r);
          previous = is_match;
        }
        break;
      case Behavior::MergedWithPrevious:
        for (const auto& [r, is_match] : matches) {
          if (is_match && !previous && !pieces.empty()) pieces.back().second = r.second;
          else pieces.push_back(r);
          previous = is_match;
        }
        break;
      case Behavior::MergedWithNext:
        // Walks backwards so that the piece after a delimiter already exists when the delimiter
        // joins it; the pieces are then reversed into text order.
        for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
          const auto& [r, is_match] = *it;
          if (is_match && !previous && !pieces.empty()) pieces.back().first = r.first;
          else pieces.push_back(r);
          previous = is_match;
        }
        std::reverse(pieces.begin(), pieces.end());
        break;
    }
    for (auto [b, e] : pieces) {
      if (e > b) word(s.substr(b, e - b));
    }
  }
};

tl::expected<PreTokenizer, std::string> read_pre_tokenizer(const json& j) {
  PreTokenizer p;
  if (j.is_null()) return p;
  std::string type = j.value("type", "");
  if (type == "BertPreTokenizer") {
    p.kind = PreTokenizer::Kind::Bert;
  } else if (type == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::WhitespaceSplit;
  } else if (type == "Split") {
    p.kind = PreTokenizer::Kind::Split;
    auto pattern = read_pattern(j.at("pattern"));
    if (!pattern) return tl::unexpected(pattern.error());
    p.pattern = std::move(*pattern);
    p.invert = j.value("invert", false);
    static const std::pair<const char*, PreTokenizer::Behavior> behaviors[] = {
        {"Removed", PreTokenizer::Behavior::Removed},
        {"Isolated", PreTokenizer::Behavior::Isolated},
        {"MergedWithPrevious", PreTokenizer::Behavior::MergedWithPrevious},
        {"MergedWithNext", PreTokenizer::Behavior::MergedWithNext},
        {"Contiguous", PreTokenizer::Behavior::Contiguous},
    };
    std::string behavior = j.at("behavior").get<std::string>();
    auto it = std::find_if(std::begin(behaviors), std::end(behaviors),
                           [&](const auto& b) { return behavior == b.first; });
    // An unknown behaviour is refused, since falling back on another one would silently produce
    // different ids.
    if (it == std::end(behaviors)) return tl::unexpected(fmt::format("unsupported split behavior '{}'", behavior));
    p.behavior = it->second;
  } else if (type == "Sequence") {
    p.kind = PreTokenizer::Kind::Sequence;
    for (const auto& step : j.at("pretokenizers")) {
      auto r = read_pre_tokenizer(step);
      if (!r) return tl::unexpected(r.error());
      p.steps.push_back(std::move(*r));
    }
  } else {
    return tl::unexpected(fmt::format("unsupported pre_tokenizer type '{}'", type));
  }
  return p;
}

// --- Added tokens ---

struct AddedToken {
  std::uint32_t id = 0;
  std::u32string content;
  // `normalized` decides whether the token is sought after or before normalisation. `special` has
  // no effect on matching beyond setting the default of `normalized`.
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// A text split at the added tokens: pieces that are either an added token's id or plain text.
struct Piece {
  std::u32string text;
  // When set, the piece is finished: `text` is empty and later stages pass the id through
  // untouched.
  std::optional<std::uint32_t> id;
};

}  // namespace

// Everything the definition says, in the form the encoder needs. read_definition fills it once;
// after that set_truncation changes max_length and nothing else.
struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  PreTokenizer pre;
  Vocab vocab;
  std::uint32_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_chars_per_word = 100;
  // Raw tokens are matched against the text as given, normalized tokens against the normalised
  // text.
  std::vector<AddedToken> raw_tokens, normalized_tokens;
  // The special-token ids put before and after a single text.
  std::vector<std::uint32_t> before, after;
  // Padding as the file declares it.
  bool pad = false, pad_fixed = false, pad_left = false;
  // The length matters just with pad_fixed; a multiple of 0 means no rounding.
  std::size_t pad_length = 0, pad_multiple = 0;
  std::uint32_t pad_id = 0;
  // Counts the special ids as well as the text's own; empty means no truncation.
  std::optional<std::size_t> max_length;

  // Replaces each plain piece by the tokens found in it and the text between them. At each
  // position the longest fitting token wins, and of equally long ones the first listed.
  void split_added(const std::vector<AddedToken>& tokens, std::vector<Piece>& pieces) const {
    if (tokens.empty()) return;
    std::vector<Piece> out;
    for (auto& p : pieces) {
      if (p.id) {
        out.push_back(std::move(p));
        continue;
      }
      const std::u32string& s = p.text;
      std::size_t plain = 0, i = 0;
      while (i < s.size()) {
        const AddedToken* best = nullptr;
        for (const auto& t : tokens) {
          // An empty token would match everywhere and leave `i` where it is, so the outer loop
          // would never end.
          if (t.content.empty() || (best && t.content.size() <= best->content.size())) continue;
          if (s.compare(i, t.content.size(), t.content) != 0) continue;
          if (t.single_word) {
            std::size_t end = i + t.content.size();
            // With single_word, "cat" is found in "a cat." but not in "concat" or "cats".
            if ((i > 0 && is_word_char(s[i - 1])) || (end < s.size() && is_word_char(s[end]))) continue;
          }
          best = &t;
        }
        if (!best) {
          ++i;
          continue;
        }
        std::size_t start = i, end = i + best->content.size();
        // Surrounding white space is swallowed into the token. With lstrip and rstrip both set, a
        // token "<m>" in "a <m> b" leaves the plain pieces "a" and "b". Going left stops at
        // `plain`, so text already taken by an earlier token is not touched again.
        if (best->lstrip) {
          while (start > plain && is_rust_whitespace(s[start - 1])) --start;
        }
        if (best->rstrip) {
          while (end < s.size() && is_rust_whitespace(s[end])) ++end;
        }
        if (start > plain) out.push_back(Piece{s.substr(plain, start - plain), std::nullopt});
        out.push_back(Piece{{}, best->id});
        plain = i = end;
      }
      if (plain < s.size()) out.push_back(Piece{s.substr(plain), std::nullopt});
    }
    pieces = std::move(out);
  }

  // Takes the longest vocabulary entry that starts the word, then the longest prefixed entry for
  // what is left, and so on. If "play" and "##ing" are the longest that fit, "playing" gives their
  // two ids. `buf` comes from the caller so that its memory is reused from word to word.
  void word_piece(std::u32string_view word, std::vector<std::uint32_t>& ids, std::string& buf) const {
    // The limit counts characters, not bytes, and a longer word becomes a single unknown id
    // without any lookup.
    if (word.size() > max_chars_per_word) {
      ids.push_back(unk_id);
      return;
    }
    std::string bytes = encode(word);
    // Byte offset of each character boundary.
    std::vector<std::size_t> at;
    at.reserve(word.size() + 1);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      // Bytes of the form 10xxxxxx continue a character; any other byte starts one. For "é", bytes
      // C3 A9, the offsets are 0 and 2, so a candidate never cuts a character in half.
      if ((static_cast<unsigned char>(bytes[b]) & 0xC0) != 0x80) at.push_back(b);
    }
    at.push_back(bytes.size());
    std::size_t mark = ids.size();
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (end > start) {
        std::string_view sub(bytes.data() + at[start], at[end] - at[start]);
        Vocab::const_iterator it;
        if (start > 0) {
          buf.assign(prefix);
          buf.append(sub);
          it = vocab.find(std::string_view(buf));
        } else {
          it = vocab.find(sub);
        }
        if (it != vocab.end()) {
          found = it->second;
          break;
        }
        --end;
      }
      if (!found) {
        // One part without a match makes the whole word unknown: the ids already added for it are
        // taken back and replaced by one unknown id.
        ids.resize(mark);
        ids.push_back(unk_id);
        return;
      }
      ids.push_back(*found);
      start = end;
    }
  }

  Encoding encode_one(std::string_view text) const {
    std::vector<Piece> pieces{Piece{decode(text), std::nullopt}};
    // Comes before normalisation so that a token such as "[CLS]" is found in its exact spelling,
    // before lowercasing could change it.
    split_added(raw_tokens, pieces);
    if (normalizer) {
      for (auto& p : pieces) {
        if (!p.id) normalizer->apply(p.text);
      }
    }
    split_added(normalized_tokens, pieces);
    std::vector<std::uint32_t> ids;
    std::string buf;
    for (const auto& p : pieces) {
      if (p.id) {
        ids.push_back(*p.id);
        continue;
      }
      pre.split(p.text, [&](std::u32string_view w) { word_piece(w, ids, buf); });
    }
    if (max_length) {
      // Cannot wrap below zero: set_truncation refuses a max_length smaller than the special ids,
      // whose number is fixed after loading. With a max_length of 128 and one id on each side, 126
      // of the text's ids stay, and the end is cut off.
      std::size_t room = *max_length - before.size() - after.size();
      if (ids.size() > room) ids.resize(room);
    }
    Encoding e;
    e.ids.reserve(ids.size() + before.size() + after.size());
    e.ids.insert(e.ids.end(), before.begin(), before.end());
    e.ids.insert(e.ids.end(), ids.begin(), ids.end());
    e.ids.insert(e.ids.end(), after.begin(), after.end());
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
  }

  // Brings the encodings up to one target length, with mask 0 on the padding. An encoding already
  // longer than a fixed target is left as it is, not shortened.
  void pad_batch(std::vector<Encoding>& batch) const {
    if (!pad || batch.empty()) return;
    std::size_t target = pad_length;
    if (!pad_fixed) {
      target = 0;
      for (const auto& e : batch) target = std::max(target, e.size());
    }
    // Rounds up to the next multiple: a target of 13 with a multiple of 8 has remainder 5 and
    // becomes 16.
    if (pad_multiple > 0 && target % pad_multiple != 0) target += pad_multiple - target % pad_multiple;
    for (auto& e : batch) {
      if (e.size() >= target) continue;
      std::size_t n = target - e.size();
      if (pad_left) {
        e.ids.insert(e.ids.begin(), n, pad_id);
        e.attention_mask.insert(e.attention_mask.begin(), n, 0);
      } else {
        e.ids.insert(e.ids.end(), n, pad_id);
        e.attention_mask.insert(e.attention_mask.end(), n, 0);
      }
    }
  }
};

namespace {

tl::expected<std::vector<std::uint32_t>, std::string> special_ids(const json& specials, const std::string& name) {
  auto it = specials.find(name);
  if (it == specials.end()) return tl::unexpected(fmt::format("missing special token '{}' in template", name));
  return it->at("ids").get<std::vector<std::uint32_t>>();
}

tl::expected<void, std::string> read_post_processor(const json& j, Tokenizer::Impl& impl) {
  if (j.is_null()) return {};
  std::string type = j.value("type", "");
  if (type == "BertProcessing") {
    // "cls" and "sep" are pairs of token text and id; element 1 is the id.
    impl.before = {j.at("cls").at(1).get<std::uint32_t>()};
    impl.after = {j.at("sep").at(1).get<std::uint32_t>()};
    return {};
  }
  if (type != "TemplateProcessing") return tl::unexpected(fmt::format("unsupported post_processor type '{}'", type));
  const json& specials = j.at("special_tokens");
  // The position relative to the Sequence item decides the side: in "[CLS]", sequence, "[SEP]" the
  // first goes before the text and the second after it. One special token may contribute several
  // ids.
  bool seen_sequence = false;
  for (const auto& item : j.at("single")) {
    if (item.contains("Sequence")) {
      seen_sequence = true;
      continue;
    }
    auto ids = special_ids(specials, item.at("SpecialToken").at("id").get<std::string>());
    if (!ids) return tl::unexpected(ids.error());
    auto& side = seen_sequence ? impl.after : impl.before;
    side.insert(side.end(), ids->begin(), ids->end());
  }
  return {};
}

tl::expected<void, std::string> read_padding(const json& j, Tokenizer::Impl& impl) {
  if (j.is_null()) return {};
  impl.pad = true;
  const json& strategy = j.at("strategy");
  if (strategy.is_object() && strategy.contains("Fixed")) {
    impl.pad_fixed = true;
    impl.pad_length = strategy.at("Fixed").get<std::size_t>();
  } else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest")) {
    return tl::unexpected(fmt::format("unsupported padding strategy {}", strategy.dump()));
  }
  // Any direction other than "Left", or none at all, pads on the right.
  impl.pad_left = j.value("direction", "Right") == "Left";
  auto m = j.find("pad_to_multiple_of");
  if (m != j.end() && !m->is_null()) impl.pad_multiple = m->get<std::size_t>();
  impl.pad_id = j.value("pad_id", 0u);
  return {};
}

// Reads the parts in the order they depend on each other: the unknown id needs the vocabulary, and
// the normalized tokens need the normaliser. On an error `impl` may be half filled, and from_json
// then discards it.
tl::expected<void, std::string> read_definition(const json& root, Tokenizer::Impl& impl) {
  const json& model = root.at("model");
  std::string type = model.value("type", "");
  if (type != "WordPiece") return tl::unexpected(fmt::format("unsupported model type '{}'", type));
  for (const auto& [token, id] : model.at("vocab").items()) impl.vocab.emplace(token, id.get<std::uint32_t>());
  std::string unk = model.value("unk_token", "[UNK]");
  auto unk_it = impl.vocab.find(unk);
  // word_piece falls back on this id for words it cannot match, so a definition without it is
  // refused at loading.
  if (unk_it == impl.vocab.end()) return tl::unexpected(fmt::format("WordPiece error: Missing {} token from the vocabulary", unk));
  impl.unk_id = unk_it->second;
  impl.prefix = model.value("continuing_subword_prefix", "##");
  impl.max_chars_per_word = model.value("max_input_chars_per_word", std::size_t{100});

  if (auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const auto& a : *added) {
      AddedToken t;
      t.id = a.at("id").get<std::uint32_t>();
      t.content = decode(a.at("content").get<std::string>());
      t.single_word = a.value("single_word", false);
      t.lstrip = a.value("lstrip", false);
      t.rstrip = a.value("rstrip", false);
      t.special = a.value("special", false);
      // When the definition is silent, special tokens are matched in the raw text and ordinary
      // added tokens in the normalised text.
      t.normalized = a.value("normalized", !t.special);
      (t.normalized ? impl.normalized_tokens : impl.raw_tokens).push_back(std::move(t));
    }
  }
  auto norm = read_normalizer(root.value("normalizer", json()));
  if (!norm) return tl::unexpected(norm.error());
  impl.normalizer = std::move(*norm);
  // Tokens matched after normalisation are compared in their normalised form.
  if (impl.normalizer) {
    // With a lowercasing normaliser a token "Foo" has to be stored as "foo", or it would never
    // match the lowered text.
    for (auto& t : impl.normalized_tokens) impl.normalizer->apply(t.content);
  }
  auto pre = read_pre_tokenizer(root.value("pre_tokenizer", json()));
  if (!pre) return tl::unexpected(pre.error());
  impl.pre = std::move(*pre);
  if (auto r = read_post_processor(root.value("post_processor", json()), impl); !r) return r;
  return read_padding(root.value("padding", json()), impl);
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here, where Impl is complete, because destroying
// a unique_ptr needs the full type.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

tl::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected(fmt::format("cannot read {}", path.string()));
  return from_json(buf.str());
}

tl::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto impl = std::make_unique<Impl>();
  // Errors arrive in two ways, as returned strings for unsupported content and as JSON exceptions
  // for bad syntax or missing fields; callers see both as a string.
  try {
    json root = json::parse(json_text);
    if (auto r = read_definition(root, *impl); !r) return tl::unexpected(r.error());
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return Tokenizer(std::move(impl));
}

tl::expected<void, std::string> Tokenizer::set_truncation(std::size_t max_length) {
  std::size_t added = impl_->before.size() + impl_->after.size();
  // A max_length equal to the number of special ids is allowed and leaves no room for text, so
  // encodings then hold the special ids alone.
  if (max_length < added) {
    return tl::unexpected(
        fmt::format("Truncation error: max_length {} is smaller than the {} special tokens", max_length, added));
  }
  impl_->max_length = max_length;
  return {};
}

tl::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  // Sized up front so that each parallel task writes its own slot; this needs no lock and keeps
  // results in input order.
  std::vector<Encoding> out(texts.size());
  // Long batches are spread over the data-parallel pool; each text is encoded on its own.
  if (texts.size() >= 8) {
    tbb::parallel_for(std::size_t{0}, texts.size(), [&](std::size_t i) { out[i] = impl_->encode_one(texts[i]); });
  } else {
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = impl_->encode_one(texts[i]);
  }
  // Has to wait until all texts are encoded, since the longest one can set the common length.
  impl_->pad_batch(out);
  return out;
}

}  // namespace qor::local_embed
