/*
 * Turns JSON text into objects and back, reads typed members out of them, and cuts plain text into
 * lines. Both logging parse functions go through one helper, which catches the reader's exceptions
 * and words the log message by the origin of the text. A getter by name looks the member up first
 * and checks its kind before converting, so a missing member and one of the wrong kind both give
 * false. The line cursor shares nothing with the JSON part and keeps its own position between
 * calls.
 */
#include "Agent/Core/JsonHelpers.h"

#include "Agent/Core/AgentLog.h"

#include <cstring>
#include <limits>

namespace {

enum class Messages { Request, Database };

// Parses with the reader and logs a failure with the messages of the caller's kind.
bool ParseLogged(json::Object& out, const std::string& text, Messages messages)
{
    // Both callers pass the result straight on, so an exception of the reader has to end here as a
    // log line and false.
    try {
        Agent::ReadJsonObject(out, text);
        return true;
    } catch (const json::Reader::SyntaxError& error) {
        const int line = static_cast<int>(error.location.line + 1);
        const int offset = static_cast<int>(error.location.column + 1);
        if (messages == Messages::Request)
            LogAndPrint(kAgentErrorsLogFile, 0, "JSON Parser failed to parse \" %s \" at line %d, offset %d\n",
                        error.what(), line, offset);
        else
            LogAndPrint(kAgentErrorsLogFile, 0, "Bad JSON in Database. Details: \" %s \" at line %d, offset %d\n",
                        error.what(), line, offset);
    } catch (...) {
        // A failure of another type has no position to report, so these messages leave out line
        // and offset.
        if (messages == Messages::Request)
            LogAndPrint(kAgentErrorsLogFile, 0, "JSON Parser failed to parse\n");
        else
            LogAndPrint(kAgentErrorsLogFile, 0, "Bad JSON in Database\n");
    }
    return false;
}

// The result points into the object instead of at a copy, so it must not be used after the object
// is changed or destroyed. Null means there is no such member.
const json::UnknownElement* FindMember(const json::Object& object, const std::string& name)
{
    const auto it = object.Find(name);
    return it != object.End() ? &it->element : nullptr;
}

} // namespace

bool ParseJSON(const char* text, json::Object& out)
{
    // A std::string must not be built from a null pointer, so null is turned into the empty text
    // and leaves by the same quiet exit.
    const std::string copy = text != nullptr ? text : "";
    if (copy.empty())
        return false;
    return ParseLogged(out, copy, Messages::Request);
}

JsonParseResult::JsonParseResult(const char* text)
{
    valid_ = ParseJSON(text, object_);
}

namespace Agent {

bool ParseDatabaseJson(json::Object& out, const std::string& text)
{
    return ParseLogged(out, text, Messages::Database);
}

void ReadJsonObject(json::Object& out, const std::string& text)
{
    json::Reader::Read(out, text);
}

void WriteJsonText(const json::Object& object, std::string& out)
{
    json::Writer::Write(object, out);
}

uint32_t JsonNumberToUInt(double value)
{
    // Converting a double outside the target's range is undefined behaviour, so both ends are
    // clamped before the cast. 5000000000 becomes 4294967295, -2 becomes 0 and 3.9 becomes 3.
    double clamped = value > 4294967295.0 ? 4294967295.0 : value;
    // NaN fails the comparison above and arrives here unchanged. The negated test catches it,
    // whereas "clamped <= 0.0" would let it through to the cast.
    if (!(clamped > 0.0)) // also NaN
        clamped = 0.0;
    return static_cast<uint32_t>(clamped); // truncates toward zero; in range by the clamp
}

bool JsonElementGetString(const json::UnknownElement& element, std::string& out)
{
    if (!element.IsString())
        return false;
    out = element.AsString().Value();
    return true;
}

bool JsonElementGetBool(const json::UnknownElement& element, bool& out)
{
    if (!element.IsBoolean())
        return false;
    out = element.AsBoolean().Value();
    return true;
}

bool JsonElementGetUInt(const json::UnknownElement& element, uint32_t& out)
{
    if (!element.IsNumber())
        return false;
    out = JsonNumberToUInt(element.AsNumber().Value());
    return true;
}

bool JsonGetBool(const json::Object& object, const std::string& name, bool& out)
{
    const json::UnknownElement* member = FindMember(object, name);
    return member != nullptr && JsonElementGetBool(*member, out);
}

bool JsonMapGetBool(const json::Object& object, const std::string& name, bool& out)
{
    return JsonGetBool(object, name, out);
}

bool JsonGetUInt(const json::Object& object, const std::string& name, uint32_t& out)
{
    const json::UnknownElement* member = FindMember(object, name);
    return member != nullptr && JsonElementGetUInt(*member, out);
}

bool JsonGetString(const json::Object& object, const std::string& name, std::string& out)
{
    const json::UnknownElement* member = FindMember(object, name);
    return member != nullptr && JsonElementGetString(*member, out);
}

bool JsonMapGetString(const json::Object& object, const std::string& name, std::string& out)
{
    return JsonGetString(object, name, out);
}

bool JsonGetObject(const json::Object& object, const std::string& name, json::Object& out)
{
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsObject())
        return false;
    out = member->AsObject();
    return true;
}

