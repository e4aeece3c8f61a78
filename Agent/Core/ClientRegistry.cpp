#include "Agent/Core/ClientRegistry.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceNode.h"
#include "System/Debug.h"
#include "System/Platform/SocketOwner.h"
#include "System/Process.h"
#include "System/Strings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Agent {

namespace {

std::atomic<int32_t> gAuthorizationMode{kAuthorizationHandshake};

constexpr size_t kMaxProcessName = 1024; // buffer for the system's process name

// Browsers by process name. The first eight are the names the system has always refused;
// the last three are what the same browsers are called on this platform.
const char* const kBrowserNames[] = {
    "Safari", "WebProcess", "Google Chrome", "Google", "Opera", "Explorer", "Firefox", "firefox-bin",
    "chrome", "chromium", "firefox-esr",
};

bool IsZeroToken(const uint8_t token[kTokenSize])
{
    uint8_t any = 0;
    for (size_t i = 0; i < kTokenSize; ++i)
        any |= token[i];
    return any == 0;
}

// Compares without an early exit, so the time taken tells nothing about the token.
bool TokensEqual(const uint8_t a[kTokenSize], const uint8_t b[kTokenSize])
{
    uint8_t difference = 0;
    for (size_t i = 0; i < kTokenSize; ++i)
        difference |= uint8_t(a[i] ^ b[i]);
    return difference == 0;
}

// A crash log masks a live token wherever its bytes or its hex text show in memory.
void SetCrashSecret(const uint8_t token[kTokenSize], bool live)
{
    char lower[2 * kTokenSize + 1], upper[2 * kTokenSize + 1];
    for (size_t i = 0; i < kTokenSize; ++i) {
        std::snprintf(lower + 2 * i, 3, "%02x", token[i]);
        std::snprintf(upper + 2 * i, 3, "%02X", token[i]);
    }
    for (const void* form : {static_cast<const void*>(lower), static_cast<const void*>(upper)}) {
        if (live)
            Vantrell::Debug::AddCrashSecret(form, 2 * kTokenSize);
        else
            Vantrell::Debug::RemoveCrashSecret(form, 2 * kTokenSize);
    }
    if (live)
        Vantrell::Debug::AddCrashSecret(token, kTokenSize);
    else
        Vantrell::Debug::RemoveCrashSecret(token, kTokenSize);
}

bool MakeToken(uint8_t token[kTokenSize])
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t have = 0;
        while (have < kTokenSize) {
            const ssize_t got = getrandom(token + have, kTokenSize - have, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                std::memset(token, 0, kTokenSize);
                return false;
            }
            have += size_t(got);
        }
        if (!IsZeroToken(token)) // the zero token means "no client"
            return true;
    }
    return false;
}

// Spaces, then tabs, off both ends.
std::string_view TrimBlanks(std::string_view text)
{
    for (char blank : {' ', '\t'}) {
        while (!text.empty() && text.front() == blank)
            text.remove_prefix(1);
        while (!text.empty() && text.back() == blank)
            text.remove_suffix(1);
    }
    return text;
}

// The value behind a header found at `at` (a pointer into text), up to the next "\n".
std::string_view HeaderValue(const std::string& text, const char* at, size_t nameLength)
{
    const size_t begin = size_t(at - text.c_str()) + nameLength;
    const size_t end = std::min(text.find('\n', begin), text.size());
    return TrimBlanks(std::string_view(text).substr(begin, end - begin));
}

// Leading decimal digits as a pid, as atoi reads them: 0 for a value without digits, and
// (where atoi would overflow) for one that is no 32-bit number.
int32_t ParsePid(std::string_view value)
{
    const std::string copy(value);
    errno = 0;
    const long long pid = std::strtoll(copy.c_str(), nullptr, 10);
    if (errno == ERANGE || pid < INT32_MIN || pid > INT32_MAX)
        return 0;
    return int32_t(pid);
}

