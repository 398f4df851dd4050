/*
 * Formats printf-style UTF-16 text into a string of bounded length. Format walks the format
 * string, has each % directive parsed into a Directive, and passes it with its argument to the
 * routine for that conversion; they all write to one Output, which enforces the cap. Arguments
 * must be taken in C's order (star width, star precision, value) and with the type the length
 * modifier names, because a wrong read would shift all that follow. Integers and text are laid out
 * here, and floating point goes through the C library. CopyBounded shares the cap but interprets
 * nothing.
 */
#include "utf16_format.h"

#include <cstdint>
#include <cstdio>

#include "c_locale.h"

namespace ktlog {
namespace {

// Printed for a null format, a null string argument and a null text in CopyBounded.
constexpr char16_t kNullText[] = u"(null)";
constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Collects the output and silently stops at the cap, so no width, precision or argument can make
// a line grow without bound.
class Output {
  public:
    bool Full() const { return text_.size() >= kMaxFormattedUnits; }

    void Put(char16_t unit) {
        if (!Full()) text_.push_back(unit);
    }
    void Put(std::size_t count, char16_t unit) {
        // Cannot wrap below zero: each way of adding text stops at the cap, so size() is at most
        // kMaxFormattedUnits.
        const std::size_t room = kMaxFormattedUnits - text_.size();
        text_.append(count < room ? count : room, unit);
    }
    void Put(const char16_t* units, std::size_t count) {
        const std::size_t room = kMaxFormattedUnits - text_.size();
        text_.append(units, count < room ? count : room);
    }
    // Widens through unsigned char, since a plain char may be signed: byte 0xE9 must become
    // U+00E9, not U+FFE9.
    void PutAscii(const char* text, std::size_t count) {
        for (std::size_t i = 0; i < count && !Full(); ++i)
            text_.push_back(static_cast<unsigned char>(text[i]));
    }

    // Moves the text out, so this is the last call on an Output.
    std::u16string Finish() {
        // A cut at the cap may have split a pair; a lone high surrogate helps nobody.
        if (Full() && !text_.empty() && IsHighSurrogate(text_.back())) text_.pop_back();
        return std::move(text_);
    }

