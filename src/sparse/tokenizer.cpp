/*
 * Builds the public token lists and texts on the scanning loop in tokenizer_internal.h: tokens
 * come from detail::for_each_token and spans from detail::for_each_token_span, so both follow one
 * scan.
 */
#include "sparse/tokenizer.h"

#include "sparse/tokenizer_internal.h"

namespace quivra::sparse {

void tokenize_text_into(std::string_view text, std::vector<std::string>& tokens) {
  std::string buffer;
  // The view points into the reused buffer and lives only during the call, so emplace_back copies
  // each token into its own string.
  detail::for_each_token(text, buffer, [&tokens](std::string_view token) { tokens.emplace_back(token); });
}

std::vector<std::string> tokenize_text(std::string_view text) {
  std::vector<std::string> tokens;
  tokenize_text_into(text, tokens);
  return tokens;
}

std::vector<TokenSpan> tokenize_spans(std::string_view text) {
  std::vector<TokenSpan> spans;
  detail::for_each_token_span(text, [&spans](size_t begin, size_t end) { spans.push_back({begin, end}); });
  return spans;
}

std::string token_text(std::string_view text, TokenSpan span) {
  std::string out;
  out.reserve(span.end - span.begin);
  detail::append_token_text(out, text, span.begin, span.end);
  return out;
}

void append_token_text(std::string& out, std::string_view text, TokenSpan span) {
  detail::append_token_text(out, text, span.begin, span.end);
}

}  // namespace quivra::sparse
