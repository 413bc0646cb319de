/*
 * Turns a search pattern into the trigrams used to pick candidate files. Parser builds a tree of
 * RegexNode from a regex, plan_query reads from it the literals that must all occur (`required`)
 * and the sets of which one member must occur (`groups`), and compile_plan cuts both into trigram
 * keys with masks. A plain literal skips the tree. A part that yields no literal of three bytes
 * adds no demand, and a regex that cannot be parsed gives an empty plan, which demands nothing.
 */
#include "search_index/query.h"

#include <algorithm>
#include <set>

#include "search_index/trigram.h"
#include "support/text.h"

namespace qor::search_index {

namespace {

using Kind = RegexNode::Kind;

// Groups nested deeper than this make the parse fail, which bounds the parser's recursion through
// `group` and `alternation`.
constexpr std::size_t kMaxDepth = 250;

RegexNode leaf(Kind kind, std::string literal = {}) {
  RegexNode n;
  n.kind = kind;
  n.literal = std::move(literal);
  return n;
}

// Recursive descent over the pattern. Any construct it does not fully understand sets `failed`, and
// the caller then plans nothing: reading too many files is slow, missing one is wrong.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<RegexNode> parse() {
    RegexNode n = alternation(0);
    // `concat` stops at a ')' without consuming it. In "ab)c" the parse therefore ends at position
    // 2 of 4, and the leftover text marks the pattern as not understood.
    if (failed_ || pos_ != s_.size()) return std::nullopt;
    return n;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  // A single branch is returned without a wrapper. An empty branch, as in "foo|", is kept as an
  // Empty node, because it means the other branches need not occur.
  RegexNode alternation(std::size_t depth) {
    if (depth > kMaxDepth) {
      failed_ = true;
      return {};
    }
    std::vector<RegexNode> branches;
    branches.push_back(concat(depth));
    while (!failed_ && !at_end() && peek() == '|') {
      ++pos_;
      branches.push_back(concat(depth));
    }
    if (branches.size() == 1) return std::move(branches[0]);
    RegexNode n;
    n.kind = Kind::Alternation;
    n.children = std::move(branches);
    return n;
  }

  // Reads one atom at a time so that a repetition binds to the last character alone: "abc+d"
  // becomes the literal "ab", a repetition of "c", and the literal "d".
  RegexNode concat(std::size_t depth) {
    std::vector<RegexNode> items;
    while (!failed_ && !at_end() && peek() != '|' && peek() != ')') {
      RegexNode a = atom(depth);
      if (failed_) break;
      a = repetitions(std::move(a));
      if (failed_) break;
      // Adjacent characters form one literal.
      if (a.kind == Kind::Literal && !items.empty() && items.back().kind == Kind::Literal) {
        items.back().literal += a.literal;
      } else {
        items.push_back(std::move(a));
      }
    }
    if (items.empty()) return leaf(Kind::Empty);
    if (items.size() == 1) return std::move(items[0]);
    RegexNode n;
    n.kind = Kind::Concat;
    n.children = std::move(items);
    return n;
  }

  // Fails without a digit and above 100000, long before the sum could overflow.
  bool read_number(std::uint32_t& out) {
    std::size_t start = pos_;
    std::uint64_t v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
      if (v > 100000) return false;
      ++pos_;
    }
    out = static_cast<std::uint32_t>(v);
    return pos_ > start;
  }

  // Wraps `sub` once per operator, so stacked operators nest. Only the minimum is kept: "a{2,5}"
  // gives 2, and the upper bound is read just to get past it. A brace without a leading number, as
  // in "{,5}", fails the parse.
  RegexNode repetitions(RegexNode sub) {
    while (!at_end()) {
      std::uint32_t min = 0;
      const char c = peek();
      if (c == '*' || c == '?') {
        min = 0;
        ++pos_;
      } else if (c == '+') {
        min = 1;
        ++pos_;
      } else if (c == '{') {
        ++pos_;
        std::uint32_t max = 0;
        if (!read_number(min)) return fail();
        if (!at_end() && peek() == ',') {
          ++pos_;
          if (!at_end() && peek() != '}' && !read_number(max)) return fail();
        }
        if (at_end() || peek() != '}') return fail();
        ++pos_;
      } else {
        break;
      }
      // A repeated anchor such as "^*" is refused, as is a repeated empty item.
      if (sub.kind == Kind::Empty || sub.kind == Kind::Look) return fail();
      // Lazy or possessive suffix: the same text is matched either way.
      if (!at_end() && (peek() == '?' || peek() == '+')) ++pos_;
      RegexNode n;
      n.kind = Kind::Repetition;
      n.min = min;
      n.children.push_back(std::move(sub));
      sub = std::move(n);
    }
    return sub;
  }

