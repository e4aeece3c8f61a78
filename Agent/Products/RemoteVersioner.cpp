/*
 * Asks a version service for records and turns the answers into URLs, digests and build numbers.
 * RemoteVersioner::Query drives the exchange: Format lets the derived class build its rows, the
 * XML is posted, Parse stores the reply's text in the matching rows, and ApplyAnswer reads them by
 * position. The rows are the shared state, so BuildRows and ApplyAnswer of one class must agree on
 * their order, and Format must run before Parse. ToolRemoteVersioner adds a second attempt and
 * further channels; InstructionsVersioner asks for the blobs of one product.
 */
#include "Agent/Products/RemoteVersioner.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/FetchHelpers.h"
#include "Agent/Products/Platform.h"
#include "Packages/Version/VersionXml.h"
#include "System/Strings.h"

#include <expat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Agent {

namespace Versioning {

std::string& Row::Field(size_t index)
{
    // Writing a field beyond the end creates the ones before it as empty strings: Field(3) on a
    // row with two fields leaves index 2 empty.
    if (fields.size() <= index)
        fields.resize(index + 1);
    return fields[index];
}

namespace {

// Lets FieldOrEmpty return a reference for a missing field without growing the row.
const std::string kEmpty;

const std::string& FieldOrEmpty(const Row& row, size_t index)
{
    return row.fields.size() > index ? row.fields[index] : kEmpty;
}

// Expat calls plain functions, so these three forward to the LdapXml that Parse registered as user
// data.
void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
{
    static_cast<LdapXml*>(data)->OnStart(name, attributes);
}

void XMLCALL EndElement(void* data, const XML_Char* name) { static_cast<LdapXml*>(data)->OnEnd(name); }

void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
{
    static_cast<LdapXml*>(data)->OnText(text, length);
}

} // namespace

const std::string& LdapXml::RowProgram(const Row& row) { return FieldOrEmpty(row, 0); }
const std::string& LdapXml::RowComponent(const Row& row) { return FieldOrEmpty(row, 1); }
const std::string& LdapXml::RowVersion(const Row& row) { return FieldOrEmpty(row, 3); }

bool LdapXml::Format(const std::string& queryKey, std::string& out)
{
    // Rows are rebuilt for each request, and the same rows later receive the answers in Parse.
    BuildRows(queryKey);
    // The version XML layout, with attribute values escaped.
    out.clear();
    out.reserve(40 + rows.size() * 64);
    out += "<version program=\"";
    Version::AppendXmlAttribute(out, GetVersionProgram());
    out += "\">";
    for (const Row& row : rows) {
        out += "<record program=\"";
        Version::AppendXmlAttribute(out, RowProgram(row));
        out += "\" component=\"";
        Version::AppendXmlAttribute(out, RowComponent(row));
        out += "\" version=\"";
        Version::AppendXmlAttribute(out, RowVersion(row));
        out += "\" />";
    }
    out += "</version>";
    return true;
}

bool LdapXml::Parse(const std::string& answer)
{
    // A parse that stopped inside a record leaves its state behind, so everything is reset before
    // the next one.
    currentRow_ = nullptr;
    currentProgram_.clear();
    text_.clear();
    textSeen_ = false;
    // Expat reports an empty document as an error, so an empty reply skips it and goes to
    // ApplyAnswer with the rows as they are.
    if (!answer.empty()) {
        // XML_Parse takes its length as an int; a larger size would not survive the cast.
        if (answer.size() > static_cast<size_t>(INT32_MAX))
            return false;
        XML_Parser xml = XML_ParserCreate(nullptr);
        if (xml == nullptr)
            return false;
        XML_SetUserData(xml, this);
        XML_SetElementHandler(xml, StartElement, EndElement);
        XML_SetCharacterDataHandler(xml, CharacterData);
        const bool parsed = XML_Parse(xml, answer.data(), static_cast<int>(answer.size()), 1) == XML_STATUS_OK;
        XML_ParserFree(xml);
        // After a syntax error within a record the pointer would still refer to a row that the
        // next BuildRows replaces.
        currentRow_ = nullptr;
        // Rows answered before the error keep their text, but ApplyAnswer does not run on them.
        if (!parsed)
            return false;
    }
    return ApplyAnswer();
}

void LdapXml::OnStart(const char* name, const char** attributes)
{
    if (std::strcmp(name, "record") != 0)
        return;
    // Expat passes names and values in turn, ended by a null name. The order matters: "program"
    // has to come before "component", as Format writes them, and any other attribute ends the
    // scan.
    for (const char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
        if (std::strcmp(attribute[0], "program") == 0) {
            currentProgram_ = attribute[1];
        } else if (std::strcmp(attribute[0], "component") == 0 && !currentProgram_.empty()) {
            for (Row& row : rows) {
                // The first row with this pair takes the answer, so the program and component
                // pairs within rows should be distinct. Without a match the record's text is
                // ignored.
                if (RowProgram(row) == currentProgram_ && RowComponent(row) == attribute[1]) {
                    currentRow_ = &row;
                    break;
                }
            }
        } else {
            break;
        }
    }
    text_.clear();
    textSeen_ = false;
}

void LdapXml::OnText(const char* text, int length)
{
    // The parser hands text over in pieces (it splits at entities and line ends): collect
    // them all for the record and trim the line breaks around the value at its end.
    if (currentRow_ == nullptr || length <= 0)
        return;
    text_.append(text, static_cast<size_t>(length));
    textSeen_ = true;
}

void LdapXml::OnEnd(const char* name)
{
    if (std::strcmp(name, "record") != 0)
        return;
    // A record without any text leaves its row's answer untouched.
    if (currentRow_ != nullptr && textSeen_) {
        size_t first = 0;
        size_t last = text_.size();
        // Only line breaks are trimmed; spaces and tabs stay. For "\n\nabc def\n" first ends at 2
        // and last at 9, giving the 7 characters "abc def". Text of line breaks alone gives an
        // empty answer.
        while (first < last && (text_[first] == '\r' || text_[first] == '\n'))
            ++first;
        while (last > first && (text_[last - 1] == '\r' || text_[last - 1] == '\n'))
            --last;
        currentRow_->SetAnswer(text_.data() + first, last - first);
    }
    currentRow_ = nullptr;
    currentProgram_.clear();
    text_.clear();
    textSeen_ = false;
}

} // namespace Versioning