// The token of the first "Authorization" header line (name compared without case, at the
// start of a line): true when its value, blanks around it aside, is exactly 32 hexadecimal
// digits. A name that merely ends in it, or a value that holds more, carries no token.
bool FindTokenHeader(const std::string& headerText, std::string* digits)
{
    constexpr std::string_view kName = "authorization";
    const std::string_view text(headerText);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        if (colon != kName.size() || !Vantrell::String::EqualNI(line.data(), kName.data(), kName.size()))
            continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        value = TrimBlanks(value);
        if (value.size() != 2 * kTokenSize)
            return false;
        for (char c : value)
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return false;
        digits->assign(value);
        return true;
    }
    return false;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && Vantrell::String::EqualI(a.c_str(), b.c_str());
}

Scoped<UriNode> FindInResourceDatabase(const UriKey& key)
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return {};
    return database->Find(key);
}

int64_t SystemStartTime(int32_t pid) { return Vantrell::Process::GetStartTime(pid); }

std::shared_ptr<const Vantrell::Platform::ProcessWatch> SystemWatch(int32_t pid)
{
    return std::make_shared<const Vantrell::Platform::ProcessWatch>(pid);
}

} // namespace

const ClientRegistry::ProcessFacts ClientRegistry::kSystemProcessFacts = {
    &Vantrell::Process::Exists,
    &SystemStartTime,
    &Vantrell::System::GetProcessName,
    &SystemWatch,
};

// ---- Mode, addresses, tokens

void SetAuthorizationMode(int32_t mode) { gAuthorizationMode.store(mode); }
int32_t GetAuthorizationMode() { return gAuthorizationMode.load(); }

bool ReadTcpConnection(int fd, TcpConnection* out)
{
    *out = TcpConnection{};
    socklen_t length = sizeof(out->local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&out->local), &length) != 0 || out->local.sin_family != AF_INET)
        return false;
    length = sizeof(out->peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&out->peer), &length) == 0 && out->peer.sin_family == AF_INET;
}

bool HexFromDigest(const uint8_t digest[kTokenSize], char* buffer, size_t size)
{
    if (!buffer || size < kTokenHexSize)
        return false;
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < kTokenSize; ++i) {
        buffer[2 * i] = kDigits[digest[i] >> 4];
        buffer[2 * i + 1] = kDigits[digest[i] & 15];
    }
    buffer[2 * kTokenSize] = '\0';
    return true;
}

// ---- The kernel's view of a client

bool IsRootProcess(int32_t pid)
{
    uint32_t uid = 0;
    return Vantrell::Platform::ReadProcessEffectiveUid(pid, &uid) && uid == 0;
}

int32_t FindConnectionOwner(const TcpConnection& connection, int32_t claimedPid)
{
    // The client's socket has the client's end as its own and the server's as its far end.
    Vantrell::Platform::TcpSocketFacts socket;
    if (!Vantrell::Platform::FindTcpSocket(connection.peer, connection.local, &socket))
        return -1;
    if (socket.uid != geteuid() && socket.uid != 0)
        return -1;
    if (claimedPid < 1)
        return Vantrell::Platform::FindSocketHolder(socket.inode);
    if (Vantrell::Platform::ProcessHoldsSocket(claimedPid, socket.inode))
        return claimedPid;
    // A root client's descriptor table is closed to an agent that is not root.
    if (errno == EACCES && socket.uid == 0 && geteuid() != 0 && IsRootProcess(claimedPid))
        return claimedPid;
    return -1;
}

int32_t FindPipePeerOwner(const Vantrell::NamedPipe::Peer& peer)
{
    if (!peer.known || peer.pid < 1)
        return -1;
    if (peer.uid != geteuid() && peer.uid != 0)
        return -1;
    return peer.pid;
}

bool AuthorizeRequest(int32_t method, const char* path, const ClientPeer& peer, std::string& headerText,
                      uint8_t tokenOut[kTokenSize])
{
    std::memset(tokenOut, 0, kTokenSize);
    const int32_t mode = GetAuthorizationMode();
    if (mode == kAuthorizationOff)
        return true;
    ClientRegistry* registry = nullptr;
    {
        ClientRegistryLock lock(false);
        registry = lock.Get();
    }
    // The registry lives as long as the resource database, which outlives both front ends.
    return registry && registry->AuthorizeRequest(mode, method, path, peer, headerText, tokenOut);
}

