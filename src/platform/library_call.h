// SPDX-License-Identifier: MIT
// The calling convention of the C entry points that we call in libraries
// loaded by path (Simple MAPI): __stdcall on 32-bit Windows, the C default
// elsewhere. The one place that decides it; any thread may use it.
#pragma once

#if defined(_WIN32)
#define ZEL_LIBRARY_CALL __stdcall
#else
#define ZEL_LIBRARY_CALL
#endif

// How a library of ours (a test or stand-in provider) exports such an entry
// point under its plain name. On Windows its link also takes --kill-at,
// which drops the "@N" that __stdcall adds to exported names.
#if defined(_WIN32)
#define ZEL_LIBRARY_EXPORT extern "C" __declspec(dllexport)
#else
#define ZEL_LIBRARY_EXPORT extern "C" __attribute__((visibility("default")))
#endif