  RegexNode fail() {
    failed_ = true;
    return {};
  }

  // The caller must have checked that input is left, since `peek` does not.
  RegexNode atom(std::size_t depth) {
    const char c = peek();
    switch (c) {
      case '(':
        return group(depth);
      case '[':
        return char_class();
      case '.':
        ++pos_;
        return leaf(Kind::Class);
      case '^':
      case '$':
        ++pos_;
        return leaf(Kind::Look);
      case '\\':
        return escape();
      case '*':
      case '+':
      case '?':
      case '{':
      case ')':
        return fail();
      default:
        return utf8_char();
    }
  }

  // Takes a whole character, so that a following operator repeats all its bytes and not just the
  // last.
  RegexNode utf8_char() {
    const auto lead = static_cast<unsigned char>(peek());
    // The lead byte gives the length: 0xC3 starts a two-byte character. A stray continuation byte
    // gets 0 and fails, as does a character cut off by the end of the pattern.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos_ + len > s_.size()) return fail();
    for (std::size_t i = 1; i < len; ++i) {
      if ((static_cast<unsigned char>(s_[pos_ + i]) & 0xC0) != 0x80) return fail();
    }
    RegexNode n = leaf(Kind::Literal, std::string(s_.substr(pos_, len)));
    pos_ += len;
    return n;
  }

  // Plain, named and non-capturing groups all become a Capture node, since the plan needs only
  // what is inside. Names are skipped unread up to '>'. "(?<=" and "(?<!" are kept out of the
  // named case and fall through to the refusal below.
  RegexNode group(std::size_t depth) {
    ++pos_;  // '('
    if (s_.substr(pos_).starts_with("?:")) {
      pos_ += 2;
    } else if (s_.substr(pos_).starts_with("?P<") || (s_.substr(pos_).starts_with("?<") && pos_ + 2 < s_.size() &&
                                                      s_[pos_ + 2] != '=' && s_[pos_ + 2] != '!')) {
      const auto close = s_.find('>', pos_);
      if (close == std::string_view::npos) return fail();
      pos_ = close + 1;
    } else if (!at_end() && peek() == '?') {
      // Inline flags (case, verbose mode, ...), look-around and the like change what the literals
      // mean: plan nothing.
      return fail();
    }
    RegexNode inner = alternation(depth + 1);
    if (failed_ || at_end() || peek() != ')') return fail();
    ++pos_;
    RegexNode n;
    n.kind = Kind::Capture;
    n.children.push_back(std::move(inner));
    return n;
  }

