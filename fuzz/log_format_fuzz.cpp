// libFuzzer target for the KT_Log stand-in's UTF-16 printf. Each call formats literal text around
// one directive built from the input (flags, width and precision as digits or '*', any length
// modifier, any conversion character), with exactly the arguments that directive takes, so the
// formatter is driven through every path without undefined argument lists. Integer, float and
// ASCII text directives are checked against the C library's snprintf.
//
// Input: calls until the input ends.
// Focus: platform/kt_log/utf16_format.cpp
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_host.h"
#include "utf16_format.h"
#include "win32_text.h"

namespace {

using fuzz::Reader;
using ktlog::FormatUtf16Printf;

void Require(bool condition) {
    if (!condition) std::abort();
}

constexpr int kMaxCalls = 8;
constexpr size_t kComparableNumber = 4096;

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff, kLongDouble };
constexpr const char* kLengthText[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
constexpr char16_t kConversions[] = u"diuoxXcspfFeEgGaA%";
// Characters the parser would take as part of the directive rather than as its conversion.
constexpr char16_t kDirectiveParts[] = u"hlLjzt0123456789-+ #.*";

bool OneOf(char16_t unit, const char16_t* set) {
    for (; *set != 0; ++set) {
        if (*set == unit) return true;
    }
    return false;
}

struct Directive {
    std::u16string text;  // from '%' up to and including the conversion (none at the format's end)
    std::string c;        // the same for snprintf, when C reads it alike
    int stars = 0;        // '*' arguments (int) that come first, width before precision
    bool starWidth = false;
    bool starPrecision = false;
    bool comparable = true;
    bool zero = false, alt = false;
    bool hasPrecision = false;
    size_t precision = 0;
    Length length = Length::kNone;
    char16_t conversion = 0;
};

void Append(Directive& d, char c) {
    d.text.push_back(static_cast<char16_t>(c));
    d.c.push_back(c);
}

void AppendNumber(Reader& in, Directive& d, size_t* value) {
    // Long digit runs too, so that the saturating reader is exercised.
    const int digits = 1 + in.U8() % 24;
    unsigned long long n = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = in.U8() % 10;
        Append(d, static_cast<char>('0' + digit));
        if (n < (1ULL << 40)) n = n * 10 + static_cast<unsigned>(digit);
    }
    if (n > kComparableNumber) d.comparable = false;
    if (value != nullptr) *value = static_cast<size_t>(n);
}

Directive ReadDirective(Reader& in) {
    Directive d;
    Append(d, '%');
    const uint8_t flags = in.U8();
    static constexpr char kFlags[] = "-+ 0#";
    for (int i = 0; i < 5; ++i) {
        if ((flags & (1u << i)) != 0) Append(d, kFlags[i]);
    }
    if ((flags & 0x80) != 0 && (flags & 0x1F) != 0) Append(d, kFlags[flags % 5]);
    d.zero = (flags & 8) != 0;
    d.alt = (flags & 16) != 0;

    switch (in.U8() % 3) {
        case 1:
            AppendNumber(in, d, nullptr);
            break;
        case 2:
            Append(d, '*');
            d.starWidth = true;
            ++d.stars;
            break;
        default:
            break;
    }
    switch (in.U8() % 4) {
        case 1:
            Append(d, '.');
            d.hasPrecision = true;
            break;
        case 2:
            Append(d, '.');
            d.hasPrecision = true;
            AppendNumber(in, d, &d.precision);
            break;
        case 3:
            Append(d, '.');
            Append(d, '*');
            d.starPrecision = true;
            ++d.stars;
            break;
        default:
            break;
    }
    d.length = static_cast<Length>(in.U8() % 9);
    for (const char* at = kLengthText[static_cast<int>(d.length)]; *at != 0; ++at) Append(d, *at);
    const uint8_t choice = in.U8();
    if (choice < 0xE0) {
        d.conversion = kConversions[choice % (std::size(kConversions) - 1)];
    } else {
        // Any other unit, the end of the format included.
        d.conversion = in.U16();
        if (OneOf(d.conversion, kDirectiveParts)) d.conversion = u'k';
        if (!OneOf(d.conversion, kConversions)) d.comparable = false;
    }
    if (d.conversion != 0) {
        d.text.push_back(d.conversion);
        d.c.push_back(static_cast<char>(d.conversion));
    }
    return d;
}

