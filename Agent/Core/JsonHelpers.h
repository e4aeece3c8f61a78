#pragma once
// What the agent adds to the JSON facade (Packages/Json/Json.h): parse functions that log
// and never throw, the text writer, typed member getters that fail softly, and a cursor
// that splits header text and tool output into lines.
#include "Packages/Json/Json.h"

#include <cstdint>
#include <string>
#include <vector>

// Parses a text that must hold one JSON object. False without a message for a null or
// empty text. A scan or parse error is logged as "JSON Parser failed to parse \" %s \" at
// line %d, offset %d\n" (the library's message, 1-based line and offset within the line),
// any other failure as "JSON Parser failed to parse\n", both to "Logs/AgentErrors.log" and
// standard output, and the result is false. `out` changes only on success.
bool ParseJSON(const char* text, json::Object& out);

// A parsed text: the object (empty when the text was no JSON object) and whether it was one.
class JsonParseResult {
public:
    explicit JsonParseResult(const char* text);
    const json::Object& Object() const { return object_; }
    bool IsValid() const { return valid_; }

private:
    json::Object object_;
    bool valid_ = false;
};

namespace Agent {

// As ParseJSON, for "agent.db" and stored texts, with the messages "Bad JSON in Database.
// Details: \" %s \" at line %d, offset %d\n" and "Bad JSON in Database\n". An empty text is
// a parse error and is logged.
bool ParseDatabaseJson(json::Object& out, const std::string& text);

// Parses the text, which must hold one JSON object, into `out`. The reader's exceptions
// (json::Reader::ScanException, json::Reader::ParseException) pass to the caller.
void ReadJsonObject(json::Object& out, const std::string& text);

// The object's JSON text, replacing the content of `out`.
void WriteJsonText(const json::Object& object, std::string& out);

// ---- Typed getters: true and the value stored in the output when the member exists and
// has the kind; false and the output untouched otherwise. They never throw.

bool JsonGetBool(const json::Object& object, const std::string& name, bool& out);
bool JsonMapGetBool(const json::Object& object, const std::string& name, bool& out);
// A number as unsigned 32-bit: below 0 gives 0, above 4294967295 gives 4294967295, others
// are truncated toward zero.
bool JsonGetUInt(const json::Object& object, const std::string& name, uint32_t& out);
bool JsonGetString(const json::Object& object, const std::string& name, std::string& out);
bool JsonMapGetString(const json::Object& object, const std::string& name, std::string& out);
bool JsonGetObject(const json::Object& object, const std::string& name, json::Object& out);

struct KeyValueFlags {
    std::string key;
    std::string value;
    uint32_t flags = 0;
};
// The member must be an object holding "key" (string), "value" (string) and "flags"
// (number, as JsonGetUInt). True only when all three are there; the fields read before the
// first missing or mistyped one are stored.
bool JsonGetKeyValueFlags(const json::Object& object, const std::string& name, KeyValueFlags& out);

// The member must be an array: false when it is missing or no array. Otherwise `out` is
// cleared and receives the array's strings in order (other elements are skipped); false
// only when the array had elements but none was a string. An empty array gives true.
bool JsonGetStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& out);

// The same conversions on an element already at hand.
bool JsonElementGetString(const json::UnknownElement& element, std::string& out);
bool JsonElementGetBool(const json::UnknownElement& element, bool& out);
bool JsonElementGetUInt(const json::UnknownElement& element, uint32_t& out);

// The unsigned 32-bit conversion of JsonGetUInt on a plain number.
uint32_t JsonNumberToUInt(double value);

// destination := a copy of source; always true.
bool JsonAssignObject(const json::Object& source, json::Object& destination);

// A read position over text the caller owns. Blank characters: NUL, tab, space, carriage
// return and line feed.
struct TextCursor {
    const char* data = nullptr;
    uint32_t length = 0;
    uint32_t position = 0;

    // Position 0, then the leading blanks are skipped.
    void Init(const char* text, unsigned textLength);
    void Init(const char* text);

    // False at the end. Otherwise skips blanks, takes the characters up to the next
    // carriage return or line feed (or the end) into `out`, skips the blanks that follow
    // (empty lines, the next line's indentation) and answers true. Trailing spaces inside a
    // line stay in it.
    bool ReadLine(std::string& out);

private:
    void SkipBlanks();
};

} // namespace Agent
