// UTF-8 counting and UTF-8/UTF-16 conversion.
#include "System/Strings.h"

#include <cstring>

namespace Vantrell::String {

// Checks only the shape of each sequence: the lead byte sets the length and the followers must lie
// in 0x80-0xBF. The value they encode is not looked at. A null text succeeds with a count of 0.
bool CountUTF8(const char* text, size_t byteLimit, size_t* count)
{
    size_t characters = 0;
    bool ok = true;
    if (text) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text);
        size_t i = 0;
        while (i < byteLimit && bytes[i]) {
            const unsigned lead = bytes[i];
            size_t length;
            if (lead < 0x80)
                length = 1;
            else if (lead >= 0xC0 && lead <= 0xDF)
                length = 2;
            else if (lead >= 0xE0 && lead <= 0xEF)
                length = 3;
            else if (lead >= 0xF0 && lead <= 0xF7)
                length = 4;
            else {
                ok = false;
                break;
            }
            // The limit is tested before the byte is read, and a terminator fails the range test,
            // so the scan stops there. With a byte limit of 1, the two-byte C3 A9 fails and the
            // count stays 0.
            for (size_t k = 1; ok && k < length; ++k)
                ok = i + k < byteLimit && bytes[i + k] >= 0x80 && bytes[i + k] <= 0xBF;
            if (!ok)
                break;
            i += length;
            ++characters;
        }
    }
    if (count)
        *count = characters;
    return ok;
}

int UTF16ToUTF8(char* destination, size_t destinationSize, const char16_t* source,
                ptrdiff_t sourceCount, size_t* bytesWritten, size_t* unitsRead)
{
    const bool counted = sourceCount >= 0;
    const size_t available = counted ? static_cast<size_t>(sourceCount) : SIZE_MAX;
    auto* out = reinterpret_cast<unsigned char*>(destination);
    size_t written = 0;
    size_t read = 0;
    // Stands when the loop ends without another verdict: the counted source ran out, or its last
    // unit is a lead surrogate with nothing behind it. In the second case that unit stays unread.
    int result = -1;

    while (read < available) {
        const char32_t unit = source[read];
        if (unit == 0) {
            if (written < destinationSize) {
                out[written++] = 0;
                ++read;
                result = 0;
            } else {
                result = 1;
            }
            break;
        }
        char32_t code = unit;
        size_t consumed = 1;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A lead surrogate needs its follower in the source; an unpaired one is
            // encoded as a code point of its own.
            if (read + 1 >= available)
                break;
            const char32_t trail = source[read + 1];
            if (trail >= 0xDC00 && trail <= 0xDFFF) {
                // Each half carries ten bits: D83D and DE00 give 0x3D * 1024 + 0x200 + 0x10000 =
                // 0x1F600.
                code = (unit - 0xD800) * 1024 + (trail - 0xDC00) + 0x10000;
                consumed = 2;
            }
        }
        const size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        // written never exceeds the destination size, so the subtraction can't wrap. A sequence
        // goes in whole or not at all.
        if (length > destinationSize - written) {
            result = static_cast<int>(length);
            break;
        }
        unsigned char* at = out + written;
        switch (length) {
        case 1:
            at[0] = static_cast<unsigned char>(code);
            break;
        case 2:
            at[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
            at[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        case 3:
            at[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
            at[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            at[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        default:
            at[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            at[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            at[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            at[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        }
        // Both counts move only after a whole character, so a caller can go on from them after a
        // full buffer.
        written += length;
        read += consumed;
    }
    if (bytesWritten)
        *bytesWritten = written;
    if (unitsRead)
        *unitsRead = read;
    return result;
}

namespace {

// Sequence length announced by each lead byte: 0 for the terminator; continuation bytes
// standing alone count as one byte and decode as their own value.
constexpr int SequenceLength(unsigned lead)
{
    return lead == 0 ? 0 : lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
}

// The sum of the marker bits that the decoding loop shifts into the code, indexed by sequence
// length; one subtraction removes them all. For two bytes it is (0xC0 << 6) + 0x80 = 0x3080. The
// six-byte entry relies on 32-bit wrap-around.
constexpr uint32_t kSequenceOffset[7] = {0, 0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080, 0x82082080};

} // namespace

int UTF8ToUTF16(char16_t* destination, size_t destinationUnits, const char* source,
                ptrdiff_t sourceLength, size_t* unitsWritten, size_t* bytesRead)
{
    const bool counted = sourceLength >= 0;
    const size_t available = counted ? static_cast<size_t>(sourceLength) : SIZE_MAX;
    const auto* in = reinterpret_cast<const unsigned char*>(source);
    size_t written = 0;
    size_t read = 0;
    int result = -1;

    while (read < available) {
        const int announced = SequenceLength(in[read]);
        // The terminator announces 0 but still takes up one byte.
        const size_t length = announced ? static_cast<size_t>(announced) : 1;
        if (length > available - read) {
            result = -announced;
            break;
        }
        // Continuation bytes are taken as they come, but a terminated text ends at its
        // terminator: a sequence cut by it runs past the end of the source.
        uint32_t code = 0;
        bool cut = false;
        for (size_t k = 0; k < length; ++k) {
            const unsigned char byte = in[read + k];
            // Stopping here keeps the loop from reading past the terminator; for counted text the
            // length test above does that job.
            if (!counted && k > 0 && byte == 0) {
                cut = true;
                break;
            }
            code = (code << 6) + byte;
        }
        if (cut) {
            result = -announced;
            break;
        }
        // E2 82 AC adds up to 0xE412C, and taking off 0xE2080 leaves 0x20AC.
        code -= kSequenceOffset[length];

        if (written >= destinationUnits) {
            result = 1;
            break;
        }
        if (code < 0x10000) {
            destination[written++] = static_cast<char16_t>(code);
            read += length;
            if (code == 0) {
                result = 0;
                break;
            }
        } else if (code > 0x10FFFF) {
            // Malformed followers can make the subtraction above wrap to a huge value, which ends
            // up here too.
            destination[written++] = u'\xFFFD';
            read += length;
        } else {
            // A surrogate pair is never split: with one unit left nothing is written and the
            // sequence stays unread.
            if (destinationUnits - written < 2) {
                result = 1;
                break;
            }
            // The reverse of the pair formula in UTF16ToUTF8: 0x1F600 less 0x10000 is 0xF600,
            // giving D83D and DE00.
            destination[written++] = static_cast<char16_t>(((code - 0x10000) >> 10) + 0xD800);
            destination[written++] = static_cast<char16_t>(((code - 0x10000) & 0x3FF) + 0xDC00);
            read += length;
        }
    }
    if (unitsWritten)
        *unitsWritten = written;
    if (bytesRead)
        *bytesRead = read;
    return result;
}

// capacity_ counts units including the terminator and is an upper bound, not the length of the
// text.
WideText::WideText(const char* text)
    : capacity_(text ? std::strlen(text) + 1 : 1), units_(inline_)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so capacity_ always suffices.
    if (capacity_ > kInlineUnits)
        units_ = new char16_t[capacity_];
    size_t written = 0;
    // A conversion that returns 0 has written the terminator itself. For a null text, or one that
    // ends inside a sequence, it is added here behind the units already written.
    if (!text || UTF8ToUTF16(units_, capacity_, text, -1, &written, nullptr) != 0)
        units_[written < capacity_ ? written : capacity_ - 1] = 0;
}

WideText::~WideText()
{
    // units_ differs from inline_ only when the constructor allocated.
    if (units_ != inline_)
        delete[] units_;
}

} // namespace Vantrell::String
