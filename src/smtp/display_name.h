// SPDX-License-Identifier: MIT
// A recipient as a header line shows it and a recipient list holds it:
// the display name quoted or encoded so that every reader takes it whole,
// and the "name<address>" entries of the ";"-separated lists hosts hand
// over. Pure functions of their arguments; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Appends the display name `name` (already without CR and LF) and then
// `address` (with its <>) to the header line `line`. A name of atext and
// spaces stays as it is; one holding other punctuation, such as "," or "@",
// becomes a quoted string, or a reply-all would split it into mailboxes;
// one holding 8-bit bytes or control bytes other than tab (or a word too
// long for a header line) becomes an encoded phrase in `charset`
// (AppendEncodedPhrase), which needs no quotes, as it encodes the
// punctuation too, and a name the host quoted is encoded as the text it
// quoted. Outer spaces stay outside, where the list parser left them; the
// address is folded onto a line of its own when an encoded name leaves it
// no room.
void AppendDisplayName(std::string& line, std::string_view name, std::string_view charset,
                       std::string_view address);

// One entry of a recipient list: "address", or "name<address>" (the name
// before the first "<", the address up to the first ">", text after it
// ignored). Nothing is trimmed. false, the out values untouched, for "<"
// without ">" or a first ">" before the "<".
bool ParseRecipientEntry(std::string_view entry, std::string& address, std::string& name);

// The envelope's sender for the From: a host gave: the address inside
// "name <address>" (without the spaces around it), else the text as given.
// The header's From: keeps the whole, name and all.
std::string EnvelopeSender(std::string_view from);

}  // namespace zel