VersionPost DefaultVersionPost()
{
    return [](const char* url, const std::string& body, std::string& reply) {
        return PostTo(url, body, "text/html", reply, nullptr);
    };
}

RemoteVersioner::RemoteVersioner(std::string serviceUrl, std::string queryKey)
    : serviceUrl(std::move(serviceUrl)), queryKey(std::move(queryKey)), post(DefaultVersionPost())
{
}

void RemoteVersioner::StampAnswer()
{
    answerTime = Vantrell::Time::GetTimestamp();
    // Zero means that there has been no answer, so a clock reading of zero is stored as 1.
    if (answerTime == 0)
        answerTime = 1;
    answerTick = Vantrell::Time::GetTickNanoseconds();
}

bool RemoteVersioner::IsAnswerFresh() const
{
    if (answerTime == 0)
        return false;
    const uint64_t now = Vantrell::Time::GetTickNanoseconds();
    // Age is measured with the tick counter rather than the timestamp. A tick below the stored one
    // counts as stale, and so does an age of exactly kFreshNanoseconds.
    return now >= answerTick && now - answerTick < static_cast<uint64_t>(kFreshNanoseconds);
}

bool RemoteVersioner::Query()
{
    // A class that sets neither pointer has to override Query, as UnsupportedVersioner does.
    if (formatter == nullptr || parser == nullptr)
        return false;
    std::string request;
    if (!formatter->Format(queryKey, request))
        return false;
    std::string reply;
    if (!post || !post(serviceUrl.c_str(), request, reply))
        return false;
    if (!parser->Parse(reply))
        return false;
    // Stamping comes last, so a failed query does not renew the age of an earlier answer.
    StampAnswer();
    return true;
}

bool RemoteVersioner::IsSame(const RemoteVersioner* held) const
{
    return held != nullptr && held->serviceUrl == serviceUrl && held->queryKey == queryKey;
}

