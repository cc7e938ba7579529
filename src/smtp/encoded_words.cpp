// SPDX-License-Identifier: MIT

#include "smtp/encoded_words.h"

#include <algorithm>
#include <vector>

namespace zel {
namespace {

constexpr std::size_t kLongestWord = 75;  // RFC 2047, section 2
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 2047 5(3): what a Q word in a phrase may hold as it is.
bool IsQLiteral(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

std::size_t QLength(unsigned char c) { return IsQLiteral(c) || c == ' ' ? 1 : 3; }

void AppendQ(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsQLiteral(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '_';
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::size_t BLength(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void AppendB(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < bytes.size()) {
    const unsigned v = at(i) << 16 | (i + 1 < bytes.size() ? at(i + 1) << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

bool IsUtf8(std::string_view charset) {
  std::string lower;
  for (char c : charset) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "utf-8" || lower == "utf8";
}

// Where the character that starts at `at` ends. An encoded word must hold
// whole characters (RFC 2047, section 5): a UTF-8 sequence is not cut, and
// a malformed one is taken as far as its continuation bytes go.
std::size_t UnitEnd(std::string_view text, std::size_t at, bool utf8) {
  std::size_t end = at + 1;
  if (!utf8 || static_cast<unsigned char>(text[at]) < 0xC0) return end;
  while (end < text.size() && end - at < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    ++end;
  return end;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(char c) {
  const char* p = std::find(kBase64, kBase64 + 64, c);
  return p == kBase64 + 64 ? -1 : static_cast<int>(p - kBase64);
}

// Decodes the word's text into `out`; false when it is not Q or B text.
bool DecodeWordText(char encoding, std::string_view text, std::string& out) {
  if (encoding == 'Q' || encoding == 'q') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        out += ' ';
      } else if (text[i] == '=') {
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high << 4 | low);
        i += 2;
      } else {
        out += text[i];
      }
    }
    return true;
  }
  if (encoding != 'B' && encoding != 'b') return false;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

// The encoded word at `at` ("=?charset?Q?text?="): its length, its bytes
// appended to `out`; 0 when none stands there.
std::size_t DecodeWordAt(std::string_view value, std::size_t at, std::string& out) {
  if (value.compare(at, 2, "=?") != 0) return 0;
  const std::size_t charsetEnd = value.find('?', at + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd == at + 2 || charsetEnd + 2 >= value.size() ||
      value[charsetEnd + 2] != '?')
    return 0;
  const std::size_t textStart = charsetEnd + 3;
  const std::size_t textEnd = value.find("?=", textStart);
  if (textEnd == std::string_view::npos) return 0;
  const std::string_view text = value.substr(textStart, textEnd - textStart);
  if (text.find_first_of(" \t?") != std::string_view::npos) return 0;
  std::string bytes;
  if (!DecodeWordText(value[charsetEnd + 1], text, bytes)) return 0;
  out += bytes;
  return textEnd + 2 - at;
}

bool UseB(std::string_view text) {
  std::size_t qTotal = 0;
  for (char c : text) qTotal += QLength(static_cast<unsigned char>(c));
  return BLength(text.size()) < qTotal;
}

// The length of `text` as one encoded word; 0 when it is too long for one,
// and will be split wherever it stands.
std::size_t WholeWordLength(std::string_view text, std::string_view charset) {
  std::size_t payload = BLength(text.size());
  if (!UseB(text)) {
    payload = 0;
    for (char c : text) payload += QLength(static_cast<unsigned char>(c));
  }
  const std::size_t length = charset.size() + 7 + payload;
  return length <= kLongestWord ? length : 0;
}

std::size_t LastLineLengthOf(std::string_view line) {
  const std::size_t fold = line.rfind("\r\n");
  return fold == std::string_view::npos ? line.size() : line.size() - fold - 2;
}

// Breaks `line` where it stands: before its last blank where it ends in
// one, so that the fold adds no white space the text did not have, else
// with a blank of its own. The blank after the field's name stays on its
// line.
void Fold(std::string& line) {
  const std::size_t column = LastLineLengthOf(line);
  if (column > 2 && (line.back() == ' ' || line.back() == '\t') && line[line.size() - 2] != ':')
    line.insert(line.size() - 1, "\r\n");
  else
    line += "\r\n ";
}

}  // namespace

bool HasEightBitBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool NeedsEncoding(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool HasOverlongWord(std::string_view text) {
  // A word on a folded line of its own follows the fold's blank.
  std::size_t run = 0;
  for (char c : text) {
    run = c == ' ' || c == '\t' ? 0 : run + 1;
    if (run + 1 > kHeaderLineMost) return true;
  }
  return false;
}

bool IsAtext(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  return c != 0 && std::string_view("!#$%&'*+-/=?^_`{|}~").find(ch) != std::string_view::npos;
}

std::size_t LastLineLength(std::string_view line) { return LastLineLengthOf(line); }

void AppendEncodedWords(std::string& line, std::string_view text, std::string_view charset) {
  const bool utf8 = IsUtf8(charset);
  const bool useB = UseB(text);
  const std::string prefix = "=?" + std::string(charset) + (useB ? "?B?" : "?Q?");
  const std::size_t overhead = prefix.size() + 2;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t column = LastLineLength(line);
    const std::size_t room =
        std::min(kLongestWord, column < kHeaderLineLimit ? kHeaderLineLimit - column : std::size_t{0});
    std::size_t end = pos, qLength = 0;
    while (end < text.size()) {
      const std::size_t next = UnitEnd(text, end, utf8);
      std::size_t unitQ = 0;
      for (std::size_t i = end; i < next; ++i) unitQ += QLength(static_cast<unsigned char>(text[i]));
      const std::size_t cost = useB ? BLength(next - pos) : qLength + unitQ;
      if (overhead + cost > room) break;
      qLength += unitQ;
      end = next;
    }
    if (end == pos) {
      // Nothing fits after what the line holds: a fresh line, and on a
      // fresh line one character at least, however long the charset's name.
      if (column > 1) {
        Fold(line);
        continue;
      }
      end = UnitEnd(text, pos, utf8);
    }
    line += prefix;
    if (useB)
      AppendB(line, text.substr(pos, end - pos));
    else
      AppendQ(line, text.substr(pos, end - pos));
    line += "?=";
    pos = end;
    if (pos < text.size()) line += "\r\n ";
  }
}

void AppendUnstructured(std::string& line, std::string_view text, std::string_view charset) {
  if (NeedsEncoding(text)) {
    AppendEncodedWords(line, text, charset);
    return;
  }
  // Folded on a copy of the line's last physical line, which alone the
  // folds depend on; kept only where no line passes kHeaderLineMost.
  const std::size_t lastStart = line.size() - LastLineLength(line);
  std::string folded = line.substr(lastStart);
  bool wordOnLine = false;
  bool fits = true;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t wordStart = at;
    while (wordStart < text.size() && (text[wordStart] == ' ' || text[wordStart] == '\t')) ++wordStart;
    std::size_t wordEnd = wordStart;
    while (wordEnd < text.size() && text[wordEnd] != ' ' && text[wordEnd] != '\t') ++wordEnd;
    // A fold goes before a blank, never where the new line would hold
    // blanks alone (RFC 5322 3.2.2).
    if (wordStart > at && wordEnd > wordStart && wordOnLine &&
        LastLineLength(folded) + (wordEnd - at) > kHeaderLineLimit) {
      folded += "\r\n";
      wordOnLine = false;
    }
    folded.append(text.substr(at, wordEnd - at));
    wordOnLine = wordOnLine || wordEnd > wordStart;
    fits = fits && LastLineLength(folded) <= kHeaderLineMost;
    at = wordEnd;
  }
  if (!fits) {
    AppendEncodedWords(line, text, charset);
    return;
  }
  line.resize(lastStart);
  line += folded;
}

void AppendEncodedPhrase(std::string& line, std::string_view text, std::string_view charset) {
  // The words and the runs of spaces between them; a leading or trailing
  // space gives an empty word, which joins the run beside it.
  std::vector<std::string_view> words, gaps;
  for (std::size_t at = 0;;) {
    const std::size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = text.find_first_not_of(' ', space);
    if (at == std::string_view::npos) at = text.size();
    gaps.push_back(text.substr(space, at - space));
  }
  // Which words go encoded: all but plain atext ones, and the words beside
  // a leading or trailing blank too, which only an encoded word can hold.
  std::vector<bool> encoded(words.size());
  for (std::size_t k = 0; k < words.size(); ++k)
    encoded[k] = words[k].empty() || !std::all_of(words[k].begin(), words[k].end(), IsAtext) ||
                 HasOverlongWord(words[k]);
  if (words.size() > 1 && words.front().empty()) encoded[1] = true;
  if (words.size() > 1 && words.back().empty()) encoded[words.size() - 2] = true;
  const auto plain = [&](std::size_t k) { return !encoded[k]; };
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i;
    std::string run;
    if (!plain(i)) {
      run.assign(words[i]);
      while (j + 1 < words.size() && !plain(j + 1)) {
        run.append(gaps[j]).append(words[j + 1]);
        ++j;
      }
    }
    // The gap before this word, with a fold where the word would not fit;
    // before the first word, a fold and a space of its own.
    const std::string_view gap = i > 0 ? gaps[i - 1] : std::string_view();
    // A run too long for one word needs room for a first word at least.
    std::size_t need = plain(i) ? words[i].size() : WholeWordLength(run, charset);
    if (need == 0) need = charset.size() + 7 + 12;
    const bool fold = LastLineLength(line) + gap.size() + need > kHeaderLineLimit && LastLineLength(line) > 1;
    if (fold && gap.empty())
      Fold(line);
    else if (fold)
      line.append("\r\n");
    line.append(gap);
    if (plain(i))
      line.append(words[i]);
    else
      AppendEncodedWords(line, run, charset);
    i = j + 1;
  }
}

std::string DecodeHeaderValue(std::string_view value) {
  std::string unfolded;
  unfolded.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') unfolded += c;
  std::string out;
  out.reserve(unfolded.size());
  bool afterWord = false;
  std::size_t i = 0;
  while (i < unfolded.size()) {
    if (afterWord) {
      // White space between two encoded words is not part of the text.
      std::size_t next = i;
      while (next < unfolded.size() && (unfolded[next] == ' ' || unfolded[next] == '\t')) ++next;
      std::string word;
      if (next > i) {
        if (const std::size_t n = DecodeWordAt(unfolded, next, word); n > 0) {
          out += word;
          i = next + n;
          continue;
        }
      }
    }
    if (const std::size_t n = DecodeWordAt(unfolded, i, out); n > 0) {
      i += n;
      afterWord = true;
      continue;
    }
    out += unfolded[i++];
    afterWord = false;
  }
  return out;
}

}  // namespace zel
