/*
 * Turns message templates into text and holds the string helpers around them. FormatMessageWith
 * walks a template, formats the text outside braces directly and treats each braced part as a
 * localization key, whose own directives say how many arguments it takes. Both kinds of text go
 * through FormatPiece, and a running index hands out the arguments in written order.
 * ParseDirective checks and rebuilds each directive before snprintf sees it, and TextSignature
 * compares a translated value with its key before the value is used.
 */
#include "ScriptModel/InstallerText.h"

#include "ScriptModel/SymbolTable.h"
#include "System/File.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The arguments must match the directives exactly, since a C variable argument list carries no
// types to check them against.
std::string FormatString(const char* format, ...)
{
    char buffer[kInstallerFormatBuffer];
    va_list args;
    va_start(args, format);
    Vantrell::String::VFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

namespace {

// Widths and precisions above this are refused: no directive of a message needs them.
constexpr long kMaxFieldWidth = 4096;

// One parsed conversion directive.
struct Directive {
    // Set for a refused directive too and at least 1, so a loop over the text moves past it and
    // can copy it unchanged.
    size_t length = 0;       // characters from the '%' through the conversion
    bool valid = false;
    bool percent = false;    // "%%": consumes nothing
    int position = 0;        // "%N$": N, else 0
    FormatArgType type = FormatArgType::Int;
    char conversion = 0;
    std::string spec;        // the directive rebuilt for snprintf, without its position
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the directive that starts at text[0] == '%'.
Directive ParseDirective(std::string_view text)
{
    Directive d;
    size_t i = 1;
    // Stops growing the number once it passes kMaxFieldWidth but still consumes the digits. A long
    // run therefore cannot overflow and still reads as too large: 99999 yields 9999, which is
    // above 4096. The result tells whether there was a digit.
    auto readNumber = [&](long* value) {
        long n = 0;
        bool any = false;
        while (i < text.size() && IsDigit(text[i])) {
            if (n <= kMaxFieldWidth)
                n = n * 10 + (text[i] - '0');
            ++i;
            any = true;
        }
        *value = n;
        return any;
    };
    d.spec.push_back('%');
    // Position: digits followed by '$'.
    {
        // Looks ahead without moving i, because the same digits are a width when no '$' follows:
        // "%2$s" is position 2, "%2s" is width 2.
        size_t j = i;
        while (j < text.size() && IsDigit(text[j]))
            ++j;
        if (j > i && j < text.size() && text[j] == '$') {
            long n = 0;
            readNumber(&n);
            // TextSignature sizes its vectors by the position, so this bound also limits how far
            // they grow.
            if (n < 1 || n > 64) {
                d.length = i + 1;
                return d;
            }
            d.position = static_cast<int>(n);
            ++i; // the '$'
        }
    }
    while (i < text.size() && std::strchr("-+ #0'", text[i]))
        d.spec += text[i++];
    // A '*' would make snprintf read one more argument for the width, but FormatPiece passes just
    // the value, so the directive is refused. The same holds for the precision below.
    if (i < text.size() && text[i] == '*') {
        d.length = i + 1;
        return d;
    }
    long width = 0;
    const size_t widthStart = i;
    if (readNumber(&width)) {
        if (width > kMaxFieldWidth) {
            d.length = i;
            return d;
        }
        d.spec.append(text.substr(widthStart, i - widthStart));
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i < text.size() && text[i] == '*') {
            d.length = i + 1;
            return d;
        }
        long precision = 0;
        const size_t start = i;
        // The precision may have no digits: "%.f" keeps its bare '.', which snprintf takes as
        // precision 0.
        readNumber(&precision);
        if (precision > kMaxFieldWidth) {
            d.length = i;
            return d;
        }
        d.spec += '.';
        d.spec.append(text.substr(start, i - start));
    }
    // The length is not copied into the spec as written. The conversion below adds the one that
    // fits the type FormatPiece passes, so "%I64d" is rebuilt as "%lld" and "%hhd" as "%d". Longer
    // spellings are tested first, because "%lld" would otherwise read as length 'l' with an
    // unknown conversion 'l'.
    enum { None, Half, Long, LongLong, Size, LongDouble } length = None;
    if (text.substr(i, 3) == "I64") {
        length = LongLong;
        i += 3;
    } else if (text.substr(i, 2) == "ll" || text.substr(i, 1) == "q" || text.substr(i, 1) == "j") {
        length = LongLong;
        i += text[i] == 'l' ? 2 : 1;
    } else if (text.substr(i, 2) == "hh" || text.substr(i, 1) == "h") {
        length = Half;
        i += text.substr(i, 2) == "hh" ? 2 : 1;
    } else if (text.substr(i, 1) == "l") {
        length = Long;
        ++i;
    } else if (text.substr(i, 1) == "z" || text.substr(i, 1) == "t") {
        length = Size;
        ++i;
    } else if (text.substr(i, 1) == "L") {
        length = LongDouble;
        ++i;
    }
    if (i >= text.size()) {
        d.length = text.size();
        return d;
    }
    const char c = text[i++];
    d.length = i;
    d.conversion = c;
    switch (c) {
    // A position or length refuses it, but flags or a width are accepted and ignored: "%5%" prints
    // one '%'.
    case '%':
        d.percent = true;
        d.valid = d.position == 0 && length == None;
        return d;
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (length == LongDouble)
            return d;
        d.type = length == Long ? FormatArgType::Long
               : length == LongLong ? FormatArgType::LongLong
               : length == Size ? FormatArgType::Size
                                : FormatArgType::Int;
        d.spec += length == Long ? "l" : length == LongLong ? "ll" : length == Size ? "z" : "";
        break;
    case 'c':
        if (length != None)
            return d;
        d.type = FormatArgType::Int;
        break;
    // An 'l' before a floating conversion means nothing to printf, so it is accepted and left out
    // of the spec.
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (length != None && length != Long)
            return d;
        d.type = FormatArgType::Double;
        break;
    case 's':
        if (length != None)
            return d;
        d.type = FormatArgType::String;
        break;
    case 'p':
        if (length != None)
            return d;
        d.type = FormatArgType::Pointer;
        break;
    default:
        return d; // "%n" and anything unknown
    }
    d.spec += c;
    d.valid = true;
    return d;
}

// The directives of a text, or false when one is refused. Positional and plain directives may
// not be mixed. `types` lists what each argument position consumes.
bool TextSignature(std::string_view text, std::vector<FormatArgType>* types, bool allowPositional)
{
    // Cleared first so callers can reuse one vector. After a false result it may hold part of the
    // list, so the result must be checked before the types are used.
    types->clear();
    bool positional = false;
    bool plain = false;
    std::vector<bool> used;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        const Directive d = ParseDirective(text.substr(i));
        i += d.length;
        if (!d.valid)
            return false;
        if (d.percent)
            continue;
        if (d.position) {
            if (!allowPositional)
                return false;
            positional = true;
            const size_t index = static_cast<size_t>(d.position - 1);
            // Positions may come in any order. For "%2$s %1$d" the first directive grows the list
            // to two with Int as a filler for position 1, and the second then fills it, giving
            // Int, String. The used flags tell a filler from a real entry.
            if (types->size() <= index) {
                types->resize(index + 1, FormatArgType::Int);
                used.resize(index + 1, false);
            }
            // A position may repeat only with the same type: "%1$d %1$d" passes, "%1$d %1$s" is
            // refused.
            if (used[index] && (*types)[index] != d.type)
                return false;
            (*types)[index] = d.type;
            used[index] = true;
        } else {
            plain = true;
            types->push_back(d.type);
            used.push_back(true);
        }
    }
    if (positional && plain)
        return false;
    // A gap is refused, as in "%1$d %3$d", because nothing tells the type of argument 2.
    for (bool u : used)
        if (!u)
            return false;
    return true;
}

// Collects the result up to kInstallerFormatBuffer - 1 characters and silently drops the rest.
// Since the text never exceeds that limit, the subtraction for the remaining room cannot wrap.
// Take moves the text out, so it belongs at the end.
class Output {
public:
    void Append(std::string_view text)
    {
        const size_t room = kInstallerFormatBuffer - 1 - text_.size();
        text_.append(text.substr(0, std::min(room, text.size())));
    }
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

// Formats one piece of text with its own arguments: plain directives take them in order,
// positional ones by number. A refused directive is copied as it stands; an argument of another
// kind than its directive asks is converted when both are numbers, else it prints nothing.
void FormatPiece(Output& out, std::string_view text, const FormatArg* args, size_t count, size_t* next)
{
    // Marks the start of plain text not yet copied, so a whole run goes out at once when a
    // directive or the end is reached.
    size_t literal = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        out.Append(text.substr(literal, i - literal));
        const Directive d = ParseDirective(text.substr(i));
        if (!d.valid) {
            out.Append(text.substr(i, d.length));
        } else if (d.percent) {
            out.Append("%");
        } else {
            // A plain directive advances the shared index even when no argument is left, so later
            // ones do not shift. A positional one leaves it alone.
            size_t index;
            if (d.position)
                index = static_cast<size_t>(d.position - 1);
            else
                index = (*next)++;
            char buffer[kInstallerFormatBuffer];
            // Stays empty when the argument is missing or of an unfit kind, so the directive then
            // prints nothing.
            buffer[0] = 0;
            if (index < count) {
                const FormatArg& a = args[index];
                const bool numeric = a.type != FormatArgType::String && a.type != FormatArgType::Pointer;
                const char* spec = d.spec.c_str();
                // Each case casts to the type the rebuilt spec names, because snprintf reads its
                // argument by the spec alone. For the integer types a double goes through long
                // long first, so 3.9 prints as 3 under "%d".
                switch (d.type) {
                case FormatArgType::Int:
                    if (numeric)
                        std::snprintf(buffer, sizeof buffer, spec,
                                      static_cast<int>(a.type == FormatArgType::Double ? static_cast<long long>(a.real) : a.integer));
                    break;
                case FormatArgType::Long:
                    if (numeric)
                        std::snprintf(buffer, sizeof buffer, spec,
                                      static_cast<long>(a.type == FormatArgType::Double ? static_cast<long long>(a.real) : a.integer));
                    break;
                case FormatArgType::LongLong:
                    if (numeric)
                        std::snprintf(buffer, sizeof buffer, spec,
                                      a.type == FormatArgType::Double ? static_cast<long long>(a.real) : a.integer);
                    break;
                case FormatArgType::Size:
                    if (numeric)
                        std::snprintf(buffer, sizeof buffer, spec,
                                      static_cast<size_t>(a.type == FormatArgType::Double ? static_cast<long long>(a.real) : a.integer));
                    break;
                case FormatArgType::Double:
                    if (numeric)
                        std::snprintf(buffer, sizeof buffer, spec,
                                      a.type == FormatArgType::Double ? a.real : static_cast<double>(a.integer));
                    break;
                case FormatArgType::String:
                    // A null text prints as "(null)" instead of reaching snprintf, where a null
                    // "%s" argument is undefined.
                    if (a.type == FormatArgType::String)
                        std::snprintf(buffer, sizeof buffer, spec, a.text ? a.text : "(null)");
                    break;
                case FormatArgType::Pointer:
                    if (a.type == FormatArgType::Pointer)
                        std::snprintf(buffer, sizeof buffer, spec, a.pointer);
                    break;
                }
            }
            out.Append(buffer);
        }
        i += d.length;
        literal = i;
    }
    out.Append(text.substr(literal));
}

} // namespace

