// SPDX-License-Identifier: MIT
// Where the worker tells what became of each mail: the delivery log and
// the dead-letter folder stand behind it. Made by the library object when
// the settings ask for either, then owned by the mailer; called on the
// worker thread, and on host threads for a mail the mailer refuses.
#pragma once

#include <chrono>
#include <string>

#include "mailer/delivery_outcome.h"
#include "mailer/mail_job.h"

namespace zel {

// What the worker knew of the delivery it made.
struct DeliveryAttempt {
  const char* mode;         // "smtp" or "mapi"
  std::string destination;  // "host:port", or the MAPI library's path
  std::string server;       // SMTP: the host and port as the host gave them
  unsigned port = 0;
  std::chrono::milliseconds took{0};
};

// Why a mail was dropped without a delivery.
enum class DropReason {
  NoTransport,   // queued while neither SMTP nor MAPI was configured
  ShutdownBound, // still queued when MAIL_Done's bound ran out
  AfterDone,     // handed over after MAIL_Done
};

class CDeliveryReport {
 public:
  virtual ~CDeliveryReport() = default;
  // A delivery was made (it may have failed). The job's strings are whole
  // again: the transport gives back what it moved.
  virtual void Delivered(const DeliveryAttempt& attempt, const CMailJob& job,
                         const DeliveryOutcome& outcome) = 0;
  virtual void Dropped(const CMailJob& job, DropReason reason) = 0;
};

}  // namespace zel
