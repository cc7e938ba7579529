// SPDX-License-Identifier: MIT
// The seam between the mailer and the two transports: the library object
// binds MAPI through it on host threads, the worker delivers through it.
// The library builds the real ones with their settings
// (library/system_transport.h); tests put a recording one in.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "mailer/delivery_outcome.h"
#include "mailer/mail_job.h"
#include "platform/cut_off.h"

namespace zel {

class CTransport {
 public:
  virtual ~CTransport() = default;

  // Host threads. 1 when a MAPI library is bound (the first one stays).
  virtual int LoadMapiLibrary(const std::string& path) = 0;
  // Worker thread.
  virtual DeliveryOutcome SendViaMapi(int serviceFlag, const std::string& profile,
                                      const std::string& password, const std::string& to,
                                      const std::string& subject, const std::string& body) = 0;
  // Worker thread. The job's strings may be moved from during the delivery
  // but are whole again when it returns or throws. Once `cutOff` has passed, the
  // session ends at its next step. `next`, when not null, is the job queued
  // behind it, to be delivered next unless the worker stops: read only,
  // during the call (its envelope may go ahead of its own delivery).
  virtual DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                            const platform::CutOff& cutOff, const CMailJob* next) = 0;
  // Worker thread. The queued jobs from the front, in order (at most
  // kMostJobsAtOnce): `jobs[0]` delivered as DeliverJobViaSmtp delivers it,
  // `jobs[1]` its `next`; a transport that carries several mails at once
  // on one connection (CHUNKING's window) may deliver more of them, in
  // order. Appends one outcome for each job delivered, a first part of
  // `jobs` and at least `jobs[0]`; the jobs' strings are whole again when
  // it returns or throws. Jobs are not empty.
  static constexpr std::size_t kMostJobsAtOnce = 32;
  virtual void DeliverJobsViaSmtp(const std::string& server, unsigned port, std::span<CMailJob* const> jobs,
                                  const platform::CutOff& cutOff, std::vector<DeliveryOutcome>& outcomes) {
    outcomes.push_back(DeliverJobViaSmtp(server, port, *jobs[0], cutOff, jobs.size() > 1 ? jobs[1] : nullptr));
  }
  // Worker thread (or a tool's one thread). A mail composed already, sent as
  // it is to its envelope; its strings are whole again when it returns.
  virtual DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port,
                                                 ComposedMail& mail, const platform::CutOff& cutOff) = 0;
  // Worker thread, while no mail waits: a connection kept for the next
  // mail that has waited long enough is closed. None kept by default.
  virtual void Idle() {}
  // Worker thread, as the worker ends (MAIL_Done, a stop): every kept
  // connection is closed, within the cut-off of the last delivery.
  virtual void CloseConnections() {}
};

}  // namespace zel