// A template with positions such as "%1$s" gives false. TextSignature allows those only in the
// value found for a key, which may reorder its arguments.
bool InstallerFormatSignature(std::string_view format, std::vector<FormatArgType>* types)
{
    // Directives inside and outside the braces count alike, in the order written.
    return TextSignature(format, types, false);
}

// For "%d {Copied %s} %d" with 7, a and 9, the first piece takes 7, the key "Copied %s" claims one
// argument and gets a, and the last piece takes 9. The directives are part of the key that is
// looked up.
std::string FormatMessageWith(const SymbolTable& table, std::string_view format, const FormatArg* args, size_t count)
{
    Output out;
    size_t next = 0;
    size_t scan = 0;
    std::vector<FormatArgType> keyTypes;
    std::vector<FormatArgType> valueTypes;
    for (;;) {
        const size_t open = format.find('{', scan);
        // Braces do not nest: the first '}' after a '{' closes it. A '{' that is never closed
        // makes the rest plain text, brace included.
        const size_t close = open == std::string_view::npos ? open : format.find('}', open + 1);
        if (close == std::string_view::npos) {
            FormatPiece(out, format.substr(scan), args, count, &next);
            break;
        }
        FormatPiece(out, format.substr(scan, open - scan), args, count, &next);
        const std::string_view key = format.substr(open + 1, close - open - 1);
        // The key's own directives say which arguments belong to it.
        const bool keyValid = TextSignature(key, &keyTypes, false);
        // The key sees just its own slice of the arguments. When fewer are left than it claims,
        // the slice is shorter, or null and empty, and the directives without an argument print
        // nothing.
        const size_t first = next;
        const size_t taken = keyValid ? keyTypes.size() : 0;
        const FormatArg* slice = first < count ? args + first : nullptr;
        const size_t sliceCount = first < count ? std::min(taken, count - first) : 0;
        const std::string* value = keyValid ? table.Find(key) : nullptr;
        // Numbering restarts for each key, so "%1$s" in a value means the key's first argument,
        // not the template's.
        size_t local = 0;
        // The value must consume the same types in the same argument order as its key. For the key
        // "%s in %d" the value "%2$d: %1$s" passes, while "%d: %s" does not and the text from
        // LookupMissing is formatted instead.
        if (value && TextSignature(*value, &valueTypes, true) && valueTypes == keyTypes) {
            FormatPiece(out, *value, slice, sliceCount, &local);
        } else {
            FormatPiece(out, table.LookupMissing(key), slice, sliceCount, &local);
        }
        // Advances by what the key claims, not by what the chosen text printed, so the arguments
        // after the brace stay aligned. A key with a refused directive claims none.
        next = first + taken;
        scan = close + 1;
    }
    return out.Take();
}

