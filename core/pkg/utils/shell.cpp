/*
 * Builds quoted words in one pass over the bytes; for text that systemd also splits, the presence
 * of a backslash decides between single and double quotes.
 */
#include "core/pkg/utils/shell.h"

namespace tolvo::utils {

std::string QuoteArgumentForShell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\'') {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == '\'') ++j;
    out += "'\"";
    out.append(text.substr(i, j - i));
    out += "\"'";
    i = j;
  }
  out += '\'';
  return out;
}

std::string DoubleQuoteForShell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Inside double quotes the shell still acts on these four, so $HOME becomes \$HOME and is not
    // expanded.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string QuoteArgumentForShellAndServiceManager(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return DoubleQuoteForShell(text);
  return QuoteArgumentForShell(text);
}

}  // namespace tolvo::utils
