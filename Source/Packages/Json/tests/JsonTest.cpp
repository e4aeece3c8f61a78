/*
 * Checks the JSON facade from text to tree and back: what the reader builds or refuses, how the
 * tree answers typed access and keeps order, and what the writers produce. Small helpers parse a
 * text into an object, write an object to a string and list its member names, so a test can
 * compare whole documents in one line. Where the exact output matters, the text is held against
 * nlohmann::json's own dump of the same input, not against stored strings. The tests share no
 * state; each builds its own objects.
 */
#include "Packages/Json/Json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Collects the names in iteration order, so comparing the result with a list checks order and
// membership at once.
std::vector<std::string> NamesOf(const json::Object& object)
{
    std::vector<std::string> names;
    for (const json::Object::Member& member : object)
        names.push_back(member.name);
    return names;
}

// Lets the reader's exceptions through, so a text that fails to read fails the calling test.
json::Object Parse(const std::string& text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

std::string Write(const json::Object& object)
{
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

// Takes a plain function pointer, so the lambdas passed in must capture nothing. The element
// arrives as const, which selects the const accessors, the ones that may not turn a null into
// another kind. A call that does not throw yields a marker text, so the caller's comparison fails
// with a readable difference.
std::string BadCastOf(void (*access)(const json::UnknownElement&), const json::UnknownElement& element)
{
    try {
        access(element);
    } catch (const json::Exception& error) {
        return error.what();
    }
    return "no exception";
}

} // namespace

TEST(JsonFacade, MemberOrderSurvivesReadAndWrite)
{
    const json::Object read = Parse(R"({"zeta": 1, "alpha": {"y": true, "b": null}, "mid": [3, "x"]})");
    EXPECT_EQ(NamesOf(read), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(NamesOf(read["alpha"].AsObject()), (std::vector<std::string>{"y", "b"}));

    // The names go in as z, a, m, which is not alphabetical, so a container that sorts its names
    // would fail here.
    json::Object built;
    built["z"] = json::Number(1);
    built["a"] = json::String("two");
    built.Insert(json::Object::Member("m", json::Boolean(false)));
    const std::string text = Write(built);
    EXPECT_LT(text.find("\"z\""), text.find("\"a\""));
    EXPECT_LT(text.find("\"a\""), text.find("\"m\""));

    // Object equality compares members in sequence, so this also fails when the round trip keeps
    // the values but changes their order.
    EXPECT_EQ(Parse(Write(read)), read);
    EXPECT_EQ(NamesOf(Parse(text)), (std::vector<std::string>{"z", "a", "m"}));
}

TEST(JsonFacade, TypedAccessAndItsErrors)
{
    json::Object object = Parse(R"({"n": 2.5, "s": "text", "b": true, "z": null, "o": {}, "a": []})");
    // A const view of the same object. Lookups through it throw on a missing name instead of
    // appending, and its accessors leave a null as it is, so checks made through it cannot alter
    // what they check.
    const json::Object& view = object;
    EXPECT_EQ(view["n"].AsNumber().Value(), 2.5);
    EXPECT_EQ(view["s"].AsString().Value(), "text");
    EXPECT_TRUE(view["b"].AsBoolean());
    EXPECT_TRUE(view["z"].IsNull());
    EXPECT_TRUE(view["o"].IsObject());
    EXPECT_TRUE(view["a"].IsArray());
    const json::String& viaConversion = view["s"];
    EXPECT_EQ(viaConversion.Value(), "text");

    // Reading a member as another kind is the library's "Bad cast", and changes nothing.
    auto asString = [](const json::UnknownElement& element) { (void)element.AsString(); };
    auto asObject = [](const json::UnknownElement& element) { (void)element.AsObject(); };
    EXPECT_EQ(BadCastOf(asString, view["b"]), "Bad cast");
    EXPECT_EQ(BadCastOf(asObject, view["a"]), "Bad cast");
    // A null read through const access throws like any other wrong kind; the next line confirms it
    // did not become an empty string.
    EXPECT_EQ(BadCastOf(asString, view["z"]), "Bad cast");
    EXPECT_TRUE(view["z"].IsNull());

    // Non-const access fills a null element but never replaces another kind.
    object["z"].AsArray().Insert(json::Number(1));
    EXPECT_EQ(view["z"].AsArray().Size(), 1u);
    // The non-const accessor converts only null. The member holds a number, so the call must throw
    // and leave 2.5 in place.
    EXPECT_THROW(object["n"].AsString(), json::Exception);
    EXPECT_EQ(view["n"].AsNumber().Value(), 2.5);

    // Written as try and catch because the message is compared too, not just the exception type.
    try {
        object.Insert(json::Object::Member("s", json::Number(1)));
        ADD_FAILURE() << "duplicate insert accepted";
    } catch (const json::Exception& error) {
        EXPECT_STREQ(error.what(), "Object member already exists: s");
    }
    EXPECT_THROW((void)view["missing"], json::Exception);
    // Unlike the non-const operator[], Find reports a missing name through End() and adds nothing.
    EXPECT_EQ(view.Find("missing"), view.End());
    object["added"]; // non-const lookup appends a null member
    EXPECT_TRUE(view["added"].IsNull());
    EXPECT_EQ(NamesOf(view).back(), "added");
    EXPECT_THROW((void)view["a"].AsArray()[0], json::Exception);
}

TEST(JsonFacade, ElementsStayPutAndCopiesAreDeep)
{
    json::Object object;
    // This reference is held across the 1000 appends below. They also take the object past
    // kIndexFrom (9), so neither growth nor the building of the index may move a member.
    json::UnknownElement& first = object["first"];
    first = json::String("kept");
    for (int i = 0; i < 1000; ++i)
        object["m" + std::to_string(i)] = json::Number(i);
    EXPECT_EQ(first.AsString().Value(), "kept");

    json::Object copy = object;
    copy["first"].AsString().Value() = "changed";
    EXPECT_EQ(object["first"].AsString().Value(), "kept");

    // The source must end up null, a stronger promise than the unspecified state a moved-from
    // standard string has.
    json::UnknownElement moved(std::move(copy["first"]));
    EXPECT_TRUE(copy["first"].IsNull());

    // An element assigned from a part of itself.
    json::UnknownElement tree = Parse(R"({"inner": {"leaf": 1}})");
    // The source lives inside the target. The assignment has to take the inner value out before it
    // destroys the old tree, or it would read freed memory.
    tree = std::move(tree["inner"]);
    EXPECT_EQ(tree["leaf"].AsNumber().Value(), 1.0);
    json::UnknownElement again = Parse(R"({"inner": {"leaf": 2}})");
    // The same hazard with a copy: the inner element must be copied completely before the old
    // content of the target goes.
    again = again["inner"];
    EXPECT_EQ(again["leaf"].AsNumber().Value(), 2.0);
}

TEST(JsonFacade, RepeatedNameKeepsFirstPlaceAndLastValue)
{
    // The second "a" has another kind than the first, so the later value has to replace the
    // element whole, while "a" stays ahead of "b".
    const json::Object object = Parse(R"({"a": 1, "b": 2, "a": {"x": 3}})");
    EXPECT_EQ(NamesOf(object), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(object["a"]["x"].AsNumber().Value(), 3.0);
}

// One text the reader must refuse, with the exception type and the zero-based place it must
// report.
struct ReadErrorCase {
    const char* text;
    bool scan; // ScanException, else ParseException
    unsigned line;
    unsigned column;
};

TEST(JsonFacade, ReadErrorsCarryKindAndLocation)
{
    const std::string deep = std::string(json::Reader::kMaxDepth, '[') + std::string(json::Reader::kMaxDepth, ']');
    // The outer object takes one level, so the last of the 512 brackets opens level 513 and is the
    // first one refused. The prefix {"a": fills columns 0 to 4, which puts that bracket at column
    // 5 + 512 - 1 = 516.
    const std::string tooDeep = "{\"a\":" + std::string(json::Reader::kMaxDepth, '[') + "]}";
    // The location is that of the character where reading fails, not the start of the token. In
    // {"a": tru} the literal begins at column 6, but the brace at column 9 breaks it. For 1e400 it
    // is the number's last digit, column 10, and for text that ends too early it is the position
    // just past the end, column 3 for three spaces.
    const ReadErrorCase cases[] = {
        {"", false, 0, 0},
        {"   ", false, 0, 3},
        {"[1, 2]", false, 0, 0},
        {"\n  [1]", false, 1, 2},
        {"\"text\"", false, 0, 0},
        {"{\"a\": tru}", true, 0, 9},
        {"{\n\"a\" 1}", false, 1, 4},
        {"{} 1", false, 0, 3},
        {"{} x", true, 0, 3},
        {"{\"a\": 1e400}", true, 0, 10},
        {"{\"a\": \"\xff\"}", true, 0, 7},
        {"{\"a\": 1,}", false, 0, 8},
        {tooDeep.c_str(), false, 0, 5 + json::Reader::kMaxDepth - 1},
    };
    for (const ReadErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        json::Object target;
        // Gives the target earlier content, so the check after the handlers can tell an untouched
        // object from one that was cleared or partly filled.
        target["kept"] = json::Boolean(true);
        try {
            json::Reader::Read(target, c.text);
            ADD_FAILURE() << "read succeeded";
        } catch (const json::Reader::ScanException& error) {
            // The two exception types are siblings, so exactly one handler can match, and the flag
            // then tells whether it was the expected one.
            EXPECT_TRUE(c.scan) << error.what();
            EXPECT_EQ(error.location.line, c.line);
            EXPECT_EQ(error.location.column, c.column);
        } catch (const json::Reader::ParseException& error) {
            EXPECT_FALSE(c.scan) << error.what();
            EXPECT_EQ(error.location.line, c.line);
            EXPECT_EQ(error.location.column, c.column);
            EXPECT_NE(std::string(error.what()), "");
        }
        EXPECT_EQ(NamesOf(target), std::vector<std::string>{"kept"});
    }

    // The deepest allowed nesting reads (as any value).
    json::UnknownElement element;
    // Needs the overload for any element, since the top level is an array. With no object around
    // them, all 512 levels go to brackets, which shows that the limit itself is still allowed.
    json::Reader::Read(element, deep);
    EXPECT_TRUE(element.IsArray());
}

TEST(JsonFacade, ReadsFromStreamsAndSkipsByteOrderMark)
{
    // The three leading bytes are the UTF-8 byte order mark. The doubled backslashes leave the
    // escapes for the JSON reader to decode, the first into the two bytes C3 A9.
    std::istringstream in("\xEF\xBB\xBF {\"a\": \"\\u00e9\\n\"}");
    json::Object object;
    json::Reader::Read(object, in);
    EXPECT_EQ(object["a"].AsString().Value(), "\xC3\xA9\n");
}

TEST(JsonFacade, WriterNumbersStringsAndRoundTrip)
{
    json::Object object;
    object["int"] = json::Number(2311);
    object["negative"] = json::Number(-3);
    object["fraction"] = json::Number(5.9);
    object["big"] = json::Number(1.7e18);
    object["huge"] = json::Number(1e300);
    object["nan"] = json::Number(std::numeric_limits<double>::quiet_NaN());
    object["text"] = json::String("quote \" backslash \\ tab \t nul-free \x01");
    // The literal is split because b is a hex digit and would otherwise be taken into the \xff
    // escape.
    object["bad_utf8"] = json::String("a\xff" "b");
    const std::string text = Write(object);
    EXPECT_NE(text.find("2311"), std::string::npos);
    EXPECT_EQ(text.find("2311.0"), std::string::npos);
    // A large integral value must appear as plain digits, without an exponent.
    EXPECT_NE(text.find("1700000000000000000"), std::string::npos);
    EXPECT_NE(text.find("5.9"), std::string::npos);

    const json::Object back = Parse(text);
    EXPECT_EQ(back["int"].AsNumber().Value(), 2311.0);
    EXPECT_EQ(back["negative"].AsNumber().Value(), -3.0);
    EXPECT_EQ(back["fraction"].AsNumber().Value(), 5.9);
    EXPECT_EQ(back["big"].AsNumber().Value(), 1.7e18);
    EXPECT_EQ(back["huge"].AsNumber().Value(), 1e300);
    EXPECT_TRUE(back["nan"].IsNull());
    EXPECT_EQ(back["text"], object["text"]);
    EXPECT_EQ(back["bad_utf8"].AsString().Value(), "a\xEF\xBF\xBD" "b");

    std::ostringstream out;
    json::Writer::Write(json::Object(), out);
    EXPECT_EQ(Parse(out.str()), json::Object());
}

// Objects past a few members look names up through an index: it must follow every change.
TEST(JsonFacade, LargeObjectLookupsFollowInsertEraseCopyAndMove)
{
    json::Object object;
    // A hundred members are well past kIndexFrom, so the lookups below go through the index and
    // not the member-by-member search.
    for (int i = 0; i < 100; ++i)
        object.Insert(json::Object::Member("m" + std::to_string(i), json::Number(i)));
    EXPECT_THROW(object.Insert(json::Object::Member("m42")), json::Exception);
    EXPECT_EQ(object.Find("m42")->element.AsNumber().Value(), 42.0);
    EXPECT_EQ(object.Find("m100"), object.End());

    // The index entry has to go together with the member; a leftover entry would hold an iterator
    // to a destroyed list node.
    object.Erase(object.Find("m42"));
    EXPECT_EQ(object.Find("m42"), object.End());
    EXPECT_EQ(object.Find("m43")->element.AsNumber().Value(), 43.0);
    object["m42"] = json::Number(-1); // appended again, at the end
    EXPECT_EQ(NamesOf(object).back(), "m42");
    EXPECT_EQ(object.Size(), 100u);

    // The copy needs an index over its own members. Iterators taken over from the source would
    // make erasing in one object affect the other.
    json::Object copy = object;
    copy.Erase(copy.Find("m7"));
    EXPECT_NE(object.Find("m7"), object.End());
    EXPECT_EQ(copy.Find("m7"), copy.End());
    EXPECT_EQ(&copy.Find("m8")->element, &copy["m8"]);

    json::Object moved = std::move(copy);
    EXPECT_EQ(moved.Find("m99")->element.AsNumber().Value(), 99.0);
    EXPECT_TRUE(copy.Empty());
    copy = moved; // a moved-from object takes a new value
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(copy.Find("m7"), copy.End());

    // Clearing must drop the index entries too, or the lookup of m1 would reach a destroyed
    // member.
    object.Clear();
    EXPECT_EQ(object.Find("m1"), object.End());
    object["m1"] = json::Null();
    EXPECT_EQ(object.Size(), 1u);
}

TEST(JsonFacade, RepeatedNameInLargeObjectKeepsFirstPlace)
{
    // Builds k0 to k49 and then k3 once more. The result must hold 50 members, not 51, with k3
    // still at position 3 and carrying the later value.
    std::string text = "{";
    for (int i = 0; i < 50; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    text += "\"k3\": \"last\"}";
    const json::Object object = Parse(text);
    EXPECT_EQ(object.Size(), 50u);
    EXPECT_EQ(NamesOf(object)[3], "k3");
    EXPECT_EQ(object["k3"].AsString().Value(), "last");
}

// The writer's text is exactly what nlohmann's writer makes of the same document
// (dump(1, '\t', false, replace)) for the same values, so stored files keep their layout.
TEST(JsonFacade, WriterTextMatchesTheLibrarysLayout)
{
    const std::string text = R"({
	"empty_object": {},
	"empty_array": [],
	"nested": {"a": [1, -2, 3.25, 1e-7, 123456789012.5, [[]], [{}], {"b": null}], "t": true, "f": false, "s": ["x", "y"], "e": []},
	"numbers": [0, -0, 1700000000000000000, 9.3e18, 1e300, 0.1, 2.5e-300, 4294967296],
	"strings": ["", "plain", "quote \" and \\ and \/", "\b\f\n\r\t\u0001\u001f\u007f", "é € 😀 \uFFFF"]
})";
    const json::Object object = Parse(text);
    const std::string written = Write(object);
    // ordered_json is needed here because the library's default object type sorts its names. The
    // false argument leaves non-ASCII characters unescaped.
    EXPECT_EQ(written, nlohmann::ordered_json::parse(text).dump(1, '\t', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(Parse(written), object);

    // Member by member, the object writer writes the same text, and "{}" for no member.
    std::string streamed;
    // The constructor already appends the opening brace, and the text is a complete document only
    // after Finish, so the comparison has to wait for that call.
    json::ObjectWriter writer(streamed);
    for (const json::Object::Member& member : object)
        writer.Member(member.name, member.element);
    writer.Finish();
    EXPECT_EQ(written, streamed);

    // A member's object may be written member by member itself, an array of strings
    // element by element, and an array or object given as such: the same text again, at
    // every depth.
    std::string nested;
    json::ObjectWriter outer(nested);
    auto writeArray = [&outer](const json::Object::Member& member) {
        const json::Array& array = member.element.AsArray();
        // all_of is true for an empty array, so empty arrays take the element-by-element path too,
        // and BeginArray followed directly by EndArray must give the same text as an empty array
        // written whole. A mixed array such as "a" is passed on whole.
        if (!std::all_of(array.begin(), array.end(), [](const json::UnknownElement& e) { return e.IsString(); })) {
            outer.Member(member.name, array);
            return;
        }
        outer.BeginArray(member.name);
        for (const json::UnknownElement& element : array)
            outer.ArrayString(element.AsString().Value());
        outer.EndArray();
    };
    for (const json::Object::Member& member : object) {
        if (member.element.IsArray()) {
            writeArray(member);
        } else if (member.element.IsObject()) {
            // For "empty_object" the loop below writes nothing, so this also covers an object that
            // is closed right after it was opened.
            outer.BeginObject(member.name);
            for (const json::Object::Member& inner : member.element.AsObject()) {
                if (inner.element.IsObject())
                    outer.Member(inner.name, inner.element.AsObject());
                else if (inner.element.IsArray())
                    writeArray(inner);
                else
                    outer.Member(inner.name, inner.element);
            }
            outer.EndObject();
        } else {
            outer.Member(member.name, member.element);
        }
    }
    outer.Finish();
    EXPECT_EQ(written, nested);
    std::string empty;
    json::ObjectWriter none(empty);
    none.Finish();
    EXPECT_EQ(Write(json::Object()), empty);
}

TEST(JsonFacade, WriterStringsMatchTheLibraryOnIllFormedUtf8)
{
    // Literals are split where the next character is a hex digit that would extend the escape. No
    // case contains a zero byte, so each survives as a C string.
    const char* const cases[] = {
        "ok \xC3\xA9",          // é
        "\xF4\x8F\xBF\xBF",   // U+10FFFF
        "\xC0\x80",             // overlong NUL
        "\xE0\x80\xAF",        // overlong
        "\xED\xA0\x80",        // surrogate
        "\xF4\x90\x80\x80",   // past U+10FFFF
        "\xF0\x9F\x98",        // cut short
        "a\x80" "b\xFF" "c",    // stray bytes
        "\xE2\x82" "x\xE2\x82\xAC", // a cut sequence before a whole one
    };
    for (const char* raw : cases) {
        std::string ours;
        json::Writer::Write(json::UnknownElement(json::String(raw)), ours);
        // The library decides how many replacement characters an ill-formed sequence yields. The
        // indent of -1 selects compact output, which for a lone string is just the quoted text.
        EXPECT_EQ(ours, nlohmann::ordered_json(std::string(raw)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << raw;
    }
}

// Strings are scanned a word at a time: a byte that needs escaping, or starts a multi-byte
// or ill-formed sequence, is found at every offset of a string of more than two words.
TEST(JsonFacade, WriterFindsSpecialBytesAtEveryOffset)
{
    // \x1F and the space sit on either side of the limit below which control characters must be
    // escaped, so an off-by-one in that comparison shows up here.
    const std::string specials[] = {"\"", "\\", "\n", "\x1F", "\x7F", " ", "\xC3\xA9", "\xFF", "\xE2\x82\xAC"};
    for (const std::string& special : specials) {
        // The filler is always 17 bytes in total, more than two 8-byte words. At offset 7 a
        // two-byte character occupies bytes 7 and 8 and so straddles the first word boundary; at
        // offset 17 the special bytes end the string.
        for (size_t offset = 0; offset <= 17; ++offset) {
            const std::string raw = std::string(offset, 'a') + special + std::string(17 - offset, 'b');
            std::string ours;
            json::Writer::Write(json::UnknownElement(json::String(raw)), ours);
            EXPECT_EQ(ours, nlohmann::ordered_json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                << offset << " " << raw;
        }
    }
}