std::string FormatMessageWithLocalization(std::string_view format, const FormatArg* args, size_t count)
{
    return FormatMessageWith(InstallerLocalizationTable(), format, args, count);
}

// Units are decimal: 1500000 bytes gives 1.5 with the MB key and 2500000000 gives 2.5 with the GB
// key. The braces make directive and unit together one localization key, so a translation can
// replace the unit.
std::string FormatSizeText(uint64_t bytes)
{
    if (bytes <= 999999999ull)
        return FormatInstallerMessage("{%.1fMB}", static_cast<double>(bytes) / 1000000.0);
    return FormatInstallerMessage("{%.1fGB}", static_cast<double>(bytes) / 1000000000.0);
}

std::string FormatPrettySize(const std::string& code)
{
    const std::string key = "Pretty_" + code;
    const InstallerLocalization& table = InstallerLocalizationTable();
    const std::string* value = table.Find(key);
    std::string text = value ? *value : table.LookupMissing(key);
    // The value is not run through the formatter, so the "%%" that formatting would print as one
    // '%' is replaced by hand. The cut below applies the same length limit as formatted messages
    // have.
    text = ReplaceAll(text, "%%", "%");
    if (text.size() > kInstallerFormatBuffer - 1)
        text.resize(kInstallerFormatBuffer - 1);
    return text;
}

