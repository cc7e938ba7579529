// SPDX-License-Identifier: MIT
// Looking a server's name up where a stopping mailer's cut-off must be able
// to end the wait. Called on the thread that owns the socket.
#pragma once

#include <string>

#include "platform/cut_off.h"

struct addrinfo;

namespace zel::platform {

// The addresses of `host` for a TCP connection to `port`, as
// socket_system::Resolve gives them (freed with socket_system::FreeAddresses);
// null when the name does not resolve (the resolver's error in `error`), or
// when `cutOff` (may be null) passed before the resolver answered (`error`
// 0).
const addrinfo* LookUp(const std::string& host, unsigned port, const CutOff* cutOff, int* error);

// True once a lookup left to finish alone (ours, or libcurl's resolver in
// an abandoned request) keeps this module loaded for good: a host's unload
// then leaves it mapped, and its next load gets the same instance back.
// Any thread.
bool ModuleKeptByAbandonedLookup();
// For a lookup of libcurl's left running: pins this module for good and
// marks it so.
void KeepModuleForAbandonedLookup();

}  // namespace zel::platform