// ---- ClientRecord

bool ClientRecord::AddUri(const std::string& uri)
{
    for (const std::string& held : uris)
        if (EqualNoCase(held, uri))
            return false;
    uris.push_back(uri);
    return true;
}

void ClientRecord::ToJson(json::Object& out) const
{
    out["pid"] = json::Number(pid);
    out["process_name"] = json::String(processName);
    json::Array list;
    for (const std::string& uri : uris)
        list.Insert(json::String(uri));
    out["uris"] = std::move(list);
}

// ---- ClientRegistryLock

ClientRegistryLock::ClientRegistryLock(bool write) : write_(write)
{
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        registry_ = &database->LockClients(write);
        database_ = database;
    }
}

ClientRegistryLock::ClientRegistryLock(ClientRegistry& registry, bool write) : registry_(&registry), write_(write)
{
    registry_->Lock(write_);
}

ClientRegistryLock::~ClientRegistryLock()
{
    if (!registry_)
        return;
    if (database_) {
        database_->UnlockClients(write_);
        return;
    }
    registry_->Unlock(write_);
}

// ---- ClientRegistry

ClientRegistry::ClientRegistry() : finder_(&FindInResourceDatabase), facts_(kSystemProcessFacts)
{
    Vantrell::Lock::MutexInit(&mutex_);
    Vantrell::Lock::MutexInit(&writerMutex_);
    for (const char* name : kBrowserNames)
        browsers_.push_back(HashStringNoCaseFNV32(name));
}

ClientRegistry::~ClientRegistry()
{
    Vantrell::Lock::MutexDestroy(&writerMutex_);
    Vantrell::Lock::MutexDestroy(&mutex_);
}

void ClientRegistry::Lock(bool write)
{
    if (write)
        Vantrell::Lock::MutexLock(&writerMutex_);
    Vantrell::Lock::MutexLock(&mutex_);
}

void ClientRegistry::Unlock(bool write)
{
    Vantrell::Lock::MutexUnlock(&mutex_);
    if (write)
        Vantrell::Lock::MutexUnlock(&writerMutex_);
}

void ClientRegistry::SetNodeFinder(NodeFinder finder)
{
    ClientRegistryLock lock(*this, true);
    finder_ = finder ? finder : &FindInResourceDatabase;
}

void ClientRegistry::SetProcessFacts(const ProcessFacts& facts)
{
    ClientRegistryLock lock(*this, true);
    facts_ = facts;
}

bool ClientRegistry::AuthorizeRequest(int32_t mode, int32_t method, const char* path, const ClientPeer& peer,
                                      std::string& headerText, uint8_t tokenOut[kTokenSize])
{
    std::memset(tokenOut, 0, kTokenSize);
    if (mode == kAuthorizationOff)
        return true;

    std::string digits;
    if (FindTokenHeader(headerText, &digits)) {
        Util::DigestFromHex(digits.c_str(), tokenOut);
        if (IsAuthorized(tokenOut))
            return true;
    }

    std::memset(tokenOut, 0, kTokenSize);
    if (mode != kAuthorizationHandshake || method != kMethodGet || !path || std::strcmp(path, "/agent") != 0)
        return false;

    int32_t headerPid = -1;
    if (const char* pid = Vantrell::String::FindNoCase(headerText.c_str(), "pid:"))
        headerPid = ParsePid(HeaderValue(headerText, pid, 4));

    if (!AuthorizePid(peer, tokenOut, headerPid))
        return false;

    char hex[kTokenHexSize];
    HexFromDigest(tokenOut, hex, sizeof(hex));
    headerText += "Authorization:";
    headerText += hex;
    headerText += '\n';
    return true;
}

