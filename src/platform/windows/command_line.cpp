/*
 * Builds a Windows command line from a program path and its argument words, and splits a line back
 * into words by the rules the Windows argument parser follows, so splitting a composed line
 * returns exactly the words it was built from. The program path has simpler rules than the
 * arguments: it is read up to the next quote or separator with backslashes literal, so it is only
 * ever quoted, never escaped. Arguments need escaping because backslashes before a quote are
 * halved by the parser.
 */
#include "platform/windows/command_line.h"

#include <cstddef>

namespace tvn::windows {
namespace {

bool isSeparator(char c) {
  return c == ' ' || c == '\t';
}

// Any character at or below the blank counts, control characters included. An empty path must be
// quoted so it still takes up a word (""), and a leading quote would otherwise start a quoted
// path.
bool programNeedsQuotes(std::string_view program) {
  if (program.empty() || program.front() == '"') return true;
  for (const char c : program)
    if (static_cast<unsigned char>(c) <= ' ') return true;
  return false;
}

void appendProgram(std::string& line, std::string_view program) {
  if (!programNeedsQuotes(program)) {
    line += program;
    return;
  }
  line += '"';
  // Quotes are dropped because the parser ends a quoted path at its next quote.
  for (const char c : program)
    if (c != '"') line += c;
  line += '"';
}

void appendArgument(std::string& line, std::string_view word) {
  if (word.empty()) {
    line += "\"\"";
    return;
  }
  // Only a blank or tab makes the word quoted. A word that holds just quotes or backslashes is
  // escaped but not wrapped, for example a"b becomes a\"b.
  bool special = false;
  bool quoted = false;
  for (const char c : word) {
    if (isSeparator(c)) quoted = true;
    if (isSeparator(c) || c == '"' || c == '\\') special = true;
  }
  if (!special) {
    line += word;
    return;
  }
  if (quoted) line += '"';
  // Backslashes are held back as a run and written only once the next character shows whether a
  // quote follows them.
  std::size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The parser halves a run of backslashes before a double quote, and an
      // odd one left over makes the quote literal.
      line.append(backslashes * 2 + 1, '\\');
      line += '"';
      backslashes = 0;
    } else {
      line.append(backslashes, '\\');
      line += c;
      backslashes = 0;
    }
  }
  // Before the closing quote the run is halved too.
  line.append(quoted ? backslashes * 2 : backslashes, '\\');
  if (quoted) line += '"';
}

}  // namespace

std::string ComposeCommandLine(std::string_view program, std::span<const std::string> arguments) {
  std::string line;
  appendProgram(line, program);
  for (const std::string& word : arguments) {
    line += ' ';
    appendArgument(line, word);
  }
  return line;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;

  std::size_t at = 0;
  std::string program;
  // A quoted program path takes everything up to the next quote, with no escapes. An unterminated
  // one runs to the end of the text.
  if (text.front() == '"') {
    at = 1;
    while (at < text.size() && text[at] != '"')
      program += text[at++];
    if (at < text.size()) ++at;  // the closing quote
  } else {
    while (at < text.size() && !isSeparator(text[at]))
      program += text[at++];
  }
  words.push_back(std::move(program));

  // Each turn skips separators and then reads one word, so trailing separators add no empty word.
  while (true) {
    while (at < text.size() && isSeparator(text[at]))
      ++at;
    if (at >= text.size()) break;

    std::string word;
    bool inQuotes = false;
    while (at < text.size()) {
      const char c = text[at];
      if (!inQuotes && isSeparator(c)) break;
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (at < text.size() && text[at] == '\\') {
          ++backslashes;
          ++at;
        }
        // For example, three backslashes before a quote give one backslash and a literal quote,
        // while two give one backslash and leave the quote to toggle.
        if (at < text.size() && text[at] == '"') {
          word.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            word += '"';
            ++at;
          }
          // An even run leaves the quote to the next turn, which toggles.
        } else {
          word.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote gives one literal quote and stays quoted, so "a""b" reads
        // as a"b.
        if (inQuotes && at + 1 < text.size() && text[at + 1] == '"') {
          word += '"';
          at += 2;
          continue;
        }
        // A quote that is never closed leaves the rest of the text in the current word.
        inQuotes = !inQuotes;
        ++at;
        continue;
      }
      word += c;
      ++at;
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace tvn::windows
