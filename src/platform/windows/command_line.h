// Windows command lines: composing one from a program path and its words so
// that the Windows argument parser gives back exactly those words, and that
// parser itself, for reading a command line back (a service's stored command
// line, for one).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvn::windows {

// The program path is written as it is unless it is empty, holds a character
// at or below the blank or starts with a double quote; then it goes in
// double quotes, without the double quotes it held (a path cannot hold one).
// Each argument follows after a blank: written as it is unless it is empty
// ("") or holds a blank, tab, double quote or backslash; such a word is put
// in double quotes when it holds a blank or tab, a double quote is escaped
// with a backslash and the backslashes before it doubled, and the
// backslashes at the end of a quoted word are doubled.
std::string ComposeCommandLine(std::string_view program, std::span<const std::string> arguments);

// The words of `text` as the Windows argument parser (the Microsoft C
// runtime since 2008, CommandLineToArgvW for everything it composes) reads
// them. The first word is the program path: up to the next double quote when
// it starts with one, otherwise up to the first blank or tab, backslashes
// taken literally. Later words are separated by blanks and tabs outside
// double quotes; 2n backslashes before a double quote give n and the quote
// opens or closes a quoted part, 2n+1 give n and a literal double quote; two
// double quotes inside a quoted part give one; other backslashes are
// literal. An empty text gives no words.
std::vector<std::string> SplitCommandLine(std::string_view text);

}  // namespace tvn::windows