  private:
    std::u16string text_;
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff, kLongDouble };

// One parsed directive. Width and precision have already been clamped to kMaxFormattedUnits.
struct Directive {
    bool left = false;   // '-'
    bool plus = false;   // '+'
    bool space = false;  // ' '
    bool zero = false;   // '0'
    bool alt = false;    // '#'
    std::size_t width = 0;
    // A separate flag because precision 0 is not the same as none: for the value 0, "%.0d" prints
    // nothing and "%d" prints "0".
    bool hasPrecision = false;
    std::size_t precision = 0;
    Length length = Length::kNone;
    char16_t conversion = 0;
};

std::size_t Clamp(unsigned long long value) {
    return value < kMaxFormattedUnits ? static_cast<std::size_t>(value) : kMaxFormattedUnits;
}

bool IsDigit(char16_t unit) {
    return unit >= u'0' && unit <= u'9';
}

// Reads digits, saturating at the cap instead of overflowing.
std::size_t ReadNumber(const char16_t*& cursor) {
    unsigned long long value = 0;
    while (IsDigit(*cursor)) {
        // Digits past the cap are still consumed, or the rest of a huge number would be taken for
        // the conversion character.
        if (value < kMaxFormattedUnits) value = value * 10 + static_cast<unsigned>(*cursor - u'0');
        ++cursor;
    }
    // No digits at all gives 0, so "%.d" means "%.0d", as in C.
    return Clamp(value);
}

void PadTo(Output& out, std::size_t used, std::size_t width, char16_t fill) {
    // A width only ever adds: text longer than it is left whole.
    if (width > used) out.Put(width - used, fill);
}

// Text is padded with spaces even when the '0' flag is set. The width counts UTF-16 units, so a
// surrogate pair takes two.
void PutPadded(Output& out, const Directive& directive, const char16_t* units, std::size_t count) {
    if (!directive.left) PadTo(out, count, directive.width, u' ');
    out.Put(units, count);
    if (directive.left) PadTo(out, count, directive.width, u' ');
}

// The list is passed by reference so that the caller sees it advance. Types narrower than int
// arrive promoted, hence they are read as int and then cut: "%hhd" with 300 prints 44.
long long ReadSigned(const Directive& directive, va_list& args) {
    switch (directive.length) {
        case Length::kChar:
            return static_cast<signed char>(va_arg(args, int));
        case Length::kShort:
            return static_cast<short>(va_arg(args, int));
        case Length::kLong:
            return va_arg(args, long);
        case Length::kLongLong:
        // 'L' in front of an integer conversion is treated like "ll".
        case Length::kLongDouble:
            return va_arg(args, long long);
        case Length::kMax:
            return va_arg(args, intmax_t);
        case Length::kSize:
        case Length::kPtrdiff:
            return va_arg(args, ptrdiff_t);
        case Length::kNone:
            break;
    }
    return va_arg(args, int);
}

// The unsigned counterpart of ReadSigned: "%hhx" with -1 is cut to 255 and prints "ff".
unsigned long long ReadUnsigned(const Directive& directive, va_list& args) {
    switch (directive.length) {
        case Length::kChar:
            return static_cast<unsigned char>(va_arg(args, unsigned));
        case Length::kShort:
            return static_cast<unsigned short>(va_arg(args, unsigned));
        case Length::kLong:
            return va_arg(args, unsigned long);
        case Length::kLongLong:
        case Length::kLongDouble:
            return va_arg(args, unsigned long long);
        case Length::kMax:
            return va_arg(args, uintmax_t);
        case Length::kSize:
        case Length::kPtrdiff:
            return va_arg(args, size_t);
        case Length::kNone:
            break;
    }
    return va_arg(args, unsigned);
}

// C's integer layout: [padding][sign or 0x][zeros][digits][padding].
void PutInteger(Output& out, const Directive& directive, unsigned long long magnitude,
                bool negative, bool isSigned) {
    const bool upper = directive.conversion == u'X';
    const unsigned base = directive.conversion == u'o'              ? 8
                          : (directive.conversion == u'x' || upper) ? 16
                                                                    : 10;
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";

    char16_t digits[24];  // 22 octal digits cover 64 bits
    std::size_t count = 0;
    // Stores the digits lowest first, to be written out in reverse. Zero produces none here, so
    // the next step adds its single '0' unless the precision is an explicit 0.
    for (unsigned long long rest = magnitude; rest != 0; rest /= base)
        digits[count++] = static_cast<char16_t>(digitSet[rest % base]);
    if (magnitude == 0 && !(directive.hasPrecision && directive.precision == 0))
        digits[count++] = u'0';

    std::size_t zeros =
        directive.hasPrecision && directive.precision > count ? directive.precision - count : 0;
    // '#' promises octal a leading zero but adds none where one already stands: 8 becomes "010", 0
    // stays "0", and "%#.0o" with 0, which has no digits, still prints "0".
    if (base == 8 && directive.alt && zeros == 0 && (count == 0 || digits[count - 1] != u'0'))
        zeros = 1;

    char16_t prefix[2];
    std::size_t prefixCount = 0;
    // Signs belong to signed conversions and 0x to unsigned ones, so two units are enough for the
    // prefix. Zero gets no 0x: "%#x" with 0 prints "0".
    if (isSigned) {
        if (negative)
            prefix[prefixCount++] = u'-';
        else if (directive.plus)
            prefix[prefixCount++] = u'+';
        else if (directive.space)
            prefix[prefixCount++] = u' ';
    } else if (base == 16 && directive.alt && magnitude != 0) {
        prefix[prefixCount++] = u'0';
        prefix[prefixCount++] = upper ? u'X' : u'x';
    }

    const std::size_t body = prefixCount + zeros + count;
    // '-' and a precision both cancel the '0' flag, as in C: "%08.3d" with 5 gives five spaces and
    // "005".
    const bool zeroFill = directive.zero && !directive.left && !directive.hasPrecision;
    if (!directive.left && !zeroFill) PadTo(out, body, directive.width, u' ');
    out.Put(prefix, prefixCount);
    // Fill zeros go after the prefix and fill spaces before it. For "%05d" with -42 the body is 3
    // units, so two zeros follow the sign: "-0042".
    if (zeroFill) PadTo(out, body, directive.width, u'0');
    out.Put(zeros, u'0');
    while (count > 0) out.Put(digits[--count]);
    if (directive.left) PadTo(out, body, directive.width, u' ');
}

void PutCharacter(Output& out, const Directive& directive, int value) {
    char16_t units[2];
    std::size_t count = 1;
    if (value >= 0 && value <= 0xFFFF) {
        units[0] = static_cast<char16_t>(value);
    } else if (value > 0xFFFF && value <= 0x10FFFF) {
        // Splits a code point above U+FFFF into a surrogate pair: U+1F600 has offset 0xF600, which
        // gives 0xD83D and 0xDE00.
        const unsigned offset = static_cast<unsigned>(value) - 0x10000;
        units[0] = static_cast<char16_t>(0xD800 + (offset >> 10));
        units[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        count = 2;
    } else {
        // Negative, or beyond the last Unicode code point.
        units[0] = kReplacement;
    }
    PutPadded(out, directive, units, count);
}

void PutWideText(Output& out, const Directive& directive, const char16_t* text) {
    // Width and precision apply to the substitute too: "%.3s" with null prints "(nu".
    if (text == nullptr) text = kNullText;
    // Given a precision, the text needs no terminating zero: the loop tests the count before it
    // reads, so "%.3s" looks at three units at most.
    const std::size_t limit = directive.hasPrecision ? directive.precision : kMaxFormattedUnits;
    std::size_t count = 0;
    while (count < limit && text[count] != 0) ++count;
    // Stopped by the precision: a high surrogate here is half a pair (or lone) either way, and
    // the text may not go on, so it is dropped without reading further.
    if (directive.hasPrecision && count == limit && count > 0 && IsHighSurrogate(text[count - 1]))
        --count;
    PutPadded(out, directive, text, count);
}

// Decodes one UTF-8 sequence; anything malformed yields U+FFFD and consumes one byte.
char32_t DecodeUtf8(const unsigned char*& cursor) {
    // The cursor is now just past the lead byte, and each failing return leaves it there, so the
    // bytes after a bad lead are decoded afresh.
    const unsigned char lead = *cursor++;
    if (lead < 0x80) return lead;
    std::size_t extra;
    char32_t value;
    char32_t minimum;
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
    // none of them is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        // minimum is the smallest value that needs a sequence of this length; anything lower is an
        // overlong form.
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    const unsigned char* next = cursor;
    for (std::size_t i = 0; i < extra; ++i, ++next) {
        if ((*next & 0xC0) != 0x80) return kReplacement;  // also stops at the terminating zero
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (*next & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF, and
    // surrogates, which UTF-8 may not encode.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kReplacement;
    cursor = next;
    return value;
}

void PutNarrowText(Output& out, const Directive& directive, const char* text) {
    if (text == nullptr) {
        PutWideText(out, directive, nullptr);
        return;
    }
    // The precision counts UTF-16 units of the decoded text, whereas C's counts bytes.
    const std::size_t limit = directive.hasPrecision ? directive.precision : kMaxFormattedUnits;
    std::u16string decoded;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
    while (decoded.size() < limit && *cursor != 0) {
        const char32_t codePoint = DecodeUtf8(cursor);
        if (codePoint < 0x10000) {
            decoded.push_back(static_cast<char16_t>(codePoint));
        } else {
            // A pair that would cross the limit is left out whole, so "%.1hs" prints nothing for a
            // single character above U+FFFF.
            if (decoded.size() + 2 > limit) break;
            decoded.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
            decoded.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        }
    }
    PutPadded(out, directive, decoded.data(), decoded.size());
}

// Floating point is left to the C library, in the "C" locale so that a host's setlocale cannot
// turn "29.970030" into "29,970030".
void PutFloating(Output& out, const Directive& directive, va_list& args) {
    const bool isLong = directive.length == Length::kLongDouble;
    // Only the chosen branch of each conditional is evaluated, so exactly one argument is
    // consumed, with the type that was passed.
    const long double longValue = isLong ? va_arg(args, long double) : 0.0L;
    const double value = isLong ? 0.0 : va_arg(args, double);

    // Rebuilds the directive in narrow characters. The longest form, with five flags, "*.*", 'L',
    // the conversion and the terminator, takes 12 bytes.
    char format[16];
    std::size_t used = 0;
    format[used++] = '%';
    if (directive.left) format[used++] = '-';
    if (directive.plus) format[used++] = '+';
    if (directive.space) format[used++] = ' ';
    if (directive.zero) format[used++] = '0';
    if (directive.alt) format[used++] = '#';
    format[used++] = '*';
    format[used++] = '.';
    format[used++] = '*';
    if (isLong) format[used++] = 'L';
    format[used++] = static_cast<char>(directive.conversion);
    format[used] = '\0';

    // Without a precision C's default applies: 6, or the shortest exact form for %a.
    const int precision = directive.hasPrecision ? static_cast<int>(directive.precision) : -1;
    const int width = static_cast<int>(directive.width);

    const std::string text = isLong ? os::FormatNumberInCLocale(format, width, precision, longValue)
                                    : os::FormatNumberInCLocale(format, width, precision, value);
    if (!text.empty()) out.PutAscii(text.data(), text.size());
}

// Parses one conversion starting just after its '%'; false when the format ends inside it.
bool ParseDirective(const char16_t*& cursor, Directive& directive, va_list& args) {
    // Flags may come in any order and may repeat. A '0' is taken here, before the width is read,
    // so "%08d" is the zero flag with width 8.
    for (;; ++cursor) {
        if (*cursor == u'-')
            directive.left = true;
        else if (*cursor == u'+')
            directive.plus = true;
        else if (*cursor == u' ')
            directive.space = true;
        else if (*cursor == u'0')
            directive.zero = true;
        else if (*cursor == u'#')
            directive.alt = true;
        else
            break;
    }
    if (*cursor == u'*') {
        ++cursor;
        // Widened to long long first, because negating INT_MIN as an int would overflow.
        const long long width = va_arg(args, int);
        if (width < 0) directive.left = true;  // a negative * width means left-justified
        directive.width = Clamp(static_cast<unsigned long long>(width < 0 ? -width : width));
    } else {
        directive.width = ReadNumber(cursor);
    }
    if (*cursor == u'.') {
        ++cursor;
        if (*cursor == u'*') {
            ++cursor;
            const int precision = va_arg(args, int);
            directive.hasPrecision = precision >= 0;  // a negative * precision counts as none
            directive.precision =
                directive.hasPrecision ? Clamp(static_cast<unsigned>(precision)) : 0;
        } else {
            directive.hasPrecision = true;
            directive.precision = ReadNumber(cursor);
        }
    }
    switch (*cursor) {
        case u'h':
            ++cursor;
            directive.length = Length::kShort;
            if (*cursor == u'h') ++cursor, directive.length = Length::kChar;
            break;
        case u'l':
            ++cursor;
            directive.length = Length::kLong;
            if (*cursor == u'l') ++cursor, directive.length = Length::kLongLong;
            break;
        case u'j':
            ++cursor, directive.length = Length::kMax;
            break;
        case u'z':
            ++cursor, directive.length = Length::kSize;
            break;
        case u't':
            ++cursor, directive.length = Length::kPtrdiff;
            break;
        case u'L':
            ++cursor, directive.length = Length::kLongDouble;
            break;
        default:
            break;
    }
    // Leaves the cursor on the conversion character for Format to step over. A zero here is the
    // end of the format, which the cursor must not pass.
    directive.conversion = *cursor;
    return directive.conversion != 0;
}

void Format(Output& out, const char16_t* format, va_list& args) {
    const char16_t* cursor = format;
    // Once the output is full the remaining arguments stay unread, which does no harm as nothing
    // uses this list afterwards.
    while (*cursor != 0 && !out.Full()) {
        if (*cursor != u'%') {
            out.Put(*cursor++);
            continue;
        }
        // Remembers the '%' so that a directive that cannot be carried out can be copied as
        // written.
        const char16_t* start = cursor++;
        Directive directive;
        if (!ParseDirective(cursor, directive, args)) {
            // The format ended inside a directive: "50%" keeps its percent sign.
            out.Put(start, static_cast<std::size_t>(cursor - start));
            break;
        }
        ++cursor;  // past the conversion character
        switch (directive.conversion) {
            case u'%':
                // Flags and width have no effect here: "%5%" prints a single '%'.
                out.Put(u'%');
                break;
            case u'd':
            case u'i': {
                const long long value = ReadSigned(directive, args);
                // Negated as unsigned, since the most negative long long has no positive
                // counterpart: its magnitude, 2 to the power 63, fits only the unsigned type.
                const unsigned long long magnitude =
                    value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                              : static_cast<unsigned long long>(value);
                PutInteger(out, directive, magnitude, value < 0, true);
                break;
            }
            case u'u':
            case u'o':
            case u'x':
            case u'X':
                PutInteger(out, directive, ReadUnsigned(directive, args), false, false);
                break;
            case u'p': {
                // A pointer is printed like "%#x" with the directive's own width and flags.
                // PutInteger omits 0x for zero, so null is spelled out separately.
                Directive pointer = directive;
                pointer.conversion = u'x';
                pointer.alt = true;
                const auto address = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                if (address == 0) {
                    PutPadded(out, directive, u"0x0", 3);
                } else {
                    PutInteger(out, pointer, address, false, false);
                }
                break;
            }
            case u'c':
                PutCharacter(out, directive, va_arg(args, int));
                break;
            case u's':
                // Plain "%s" and "%ls" both take UTF-16 text; "%hs" is the form for a narrow
                // string, read as UTF-8.
                if (directive.length == Length::kShort)
                    PutNarrowText(out, directive, va_arg(args, const char*));
                else
                    PutWideText(out, directive, va_arg(args, const char16_t*));
                break;
            case u'f':
            case u'F':
            case u'e':
            case u'E':
            case u'g':
            case u'G':
            case u'a':
            case u'A':
                PutFloating(out, directive, args);
                break;
            // No value is read for such a directive, though a '*' in it has already taken its
            // argument.
            default:
                // Unknown (or deliberately unsupported, like %n): shown as written.
                out.Put(start, static_cast<std::size_t>(cursor - start));
                break;
        }
    }
}

}  // namespace

std::u16string FormatUtf16(const char16_t* format, va_list args) {
    if (format == nullptr) return kNullText;
    Output out;
    // The copy leaves the caller's list where it was. It is also needed for the reference
    // parameters: where va_list is an array type, the parameter args has decayed to a pointer and
    // could not bind to va_list&.
    va_list copy;
    va_copy(copy, args);
    Format(out, format, copy);
    va_end(copy);
    return out.Finish();
}

std::u16string FormatUtf16Printf(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string text = FormatUtf16(format, args);
    va_end(args);
    return text;
}

// Copies text that is not a format: percent signs pass through unchanged, and reading stops at the
// cap even if no terminator has been met.
std::u16string CopyBounded(const char16_t* text) {
    if (text == nullptr) return kNullText;
    Output out;
    std::size_t count = 0;
    while (count < kMaxFormattedUnits && text[count] != 0) ++count;
    out.Put(text, count);
    // Finish also drops a high surrogate left at the end by the cap.
    return out.Finish();
}

}  // namespace ktlog
