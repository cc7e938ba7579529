// SPDX-License-Identifier: MIT
// The reply reader for any bytes a server may send: fed whole or cut at
// random points it yields the same replies, codes and final state; the
// replies are the bytes received, in order, with nothing lost or added;
// and fed the same bytes without end it holds at most one reply's worth,
// reporting TooLong rather than growing.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "smtp/reply_reader.h"

namespace {

using zel::CReplyReader;
using zel::SmtpReply;

struct Outcome {
  std::vector<SmtpReply> replies;
  CReplyReader::Status last = CReplyReader::Status::NeedMore;
};

// Takes every whole reply there is; false once the reader gave up.
bool Drain(CReplyReader& reader, Outcome& outcome) {
  for (;;) {
    SmtpReply reply;
    outcome.last = reader.Next(&reply);
    if (outcome.last != CReplyReader::Status::Complete) break;
    FUZZ_CHECK(!reply.text.empty() && reply.text.back() == '\n', "reply does not end a line");
    outcome.replies.push_back(std::move(reply));
  }
  if (outcome.last == CReplyReader::Status::NeedMore)
    FUZZ_CHECK(reader.Buffered() < CReplyReader::kMaxReplySize, "holds more than a reply");
  return outcome.last == CReplyReader::Status::NeedMore;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = zel::fuzz::Bytes(data, size);

  CReplyReader whole;
  Outcome fromWhole;
  whole.Append(bytes);
  Drain(whole, fromWhole);

  CReplyReader split;
  Outcome fromPieces;
  for (std::string_view piece : zel::fuzz::RandomPieces(bytes)) {
    split.Append(piece);
    if (!Drain(split, fromPieces)) break;
  }
  FUZZ_CHECK(fromPieces.last == fromWhole.last, "final state depends on the cuts");
  FUZZ_CHECK(fromPieces.replies.size() == fromWhole.replies.size(), "reply count depends on the cuts");
  std::string replied;
  for (size_t i = 0; i < fromWhole.replies.size(); ++i) {
    FUZZ_CHECK(fromPieces.replies[i].code == fromWhole.replies[i].code, "code depends on the cuts");
    FUZZ_CHECK(fromPieces.replies[i].text == fromWhole.replies[i].text, "text depends on the cuts");
    replied += fromWhole.replies[i].text;
  }
  FUZZ_CHECK(bytes.substr(0, replied.size()) == replied, "replies are not the bytes received");
  if (fromWhole.last == CReplyReader::Status::NeedMore)
    FUZZ_CHECK(replied.size() + whole.Buffered() == bytes.size(), "bytes lost or added");

  // The same bytes over and over, as from a server that never stops. What
  // the reader holds is always the unread tail of the stream, so holding as
  // much after one more copy as after the one before means the same tail
  // at the same phase: it will never hold more.
  if (bytes.empty()) return 0;
  CReplyReader endless;
  Outcome fromEndless;
  const std::vector<std::string_view> pieces = zel::fuzz::RandomPieces(bytes);
  size_t heldAfterCopy = SIZE_MAX;
  for (size_t fed = 0; fed < 2 * CReplyReader::kMaxReplySize + bytes.size();) {
    for (std::string_view piece : pieces) {
      endless.Append(piece);
      fed += piece.size();
      fromEndless.replies.clear();
      if (!Drain(endless, fromEndless)) return 0;  // TooLong: given up, as it should
    }
    if (endless.Buffered() == heldAfterCopy) return 0;
    heldAfterCopy = endless.Buffered();
  }
  FUZZ_CHECK(false, "endless input neither settled nor was refused");
  return 0;
}
