#include "bash_rewrite/basic_regex.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qor::bash_rewrite {

namespace {

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the last piece written allows next.
enum class Prev : std::uint8_t {
  Start,       // start of the expression, a group or an alternative: "*" is plain, "^" anchors
  Anchor,      // the leading "^": "*" is plain, no other repetition
  Atom,        // something a repetition may follow
  Repeated,    // an atom with its repetition: GNU stacks a second one in ways not carried over
  ZeroWidth,   // "\b", "\<", "$" and the like: nothing repeats them
};

class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) { out_.reserve(in.size() + 8); }

  std::optional<TranslatedRegex> run() {
    start_alternative();
    while (pos_ < in_.size()) {
      if (!step()) return std::nullopt;
    }
    if (depth_ != 0) return std::nullopt;
    end_alternative();
    return TranslatedRegex{std::move(out_), word_edges_};
  }

 private:
  bool step() {
    const char c = in_[pos_];
    // grep reads a line feed as the end of one pattern and the start of another.
    if (c == '\n') return false;
    if (c == '\\') return escape();
    ++pos_;
    switch (c) {
      case '*':
        if (prev_ == Prev::Start || prev_ == Prev::Anchor) return literal('*');
        return repeat("*");
      case '^':
        if (prev_ != Prev::Start) return literal('^');
        out_ += '^';
        prev_ = Prev::Anchor;
        return true;
      case '$':
        if (!at_alternative_end()) return literal('$');
        out_ += '$';
        prev_ = Prev::ZeroWidth;
        return true;
      case '.':
        out_ += '.';
        prev_ = Prev::Atom;
        word_before_ = false;
        return true;
      case '[':
        return bracket();
      default:
        return literal(c);
    }
  }

  bool escape() {
    if (pos_ + 1 >= in_.size()) return false;  // grep: trailing backslash
    const char d = in_[pos_ + 1];
    pos_ += 2;
    switch (d) {
      case '|':
        if (depth_ == 0) end_alternative();
        out_ += '|';
        prev_ = Prev::Start;
        if (depth_ == 0) start_alternative();
        return true;
      case '(':
        out_ += '(';
        ++depth_;
        prev_ = Prev::Start;
        return true;
      case ')':
        if (depth_ == 0) return false;
        --depth_;
        out_ += ')';
        prev_ = Prev::Atom;
        word_before_ = false;
        return true;
      case '{':
        return interval();
      case '+':
        return repeat("+");
      case '?':
        return repeat("?");
      case '<':
        // A word boundary followed by a word character is a word's start; anything else after it
        // would need look-ahead.
        if (!plain_word_char_follows()) return false;
        out_ += "\\b";
        prev_ = Prev::ZeroWidth;
        return true;
      case '>':
        if (prev_ != Prev::Atom || !word_before_) return false;
        out_ += "\\b";
        prev_ = Prev::ZeroWidth;
        return true;
      case 'w':
      case 'S':
        out_ += '\\';
        out_ += d;
        prev_ = Prev::Atom;
        word_before_ = false;
        return true;
      // The tool's text runs on past line ends, where grep's lines stop: whatever may match a line
      // feed leaves it out.
      case 'W':
        out_ += "[^\\w\\n]";
        prev_ = Prev::Atom;
        word_before_ = false;
        return true;
      case 's':
        out_ += "[^\\S\\n]";
        prev_ = Prev::Atom;
        word_before_ = false;
        return true;
      case 'b':
      case 'B':
        out_ += '\\';
        out_ += d;
        prev_ = Prev::ZeroWidth;
        return true;
      case '.':
      case '*':
      case '[':
      case ']':
      case '^':
      case '$':
      case '\\':
        return literal(d);
      default:
        // Back-references, "\`", "\'" and the escapes grep calls stray.
        return false;
    }
  }

  bool literal(char c) {
    static constexpr std::string_view kSpecial = ".[]{}()*+?|^$\\";
    if (kSpecial.find(c) != std::string_view::npos) out_ += '\\';
    out_ += c;
    prev_ = Prev::Atom;
    word_before_ = is_word_byte(c);
    return true;
  }

  bool repeat(std::string_view op) {
    if (prev_ != Prev::Atom) return false;
    out_ += op;
    prev_ = Prev::Repeated;
    word_before_ = false;
    return true;
  }

  // After "\{": "m\}", "m,\}", "m,n\}" or ",n\}".
  bool interval() {
    if (prev_ != Prev::Atom) return false;
    auto number = [&](std::string& digits) {
      while (pos_ < in_.size() && is_digit(in_[pos_]) && digits.size() < 6) digits += in_[pos_++];
      return pos_ >= in_.size() || !is_digit(in_[pos_]);
    };
    std::string low, high;
    if (!number(low)) return false;
    bool comma = false;
    if (pos_ < in_.size() && in_[pos_] == ',') {
      comma = true;
      ++pos_;
      if (!number(high)) return false;
    }
    if (in_.substr(pos_, 2) != "\\}") return false;
    pos_ += 2;
    if (low.empty() && high.empty()) return false;
    if (!low.empty() && !high.empty() && std::stoul(low) > std::stoul(high)) return false;
    std::string op = "{" + (low.empty() ? std::string("0") : low);
    if (comma) op += "," + high;
    op += "}";
    return repeat(op);
  }

  // Inside a bracket expression a backslash is a plain character and "]" right after the opening
  // (or after "^") is a member. A negated set never takes the line feed, which grep never sees;
  // a set that would take it otherwise (a control character, [:space:], [:cntrl:]) is not carried.
  bool bracket() {
    std::string set = "[";
    const bool negated = pos_ < in_.size() && in_[pos_] == '^';
    if (negated) {
      set += '^';
      ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == ']') {
      set += "\\]";
      ++pos_;
    }
    while (true) {
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      if (c == '[' && pos_ + 1 < in_.size() && (in_[pos_ + 1] == ':' || in_[pos_ + 1] == '=' || in_[pos_ + 1] == '.')) {
        if (in_[pos_ + 1] != ':') return false;  // equivalence classes and collating symbols
        const std::size_t end = in_.find(":]", pos_ + 2);
        if (end == std::string_view::npos) return false;
        const std::string_view name = in_.substr(pos_ + 2, end - pos_ - 2);
        if (!known_class(name)) return false;
        if (!negated && (name == "space" || name == "cntrl")) return false;
        set += "[:";
        set += name;
        set += ":]";
        pos_ = end + 2;
        continue;
      }
      if (c == '\\' || c == '[' || c == '^') set += '\\';
      set += c;
      ++pos_;
    }
    if (negated) set += "\\n";
    set += ']';
    out_ += set;
    prev_ = Prev::Atom;
    word_before_ = false;
    return true;
  }

  static bool known_class(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kClasses = {
        "alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "xdigit"};
    for (std::string_view k : kClasses) {
      if (k == name) return true;
    }
    return false;
  }

  // Whether the top-level alternative starting (or ending) here has a plain word character at its
  // edge; see TranslatedRegex::word_edges.
  void start_alternative() { word_edges_ = word_edges_ && plain_word_char_follows(); }
  void end_alternative() { word_edges_ = word_edges_ && prev_ == Prev::Atom && word_before_; }

  // "$" anchors only at the end of the expression, of a group or of an alternative.
  bool at_alternative_end() const {
    const std::string_view rest = in_.substr(pos_);
    return rest.empty() || rest.starts_with("\\)") || rest.starts_with("\\|");
  }

  // A plain ASCII word character comes next, and nothing may make it optional.
  bool plain_word_char_follows() const {
    if (pos_ >= in_.size() || !is_word_byte(in_[pos_])) return false;
    const std::string_view after = in_.substr(pos_ + 1);
    return !after.starts_with('*') && !after.starts_with("\\?") && !after.starts_with("\\{");
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  int depth_ = 0;
  Prev prev_ = Prev::Start;
  bool word_before_ = false;  // the last atom is one plain ASCII word character
  bool word_edges_ = true;
};

}  // namespace

std::optional<TranslatedRegex> translate_basic_regex(std::string_view bre) { return Translator(bre).run(); }

}  // namespace qor::bash_rewrite