bool ClientRegistry::IsAlive(const ClientRecord& record) const
{
    if (record.watch)
        return !record.watch->Ended();
    if (!facts_.exists(record.pid))
        return false;
    if (record.startTime == 0)
        return true;
    const int64_t started = facts_.startTime(record.pid);
    return started == 0 || started == record.startTime; // another start time: the pid was reused
}

bool ClientRegistry::IsAuthorized(const uint8_t token[kTokenSize])
{
    if (IsZeroToken(token))
        return false;
    ClientRecord found;
    ProcessFacts facts;
    {
        ClientRegistryLock lock(*this, false);
        facts = facts_;
        auto match = std::find_if(records_.begin(), records_.end(),
                                  [&](const auto& entry) { return TokensEqual(entry.second.token, token); });
        if (match == records_.end())
            return false;
        found.pid = match->second.pid;
        found.startTime = match->second.startTime;
        found.watch = match->second.watch;
    }
    // The watched process answers for itself: it is the one that registered.
    if (found.watch)
        return !found.watch->Ended();
    // A live process under the pid is not enough: it must be the one that registered
    // (same start time), not a later process that was given the reused pid. Asked of the
    // system outside the lock, so that requests do not queue behind one another's reads.
    if (!facts.exists(found.pid))
        return false;
    const int64_t started = found.startTime == 0 ? 0 : facts.startTime(found.pid);
    return started == 0 || started == found.startTime;
}

bool ClientRegistry::AuthorizePid(const ClientPeer& peer, uint8_t tokenOut[kTokenSize], int32_t headerPid)
{
    // Who is asking comes from the kernel, before the lock is taken: the socket table and
    // descriptor scans may take a while.
    int32_t pid = -1;
    if (peer.tcp)
        pid = FindConnectionOwner(*peer.tcp, headerPid);
    else if (peer.pipe && headerPid != -1) // the handshake still asks for a "pid:" header
        pid = FindPipePeerOwner(*peer.pipe);
    if (pid < 1)
        return false;

    char name[kMaxProcessName] = {};
    if (!facts_.name(pid, name, sizeof(name)))
        return false;

    ClientRegistryLock lock(*this, true);
    if (IsBrowser(name))
        return false;
    return RegisterClient(lock, name, tokenOut, pid);
}

bool ClientRegistry::RegisterClient(ClientRegistryLock&, const char* processName, uint8_t tokenOut[kTokenSize],
                                    int32_t pid)
{
    ClientRecord record;
    if (!MakeToken(record.token))
        return false;
    SetCrashSecret(record.token, true);
    record.pid = pid;
    record.processName.assign(processName ? processName : "", 0, kMaxProcessName - 1);
    record.startTime = facts_.startTime(pid);
    if (facts_.watch) {
        // The watch is kept only when it names the process whose start time was just read:
        // one that got the pid after it would have another.
        std::shared_ptr<const Vantrell::Platform::ProcessWatch> watch = facts_.watch(pid);
        if (watch && watch->Valid() && !watch->Ended() &&
            (record.startTime == 0 || facts_.startTime(pid) == record.startTime))
            record.watch = std::move(watch);
    }

    ClientRecord previous;
    bool replaced = false;
    if (auto it = records_.find(pid); it != records_.end()) {
        previous = std::move(it->second);
        records_.erase(it);
        replaced = true;
    }
    // The same process asking again keeps what it was interested in; a record left by an
    // ended process whose pid has been reused lets its interests go.
    const bool sameProcess = replaced && previous.startTime != 0 && previous.startTime == record.startTime &&
                             previous.processName == record.processName;
    if (replaced)
        SetCrashSecret(previous.token, false);
    if (sameProcess)
        record.uris = std::move(previous.uris);
    std::memcpy(tokenOut, record.token, kTokenSize);
    records_.emplace(pid, std::move(record));
    if (replaced && !sameProcess)
        ReleaseRecord(previous);
    RequestDatabaseFlush();
    return true;
}

void ClientRegistry::MarkChildAgent(int32_t pid)
{
    if (auto it = records_.find(pid); it != records_.end())
        it->second.childAgent = true;
}

