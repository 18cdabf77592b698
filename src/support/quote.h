// File: quote.h
//
// The quoted form of a text in messages and debugging output: between double
// quotes, with \" \\ \n \r \t and \0 escapes, and \u{hex} (lower-case
// hexadecimal, no leading zeros) for every other character that is not
// printable or that extends a grapheme (a combining mark would otherwise
// join the quote or the character before it). A byte that is not valid UTF-8
// shows as U+FFFD.
//
//   std::string out;
//   tarnwick_support::append_quoted("a\"b\x01\u0301", &out);  // "a\"b\u{1}\u{301}"

#ifndef TARNWICK_SUPPORT_QUOTE_H_
#define TARNWICK_SUPPORT_QUOTE_H_

#include <string>
#include <string_view>

namespace tarnwick_support {

// Appends the quoted form of `s` to `out`.
void append_quoted(std::string_view s, std::string* out);

}  // namespace tarnwick_support

#endif  // TARNWICK_SUPPORT_QUOTE_H_