std::string GetMediaNameForPath(const std::string& path)
{
    // The root is measured and cut from the converted text, so it comes back with forward slashes
    // however the path was written.
    const std::string posix = ToPosixPath(path);
    const uint32_t length = Vantrell::File::GetRootLength(posix.c_str());
    if (length == 0)
        return "<unknown>";
    return posix.substr(0, length);
}

// Reads leading blanks, one optional sign and digits, and stops at the first other character: "
// -12ab" gives -12. Null or a text without digits gives 0.
int32_t InstallerAtoi(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Capping at each step keeps the value from overflowing. The cap is one above the largest
        // int32_t so that the lowest one can still be reached: "-9999999999" gives -2147483648,
        // and "9999999999" is lowered to 2147483647 at the end.
        if (value > 2147483648ll)
            value = 2147483648ll;
    }
    if (negative)
        return static_cast<int32_t>(-value);
    return static_cast<int32_t>(value > 2147483647ll ? 2147483647ll : value);
}

// Fields count from 0 and empty ones count too: in "a,,c" field 1 is empty and field 2 is c. A
// field past the end also gives an empty text, so the two cases look alike to the caller.
std::string GetField(const char* text, char separator, int index)
{
    if (!text)
        return {};
    const char* p = text;
    for (int i = 0; i < index; ++i) {
        p = std::strchr(p, separator);
        if (!p)
            return {};
        ++p;
    }
    const char* end = std::strchr(p, separator);
    return end ? std::string(p, end) : std::string(p);
}

