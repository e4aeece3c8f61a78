#pragma once
// JSON documents of both programs: a small tree of typed elements with members kept in the
// order they were inserted or read, a reader from text and a writer to text. Reading is
// nlohmann::json's; the writer writes nlohmann::json's layout itself, with the library's
// number formatting. This header is the whole interface the rest of the code uses.
//
// Rules of the tree:
// - An element holds one of six kinds: null, boolean, number (a double), string, object,
//   array. A default element is null.
// - Typed access of an element of another kind throws json::Exception "Bad cast". The
//   const forms never change the element; the non-const forms turn a null element into an
//   empty value of the asked kind first (so a fresh member can be filled), any other kind
//   stays and throws.
// - An object's member names are unique. Object::Insert of a taken name throws
//   json::Exception "Object member already exists: <name>"; Object::operator[] finds a
//   member or appends a null one (non-const), or throws when it is missing (const).
// - Members and array elements keep their order. References to members stay valid while
//   other members are added or erased; array elements lie in one block, so adding or
//   erasing an element may move the others (hold an index across an Insert, not a
//   reference).
//
// Rules of the reader:
// - Reader::Read of an object accepts exactly one JSON object (whitespace around it
//   allowed); anything else is an error, and so is an empty text.
// - A member name that occurs twice in one object keeps the first one's place and takes
//   the later value.
// - Nesting deeper than Reader::kMaxDepth is refused, so no document can exhaust the stack
//   of the code that walks the tree.
// - Errors throw Reader::ScanException (no valid token at that place: bad literal, bad
//   string or escape, ill-formed UTF-8, a number out of range) or Reader::ParseException
//   (valid tokens in an order the grammar does not allow, text after the document, a
//   document of another kind than asked for). Both carry the library's message and the
//   location of the offending character, line and column counted from 0.
// - On error the target is left as it was.
//
// An object of more than a few members keeps an index from name to member, so lookups and
// inserts take constant time on average however many members it holds. A member's name is
// its key: change names only by erasing and inserting.
//
// Rules of the writer: tab-indented, members in order; numbers that hold an integer are written without
// a fraction, others with the shortest text that reads back to the same double; a number
// that is not finite is written as null; invalid UTF-8 in strings is written as U+FFFD so
// the text always reads back.
#include <cstddef>
#include <iosfwd>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace json {

// Base of every error the facade throws.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Object;
class Array;

enum class Kind { Null, Boolean, Number, String, Object, Array };

// Booleans and numbers compare through their values (operator bool, operator double).
class Null {
public:
    bool operator==(const Null&) const = default;
};

class Boolean {
public:
    Boolean(bool value = false) : value_(value) {}
    bool Value() const { return value_; }
    bool& Value() { return value_; }
    operator bool() const { return value_; }

private:
    bool value_;
};

class Number {
public:
    Number(double value = 0.0) : value_(value) {}
    double Value() const { return value_; }
    double& Value() { return value_; }
    operator double() const { return value_; }

private:
    double value_;
};

class String {
public:
    String() = default;
    String(std::string value) : value_(std::move(value)) {}
    String(const char* value) : value_(value != nullptr ? value : "") {}
    const std::string& Value() const { return value_; }
    std::string& Value() { return value_; }
    operator const std::string&() const { return value_; }
    bool operator==(const String&) const = default;

private:
    std::string value_;
};

// Any element: one of the six kinds.
class UnknownElement {
public:
    UnknownElement();
    UnknownElement(const UnknownElement& other);
    UnknownElement(UnknownElement&& other) noexcept;
    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other) noexcept;
    ~UnknownElement();

    UnknownElement(const Object& object);
    UnknownElement(Object&& object);
    UnknownElement(const Array& array);
    UnknownElement(Array&& array);
    UnknownElement(const Number& number);
    UnknownElement(const String& string);
    UnknownElement(String&& string);
    UnknownElement(const Boolean& boolean);
    UnknownElement(const Null& null);

    Kind GetKind() const;
    bool IsNull() const { return GetKind() == Kind::Null; }
    bool IsBoolean() const { return GetKind() == Kind::Boolean; }
    bool IsNumber() const { return GetKind() == Kind::Number; }
    bool IsString() const { return GetKind() == Kind::String; }
    bool IsObject() const { return GetKind() == Kind::Object; }
    bool IsArray() const { return GetKind() == Kind::Array; }

    // The value as the asked kind (see the rules above); json::Exception "Bad cast" otherwise.
    const Object& AsObject() const;
    const Array& AsArray() const;
    const Number& AsNumber() const;
    const String& AsString() const;
    const Boolean& AsBoolean() const;
    Object& AsObject();
    Array& AsArray();
    Number& AsNumber();
    String& AsString();
    Boolean& AsBoolean();

    // Reading conversions, so that `const json::String& name = object["name"];` reads a
    // member and throws "Bad cast" for another kind.
    operator const Object&() const { return AsObject(); }
    operator const Array&() const { return AsArray(); }
    operator const Number&() const { return AsNumber(); }
    operator const String&() const { return AsString(); }
    operator const Boolean&() const { return AsBoolean(); }

    // Member access of an object element, as Object::operator[].
    UnknownElement& operator[](const std::string& name);
    const UnknownElement& operator[](const std::string& name) const;
    UnknownElement& operator[](const char* name);
    const UnknownElement& operator[](const char* name) const;

    bool operator==(const UnknownElement& other) const;

private:
    using Value = std::variant<Null, Boolean, Number, String, std::unique_ptr<Object>, std::unique_ptr<Array>>;
    Value value_;
};

class Object {
public:
    struct Member {
        Member() = default;
        explicit Member(std::string memberName, UnknownElement memberElement = UnknownElement())
            : name(std::move(memberName)), element(std::move(memberElement))
        {
        }
        bool operator==(const Member& other) const = default;

