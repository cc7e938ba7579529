// SPDX-License-Identifier: MIT

#include "library/outcome_channel.h"

#include "platform/private_files.h"

namespace zel {

std::unique_ptr<COutcomeChannel> COutcomeChannel::Open(const std::string& path, std::string_view logTarget,
                                                       std::string& why) {
  if (!platform::IsAbsolutePath(path)) {
    why = "not an absolute path";
    return nullptr;
  }
  std::unique_ptr<platform::LogSink> sink = platform::OpenAppendLog(path, why);
  if (!sink) return nullptr;
  sink->Write(kOutcomeChannelHello, false);
  // The host shows each outcome itself unless the log already does so on
  // the same standard error.
  sink->Write("log target=" + std::string(logTarget), false);
  return std::unique_ptr<COutcomeChannel>(new COutcomeChannel(std::move(sink)));
}

void COutcomeChannel::Write(std::string_view event, std::uint64_t mail, std::string_view words) {
  if (mail == 0) return;  // not one the host handed over (a retry from the spool)
  std::string line(event);
  line += " mail=";
  line += std::to_string(mail);
  line += words;
  sink_->Write(line, false);
}

}  // namespace zel
