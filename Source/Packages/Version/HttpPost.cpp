/*
 * Posts a body to the service, tries again after failures, and turns the XML answer into a map
 * from posted record to answer text. PostVersionRecords drives it: one callback collects bytes and
 * the result code over all attempts, and on success HttpPostReply runs expat over the collected
 * text. The expat events match record elements to posted records and gather the text in slots,
 * which are merged into the map after the parse. The records must be known before parsing, since
 * the constructor builds the index used for matching.
 */
#include "Packages/Version/HttpPost.h"

#include "System/Platform/Sleep.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Version {

// ---- HttpPostCallback

HttpPostCallback::HttpPostCallback(const std::string& body, size_t capacity, const Vantrell::URL::Policy& policy)
    : timeoutMs(policy.postTimeoutMs), body(body), keepStatus_(policy.postKeepsStatus)
{
    reply.reserve(capacity);
    Vantrell::Lock::EventCreate(&completion_);
}

HttpPostCallback::~HttpPostCallback() { Vantrell::Lock::EventDestroy(&completion_); }

// Blocks on the event that OnComplete signals. The result is stored before the signal, so a waiter
// released by it reads the finished code.
void HttpPostCallback::OnFinished() { Vantrell::Lock::EventWait(&completion_); }

void HttpPostCallback::OnStatusCode(int32_t status)
{
    if (keepStatus_)
        httpStatus = status;
}

bool HttpPostCallback::OnData(const uint8_t* bytes, int32_t length)
{
    if (length >= 1) {
        reply.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        received += length;
    }
    return true;
}

void HttpPostCallback::OnComplete(int32_t code)
{
    result = code;
    Vantrell::Lock::EventSignal(&completion_);
}

void HttpPostCallback::ResetReply()
{
    reply.clear();
    received = 0;
}

// ---- HttpPostReply

namespace {

void XMLCALL StartElement(void* user, const XML_Char* name, const XML_Char** attributes)
{
    static_cast<HttpPostReply*>(user)->OnStart(name, attributes);
}

void XMLCALL EndElement(void* user, const XML_Char* name) { static_cast<HttpPostReply*>(user)->OnEnd(name); }

void XMLCALL CharacterData(void* user, const XML_Char* text, int length)
{
    static_cast<HttpPostReply*>(user)->OnText(text, length);
}

} // namespace

namespace {

// The key of a program and the component characters before the code's first zero byte.
uint64_t PendingKey(const ComponentCode& program, const char* component, size_t length)
{
    ComponentCode code;
    for (size_t i = 0; i < length && i < 4 && component[i] != '\0'; ++i)
        code.chars[i] = component[i];
    // Program in the high half, component in the low: Q2 with Mac gives 0x513200004D616300.
    // Sorting by this number sorts by program, then component.
    return (static_cast<uint64_t>(program.ToFourCC()) << 32) | code.ToFourCC();
}

} // namespace

HttpPostReply::HttpPostReply(const std::vector<ComponentRecord>& records) : records_(records)
{
    pending_.reserve(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        pending_.emplace_back(PendingKey(records_[i].program, records_[i].component.chars, 4), i);
        // Game sets bit 4 and Mac sets bit 3, so with just those two posted the mask is 0x18 and a
        // lookup tries only prefixes of three and four characters.
        lengths_ |= 1u << strnlen(records_[i].component.chars, 4);
    }
    std::sort(pending_.begin(), pending_.end());
    taken_.assign(pending_.size(), 0);
    slot_.assign(records_.size(), -1);
    texts_.reserve(records_.size()); // current_ points into it: it must never reallocate
}

void HttpPostReply::OnStart(const char* name, const char** attributes)
{
    if (std::strcmp(name, "record") != 0)
        return;
    // expat passes names and values alternately, ended by a null, in document order. A component
    // attribute is therefore acted on only when program came before it.
    for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        const char* attribute = attributes[i];
        const char* value = attributes[i + 1];
        if (std::strcmp(attribute, "program") == 0) {
            program_ = value;
        } else if (std::strcmp(attribute, "component") == 0 && !program_.empty()) {
            // A pending record matches when its component code (up to its first zero byte)
            // is a prefix of a text of at most four characters; the first such record in
            // posting order takes the answer.
            const ComponentCode program = ComponentCode::FromString(program_);
            const size_t length = std::strlen(value);
            if (length > 4)
                continue;
            size_t best = pending_.size(); // position in pending_ of the chosen record
            size_t bestGroup = 0;
            for (size_t prefix = 0; prefix <= length; ++prefix) {
                if ((lengths_ & (1u << prefix)) == 0)
                    continue;
                const uint64_t key = PendingKey(program, value, prefix);
                // Index 0 is the smallest possible second member, so the search lands on the key's
                // first pair, the position where taken_ keeps its count.
                const auto group = std::lower_bound(pending_.begin(), pending_.end(), std::make_pair(key, size_t{0}));
                if (group == pending_.end() || group->first != key)
                    continue;
                const size_t first = static_cast<size_t>(group - pending_.begin());
                // Records are answered from the front of their key's run, so first plus the count
                // is the next open one. When a run is used up, next points past it and the key
                // test below rejects it.
                const size_t next = first + taken_[first];
                // Several prefixes may match, such as the posted codes Ma and Mac for the text
                // Mac2; the lower posting index wins, not the longer prefix.
                if (next < pending_.size() && pending_[next].first == key &&
                    (best == pending_.size() || pending_[next].second < pending_[best].second)) {
                    best = next;
                    bestGroup = first;
                }
            }
            if (best != pending_.size()) {
                // A record whose codes equal those of one answered before shares its text, as
                // they are one key of the answers.
                const size_t index = pending_[best].second;
                const ComponentRecord& record = records_[index];
                int32_t slot = -1;
                for (size_t k = bestGroup; k < bestGroup + taken_[bestGroup] && slot < 0; ++k) {
                    const ComponentRecord& earlier = records_[pending_[k].second];
                    if (earlier.program.Equals(record.program) && earlier.component.Equals(record.component))
                        slot = slot_[pending_[k].second];
                }
                if (slot < 0) {
                    slot = static_cast<int32_t>(texts_.size());
                    texts_.emplace_back();
                }
                slot_[index] = slot;
                current_ = &texts_[static_cast<size_t>(slot)];
                newLine_ = false;
                // Counts the record as answered even when it shares an earlier slot, so the next
                // equal element moves on to the following record.
                ++taken_[bestGroup];
            }
        }
    }
}