// Literal text: any units but the terminator, with '%' doubled so that it stays literal.
std::u16string Literal(Reader& in) {
    std::u16string text;
    const size_t units = in.U8() % 16;
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = in.U16();
        if (unit == 0) unit = u'.';
        text.push_back(unit);
        if (unit == u'%') text.push_back(u'%');
    }
    return text;
}

void CheckShape(const std::u16string& out) {
    Require(out.size() <= ktlog::kMaxFormattedUnits);
    if (out.size() == ktlog::kMaxFormattedUnits)
        Require(out.back() < 0xD800 || out.back() > 0xDBFF);
}

struct Call {
    std::u16string before, after;
    Directive d;
    int32_t width = 0, precision = 0;
    bool compare = false;

    // Formats literal + directive + literal, and the directive alone, which is compared with
    // snprintf when C gives it the same meaning.
    template <typename T, typename... Stars>
    void Format(T value, Stars... stars) const {
        const std::u16string format = before + d.text + (d.conversion != 0 ? after : u"");
        CheckShape(FormatUtf16Printf(format.c_str(), stars..., value));
        const std::u16string alone = FormatUtf16Printf(d.text.c_str(), stars..., value);
        CheckShape(alone);
        if (!compare) return;
        const int needed = std::snprintf(nullptr, 0, d.c.c_str(), stars..., value);
        if (needed < 0 || static_cast<size_t>(needed) >= ktlog::kMaxFormattedUnits) return;
        std::string expected(static_cast<size_t>(needed) + 1, '\0');
        std::snprintf(expected.data(), expected.size(), d.c.c_str(), stars..., value);
        expected.resize(static_cast<size_t>(needed));
        if (alone != fuzz::Widen(expected)) {
            std::fprintf(stderr, "directive %s: C gives \"%s\", the formatter \"%s\"\n",
                         d.c.c_str(), expected.c_str(), Utf16ToUtf8(alone.c_str()).c_str());
            std::abort();
        }
    }

    // The directive's own argument after its stars.
    template <typename T>
    void Pass(T value) const {
        if (d.stars == 0) Format(value);
        if (d.stars == 1) Format(value, d.starWidth ? width : precision);
        if (d.stars == 2) Format(value, width, precision);
    }

    // Directives that take no argument of their own, only their stars.
    void PassNothing() const {
        const std::u16string format = before + d.text + (d.conversion != 0 ? after : u"");
        if (d.stars == 0) CheckShape(FormatUtf16Printf(format.c_str()));
        if (d.stars == 1)
            CheckShape(FormatUtf16Printf(format.c_str(), d.starWidth ? width : precision));
        if (d.stars == 2) CheckShape(FormatUtf16Printf(format.c_str(), width, precision));
    }
};