  // Skipped as a whole. Only flat classes with POSIX names are understood: a '[' inside means a
  // nested class in some dialects and a plain byte in others.
  RegexNode char_class() {
    ++pos_;  // '['
    if (!at_end() && peek() == '^') ++pos_;
    // A ']' in first place is a member of the class, not its end, so "[]a]" is one class.
    if (!at_end() && peek() == ']') ++pos_;
    while (!at_end() && peek() != ']') {
      if (peek() == '\\') {
        // Keeps an escaped ']' from closing the class. A trailing backslash moves `pos_` past the
        // end, which `at_end` allows for and the check after the loop turns into a failure.
        pos_ += 2;
        continue;
      }
      if (peek() == '[') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') {
          const auto close = s_.find(":]", pos_ + 2);
          if (close == std::string_view::npos) return fail();
          pos_ = close + 2;
          continue;
        }
        return fail();
      }
      ++pos_;
    }
    if (at_end()) return fail();
    ++pos_;  // ']'
    return leaf(Kind::Class);
  }

  RegexNode escape() {
    ++pos_;  // '\'
    if (at_end()) return fail();
    const char c = peek();
    ++pos_;
    switch (c) {
      case 't':
        return leaf(Kind::Literal, "\t");
      case 'n':
        return leaf(Kind::Literal, "\n");
      case 'r':
        return leaf(Kind::Literal, "\r");
      case 'f':
        return leaf(Kind::Literal, "\f");
      case 'v':
        return leaf(Kind::Literal, "\v");
      case 'a':
        return leaf(Kind::Literal, "\a");
      case 'x':
        return hex_escape();
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'h':
      case 'H':
      case 'N':
      case 'R':
        // These stand for no fixed text, so they split literals: "foo\dbar" leaves "foo" and
        // "bar".
        return leaf(Kind::Class);
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
      case '<':
      case '>':
        // Look nodes match no bytes, yet they also end the literal before them.
        return leaf(Kind::Look);
      case 'p':
      case 'P':
        // Accepts both the braced form and the one-letter form, such as \pL.
        if (!at_end() && peek() == '{') {
          const auto close = s_.find('}', pos_);
          if (close == std::string_view::npos) return fail();
          pos_ = close + 1;
        } else if (!at_end()) {
          ++pos_;
        }
        return leaf(Kind::Class);
      default:
        break;
    }
    // Made unsigned because isalnum is undefined for negative values. "\." yields ".", while "\1"
    // and "\Q" fail.
    const auto u = static_cast<unsigned char>(c);
    // Escaped punctuation stands for itself; any other escape is not understood.
    if (u < 0x80 && !std::isalnum(u) && c != ' ' && c != '#' && c != '\n') {
      return leaf(Kind::Literal, std::string(1, c));
    }
    return fail();
  }

  // Reads "\x41" or "\x{41}", both "A". The value is taken as a code point and stored as UTF-8, so
  // "\x{E9}" gives the two bytes C3 A9.
  RegexNode hex_escape() {
    std::uint32_t cp = 0;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (!at_end() && peek() == '{') {
      ++pos_;
      std::size_t digits = 0;
      while (!at_end() && peek() != '}') {
        const int v = hex(peek());
        // Six digits at most keep `cp` below 2^24, so the multiplication cannot overflow.
        if (v < 0 || ++digits > 6) return fail();
        cp = cp * 16 + static_cast<std::uint32_t>(v);
        ++pos_;
      }
      if (at_end() || digits == 0) return fail();
      ++pos_;
    } else {
      for (int i = 0; i < 2; ++i) {
        if (at_end()) return fail();
        const int v = hex(peek());
        if (v < 0) return fail();
        cp = cp * 16 + static_cast<std::uint32_t>(v);
        ++pos_;
      }
    }
    // Surrogates and values above the Unicode range have no UTF-8 form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
    std::string bytes;
    text::append_utf8(bytes, cp);
    return leaf(Kind::Literal, bytes);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Under Unicode case folding, k and s have partners outside ASCII (the Kelvin sign, the long s)
// whose bytes never form the ASCII trigrams, and a letter outside ASCII (written as an escape in an
// ASCII pattern) has partners whose bytes differ from its own: a case-insensitive literal is cut
// at those characters.
std::vector<std::string> pieces_without_unicode_folds(const std::string& literal) {
  // Starts with one empty piece, and each cut opens another: "password" falls into "pa", "" and
  // "word". Only "word" has the three bytes a trigram needs.
  std::vector<std::string> out(1);
  for (char c : literal) {
    if (c == 'k' || c == 'K' || c == 's' || c == 'S' || static_cast<unsigned char>(c) >= 0x80) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  std::erase_if(out, [](const std::string& p) { return p.size() < 3; });
  return out;
}

// Each surviving piece of a required literal is required in its own right. In a group every
// literal must keep a piece: with "foo" and "task", the second leaves only "ta", so the whole
// group is dropped.
QueryPlan without_unicode_folds(const QueryPlan& plan) {
  QueryPlan out;
  for (const auto& lit : plan.required) {
    for (auto& piece : pieces_without_unicode_folds(lit)) out.required.push_back(std::move(piece));
  }
  for (const auto& group : plan.groups) {
    std::vector<std::string> members;
    bool whole = true;
    for (const auto& lit : group) {
      auto pieces = pieces_without_unicode_folds(lit);
      if (pieces.empty()) {
        // One branch can no longer be told apart: the group says nothing.
        whole = false;
        break;
      }
      // Every piece is in every match of this branch; the longest is the most selective.
      members.push_back(*std::max_element(pieces.begin(), pieces.end(),
                                          [](const auto& a, const auto& b) { return a.size() < b.size(); }));
    }
    if (whole) out.groups.push_back(std::move(members));
  }
  return out;
}

}  // namespace

std::optional<RegexNode> parse_regex(std::string_view source) { return Parser(source).parse(); }

// Returns literals of which each match holds at least one, or nullopt if that cannot be promised.
// For "foo(bar|x)" the group gives nullopt because "x" is too short, and the result is "foo"
// alone.
std::optional<std::vector<std::string>> alternative_literals(const RegexNode& node) {
  switch (node.kind) {
    case Kind::Literal:
      if (node.literal.size() >= 3) return std::vector<std::string>{node.literal};
      return std::nullopt;
    case Kind::Repetition:
      // The repeated part may be absent, so its literals prove nothing.
      if (node.min == 0) return std::nullopt;
      return alternative_literals(node.children[0]);
    case Kind::Capture:
      return alternative_literals(node.children[0]);
    case Kind::Concat: {
      // Every child is part of the match, so one child's set would do; joining them all only
      // loosens the demand.
      std::optional<std::vector<std::string>> out;
      for (const auto& child : node.children) {
        if (auto lits = alternative_literals(child)) {
          if (!out) out.emplace();
          out->insert(out->end(), lits->begin(), lits->end());
        }
      }
      return out;
    }
    case Kind::Alternation: {
      if (node.children.empty()) return std::nullopt;
      std::vector<std::string> out;
      for (const auto& child : node.children) {
        auto lits = alternative_literals(child);
        // A match could come through this branch and hold none of the other branches' literals.
        if (!lits) return std::nullopt;
        out.insert(out.end(), lits->begin(), lits->end());
      }
      return out;
    }
    case Kind::Empty:
    case Kind::Class:
    case Kind::Look:
      return std::nullopt;
  }
  return std::nullopt;
}

// Collects what all matches share. For "foo(bar|bazz)+qux" the result is "foo" and "qux" as
// required and one group of "bar" and "bazz".
QueryPlan plan_query(const RegexNode& node) {
  QueryPlan plan;
  switch (node.kind) {
    case Kind::Literal:
      if (node.literal.size() >= 3) plan.required.push_back(node.literal);
      break;
    case Kind::Repetition:
      // One or more rounds contain at least one full match of the child, so its plan carries over.
      if (node.min > 0) plan = plan_query(node.children[0]);
      break;
    case Kind::Capture:
      plan = plan_query(node.children[0]);
      break;
    case Kind::Concat:
      for (const auto& child : node.children) {
        // All children occur in a match, so their demands add up. Repeated literals may stay;
        // compile_plan lists each key once.
        QueryPlan sub = plan_query(child);
        plan.required.insert(plan.required.end(), sub.required.begin(), sub.required.end());
        plan.groups.insert(plan.groups.end(), sub.groups.begin(), sub.groups.end());
      }
      break;
    case Kind::Alternation: {
      std::vector<std::string> group;
      for (const auto& child : node.children) {
        auto lits = alternative_literals(child);
        // "foo|ab" ends here with an empty plan, as "ab" is too short to be looked up.
        if (!lits) return {};
        group.insert(group.end(), lits->begin(), lits->end());
      }
      if (!group.empty()) plan.groups.push_back(std::move(group));
      break;
    }
    case Kind::Empty:
    case Kind::Class:
    case Kind::Look:
      break;
  }
  return plan;
}

QueryPlan plan_pattern(const PatternText& pattern) {
  // Tests the pattern as written. A regex with "\x{E9}" is ASCII text and passes; its letter is
  // cut out later, by without_unicode_folds.
  if (pattern.case_insensitive &&
      std::any_of(pattern.text.begin(), pattern.text.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; })) {
    return {};
  }
  if (pattern.kind == PatternText::Kind::Literal) {
    QueryPlan plan;
    // A shorter literal has no trigram, so the plan stays empty.
    if (pattern.text.size() >= 3) plan.required.push_back(pattern.text);
    return plan;
  }
  auto tree = parse_regex(pattern.text);
  if (!tree) return {};
  QueryPlan plan = plan_query(*tree);
  return pattern.case_insensitive ? without_unicode_folds(plan) : plan;
}

