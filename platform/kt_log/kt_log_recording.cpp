// The recording KT_Log: keeps every call in memory for tests to inspect.
#include "kt_log_recording.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "log_line.h"
#include "utf16_format.h"
#include "win32_text.h"
#include "xmp_packet.h"

#define KT_LOG_EXPORT __attribute__((visibility("default")))

namespace {

// One intercepted call. Which fields carry data depends on kind; the others keep their defaults,
// so the getters can answer for the wrong kind without testing it: a set_error event has empty
// text and KTRec_EventText yields "".
struct Event {
    int kind = 0;
    std::string text;
    std::string format;
    void* handle = nullptr;
    uint32_t code = 0;
    // Tells a null record apart from one whose bytes are all zero.
    bool hasRecord = false;
    XmpMetadata record{};
    int mode = 0;
};

struct Recorder {
    // Guards the events and both override fields.
    std::mutex mutex;
    // A deque never moves its elements, so the c_str() pointers handed out stay put.
    std::deque<Event> events;
    bool xmpOverride = false;
    std::string xmpOverrideText;
};

// Never destroyed: a plug-in may still log while the process runs its exit handlers.
Recorder& GetRecorder() {
    // The language makes the first initialisation of a local static thread-safe, so threads racing
    // to log first still share one recorder.
    static Recorder* recorder = new Recorder;
    return *recorder;
}

void Record(Event event) {
    Recorder& recorder = GetRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.events.push_back(std::move(event));
}

// Looks an event up under the lock; events are immutable once recorded, so reading the one
// returned needs no lock afterwards.
const Event* Find(int index) {
    Recorder& recorder = GetRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= recorder.events.size()) return nullptr;
    return &recorder.events[static_cast<std::size_t>(index)];
}

void Echo(const std::string& line) {
    const char* echo = std::getenv("KTREC_ECHO");
    // Read on each call, so a test can switch the echo on or off between calls; a value other than
    // exactly "1" leaves it off.
    if (echo == nullptr || std::strcmp(echo, "1") != 0) return;
    // The newline is added to the echoed copy alone; the recorded text keeps the form it was
    // given.
    const std::string out = ktlog::TerminatedLine(line);
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// text is the finished line and raw the string the caller passed. A null raw leaves format empty,
// while text then holds "(null)", so a test can tell a null argument from that literal text.
void RecordLine(int kind, const std::u16string& text, const char16_t* raw) {
    Event event;
    event.kind = kind;
    event.text = Utf16ToUtf8(text.data(), text.size());
    if (raw != nullptr) {
        const std::u16string bounded = ktlog::CopyBounded(raw);
        event.format = Utf16ToUtf8(bounded.data(), bounded.size());
    }
    // The echo has to come first, because Record takes over the event's strings.
    Echo(event.text);
    Record(std::move(event));
}

}  // namespace

extern "C" KT_LOG_EXPORT void LogMessage(const char16_t* text) {
    // No exception may leave a C function, so a call that cannot be recorded, for lack of memory
    // for instance, is dropped.
    try {
        RecordLine(KTREC_LOG_MESSAGE, ktlog::CopyBounded(text), text);
    } catch (...) {
    }
}

extern "C" KT_LOG_EXPORT void LogFormat(const char16_t* format, ...) {
    std::u16string text;
    bool formatted = false;
    va_list args;
    va_start(args, format);
    // Caught here rather than around the whole body, so that va_end runs even when formatting
    // throws.
    try {
        text = ktlog::FormatUtf16(format, args);
        formatted = true;
    } catch (...) {
    }
    va_end(args);
    if (!formatted) return;
    try {
        RecordLine(KTREC_LOG_FORMAT, text, format);
    } catch (...) {
    }
}

extern "C" KT_LOG_EXPORT void set_error(void* handle, uint32_t code) {
    try {
        Event event;
        event.kind = KTREC_SET_ERROR;
        event.handle = handle;
        event.code = code;
        Echo(ktlog::SetErrorLine(handle, code));
        Record(std::move(event));
    } catch (...) {
    }
}

KT_LOG_EXPORT std::string DumpXmpMetadata(const XmpMetadata* record, int mode) {
    try {
        Event event;
        event.kind = KTREC_DUMP_XMP;
        event.mode = mode;
        if (record != nullptr) {
            event.hasRecord = true;
            // Copies the reserved bytes too, so a test sees the record exactly as the caller laid
            // it out.
            std::memcpy(&event.record, record, sizeof event.record);
        }
        // Recorded before the result is chosen, so the event exists whether the override, an empty
        // string or a real packet is returned.
        Record(std::move(event));

        Recorder& recorder = GetRecorder();
        {
            // Record has released the mutex by now; std::mutex is not recursive, so taking it
            // around that call would deadlock.
            std::lock_guard<std::mutex> lock(recorder.mutex);
            // Tested ahead of the null check: an override answers for a null record as well. The
            // string is copied while the lock is still held.
            if (recorder.xmpOverride) return recorder.xmpOverrideText;
        }
        if (record == nullptr) return std::string();
        return ktlog::BuildXmpPacket(*record, mode);
    } catch (...) {
        return std::string();
    }
}

extern "C" KT_LOG_EXPORT void KTRec_Reset(void) {
    Recorder& recorder = GetRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Destroys the events the getters' pointers lead to, and the next event gets index 0 again.
    recorder.events.clear();
    recorder.xmpOverride = false;
    recorder.xmpOverrideText.clear();
}

extern "C" KT_LOG_EXPORT int KTRec_EventCount(void) {
    Recorder& recorder = GetRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return static_cast<int>(recorder.events.size());
}

extern "C" KT_LOG_EXPORT int KTRec_EventKind(int index) {
    const Event* event = Find(index);
    return event != nullptr ? event->kind : 0;
}

extern "C" KT_LOG_EXPORT const char* KTRec_EventText(int index) {
    const Event* event = Find(index);
    return event != nullptr ? event->text.c_str() : "";
}

extern "C" KT_LOG_EXPORT const char* KTRec_EventFormat(int index) {
    const Event* event = Find(index);
    return event != nullptr ? event->format.c_str() : "";
}

extern "C" KT_LOG_EXPORT void* KTRec_EventHandle(int index) {
    const Event* event = Find(index);
    return event != nullptr ? event->handle : nullptr;
}

extern "C" KT_LOG_EXPORT uint32_t KTRec_EventCode(int index) {
    const Event* event = Find(index);
    return event != nullptr ? event->code : 0;
}

extern "C" KT_LOG_EXPORT int KTRec_EventXmp(int index, XmpMetadata* out, int* mode) {
    const Event* event = Find(index);
    // On failure neither out nor mode is written.
    if (event == nullptr || event->kind != KTREC_DUMP_XMP || !event->hasRecord) return 0;
    if (out != nullptr) std::memcpy(out, &event->record, sizeof *out);
    if (mode != nullptr) *mode = event->mode;
    return 1;
}

extern "C" KT_LOG_EXPORT void KTRec_SetXmpOverride(int enabled, const char* text) {
    try {
        Recorder& recorder = GetRecorder();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.xmpOverride = enabled != 0;
        // Keeps a copy, so the caller may release text afterwards; disabling also drops the old
        // text.
        recorder.xmpOverrideText = enabled != 0 && text != nullptr ? text : "";
    } catch (...) {
    }
}
