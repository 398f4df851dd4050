// The recording KT_Log (same soname as the real one) for tests: every call is kept in memory in
// the order it was made and can be read back through this C API.
//
// LogMessage and LogFormat format exactly like the real library but write nowhere, unless the
// environment variable KTREC_ECHO is "1", in which case their lines (and set_error's) are echoed
// to standard error. DumpXmpMetadata returns the real packet unless an override is set.
//
// A DumpXmpMetadata call with a null record is recorded too; KTRec_EventXmp returns 0 for it, as
// there is no record to copy. Returned strings stay valid until the next KTRec_Reset. Every
// function may be called from any thread.
#pragma once

#include "KT_Log.h"

extern "C" {
enum KtRecEventKind {
    KTREC_LOG_MESSAGE = 1,
    KTREC_LOG_FORMAT = 2,
    KTREC_SET_ERROR = 3,
    KTREC_DUMP_XMP = 4
};

// Forgets all events and clears the XMP override.
void KTRec_Reset(void);
int KTRec_EventCount(void);
// The KtRecEventKind of an event; 0 for an index out of range.
int KTRec_EventKind(int index);
// UTF-8: the formatted line of a log event, exactly as formatted (a trailing "\n" is kept); ""
// for other events or an index out of range.
const char* KTRec_EventText(int index);
// UTF-8: the raw format of a KTREC_LOG_FORMAT event, the text of a KTREC_LOG_MESSAGE event, ""
// otherwise (also for a null format or text).
const char* KTRec_EventFormat(int index);
// The handle of a KTREC_SET_ERROR event; null otherwise.
void* KTRec_EventHandle(int index);
// The code of a KTREC_SET_ERROR event; 0 otherwise.
uint32_t KTRec_EventCode(int index);
// For a KTREC_DUMP_XMP event with a record: copies the record into out and its mode into mode
// (either may be null) and returns 1. Returns 0 for anything else.
int KTRec_EventXmp(int index, XmpMetadata* out, int* mode);
// While enabled, DumpXmpMetadata returns text (null counts as "", which simulates an empty
// result) instead of the real packet.
void KTRec_SetXmpOverride(int enabled, const char* text);
}