// Skips empty pieces, unlike GetField: "a,,b" adds a and b. The list is not cleared first, and the
// returned size includes what it already held.
size_t SplitString(const std::string& text, char separator, std::vector<std::string>& list)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list.size();
}

std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement)
{
    // An empty search text is found at the same place again and again, so the loop below would
    // never end.
    if (search.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    for (;;) {
        const size_t found = text.find(search, i);
        if (found == std::string::npos)
            break;
        result.append(text, i, found - i);
        result += replacement;
        // Continues behind the match in the source text, so matches do not overlap and
        // replacements are not searched again: "%%%%" with "%%" replaced by "%" gives "%%".
        i = found + search.size();
    }
    result.append(text, i, std::string::npos);
    return result;
}

std::string RemoveChar(const std::string& text, char c)
{
    std::string result;
    result.reserve(text.size());
    for (char x : text)
        if (x != c)
            result += x;
    return result;
}

std::string ReplaceChar(const std::string& text, char from, char to)
{
    std::string result = text;
    for (char& x : result)
        if (x == from)
            x = to;
    return result;
}

std::string ToPosixPath(const std::string& text) { return ReplaceChar(text, '\\', '/'); }
std::string ToWindowsPath(const std::string& text) { return ReplaceChar(text, '/', '\\'); }

std::string ToUpper(const std::string& text)
{
    std::string result = text;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char& x : result)
        x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
    return result;
}

// An empty text becomes the single character, and a text that already ends with it comes back
// unchanged.
std::string EnsureTrailingChar(const std::string& text, char c)
{
    if (!text.empty() && text.back() == c)
        return text;
    return text + c;
}

std::string EnsureTrailingPathSeparator(const std::string& path)
{
    // One backslash anywhere selects the backslash, otherwise '/' is used: "C:\a" becomes "C:\a\",
    // "a/b" becomes "a/b/" and an empty path becomes "/".
    return EnsureTrailingChar(path, path.find('\\') != std::string::npos ? '\\' : '/');
}

std::string StripTrailingChar(const std::string& text, char c)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == c)
        --end;
    return text.substr(0, end);
}

std::string StripTrailingSeparators(const std::string& path)
{
    // Removes the whole trailing run, in either spelling and mixed, so a path made of separators
    // alone comes back empty.
    size_t end = path.size();
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\'))
        --end;
    return path.substr(0, end);
}

// Apostrophes pass unchanged, so the result suits element text and attributes in double quotes.
// Each ampersand is escaped, even one that already begins an entity, so a text must go through
// here just once.
std::string InstallerXmlEscape(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': result += "&quot;"; break;
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        default: result += c;
        }
    }
    return result;
}
