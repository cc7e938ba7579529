// SPDX-License-Identifier: MIT
// Schannel and WinHTTP are the system's and have no exit-time cleanup that
// a host could run under our steps: every step enters. The end is marked
// by this module's destructors all the same, for a stop that comes after
// them (see process_end.h).
#include "platform/process_end.h"

#include <atomic>

namespace zel::platform {
namespace {

constinit std::atomic<bool> ending{false};

struct EndMark {
  EndMark() = default;
  ~EndMark() { EndLibrarySteps(); }
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;
};
EndMark endMark;

}  // namespace

bool ProcessEnding() { return ending.load(); }

LibraryStep::LibraryStep() : entered_(true) {}
LibraryStep::~LibraryStep() = default;
bool LibraryStep::ToLeave() { return false; }

bool EndLibrarySteps() {
  ending.store(true);
  return true;
}

}  // namespace zel::platform