bool JsonGetKeyValueFlags(const json::Object& object, const std::string& name, KeyValueFlags& out)
{
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsObject())
        return false;
    const json::Object& record = member->AsObject();
    // The reads stop at the first failure: without "value", the key is already overwritten while
    // value and flags keep their old content. After false, the caller must not treat the output as
    // one consistent record.
    return JsonGetString(record, "key", out.key) && JsonGetString(record, "value", out.value) &&
           JsonGetUInt(record, "flags", out.flags);
}

bool JsonGetStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& out)
{
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsArray())
        return false;
    const json::Array& array = member->AsArray();
    // Clearing waits until the member is known to be an array, so a missing or mistyped member
    // leaves the caller's list as it was.
    out.clear();
    for (const json::UnknownElement& element : array) {
        if (element.IsString())
            out.push_back(element.AsString().Value());
    }
    // [1, "a"] gives true with "a", [] gives true with an empty list, and [1, 2] gives false with
    // the list already cleared.
    return array.Empty() || !out.empty();
}

bool JsonAssignObject(const json::Object& source, json::Object& destination)
{
    destination = source;
    return true;
}

// ---- TextCursor

namespace {

bool IsBlank(char c)
{
    return c == '\0' || c == '\t' || c == ' ' || c == '\r' || c == '\n';
}

} // namespace

void TextCursor::Init(const char* text, unsigned textLength)
{
    data = text;
    // With null text the length is forced to 0, so the bounds checks in the other methods keep the
    // pointer from being read.
    length = text != nullptr ? textLength : 0;
    position = 0;
    SkipBlanks();
}

void TextCursor::Init(const char* text)
{
    const size_t size = text != nullptr ? std::strlen(text) : 0;
    // The position and length are 32-bit, so a longer text is cut at the largest value instead of
    // wrapping to a small one.
    Init(text, size < std::numeric_limits<uint32_t>::max() ? static_cast<unsigned>(size)
                                                           : std::numeric_limits<uint32_t>::max());
}

void TextCursor::SkipBlanks()
{
    while (position < length && IsBlank(data[position]))
        ++position;
}

// From "a: 1 \r\n\r\n  b" the first call gives "a: 1 " with its trailing space, the second "b",
// and the third returns false.
bool TextCursor::ReadLine(std::string& out)
{
    if (position >= length)
        return false;
    // Init and the end of this method already leave the cursor past blanks, so this matters when a
    // caller has moved the public position itself.
    SkipBlanks();
    const uint32_t start = position;
    // Just carriage return and line feed end a line. A NUL counts as blank between lines but stays
    // in the text when it stands within one.
    while (position < length && data[position] != '\r' && data[position] != '\n')
        ++position;
    out.assign(data + start, position - start);
    SkipBlanks();
    return true;
}

} // namespace Agent
