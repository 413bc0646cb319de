// ScopeChain: the names of a symbol's enclosing containers, outermost first, read like a vector.
//
// A chain is a prefix of a shared list of names, so the chains of a file's nested scopes share
// one list: a file nested a thousand levels deep holds a thousand names, not half a million, and
// extracting it costs time linear in its size. Copies share; `push_back` copies the prefix first
// unless this chain alone holds the list and ends at its end.
//
// Threading: a chain is a value; copies may be read from any thread. Only the holder of a chain
// changes it, and `extended` never changes a name another chain can see.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qor::parser {

class ScopeChain {
 public:
  using value_type = std::string;
  using const_iterator = const std::string*;
  using iterator = const_iterator;

  ScopeChain() = default;
  ScopeChain(std::vector<std::string> names)  // NOLINT: a list of names is a chain
      : names_(names.empty() ? nullptr : std::make_shared<std::vector<std::string>>(std::move(names))),
        size_(names_ ? names_->size() : 0) {}
  ScopeChain(std::initializer_list<std::string> names) : ScopeChain(std::vector<std::string>(names)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](std::size_t i) const { return (*names_)[i]; }
  const std::string& front() const { return (*names_)[0]; }
  const std::string& back() const { return (*names_)[size_ - 1]; }
  const_iterator begin() const { return names_ ? names_->data() : nullptr; }
  const_iterator end() const { return names_ ? names_->data() + size_ : nullptr; }
  std::vector<std::string> names() const { return std::vector<std::string>(begin(), end()); }

  void push_back(std::string name) {
    if (!names_ || names_.use_count() > 1 || size_ != names_->size()) {
      auto own = std::make_shared<std::vector<std::string>>(begin(), end());
      names_ = std::move(own);
    }
    names_->push_back(std::move(name));
    ++size_;
  }

  // This chain with `name` inside it. The first extension of a chain that ends where its list
  // ends appends to the shared list (the names other chains see stay as they are); a later one
  // (a sibling scope) copies the prefix. For building a file's chains on one thread, before
  // any of them is handed to another.
  ScopeChain extended(std::string name) const {
    ScopeChain out;
    if (names_ && size_ == names_->size()) {
      out.names_ = names_;
    } else {
      out.names_ = std::make_shared<std::vector<std::string>>(begin(), end());
    }
    out.names_->push_back(std::move(name));
    out.size_ = size_ + 1;
    return out;
  }

  friend bool operator==(const ScopeChain& a, const ScopeChain& b) {
    if (a.size_ != b.size_) return false;
    if (a.names_ == b.names_) return true;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  friend bool operator==(const ScopeChain& a, const std::vector<std::string>& b) {
    if (a.size_ != b.size()) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<std::vector<std::string>> names_;  // null for the empty chain
  std::size_t size_ = 0;                             // how many of them are this chain's
};

}  // namespace qor::parser