TrigramQuery compile_plan(const QueryPlan& plan) {
  TrigramQuery q;
  for (const auto& lit : plan.required) {
    for (const auto& [key, mask] : literal_trigrams(lit)) {
      auto [it, inserted] = q.required_masks.emplace(key, mask);
      // Every required literal is in every match, so each one's byte constraint holds on its own.
      if (inserted) {
        // Listed on first sight only: "foobar" and "foobaz" share three trigrams, which are not
        // looked up twice.
        q.required_trigrams.push_back(key);
      } else {
        it->second |= mask;
      }
    }
  }
  for (const auto& group : plan.groups) {
    // Masks are merged within one group and not across groups, because each group is a demand of
    // its own. The merged keys no longer tell which literal they came from.
    GroupQuery g;
    for (const auto& lit : group) {
      for (const auto& [key, mask] : literal_trigrams(lit)) {
        auto [it, inserted] = g.masks.emplace(key, mask);
        // A match holds only one literal of the group: when any literal leaves the following byte
        // open (its last window), the merged key must leave it open too.
        if (!inserted) it->second = (it->second == 0 || mask == 0) ? 0 : (it->second | mask);
      }
    }
    // Taken from the merged masks, so each key appears once in the group.
    for (const auto& [key, mask] : g.masks) g.keys.push_back(key);
    q.group_queries.push_back(std::move(g));
  }
  return q;
}

TrigramQuery build_query(const PatternText& pattern) { return compile_plan(plan_pattern(pattern)); }

}  // namespace qor::search_index
