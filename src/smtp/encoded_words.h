// SPDX-License-Identifier: MIT
// RFC 2047 encoded words: how a header value with 8-bit bytes says its
// charset. Content-Type speaks for the body only, so a raw 8-bit Subject or
// display name leaves every reader guessing (and showing "JÃ¼rgen"). Pure
// functions of their arguments; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

// RFC 5322's recommended longest header line, CRLF aside.
inline constexpr std::size_t kHeaderLineLimit = 78;
// RFC 5322's longest header line allowed, CRLF aside.
inline constexpr std::size_t kHeaderLineMost = 998;

bool HasEightBitBytes(std::string_view text);
// Whether `text` (already without CR and LF) cannot stand in a header as
// it is: it holds 8-bit bytes, or control bytes other than tab (ESC, BEL,
// BS would reach the reader's terminal raw).
bool NeedsEncoding(std::string_view text);
// Whether a word of `text` (a run of bytes between blanks) is too long
// for any header line, folded as it may be.
bool HasOverlongWord(std::string_view text);

// atext of RFC 5322: what an atom, a dot-atom's part and a plain word of a
// display name are made of.
bool IsAtext(char c);

// How many characters of `line` stand on its last physical line: after its
// last "\r\n" fold, or all of it.
std::size_t LastLineLength(std::string_view line);

// Appends `text` to the header line `line` as encoded words in `charset`,
// "Q" or, when shorter, "B", each word at most 75 characters and holding
// whole characters (for UTF-8; other charsets are taken byte by byte).
// Words are folded ("\r\n ") so that no physical line of `line` passes
// kHeaderLineLimit, the first word too when it would not fit after what
// `line` holds. Q uses only the characters RFC 2047 allows in a phrase, so
// the same words serve a Subject and a display name.
void AppendEncodedWords(std::string& line, std::string_view text, std::string_view charset);

// Appends the unstructured value `text` (a Subject, no CR or LF) to the
// header line `line`: as it is, folded before a blank wherever the line
// would pass kHeaderLineLimit, when it needs no encoding and every line
// stays within kHeaderLineMost that way; otherwise as encoded words
// (AppendEncodedWords), which fold anywhere. Unfolded, the plain form is
// the text itself.
void AppendUnstructured(std::string& line, std::string_view text, std::string_view charset);

// Appends the display name `text` (no CR or LF) to `line` as a phrase that
// every reader shows as `text`: its runs of words that are not all atext
// become encoded words as above, the spaces between them inside; its
// atext words stay plain between them (but for one too long for a line
// of its own), as Python's mail package writes
// them. A space between an encoded word and a plain one is kept by every
// reader, while the space between two encoded words is dropped by RFC
// 2047 and kept by Python's parser, so a run is split into two encoded
// words only when it is too long for one. Folds go before the spaces.
void AppendEncodedPhrase(std::string& line, std::string_view text, std::string_view charset);

// The bytes behind a header value: folds ("\r\n" before a space or tab)
// undone, and every well-formed encoded word replaced by its bytes, the
// white space between two adjacent words dropped. The charset is not
// converted: words in the library's own charset give back the host's bytes.
std::string DecodeHeaderValue(std::string_view value);

}  // namespace zel
