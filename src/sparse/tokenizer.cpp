#include "sparse/tokenizer.h"

#include "sparse/tokenizer_internal.h"

namespace quivra::sparse {

void tokenize_text_into(std::string_view text, std::vector<std::string>& tokens) {
  std::string buffer;
  detail::for_each_token(text, buffer, [&tokens](std::string_view token) { tokens.emplace_back(token); });
}

std::vector<std::string> tokenize_text(std::string_view text) {
  std::vector<std::string> tokens;
  tokenize_text_into(text, tokens);
  return tokens;
}

}  // namespace quivra::sparse