void RemoteVersioner::MakeCdnRecord(Versioning::Row& row)
{
    row.Field(0) = "Vida";
    row.Field(1) = "cdn";
    row.Field(3) = "1";
}

void RemoteVersioner::MakeBlobRecord(const RemoteInstructions& instructions, Versioning::Row& row)
{
    row.Field(0) = instructions.productCode;
    row.Field(1) = "blob";
    row.Field(3) = "1";
}

// Builds base/product_kind_digest.blob. Product "Abc" with kind "game" gives a file name starting
// "abc_game_". The digest is added after the lowering and keeps its case, and the underscore
// before it keeps hexadecimal letters of the name out of the digit run that FindMd5 looks for.
void RemoteVersioner::MakeBlobUrl(std::string& out, const char* kind, const std::string& productCode,
                                  const std::string& baseUrl, const std::string& md5Text)
{
    char name[512];
    std::snprintf(name, sizeof(name), "%s_%s_", productCode.c_str(), kind);
    for (char* c = name; *c != 0; ++c)
        *c = Vantrell::String::ToLowerASCII(*c);
    std::string fileName(name);
    fileName += md5Text;
    fileName += ".blob";
    if (fileName.size() > 511)
        fileName.resize(511);
    char joined[1024];
    Vantrell::String::JoinPath(joined, sizeof(joined), baseUrl.c_str(), fileName.c_str());
    // The joined path may contain backslashes, from the join or from the base URL, and a URL needs
    // forward slashes.
    for (char* c = joined; *c != 0; ++c) {
        if (*c == '\\')
            *c = '/';
    }
    out = joined;
}

namespace {

// Parts of the text between runs of the separator; empty parts are dropped.
void SplitRuns(std::vector<std::string>& out, const std::string& text, char separator)
{
    out.clear();
    size_t start = 0;
    // A separator at the very end sets start to text.size(), which adds nothing and ends the loop
    // on the next step.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.emplace_back(text, start, end - start);
        start = end + 1;
    }
}

// Exactly 32 hexadecimal digits into 16 bytes; false (and the bytes left alone) otherwise.
bool ReadMd5(uint8_t md5[16], const std::string& text)
{
    if (text.size() != 32)
        return false;
    // All digits are checked before the first byte is written, which keeps md5 unchanged on
    // failure.
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    for (size_t i = 0; i < 16; ++i)
        md5[i] = static_cast<uint8_t>(Vantrell::String::HexValue(text[2 * i]) * 16 +
                                      Vantrell::String::HexValue(text[2 * i + 1]));
    return true;
}

} // namespace

void RemoteVersioner::SplitServerList(std::vector<std::string>& out, const std::string& text)
{
    SplitRuns(out, text, '|');
}

// Reads "base URL;install digest;game digest"; further parts are ignored. Empty text succeeds and
// leaves the fields as they were. Because empty parts are dropped, "base;;digest" counts as two
// parts and fails instead of leaving only the install blob out.
bool RemoteVersioner::ParseInstallList(RemoteInstructions& instructions, const std::string& text)
{
    if (text.empty())
        return true;
    std::vector<std::string> parts;
    SplitRuns(parts, text, ';');
    if (parts.size() < 3)
        return false;
    instructions.baseUrl = parts[0];
    // A digest that is not 32 hexadecimal digits leaves that blob's fields empty.
    if (ReadMd5(instructions.installBlobMd5, parts[1])) {
        MakeBlobUrl(instructions.installBlobUrl, "install", instructions.productCode, instructions.baseUrl, parts[1]);
    } else {
        std::memset(instructions.installBlobMd5, 0, 16);
        instructions.installBlobUrl.clear();
    }
    if (ReadMd5(instructions.gameBlobMd5, parts[2])) {
        MakeBlobUrl(instructions.gameBlobUrl, "game", instructions.productCode, instructions.baseUrl, parts[2]);
    } else {
        std::memset(instructions.gameBlobMd5, 0, 16);
        instructions.gameBlobUrl.clear();
    }
    return true;
}

bool UnsupportedVersioner::Query()
{
    // No request is sent; the stamp alone makes IsAnswerFresh treat the versioner as answered.
    StampAnswer();
    return true;
}

