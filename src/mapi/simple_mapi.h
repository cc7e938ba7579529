// SPDX-License-Identifier: MIT
// Our declarations of the part of the Simple MAPI interface that ZELMail
// uses, laid out as the mail clients' libraries expect them: 32-bit ULONG
// fields, pointer-sized handles and window parameters, 8-bit strings. The
// transport, the test provider and the sendmail provider share them.
// Plain data; any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/library_call.h"

namespace zel::mapi {

using ULONG = std::uint32_t;
using FLAGS = ULONG;
using ULONG_PTR = std::uintptr_t;
using LHANDLE = ULONG_PTR;
using HRESULT = std::int32_t;
using LPSTR = char*;

inline constexpr ULONG SUCCESS_SUCCESS = 0;
inline constexpr ULONG MAPI_E_FAILURE = 2;
inline constexpr ULONG MAPI_E_INSUFFICIENT_MEMORY = 5;
inline constexpr ULONG MAPI_E_TOO_MANY_SESSIONS = 8;
inline constexpr ULONG MAPI_E_TOO_MANY_FILES = 9;
inline constexpr ULONG MAPI_E_UNKNOWN_RECIPIENT = 14;
inline constexpr ULONG MAPI_E_BAD_RECIPTYPE = 15;
inline constexpr ULONG MAPI_E_INVALID_MESSAGE = 17;
inline constexpr ULONG MAPI_E_INVALID_RECIPS = 25;

// Recipient classes.
inline constexpr ULONG MAPI_ORIG = 0;
inline constexpr ULONG MAPI_TO = 1;
inline constexpr ULONG MAPI_CC = 2;
inline constexpr ULONG MAPI_BCC = 3;

inline constexpr ULONG MAPI_INIT_VERSION = 0;
inline constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;
inline constexpr ULONG MAPI_NT_SERVICE = 0x00010000;

struct MapiRecipDesc {
  ULONG ulReserved;
  ULONG ulRecipClass;
  LPSTR lpszName;
  LPSTR lpszAddress;
  ULONG ulEIDSize;
  void* lpEntryID;
};

struct MapiFileDesc;  // attachments: never sent by ZELMail

struct MapiMessage {
  ULONG ulReserved;
  LPSTR lpszSubject;
  LPSTR lpszNoteText;
  LPSTR lpszMessageType;
  LPSTR lpszDateReceived;
  LPSTR lpszConversationID;
  FLAGS flFlags;
  MapiRecipDesc* lpOriginator;
  ULONG nRecipCount;
  MapiRecipDesc* lpRecips;
  ULONG nFileCount;
  MapiFileDesc* lpFiles;
};

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

// The five entry points, as function types.
using MAPILogonFn = ULONG ZEL_LIBRARY_CALL(ULONG_PTR ulUIParam, LPSTR lpszProfileName,
                                           LPSTR lpszPassword, FLAGS flFlags,
                                           ULONG ulReserved, LHANDLE* lplhSession);
using MAPISendMailFn = ULONG ZEL_LIBRARY_CALL(LHANDLE lhSession, ULONG_PTR ulUIParam,
                                              MapiMessage* lpMessage, FLAGS flFlags,
                                              ULONG ulReserved);
using MAPILogoffFn = ULONG ZEL_LIBRARY_CALL(LHANDLE lhSession, ULONG_PTR ulUIParam,
                                            FLAGS flFlags, ULONG ulReserved);
using MAPIInitializeFn = HRESULT ZEL_LIBRARY_CALL(void* lpMapiInit);
using MAPIUninitializeFn = void ZEL_LIBRARY_CALL();

// The record layouts the mail clients' libraries were built with.
static_assert(sizeof(MAPIINIT_0) == 8);
static_assert(sizeof(void*) != 4 || (sizeof(MapiRecipDesc) == 24 && sizeof(MapiMessage) == 48));
static_assert(sizeof(void*) != 8 || (sizeof(MapiRecipDesc) == 40 && sizeof(MapiMessage) == 96));
static_assert(offsetof(MapiMessage, nRecipCount) == 8 * sizeof(void*));
static_assert(offsetof(MapiRecipDesc, lpszAddress) == 8 + sizeof(void*));

}  // namespace zel::mapi