bool IsAscii(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void Signed(const Call& call, int64_t value) {
    switch (call.d.length) {
        case Length::kLong:
            return call.Pass(static_cast<long>(value));
        case Length::kLongLong:
        case Length::kLongDouble:
            return call.Pass(static_cast<long long>(value));
        case Length::kMax:
            return call.Pass(static_cast<intmax_t>(value));
        case Length::kSize:
        case Length::kPtrdiff:
            return call.Pass(static_cast<ptrdiff_t>(value));
        default:
            return call.Pass(static_cast<int>(value));
    }
}

void Unsigned(const Call& call, uint64_t value) {
    switch (call.d.length) {
        case Length::kLong:
            return call.Pass(static_cast<unsigned long>(value));
        case Length::kLongLong:
        case Length::kLongDouble:
            return call.Pass(static_cast<unsigned long long>(value));
        case Length::kMax:
            return call.Pass(static_cast<uintmax_t>(value));
        case Length::kSize:
        case Length::kPtrdiff:
            return call.Pass(static_cast<size_t>(value));
        default:
            return call.Pass(static_cast<unsigned>(value));
    }
}

// %hs: UTF-8 text; compared with C's %s when it is ASCII.
void NarrowText(Reader& in, Call& call, bool null) {
    std::string text;
    for (uint8_t b : in.Bytes(in.U8() % 80)) text.push_back(b == 0 ? '_' : static_cast<char>(b));
    const fuzz::Block block(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    const char* at = null ? nullptr : reinterpret_cast<const char*>(block.data());
    call.compare = call.compare && !null && IsAscii(text) && !call.d.zero && !call.d.alt;
    if (call.compare) call.d.c.erase(call.d.c.size() - 2, 1);
    call.Pass(at);
}

// %s: UTF-16 text. With a precision it may end without a terminator right where it stops.
void WideText(Reader& in, const Call& call, bool null, bool unterminated) {
    const std::vector<uint8_t> bytes = in.Bytes(in.U8() % 160);
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        text.push_back(unit == 0 ? u'_' : unit);
    }
    size_t units = text.size() + 1;
    if (unterminated && call.d.hasPrecision && call.d.precision < text.size())
        units = call.d.precision;
    text.push_back(0);
    const fuzz::Block block(reinterpret_cast<const uint8_t*>(text.data()), units * 2);
    call.Pass(null ? nullptr : reinterpret_cast<const char16_t*>(block.data()));
}

void RunCall(Reader& in) {
    Call call;
    call.before = Literal(in);
    call.d = ReadDirective(in);
    call.after = Literal(in);
    call.width = fuzz::ReadCount(in);
    call.precision = fuzz::ReadCount(in);
    Directive& d = call.d;
    constexpr auto kLimit = static_cast<int32_t>(kComparableNumber);
    call.compare = d.comparable &&
                   !(d.starWidth && (call.width > kLimit || call.width < -kLimit)) &&
                   !(d.starPrecision && call.precision > kLimit);
    if (d.starPrecision) {
        d.hasPrecision = call.precision >= 0;
        d.precision = call.precision >= 0 ? static_cast<size_t>(call.precision) : 0;
    }

    const int64_t integer = in.I64();
    switch (d.conversion) {
        case u'd':
        case u'i':
            call.compare = call.compare && !d.alt;
            return Signed(call, integer);
        case u'u':
            call.compare = call.compare && !d.alt;
            return Unsigned(call, static_cast<uint64_t>(integer));
        case u'o':
        case u'x':
        case u'X':
            return Unsigned(call, static_cast<uint64_t>(integer));
        case u'p':
            // Null prints "0x0" here and "(nil)" in C; the address is never followed.
            call.compare = false;
            return call.Pass(reinterpret_cast<void*>(static_cast<uintptr_t>(integer)));
        case u'c': {
            const int value = static_cast<int>(integer);
            call.compare = call.compare && value > 0 && value < 0x80 && d.length == Length::kNone &&
                           !d.zero && !d.alt && !d.hasPrecision;
            return call.Pass(value);
        }
        case u's':
            if (d.length == Length::kShort) return NarrowText(in, call, (integer & 1) != 0);
            call.compare = false;
            return WideText(in, call, (integer & 1) != 0, (integer & 2) != 0);
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            double value;
            std::memcpy(&value, &integer, sizeof value);
            // C reads a long double for more lengths than L; only these mean the same to both.
            call.compare =
                call.compare && (d.length == Length::kNone || d.length == Length::kLong ||
                                 d.length == Length::kLongDouble);
            if (d.length == Length::kLongDouble)
                return call.Pass(
                    std::ldexp(static_cast<long double>(value), static_cast<int8_t>(in.U8()) * 64));
            return call.Pass(value);
        }
        default:
            return call.PassNothing();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    for (int n = 0; n < kMaxCalls && !in.empty(); ++n) RunCall(in);
    // A null format, and a copied text of any units.
    Require(FormatUtf16Printf(nullptr) == u"(null)");
    std::u16string text;
    for (size_t i = 0; i + 1 < size && text.size() < 64; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    Require(ktlog::CopyBounded(text.c_str()) == text);
    return 0;
}