BaseRemoteVersioner::BaseRemoteVersioner(std::string serviceUrl, std::string programCode, std::string queryKey)
    : RemoteVersioner(std::move(serviceUrl), std::move(queryKey)), programCode(std::move(programCode))
{
    // The object formats and parses for itself, so Query on it ends up in its own BuildRows and
    // ApplyAnswer.
    formatter = this;
    parser = this;
}

ToolRemoteVersioner::ToolRemoteVersioner(Channels channelList, VersionCallback callback)
    : BaseRemoteVersioner(channelList.empty() ? std::string() : channelList.front().second,
                          channelList.empty() ? std::string() : channelList.front().first, std::string()),
      versionCallback(std::move(callback)), channels(std::move(channelList))
{
    productCode = programCode;
}

ToolRemoteVersioner::ToolRemoteVersioner(std::string url, std::string program, VersionCallback callback)
    : BaseRemoteVersioner(url, program, std::string()), versionCallback(std::move(callback))
{
    productCode = programCode;
    channels.emplace_back(programCode, serviceUrl);
}

ToolRemoteVersioner::ToolRemoteVersioner(std::string url, std::string program, int32_t build)
    : BaseRemoteVersioner(url, program, std::string()), fixedBuild(build)
{
    productCode = programCode;
    // A single entry keeps Query from going on to QueryChannels, so a versioner created for a
    // channel does not create others.
    channels.emplace_back(programCode, serviceUrl);
}

void ToolRemoteVersioner::BuildRows(const std::string&)
{
    // The build to report depends on the attempt. Without a callback it is fixedBuild at first and
    // 1 on the second attempt; with one, the callback decides from the flag.
    if (versionCallback)
        askedBuild = versionCallback(alternate);
    else
        askedBuild = alternate ? 1 : fixedBuild;
    // ApplyAnswer reads these rows by index: 1 for the cdn answer, 2 for the settings URL, 3 for
    // the update and 4 for the blobs. Assigning new rows also discards the answers of the previous
    // attempt.
    rows.assign(5, Versioning::Row());
    rows[0].Field(0) = "Corv";
    rows[0].Field(1) = Platform::GetPlatformName();
    rows[0].Field(3) = "1";
    MakeCdnRecord(rows[1]);
    rows[2].Field(0) = "Vida";
    rows[2].Field(1) = "cfg";
    rows[2].Field(3) = "1";
    rows[3].Field(0) = programCode;
    rows[3].Field(1) = Platform::GetPlatformName();
    rows[3].Field(3) = std::to_string(askedBuild);
    MakeBlobRecord(*this, rows[4]);
}

bool ToolRemoteVersioner::ApplyAnswer()
{
    if (rows.size() < 5) {
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "Insufficient patch information available - Please update the patch service server.");
        return false;
    }
    cdnAnswer = rows[1].answer;
    settingsUrl = rows[2].answer;
    if (!ParseInstallList(*this, rows[4].answer))
        return false;
    const std::string& update = rows[3].answer;
    // No update text is a valid answer; updateInfo then keeps its values.
    if (update.empty())
        return true;
    // patch URL;full URL;newest;patch base;minimum
    std::string parts[5];
    size_t start = 0;
    // Splits by hand because empty parts must hold their place, which SplitRuns would not allow.
    // "p;;120;100;90" gives patch URL "p", no full URL, newest 120, patch base 100 and minimum 90.
    // Fewer than four semicolons fail, and text after a fifth is ignored.
    for (int i = 0; i < 5; ++i) {
        const size_t end = update.find(';', start);
        if (end == std::string::npos) {
            if (i < 4)
                return false;
            parts[i] = update.substr(start);
        } else {
            parts[i] = update.substr(start, end - start);
            start = end + 1;
        }
    }
    updateInfo.patchUrl = parts[0];
    if (!parts[0].empty())
        updateInfo.patchFileName = Vantrell::String::FindFileName(parts[0].c_str());
    updateInfo.fullUrl = parts[1];
    if (!parts[1].empty())
        updateInfo.fullFileName = Vantrell::String::FindFileName(parts[1].c_str());
    // atoi gives 0 for text that does not start with a number, and QueryChannels takes a newest
    // build of 0 as unknown.
    updateInfo.newestBuild = std::atoi(parts[2].c_str());
    updateInfo.patchBaseBuild = std::atoi(parts[3].c_str());
    updateInfo.minimumBuild = std::atoi(parts[4].c_str());
    return true;
}