void HttpPostReply::OnEnd(const char* name)
{
    if (std::strcmp(name, "record") != 0)
        return;
    program_.clear();
    current_ = nullptr;
}

void HttpPostReply::OnText(const char* text, int length)
{
    // Text is dropped while no matched record is open, such as the white space between elements.
    if (text == nullptr || length <= 0 || current_ == nullptr)
        return;
    // A piece that begins a line (CR or LF) is dropped and starts the text anew: a text of
    // several lines keeps its last line. The pieces of one line (the parser splits at
    // entities and buffer ends) are joined.
    if (text[0] == '\r' || text[0] == '\n') {
        // Only notes the break; the clearing waits for the next real piece. The pieces 1.0, LF,
        // 2.0, LF thus leave 2.0, whereas clearing here would lose it to the final break.
        newLine_ = true;
        return;
    }
    if (newLine_) {
        current_->clear();
        newLine_ = false;
    }
    current_->append(text, static_cast<size_t>(length));
}

bool HttpPostReply::ParseReply(const std::string& reply)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    program_.clear();
    current_ = nullptr;
    // expat takes the length as an int, so a larger reply fails before the call instead of being
    // cut. The final argument marks the text as complete, which makes an unfinished document an
    // error.
    const bool ok = reply.size() <= static_cast<size_t>(INT_MAX) &&
                    XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    current_ = nullptr;
    // Runs after a failed parse too, so answers read before the error are in the map although the
    // return value is false.
    MergeAnswers();
    return ok;
}

void HttpPostReply::MergeAnswers()
{
    // (program, component) of every record that owns its text, in key order.
    std::vector<std::pair<uint64_t, size_t>> owners;
    std::vector<bool> seen(texts_.size(), false);
    for (size_t i = 0; i < records_.size(); ++i) {
        const int32_t slot = slot_[i];
        // Records with equal codes share a slot and the map has one entry per pair of codes, so
        // just the first of them becomes the owner.
        if (slot < 0 || seen[static_cast<size_t>(slot)])
            continue;
        seen[static_cast<size_t>(slot)] = true;
        owners.emplace_back((static_cast<uint64_t>(records_[i].program.ToFourCC()) << 32) |
                                records_[i].component.ToFourCC(),
                            i);
    }
    std::sort(owners.begin(), owners.end());
    // The first parse fills an empty map in key order, each entry at its end; a later parse
    // (answers may grow) looks each record up.
    const bool fresh = answers_.empty();
    for (const auto& [key, index] : owners) {
        const std::string& text = texts_[static_cast<size_t>(slot_[index])];
        if (fresh) {
            answers_.emplace_hint(answers_.end(), records_[index], text);
            continue;
        }
        const auto found = answers_.find(records_[index]);
        if (found != answers_.end())
            found->second = text;
        else
            answers_.emplace(records_[index], text);
    }
}

void HttpPostReply::GetRecords(AnswerMap* target) const
{
    if (target != nullptr)
        *target = answers_;
}

// ---- The attempt loop

bool RunPostAttempts(const char* url, HttpPostCallback* callback, PostDownload download, uint32_t pauseMs)
{
    constexpr int kAttempts = 10;
    PostDownload start = download;
    if (start == nullptr)
        start = [](const char* u, Vantrell::URL::DownloadCallback* c) { return Vantrell::URL::Download(u, c); };
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (start(url, callback) && callback->result == Vantrell::URL::kOk)
            return true;
        // The same callback serves every attempt, so the partial data of a failed one has to go or
        // it would precede the next reply.
        callback->ResetReply();
        // The new limit stays for the remaining attempts and grows with each further time-out:
        // three of them make it eight times the first.
        if (callback->result == Vantrell::URL::kTimedOut)
            callback->SetTimeoutMs(callback->GetTimeoutMs() * 2);
        // Widened before the multiplication, as in 32 bits a pause above 4294967 ms would wrap.
        // With the default 100 ms, ten failed attempts contain 900 ms of pauses.
        if (attempt < kAttempts && pauseMs > 0)
            Vantrell::Platform::SleepMicroseconds(static_cast<uint64_t>(pauseMs) * 1000);
    }
    return false;
}

PostOutcome PostVersionRecords(const char* url, const std::string& body, const std::vector<ComponentRecord>& records,
                               AnswerMap* answers, const Vantrell::URL::Policy& policy, PostDownload download,
                               uint32_t pauseMs)
{
    PostOutcome outcome;
    auto* callback = new HttpPostCallback(body, 4096, policy);
    outcome.posted = RunPostAttempts(url, callback, download, pauseMs);
    // Read before the callback is deleted, and set on failure too, so the caller learns how the
    // last attempt ended.
    outcome.result = callback->result;
    if (outcome.posted && !callback->reply.empty()) {
        HttpPostReply reply(records);
        if (reply.ParseReply(callback->reply)) {
            reply.GetRecords(answers);
            outcome.answered = true;
        }
    }
    delete callback;
    return outcome;
}

} // namespace Version
