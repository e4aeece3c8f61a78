#include "Packages/Json/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

namespace json {

namespace {

const char kBadCast[] = "Bad cast";

// Variant alternatives in the order of Kind.
static_assert(static_cast<size_t>(Kind::Null) == 0 && static_cast<size_t>(Kind::Array) == 5);

} // namespace

// ---- UnknownElement

UnknownElement::UnknownElement() : value_(Null()) {}

UnknownElement::UnknownElement(const UnknownElement& other)
{
    switch (other.GetKind()) {
    case Kind::Object: value_ = std::make_unique<Object>(*std::get<std::unique_ptr<Object>>(other.value_)); break;
    case Kind::Array: value_ = std::make_unique<Array>(*std::get<std::unique_ptr<Array>>(other.value_)); break;
    case Kind::Null: value_ = Null(); break;
    case Kind::Boolean: value_ = std::get<Boolean>(other.value_); break;
    case Kind::Number: value_ = std::get<Number>(other.value_); break;
    case Kind::String: value_ = std::get<String>(other.value_); break;
    }
}

// A moved-from element is null, never an object or array without its value.
UnknownElement::UnknownElement(UnknownElement&& other) noexcept : value_(std::move(other.value_))
{
    other.value_ = Null();
}

UnknownElement& UnknownElement::operator=(const UnknownElement& other)
{
    if (this != &other) {
        UnknownElement copy(other);
        value_ = std::move(copy.value_);
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept
{
    if (this == &other)
        return *this;
    if (!IsObject() && !IsArray()) {
        // No element lies inside this one: the value moves straight in.
        value_ = std::move(other.value_);
        other.value_ = Null();
    } else {
        // The other element may lie inside this one's value: take it out before the old
        // value goes.
        Value taken = std::move(other.value_);
        other.value_ = Null();
        value_ = std::move(taken);
    }
    return *this;
}

UnknownElement::~UnknownElement() = default;

UnknownElement::UnknownElement(const Object& object) : value_(std::make_unique<Object>(object)) {}
UnknownElement::UnknownElement(Object&& object) : value_(std::make_unique<Object>(std::move(object))) {}
UnknownElement::UnknownElement(const Array& array) : value_(std::make_unique<Array>(array)) {}
UnknownElement::UnknownElement(Array&& array) : value_(std::make_unique<Array>(std::move(array))) {}
UnknownElement::UnknownElement(const Number& number) : value_(number) {}
UnknownElement::UnknownElement(const String& string) : value_(string) {}
UnknownElement::UnknownElement(String&& string) : value_(std::move(string)) {}
UnknownElement::UnknownElement(const Boolean& boolean) : value_(boolean) {}
UnknownElement::UnknownElement(const Null& null) : value_(null) {}

Kind UnknownElement::GetKind() const
{
    return static_cast<Kind>(value_.index());
}

const Object& UnknownElement::AsObject() const
{
    if (!IsObject())
        throw Exception(kBadCast);
    return *std::get<std::unique_ptr<Object>>(value_);
}

const Array& UnknownElement::AsArray() const
{
    if (!IsArray())
        throw Exception(kBadCast);
    return *std::get<std::unique_ptr<Array>>(value_);
}

const Number& UnknownElement::AsNumber() const
{
    if (!IsNumber())
        throw Exception(kBadCast);
    return std::get<Number>(value_);
}

const String& UnknownElement::AsString() const
{
    if (!IsString())
        throw Exception(kBadCast);
    return std::get<String>(value_);
}

const Boolean& UnknownElement::AsBoolean() const
{
    if (!IsBoolean())
        throw Exception(kBadCast);
    return std::get<Boolean>(value_);
}

Object& UnknownElement::AsObject()
{
    if (IsNull())
        value_ = std::make_unique<Object>();
    return const_cast<Object&>(std::as_const(*this).AsObject());
}

Array& UnknownElement::AsArray()
{
    if (IsNull())
        value_ = std::make_unique<Array>();
    return const_cast<Array&>(std::as_const(*this).AsArray());
}

Number& UnknownElement::AsNumber()
{
    if (IsNull())
        value_ = Number();
    return const_cast<Number&>(std::as_const(*this).AsNumber());
}

String& UnknownElement::AsString()
{
    if (IsNull())
        value_ = String();
    return const_cast<String&>(std::as_const(*this).AsString());
}

Boolean& UnknownElement::AsBoolean()
{
    if (IsNull())
        value_ = Boolean();
    return const_cast<Boolean&>(std::as_const(*this).AsBoolean());
}

UnknownElement& UnknownElement::operator[](const std::string& name)
{
    return AsObject()[name];
}

const UnknownElement& UnknownElement::operator[](const std::string& name) const
{
    return AsObject()[name];
}

UnknownElement& UnknownElement::operator[](const char* name)
{
    return AsObject()[name];
}

const UnknownElement& UnknownElement::operator[](const char* name) const
{
    return AsObject()[name];
}

bool UnknownElement::operator==(const UnknownElement& other) const
{
    if (GetKind() != other.GetKind())
        return false;
    switch (GetKind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return AsBoolean().Value() == other.AsBoolean().Value();
    case Kind::Number: return AsNumber().Value() == other.AsNumber().Value();
    case Kind::String: return AsString() == other.AsString();
    case Kind::Object: return AsObject() == other.AsObject();
    case Kind::Array: return AsArray() == other.AsArray();
    }
    return false;
}

// ---- Object

Object::Object(const Object& other) : members_(other.members_)
{
    if (other.index_)
        BuildIndex();
}

// A moved-from object is empty. A list keeps its nodes when moved, so the index's
// iterators stay valid in the new owner.
Object::Object(Object&& other) noexcept : members_(std::move(other.members_)), index_(std::move(other.index_))
{
    other.members_.clear();
}

Object& Object::operator=(const Object& other)
{
    if (this != &other) {
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object& Object::operator=(Object&& other) noexcept
{
    if (this != &other) {
        // The other object may lie inside one of this one's members: take it out first.
        Members taken = std::move(other.members_);
        std::unique_ptr<Index> takenIndex = std::move(other.index_);
        other.members_.clear();
        members_ = std::move(taken);
        index_ = std::move(takenIndex);
    }
    return *this;
}

Object::~Object() = default;

size_t Object::HashOf(std::string_view name)
{
    return std::hash<std::string_view>()(name);
}

Object::const_iterator Object::FindHashed(std::string_view name, size_t hash) const
{
    if (!index_) {
        for (auto it = members_.begin(); it != members_.end(); ++it) {
            if (it->name == name)
                return it;
        }
        return members_.end();
    }
    const auto [first, last] = index_->equal_range(hash);
    for (auto at = first; at != last; ++at) {
        if (at->second->name == name)
            return at->second;
    }
    return members_.end();
}

void Object::BuildIndex()
{
    auto index = std::make_unique<Index>();
    index->reserve(members_.size() * 2);
    for (auto it = members_.begin(); it != members_.end(); ++it)
        index->emplace(HashOf(it->name), it);
    index_ = std::move(index);
}

// Appends a member whose name the object does not hold.
Object::iterator Object::Append(Member&& member, size_t hash)
{
    return Indexed(members_.insert(members_.end(), std::move(member)), hash);
}

Object::iterator Object::Indexed(iterator it, size_t hash)
{
    try {
        if (index_)
            index_->emplace(hash, it);
        else if (members_.size() >= kIndexFrom)
            BuildIndex();
    } catch (...) {
        members_.erase(it); // out of memory: the object stays as it was
        throw;
    }
    return it;
}

Object::const_iterator Object::Find(const std::string& name) const
{
    return FindHashed(name, index_ ? HashOf(name) : 0);
}

Object::iterator Object::Find(const std::string& name)
{
    // An empty erase turns the const iterator into a mutable one.
    const const_iterator it = std::as_const(*this).Find(name);
    return members_.erase(it, it);
}

Object::iterator Object::Insert(const Member& member)
{
    return Insert(Member(member));
}

Object::iterator Object::Insert(Member&& member)
{
    const size_t hash = HashOf(member.name);
    if (FindHashed(member.name, hash) != members_.end())
        throw Exception("Object member already exists: " + member.name);
    return Append(std::move(member), hash);
}

Object::iterator Object::Erase(iterator where)
{
    if (index_) {
        const auto [first, last] = index_->equal_range(HashOf(where->name));
        for (auto at = first; at != last; ++at) {
            if (at->second == where) {
                index_->erase(at);
                break;
            }
        }
    }
    return members_.erase(where);
}

void Object::Clear()
{
    index_.reset();
    members_.clear();
}

// A small object is searched without a hash; a name is made a std::string only for a
// member that is appended.
UnknownElement& Object::FindOrAppend(std::string_view name)
{
    const size_t hash = index_ ? HashOf(name) : 0;
    const const_iterator found = FindHashed(name, hash);
    if (found != members_.end())
        return members_.erase(found, found)->element;
    return Indexed(members_.emplace(members_.end(), std::string(name)), hash)->element;
}

const UnknownElement& Object::FindExisting(std::string_view name) const
{
    const const_iterator it = FindHashed(name, index_ ? HashOf(name) : 0);
    if (it == members_.end())
        throw Exception("Object member not found: " + std::string(name));
    return it->element;
}

UnknownElement& Object::operator[](const std::string& name) { return FindOrAppend(name); }
const UnknownElement& Object::operator[](const std::string& name) const { return FindExisting(name); }
UnknownElement& Object::operator[](const char* name) { return FindOrAppend(name != nullptr ? name : ""); }
const UnknownElement& Object::operator[](const char* name) const { return FindExisting(name != nullptr ? name : ""); }

// The reader's access: it appends members it has looked up and found missing.
class ObjectBuilder {
public:
    static UnknownElement& Place(Object& object, std::string&& name, UnknownElement&& value)
    {
        const size_t hash = Object::HashOf(name);
        const Object::const_iterator found = object.FindHashed(name, hash);
        if (found != object.members_.end()) {
            // A repeated name keeps its first place and takes the later value.
            UnknownElement& element = object.members_.erase(found, found)->element;
            element = std::move(value);
            return element;
        }
        return object.Append(Object::Member(std::move(name), std::move(value)), hash)->element;
    }
};

// ---- Array

Array::iterator Array::Insert(const UnknownElement& element)
{
    elements_.push_back(element);
    return std::prev(elements_.end());
}

Array::iterator Array::Insert(UnknownElement&& element)
{
    elements_.push_back(std::move(element));
    return std::prev(elements_.end());
}

UnknownElement& Array::operator[](size_t index)
{
    if (index >= elements_.size())
        throw Exception("Array index out of range");
    return elements_[index];
}

const UnknownElement& Array::operator[](size_t index) const
{
    if (index >= elements_.size())
        throw Exception("Array index out of range");
    return elements_[index];
}

// ---- Reader

namespace {

using Library = nlohmann::ordered_json;

// Why the builder stopped a parse that the library itself found well-formed so far.
enum class Refusal { None, NotAnObject, TooDeep };

// Builds the tree from the library's parse events. Containers are filled in place; the
// elements they hold never move (list and deque keep references on append).
class TreeBuilder final : public nlohmann::json_sax<Library> {
public:
    TreeBuilder(UnknownElement& root, bool objectOnly) : root_(root), objectOnly_(objectOnly) {}

    bool null() override { return Place(Null()) != nullptr; }
    bool boolean(bool value) override { return Place(Boolean(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return Place(Number(static_cast<double>(value))) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override
    {
        return Place(Number(static_cast<double>(value))) != nullptr;
    }
    bool number_float(number_float_t value, const string_t&) override { return Place(Number(value)) != nullptr; }
    bool string(string_t& value) override { return Place(String(std::move(value))) != nullptr; }
    bool binary(binary_t&) override { return false; } // never produced from JSON text

    bool start_object(std::size_t) override { return Open(Object()); }
    bool key(string_t& name) override
    {
        frames_.back().key = std::move(name);
        return true;
    }
    bool end_object() override
    {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return Open(Array()); }
    bool end_array() override
    {
        frames_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        errorPosition_ = position;
        errorMessage_ = error.what();
        failed_ = true;
        return false;
    }

    bool Failed() const { return failed_; }
    size_t ErrorPosition() const { return errorPosition_; }
    const std::string& ErrorMessage() const { return errorMessage_; }
    Refusal GetRefusal() const { return refusal_; }

private:
    struct Frame {
        UnknownElement* container;
        std::string key; // the name of the member whose value comes next (objects)
    };

    // Puts a value where the document's grammar says the next value goes.
    UnknownElement* Place(UnknownElement&& value)
    {
        if (frames_.empty()) {
            if (objectOnly_ && !value.IsObject()) {
                refusal_ = Refusal::NotAnObject;
                return nullptr;
            }
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.container->IsArray()) {
            Array& array = frame.container->AsArray();
            return &*array.Insert(std::move(value));
        }
        return &ObjectBuilder::Place(frame.container->AsObject(), std::move(frame.key), std::move(value));
    }

    bool Open(UnknownElement&& container)
    {
        if (frames_.size() >= Reader::kMaxDepth) {
            refusal_ = Refusal::TooDeep;
            return false;
        }
        UnknownElement* placed = Place(std::move(container));
        if (placed == nullptr)
            return false;
        frames_.push_back(Frame{placed, std::string()});
        return true;
    }

    UnknownElement& root_;
    bool objectOnly_;
    std::vector<Frame> frames_;
    bool failed_ = false;
    size_t errorPosition_ = 0;
    std::string errorMessage_;
    Refusal refusal_ = Refusal::None;
};

// The location of the character at a byte offset.
Reader::Location LocationOfOffset(std::string_view text, size_t offset)
{
    Reader::Location location;
    location.offset = offset;
    size_t lineStart = 0;
    const size_t end = offset < text.size() ? offset : text.size();
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++location.line;
            lineStart = i + 1;
        }
    }
    location.column = static_cast<unsigned>(offset - lineStart);
    return location;
}

// The library counts read characters: its position is one past the offending character
// (1 for the first one).
Reader::Location LocationOfLibraryPosition(std::string_view text, size_t position)
{
    return LocationOfOffset(text, position > 0 ? position - 1 : 0);
}

// The first character of the document: after a UTF-8 byte order mark and whitespace.
size_t DocumentStart(std::string_view text)
{
    size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        i = 3;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    return i;
}

// The offset of the bracket that opens nesting level depth + 1. Only called on text that
// the library read as well-formed up to that bracket.
size_t OffsetOfLevel(std::string_view text, size_t depth)
{
    size_t level = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth)
                return i;
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return text.size();
}

// The library's message without its name and position prefix ("[json.exception.x.n] parse
// error at line 1, column 2: "), which the location carries.
std::string ReasonOf(const std::string& message)
{
    std::string reason = message;
    if (!reason.empty() && reason[0] == '[') {
        const size_t close = reason.find("] ");
        if (close != std::string::npos)
            reason.erase(0, close + 2);
    }
    if (reason.compare(0, 11, "parse error") == 0) {
        const size_t colon = reason.find(": ");
        if (colon != std::string::npos)
            reason.erase(0, colon + 2);
    }
    return reason;
}

// A lexical error: the library names what it could not read and what it last read, or
// found a number it cannot hold.
bool IsScanError(const std::string& reason)
{
    return reason.find("; last read: ") != std::string::npos || reason.find("number overflow") != std::string::npos;
}

void ReadInto(UnknownElement& target, std::string_view text, bool objectOnly)
{
    UnknownElement root;
    TreeBuilder builder(root, objectOnly);
    const bool complete = Library::sax_parse(text.begin(), text.end(), &builder);
    if (builder.Failed()) {
        const std::string reason = ReasonOf(builder.ErrorMessage());
        const Reader::Location location = LocationOfLibraryPosition(text, builder.ErrorPosition());
        if (IsScanError(reason))
            throw Reader::ScanException(reason, location);
        throw Reader::ParseException(reason, location);
    }
    switch (builder.GetRefusal()) {
    case Refusal::NotAnObject:
        throw Reader::ParseException("the document is not a JSON object", LocationOfOffset(text, DocumentStart(text)));
    case Refusal::TooDeep:
        throw Reader::ParseException("nesting too deep", LocationOfOffset(text, OffsetOfLevel(text, Reader::kMaxDepth)));
    case Refusal::None: break;
    }
    if (!complete)
        throw Reader::ParseException("incomplete document", LocationOfOffset(text, text.size()));
    target = std::move(root);
}

} // namespace

void Reader::Read(Object& object, std::string_view text)
{
    UnknownElement element;
    ReadInto(element, text, true);
    object = std::move(element.AsObject());
}

void Reader::Read(Object& object, std::istream& in)
{
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Read(object, text);
}

void Reader::Read(UnknownElement& element, std::string_view text)
{
    ReadInto(element, text, false);
}

// ---- Writer

namespace {

// Writes the text the library writes for a value with dump(1, '\t', false, replace): one
// tab per level, "name": value, integers without a fraction, the library's shortest
// round-trip text for other numbers.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void Write(const UnknownElement& element, size_t depth)
    {
        switch (element.GetKind()) {
        case Kind::Null: out_ += "null"; return;
        case Kind::Boolean: out_ += element.AsBoolean().Value() ? "true" : "false"; return;
        case Kind::Number: WriteNumber(element.AsNumber().Value()); return;
        case Kind::String: WriteString(element.AsString().Value()); return;
        case Kind::Object: Write(element.AsObject(), depth); return;
        case Kind::Array: Write(element.AsArray(), depth); return;
        }
    }

    void Write(const Object& object, size_t depth)
    {
        if (object.Empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        for (const Object::Member& member : object) {
            WriteMember(member.name, member.element, depth, first);
            first = false;
        }
        CloseObject(depth);
    }

    // One member of an object at that depth, after "{" or after the member before it.
    void WriteMember(std::string_view name, const UnknownElement& element, size_t depth, bool first)
    {
        WriteMemberName(name, depth, first);
        Write(element, depth + 1);
    }

    // Separator, indent and name of a member of an object at that depth.
    void WriteMemberName(std::string_view name, size_t depth, bool first)
    {
        Break(!first, depth + 1);
        WriteString(name);
        out_ += ": ";
    }

    // The closing brace of a non-empty object at that depth.
    void CloseObject(size_t depth)
    {
        Break(false, depth);
        out_ += '}';
    }

    // One string element of an array at that depth, after "[" or after the element before it.
    void WriteArrayString(std::string_view text, size_t depth, bool first)
    {
        Break(!first, depth + 1);
        WriteString(text);
    }

    // The closing bracket of a non-empty array at that depth.
    void CloseArray(size_t depth)
    {
        Break(false, depth);
        out_ += ']';
    }

    void Write(const Array& array, size_t depth)
    {
        if (array.Empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const UnknownElement& element : array) {
            Break(!first, depth + 1);
            first = false;
            Write(element, depth + 1);
        }
        Break(false, depth);
        out_ += ']';
    }

private:
    // A line break (after a comma when asked) and the indent of that depth, in one append.
    void Break(bool comma, size_t depth)
    {
        static constexpr size_t kTabs = 64;
        static constexpr char kBreak[] = ",\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
                                         "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        static_assert(sizeof kBreak == kTabs + 3);
        const char* start = comma ? kBreak : kBreak + 1;
        const size_t prefix = comma ? 2 : 1;
        if (depth <= kTabs) {
            out_.append(start, prefix + depth);
        } else {
            out_.append(start, prefix + kTabs);
            out_.append(depth - kTabs, '\t');
        }
    }

    void WriteNumber(double value)
    {
        char buffer[64];
        char* end;
        // Integers are written without a fraction ("5", not "5.0"); every integral double
        // below 2^63 in size converts to int64_t exactly.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
            value < 9223372036854775808.0) {
            end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value)).ptr;
        } else if (!std::isfinite(value)) {
            out_ += "null";
            return;
        } else {
            end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
        }
        out_.append(buffer, end);
    }

    // The quoted, escaped string, in one pass over the text. Well-formed UTF-8 is copied; a
    // string that holds ill-formed UTF-8 is left to the library, which writes U+FFFD in its
    // place.
    void WriteString(std::string_view text)
    {
        static const char kHex[] = "0123456789abcdef";
        const size_t start = out_.size();
        out_ += '"';
        const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
        const size_t size = text.size();
        size_t copied = 0; // text[copied, i) is still to be copied
        size_t i = 0;
        while (i < size) {
            if (size - i >= 8 && PlainAscii8(bytes + i)) {
                i += 8;
                continue;
            }
            const unsigned char c = bytes[i];
            if (c >= 0x80) {
                const size_t length = Utf8SequenceLength(bytes + i, size - i);
                if (length == 0) {
                    out_.resize(start);
                    out_ += Library(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    return;
                }
                i += length;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(text.data() + copied, i - copied);
            copied = i + 1;
            switch (c) {
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
                break;
            }
            ++i;
        }
        out_.append(text.data() + copied, size - copied);
        out_ += '"';
    }

    // Whether the 8 bytes at p are all ASCII that is copied as it is: none below 0x20,
    // none 0x80 or above, no quote and no backslash.
    static bool PlainAscii8(const unsigned char* p)
    {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHigh = 0x8080808080808080ull;
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        const uint64_t below = (word - 0x20 * kOnes) & ~word & kHigh;
        return ((word & kHigh) | below | hasZero(word ^ ('"' * kOnes)) | hasZero(word ^ ('\\' * kOnes))) == 0;
    }

    // The length of the well-formed UTF-8 sequence that starts at p (its first byte is
    // 0x80 or above), or 0 when it is ill-formed: UTF-8 as Unicode defines it, with no
    // overlong forms, no surrogates, nothing past U+10FFFF.
    static size_t Utf8SequenceLength(const unsigned char* p, size_t left)
    {
        const unsigned char c = *p;
        size_t length;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return 0;
        }
        if (left < length || p[1] < low || p[1] > high)
            return 0;
        for (size_t k = 2; k < length; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF)
                return 0;
        }
        return length;
    }

    std::string& out_;
};

template <typename Value>
std::string TextOf(const Value& value)
{
    std::string text;
    TextWriter(text).Write(value, 0);
    return text;
}

} // namespace

ObjectWriter::ObjectWriter(std::string& out) : out_(out), empty_{true}
{
    out_ += '{';
}

void ObjectWriter::MemberName(std::string_view name)
{
    TextWriter(out_).WriteMemberName(name, empty_.size() - 1, empty_.back());
    empty_.back() = false;
}

void ObjectWriter::Member(std::string_view name, const UnknownElement& element)
{
    MemberName(name);
    TextWriter(out_).Write(element, empty_.size());
}

void ObjectWriter::Member(std::string_view name, const Object& object)
{
    MemberName(name);
    TextWriter(out_).Write(object, empty_.size());
}

void ObjectWriter::Member(std::string_view name, const Array& array)
{
    MemberName(name);
    TextWriter(out_).Write(array, empty_.size());
}

void ObjectWriter::BeginObject(std::string_view name)
{
    MemberName(name);
    out_ += '{';
    empty_.push_back(true);
}

void ObjectWriter::EndObject()
{
    if (empty_.back())
        out_ += '}';
    else
        TextWriter(out_).CloseObject(empty_.size() - 1);
    empty_.pop_back();
}

void ObjectWriter::BeginArray(std::string_view name)
{
    MemberName(name);
    out_ += '[';
    arrayEmpty_ = true;
}

void ObjectWriter::ArrayString(std::string_view text)
{
    TextWriter(out_).WriteArrayString(text, empty_.size(), arrayEmpty_);
    arrayEmpty_ = false;
}

void ObjectWriter::EndArray()
{
    if (arrayEmpty_)
        out_ += ']';
    else
        TextWriter(out_).CloseArray(empty_.size());
}

void ObjectWriter::Finish()
{
    out_ += empty_.front() ? "}" : "\n}";
}

void Writer::Write(const Object& object, std::ostream& out)
{
    const std::string text = TextOf(object);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Writer::Write(const Array& array, std::ostream& out)
{
    const std::string text = TextOf(array);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Writer::Write(const UnknownElement& element, std::ostream& out)
{
    const std::string text = TextOf(element);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Writer::Write(const Object& object, std::string& out)
{
    out = TextOf(object);
}

void Writer::Write(const Array& array, std::string& out)
{
    out = TextOf(array);
}

void Writer::Write(const UnknownElement& element, std::string& out)
{
    out = TextOf(element);
}

} // namespace json