bool ToolRemoteVersioner::Query()
{
    alternate = false;
    // Any failure, whether in sending, parsing or applying, leads to one more attempt. The flag
    // must be set before it, since BuildRows reads it to choose the build.
    if (!RemoteVersioner::Query()) {
        alternate = true;
        if (!RemoteVersioner::Query())
            return false;
    }
    // The first channel is this object itself, so there is more to ask only from the second on.
    if (channels.size() < 2)
        return true;
    return QueryChannels();
}

bool ToolRemoteVersioner::QueryChannels()
{
    if (channelVersioners.empty()) {
        // Channels are asked with the newest build this versioner learned: if it reported 90 and
        // heard of 120, they report 120. They are created once, so later queries reuse them with
        // the build from the first time.
        const int32_t build = updateInfo.newestBuild != 0 ? updateInfo.newestBuild : askedBuild;
        for (size_t i = 1; i < channels.size(); ++i) {
            ToolRemoteVersionerRef channel(new ToolRemoteVersioner(channels[i].second, channels[i].first, build));
            // A new versioner starts with the default post function; copying this one sends
            // channel requests the same way as the main request.
            channel->post = post;
            channelVersioners.push_back(channel);
        }
    }
    for (ToolRemoteVersionerRef& channel : channelVersioners) {
        // The first channel that fails makes the whole query fail, and those after it are not
        // asked.
        if (!channel->Query())
            return false;
    }
    return true;
}

bool ToolRemoteVersioner::IsSame(const RemoteVersioner* held) const
{
    const auto* tool = dynamic_cast<const ToolRemoteVersioner*>(held);
    if (tool == nullptr || !versionCallback)
        return false;
    // The callback is asked again with the flag the held versioner used, so a local build that has
    // changed since then makes the two differ.
    return tool->askedBuild == versionCallback(tool->alternate);
}

ToolRemoteVersionerRef ToolRemoteVersioner::SelectNewest(ToolRemoteVersioner* versioner)
{
    ToolRemoteVersioner* choice = versioner;
    for (const ToolRemoteVersionerRef& channel : versioner->channelVersioners) {
        // The comparison is strict, so on a tie the earlier one stays: with 120 here and channels
        // at 120 and 125, the 125 channel is chosen.
        if (channel->updateInfo.newestBuild > choice->updateInfo.newestBuild)
            choice = channel.Get();
    }
    return ToolRemoteVersionerRef(choice);
}

bool ToolRemoteVersioner::IsUpToDate(const ToolRemoteVersioner* versioner, const Version::ProgramVersion& local)
{
    // Equal builds count as up to date. With newest 120 and minimum 90, a local build of 100 is
    // neither up to date nor below the minimum.
    return local.Build() >= versioner->updateInfo.newestBuild;
}

bool ToolRemoteVersioner::IsBelowMinimum(const ToolRemoteVersioner* versioner, const Version::ProgramVersion& local)
{
    return local.Build() < versioner->updateInfo.minimumBuild;
}

InstructionsVersioner::InstructionsVersioner(std::string url, std::string code)
    : BaseRemoteVersioner(std::move(url), code, std::string())
{
    productCode = std::move(code);
}

void InstructionsVersioner::BuildRows(const std::string&)
{
    // ApplyAnswer relies on this order: row 1 carries the cdn answer and row 2 the blob list.
    rows.assign(3, Versioning::Row());
    rows[0].Field(0) = "Corv";
    rows[0].Field(1) = Platform::GetPlatformName();
    rows[0].Field(3) = "1";
    MakeCdnRecord(rows[1]);
    MakeBlobRecord(*this, rows[2]);
}

bool InstructionsVersioner::ApplyAnswer()
{
    if (rows.size() < 3)
        return false;
    cdnAnswer = rows[1].answer;
    // A list with too few parts does not fail the query; the blob URLs stay unchanged, and
    // DownloadBlob tests the install URL itself.
    ParseInstallList(*this, rows[2].answer);
    return true;
}

} // namespace Agent