        std::string name;
        UnknownElement element;
    };
    using Members = std::list<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object() = default;
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    iterator Begin() { return members_.begin(); }
    iterator End() { return members_.end(); }
    const_iterator Begin() const { return members_.begin(); }
    const_iterator End() const { return members_.end(); }
    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }

    size_t Size() const { return members_.size(); }
    bool Empty() const { return members_.empty(); }

    // The member of that exact name, or End().
    iterator Find(const std::string& name);
    const_iterator Find(const std::string& name) const;

    // Appends the member; json::Exception "Object member already exists: <name>" when an
    // object already holds the name.
    iterator Insert(const Member& member);
    iterator Insert(Member&& member);

    iterator Erase(iterator where);
    void Clear();

    // The member's element. Non-const: appends a null member when the name is missing.
    // Const: json::Exception "Object member not found: <name>" when it is missing. A name
    // given as characters is copied only when a member is appended.
    UnknownElement& operator[](const std::string& name);
    const UnknownElement& operator[](const std::string& name) const;
    UnknownElement& operator[](const char* name);
    const UnknownElement& operator[](const char* name) const;

    // Same members in the same order.
    bool operator==(const Object& other) const { return members_ == other.members_; }

private:
    friend class ObjectBuilder; // the reader: appends names it has looked up itself

    // Objects up to this size are searched member by member; larger ones keep the index.
    static constexpr size_t kIndexFrom = 9;
    // Hash of a name -> its member (names with equal hashes are told apart by comparing).
    using Index = std::unordered_multimap<size_t, iterator>;

    static size_t HashOf(std::string_view name);
    const_iterator FindHashed(std::string_view name, size_t hash) const;
    UnknownElement& FindOrAppend(std::string_view name);
    const UnknownElement& FindExisting(std::string_view name) const;
    iterator Append(Member&& member, size_t hash);
    // Enters a member just appended in the index; takes it out again when that fails.
    iterator Indexed(iterator appended, size_t hash);
    void BuildIndex();

    Members members_;
    std::unique_ptr<Index> index_;
};

class Array {
public:
    using Elements = std::vector<UnknownElement>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    iterator Begin() { return elements_.begin(); }
    iterator End() { return elements_.end(); }
    const_iterator Begin() const { return elements_.begin(); }
    const_iterator End() const { return elements_.end(); }
    iterator begin() { return elements_.begin(); }
    iterator end() { return elements_.end(); }
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }

    size_t Size() const { return elements_.size(); }
    bool Empty() const { return elements_.empty(); }

    // Appends the element; returns its place.
    iterator Insert(const UnknownElement& element);
    iterator Insert(UnknownElement&& element);
    // Room for that many elements, so that appending up to it moves none.
    void Reserve(size_t count) { elements_.reserve(count); }

    iterator Erase(iterator where) { return elements_.erase(where); }
    void Clear() { elements_.clear(); }

    // json::Exception "Array index out of range" for an index at or past the end.
    UnknownElement& operator[](size_t index);
    const UnknownElement& operator[](size_t index) const;

    bool operator==(const Array& other) const = default;

private:
    Elements elements_;
};

class Reader {
public:
    static constexpr size_t kMaxDepth = 512;

    // Where an error lies: line and column of the offending character, both from 0, and
    // its byte offset in the text.
    struct Location {
        unsigned line = 0;
        unsigned column = 0;
        size_t offset = 0;
    };

    class SyntaxError : public Exception {
    public:
        SyntaxError(const std::string& message, const Location& where) : Exception(message), location(where) {}
        Location location;
    };
    class ScanException : public SyntaxError {
    public:
        using SyntaxError::SyntaxError;
    };
    class ParseException : public SyntaxError {
    public:
        using SyntaxError::SyntaxError;
    };

    // The text must hold one JSON object; `object` receives it (its earlier content is
    // replaced) only when the whole text was read.
    static void Read(Object& object, std::string_view text);
    static void Read(Object& object, std::istream& in);
    // Any one JSON value.
    static void Read(UnknownElement& element, std::string_view text);
};

class Writer {
public:
    // The element's JSON text, appended to the stream or assigned to the string.
    static void Write(const Object& object, std::ostream& out);
    static void Write(const Array& array, std::ostream& out);
    static void Write(const UnknownElement& element, std::ostream& out);
    static void Write(const Object& object, std::string& out);
    static void Write(const Array& array, std::string& out);
    static void Write(const UnknownElement& element, std::string& out);
};

// Writes an object's text member by member, as Writer writes the whole object, for a
// document too large to be worth building as a tree first. A member's value is given whole
// or, between BeginObject and EndObject, written member by member itself. The caller keeps
// names unique.
class ObjectWriter {
public:
    // Appends the opening brace to `out`, which must outlive the writer.
    explicit ObjectWriter(std::string& out);
    void Member(std::string_view name, const UnknownElement& element);
    void Member(std::string_view name, const Object& object);
    void Member(std::string_view name, const Array& array);
    // Opens a member whose value is an object; its members follow, then EndObject.
    void BeginObject(std::string_view name);
    void EndObject();
    // Opens a member whose value is an array of strings; its elements follow, then
    // EndArray. No member or object may be written while the array is open.
    void BeginArray(std::string_view name);
    void ArrayString(std::string_view text);
    void EndArray();
    // Appends the closing brace; call once, after the last member, with no object open.
    void Finish();

private:
    // Starts a member of the innermost open object: separator, indent, name.
    void MemberName(std::string_view name);

    std::string& out_;
    std::vector<bool> empty_; // one per open object, the outermost first
    bool arrayEmpty_ = true;  // the open array has no element yet
};

} // namespace json
