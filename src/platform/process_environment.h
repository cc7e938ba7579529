// SPDX-License-Identifier: MIT
// What the process was started with: its id, its environment, and where
// the settings file is looked for. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::platform {

// This process's id. No system call after the first: on POSIX the id is
// kept and taken again in a child at the fork.
std::uint32_t ProcessId();

// Tells this process apart from every process forked from it, and from
// theirs: a fork is marked in the child at the fork itself, so a
// descendant that gets this process's id back (a small pid namespace)
// still differs. Takes no lock, so a forked child may call it whatever
// the parent's threads held.
std::uint64_t ProcessIdentity();

// The forks between the process that loaded this module and this one: 0
// there, one more in each child, counted at the fork itself. Takes no lock
// and makes no system call. 0 on Windows, which has no fork.
std::uint32_t ForkCount();

// The variable's value; empty when it is not set (an empty value counts as
// set).
std::optional<std::string> EnvironmentVariable(const char* name);

// The settings files to look for, in order, after ZELMAIL_CONFIG: on Linux
// $XDG_CONFIG_HOME/zelmail/zelmail.conf (or ~/.config/...) and then
// /etc/zelmail.conf; on Windows ZELMail.ini beside the library's own module.
// A per-user place in a home folder that is not this user's own (a host
// that dropped its privileges and kept HOME=/root) is left out, and
// `notes` says so: no settings of this user can live there. A program that
// links the library's code in names the library it stands for in
// `libraryPath`: on Windows its ZELMail.ini is the one beside that file.
std::vector<std::string> SettingsSearchList(std::vector<std::string>& notes, const std::string& libraryPath = {});

// What separates the paths of a list in one variable, as in PATH.
char PathListSeparator();

}  // namespace zel::platform
