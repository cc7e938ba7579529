// SPDX-License-Identifier: MIT
// The one composition of a mail for keeping: a job as the record that the
// spool and the dead letters hold, its mail as it goes (or went) on the
// wire. Plain values in; any thread may call.
#pragma once

#include <string>

#include "mailer/mail_job.h"
#include "record/kept_record.h"

namespace zel {

// What composes a header that was not composed for the wire yet: the
// settings' charset and HELO name (empty: the built-in ones).
struct KeepingOptions {
  std::string charset;
  std::string heloName;
};

// `job` as a record for all its recipients, with no history and no spool
// fields. With `header` (the one composed for the wire), the job's body is
// the one that went with it, quoted-printable encoded here when
// `quotedPrintable` says the wire had it so; without, the mail is composed
// now, as it would go.
KeptRecord KeptRecordOf(const CMailJob& job, const std::string& header, bool quotedPrintable,
                        const KeepingOptions& options);

}  // namespace zel
