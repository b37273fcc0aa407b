// TokenCursor: the token list of one parse with the position that every
// parser function shares. Each function starts at the position, moves it past
// the tokens it consumes and leaves it on the first token it does not consume;
// after an error the position is of no further use.
//
// The cursor also counts nesting (parenthesised predicates, function calls,
// WITH bodies), so that deeply nested input is refused with an error instead
// of exhausting the stack.
//
// Thread-safety: one cursor belongs to one parse on one thread. The token list
// must outlive the cursor.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "sql/lexer.h"

namespace quivra::sql {

// The deepest nesting that a statement may use.
inline constexpr int kMaxNestingDepth = 128;

class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<SqlToken>& tokens) : tokens_(&tokens) {}

  // The token `ahead` places after the position, or nullptr past the end.
  const SqlToken* peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    return i < tokens_->size() ? &(*tokens_)[i] : nullptr;
  }
  bool at_kind(SqlTokenKind kind, size_t ahead = 0) const {
    const SqlToken* t = peek(ahead);
    return t != nullptr && t->kind == kind;
  }
  bool at_ident(size_t ahead = 0) const { return at_kind(SqlTokenKind::Ident, ahead); }
  // True when the token is the word `word` (upper case, compared exactly).
  bool at_word(std::string_view word, size_t ahead = 0) const {
    const SqlToken* t = peek(ahead);
    return t != nullptr && t->kind == SqlTokenKind::Ident && t->text == word;
  }
  // True past the end or on Eof.
  bool at_end() const {
    const SqlToken* t = peek();
    return t == nullptr || t->kind == SqlTokenKind::Eof;
  }

  void advance(size_t n = 1) { pos_ += n; }
  size_t position() const { return pos_; }

 private:
  friend class NestingScope;
  const std::vector<SqlToken>* tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Enters one level of nesting for its lifetime. status() is the error
// "nesting deeper than 128 levels" when the level would exceed
// kMaxNestingDepth (and then nothing was entered).
class NestingScope {
 public:
  explicit NestingScope(TokenCursor& cursor) : cursor_(cursor) {
    entered_ = cursor_.depth_ < kMaxNestingDepth;
    if (entered_) ++cursor_.depth_;
  }
  ~NestingScope() {
    if (entered_) --cursor_.depth_;
  }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

  core::Status status() const {
    return entered_ ? core::Status() : core::Status::invalid_argument("nesting deeper than 128 levels");
  }

 private:
  TokenCursor& cursor_;
  bool entered_ = false;
};

}  // namespace quivra::sql
