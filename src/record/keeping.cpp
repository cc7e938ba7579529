// SPDX-License-Identifier: MIT

#include "record/keeping.h"

#include "smtp/outgoing_message.h"
#include "smtp/quoted_printable.h"

namespace zel {

KeptRecord KeptRecordOf(const CMailJob& job, const std::string& header, bool quotedPrintable,
                        const KeepingOptions& options) {
  COutgoingMessage message;
  message.from = job.from;
  message.subject = job.subject;
  message.charset = options.charset;
  message.heloName = options.heloName;
  // The envelope as the SMTP transport reads it.
  message.AddRecipientList(job.to, RecipientKind::To);
  KeptRecord record;
  record.from = job.from;
  for (const RecipientEntry& r : message.toList)
    record.to.push_back(WithoutLineBreaks(r.name) + "<" + WithoutLineBreaks(r.address) + ">");
  if (header.empty()) {
    message.body = job.body;  // the header looks at its lines
    message.Compose();
    record.header = std::move(message.header);
    quotedPrintable = message.quotedPrintable;
  } else {
    record.header = header;
  }
  record.body = quotedPrintable ? CrlfBody(EncodeQuotedPrintable(job.body)) : CrlfBody(job.body);
  return record;
}

}  // namespace zel