void ClientRegistry::AddUriInterest(const uint8_t token[kTokenSize], const char* uri)
{
    const std::string text = uri ? uri : "";
    {
        ClientRegistryLock lock(*this, true);
        if (!IsZeroToken(token)) {
            for (auto& [pid, record] : records_) {
                if (!TokensEqual(record.token, token) || !record.AddUri(text))
                    continue;
                int32_t& count = interest_[Vantrell::String::HashI(text.c_str())];
                count = count < 1 ? 1 : count + 1;
            }
        }
    }
    RequestDatabaseFlush();
}

void ClientRegistry::ReleaseUri(const char* uri)
{
    const std::string text = uri ? uri : "";
    const uint64_t hash = Vantrell::String::HashI(text.c_str());
    auto it = interest_.find(hash);
    if (it != interest_.end() && --it->second > 0)
        return;
    // The count goes before the node is deleted, so a delete that calls back into the
    // registry finds it settled.
    if (it != interest_.end())
        interest_.erase(it);
    Scoped<UriNode> node = finder_(UriKey(text));
    if (!node)
        return;
    LogAndPrint(kAgentLogFile, 0, "Removing uri \"%s\" since it has no process interested in it.\n", text.c_str());
    node->HandleDelete(nullptr, nullptr);
}

void ClientRegistry::ReleaseRecord(ClientRecord& record)
{
    SetCrashSecret(record.token, false);
    const std::vector<std::string> uris = std::move(record.uris);
    for (const std::string& uri : uris)
        ReleaseUri(uri.c_str());
}

void ClientRegistry::RemoveRecords(const std::function<bool(const ClientRecord&)>& which)
{
    std::vector<int32_t> picked;
    for (const auto& [pid, record] : records_)
        if (which(record))
            picked.push_back(pid);
    for (int32_t pid : picked) {
        auto it = records_.find(pid);
        if (it == records_.end())
            continue;
        ClientRecord record = std::move(it->second);
        records_.erase(it);
        ReleaseRecord(record);
    }
    if (!picked.empty())
        RequestDatabaseFlush(); // the stored client list changed
}

void ClientRegistry::PruneDeadClients()
{
    ClientRegistryLock lock(*this, true);
    RemoveRecords([this](const ClientRecord& record) { return !IsAlive(record); });
}

void ClientRegistry::RemoveClient(const uint8_t token[kTokenSize])
{
    ClientRegistryLock lock(*this, true);
    if (IsZeroToken(token))
        return;
    RemoveRecords([token](const ClientRecord& record) { return TokensEqual(record.token, token); });
}

bool ClientRegistry::HasUserClient()
{
    ClientRegistryLock lock(*this, false);
    return std::any_of(records_.begin(), records_.end(), [](const auto& entry) { return !entry.second.childAgent; });
}

bool ClientRegistry::IsBrowser(const char* processName) const
{
    const uint32_t hash = HashStringNoCaseFNV32(processName ? processName : "");
    return std::find(browsers_.begin(), browsers_.end(), hash) != browsers_.end();
}

void ClientRegistry::ToJson(json::Object& out)
{
    json::Array list;
    for (const auto& [pid, record] : records_) {
        if (record.uris.empty())
            continue;
        json::Object entry;
        record.ToJson(entry);
        list.Insert(std::move(entry));
    }
    out["active_processes"] = std::move(list);
}

int32_t ClientRegistry::GetInterestCount(const char* uri)
{
    ClientRegistryLock lock(*this, false);
    auto it = interest_.find(Vantrell::String::HashI(uri ? uri : ""));
    return it == interest_.end() ? 0 : it->second;
}

size_t ClientRegistry::GetClientCount()
{
    ClientRegistryLock lock(*this, false);
    return records_.size();
}

bool ClientRegistry::GetClient(int32_t pid, ClientRecord* out)
{
    ClientRegistryLock lock(*this, false);
    auto it = records_.find(pid);
    if (it == records_.end())
        return false;
    *out = it->second;
    return true;
}

} // namespace Agent
