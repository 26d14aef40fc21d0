// Words from the command line and file names as the tool's messages quote
// them: control bytes escaped, so that a message stays one line and sends
// nothing to the terminal but text.
#ifndef MCGRAB_ESCAPE_H
#define MCGRAB_ESCAPE_H

#include <cstddef>
#include <string>

// No cut: the whole word, escaped.
constexpr size_t QUOTE_WHOLE = static_cast<size_t>(-1);
// The bytes of a word that a refusal or runtime message quotes at most.
constexpr size_t QUOTE_MAX = 64;

// True when text is valid UTF-8.
bool is_utf8(const char *text);

// word with its control bytes and the bytes that are not UTF-8 escaped
// (\n, \t, \xNN, DEL as \x7f), and beyond max bytes cut with "..." so
// that the message stays one line of a bounded length.
std::string quoted(const char *word, size_t max = QUOTE_WHOLE);

#endif
