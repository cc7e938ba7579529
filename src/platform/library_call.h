// The calling convention of the C entry points that we call in libraries
// loaded by path (Simple MAPI): __stdcall on 32-bit Windows, the C default
// elsewhere. The one place that decides it; any thread may use it.
#pragma once

#if defined(_WIN32)
#define ZEL_LIBRARY_CALL __stdcall
#else
#define ZEL_LIBRARY_CALL
#endif
