/*
 * Turns a program index into component blueprints through a fixed table, evaluates them into
 * records on request, and posts records as version XML. A database keeps its own copies of the
 * blueprints behind one lock, which its methods take again when they call each other, while a
 * separate mutex guards the process-wide pointer. A report formats the caller's records, runs the
 * post attempts and passes the reply to TakeAnswers. The setup program's report also routes each
 * attempt through SetupAttempt, which finds its counters through a thread-local pointer set only
 * while the post runs.
 */
#include "Packages/Version/ComponentDatabase.h"

#include "Packages/Version/ComponentTables.h"
#include "Packages/Version/VersionXml.h"
#include "System/Strings.h"

#include <cstdarg>
#include <mutex>

namespace Version {
namespace {

using Builder = void (*)(int32_t, ComponentBlueprints*);

// A null builder marks an index without blueprints; Refresh tests for it before calling.
struct ProgramEntry {
    const char* name;
    Builder builder;
};

// Index 6 has no name and no table: it holds no blueprints, as index 0 does.
const ProgramEntry kPrograms[kProgramCount] = {
    {"None", nullptr},
    {"Tnh", &BuildTnhBlueprints},
    {"Q2", &BuildVr2Blueprints},
    {"Q2", &BuildVr2Blueprints},
    {"A3", &BuildA3Blueprints},
    {"CLNT", &BuildClientBlueprints},
    {"", nullptr},
};

// Releases the lock on every way out of a method, early returns and exceptions included. Copying
// is deleted because a copy would unlock a second time.
class ScopedLock {
public:
    explicit ScopedLock(Vantrell::Lock::Mutex* mutex) : mutex_(mutex) { Vantrell::Lock::MutexLock(mutex_); }
    ~ScopedLock() { Vantrell::Lock::MutexUnlock(mutex_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Vantrell::Lock::Mutex* mutex_;
};

} // namespace

// An index outside 0 to 6, such as -1 or 7, gives the same empty name as index 6, so the result is
// never null.
const char* ProgramName(int32_t programIndex)
{
    return programIndex >= 0 && programIndex < kProgramCount ? kPrograms[programIndex].name : "";
}

template <class Build>
BasicComponentDatabase<Build>::BasicComponentDatabase(int32_t programIndex) : programIndex_(programIndex)
{
    Vantrell::Lock::MutexInit(&mutex_);
    Refresh();
}

// Takes no lock, so no other thread may still be using the database at this point.
template <class Build>
BasicComponentDatabase<Build>::~BasicComponentDatabase()
{
    blueprints_.clear();
    Vantrell::Lock::MutexDestroy(&mutex_);
}

template <class Build>
void BasicComponentDatabase<Build>::Refresh()
{
    // Held from the clearing to the last addition, so another thread cannot see a half-filled
    // list. AddBlueprint locks again on the same thread, which works only because the lock is
    // recursive.
    ScopedLock lock(&mutex_);
    blueprints_.clear();
    // Owns what the builder makes and deletes it on return. AddBlueprint stores copies with cloned
    // locators, so the database keeps no pointer into this list.
    ComponentBlueprints built;
    if (programIndex_ >= 0 && programIndex_ < kProgramCount && kPrograms[programIndex_].builder != nullptr)
        kPrograms[programIndex_].builder(programIndex_, &built);
    for (const ComponentBlueprint* blueprint : built)
        AddBlueprint(*blueprint);
}

template <class Build>
bool BasicComponentDatabase<Build>::AddBlueprint(const ComponentBlueprint& blueprint)
{
    ScopedLock lock(&mutex_);
    blueprints_.push_back(blueprint);
    return true;
}

template <class Build>
bool BasicComponentDatabase<Build>::FindRecord(const ComponentBlueprint& blueprint, ComponentRecord** record)
{
    ScopedLock lock(&mutex_);
    return EvaluateBlueprint(blueprint, record);
}

// A blueprint that finds nothing leaves no gap: if the second of three fails, the list holds two
// records, and positions no longer match those of the blueprints. The lock is held while the
// locators read their files, so other callers wait for the whole pass.
template <class Build>
bool BasicComponentDatabase<Build>::GetRecords(const std::vector<ComponentBlueprint>& blueprints,
                                               std::vector<ComponentRecord>* records)
{
    ScopedLock lock(&mutex_);
    records->clear();
    for (const ComponentBlueprint& blueprint : blueprints) {
        ComponentRecord* record = nullptr;
        if (FindRecord(blueprint, &record) && record != nullptr) {
            // FindRecord hands over a heap record; its contents move into the list and the emptied
            // object is deleted here.
            records->push_back(std::move(*record));
            delete record;
        }
    }
    return !records->empty();
}

template <class Build>
bool BasicComponentDatabase<Build>::GetAllRecords(std::vector<ComponentRecord>* records)
{
    ScopedLock lock(&mutex_);
    // The member list is passed by reference, so the lock must span the call: a Refresh on another
    // thread would otherwise change the vector while it is being walked.
    return GetRecords(blueprints_, records);
}

template <class Build>
void BasicComponentDatabase<Build>::GetProgramName(std::string* name) const
{
    *name = ProgramName(programIndex_);
}

template <class Build>
size_t BasicComponentDatabase<Build>::BlueprintCount()
{
    ScopedLock lock(&mutex_);
    return blueprints_.size();
}

// The member definitions are visible only here, so both builds have to be instantiated explicitly;
// a new build tag would need its own line, or its users would not link.
template class BasicComponentDatabase<AgentBuild>;
template class BasicComponentDatabase<BootstrapperBuild>;

// ---- The process-wide database

namespace {

// Each build tag gets its own mutex and pointer, so the two databases are made and destroyed
// independently.
template <class Build>
struct DatabaseSlot {
    static std::mutex mutex;
    static BasicComponentDatabase<Build>* database;
};
template <class Build>
std::mutex DatabaseSlot<Build>::mutex;
template <class Build>
BasicComponentDatabase<Build>* DatabaseSlot<Build>::database = nullptr;

} // namespace

template <class Build>
BasicComponentDatabase<Build>* GetComponentDatabase(int32_t programIndex)
{
    // Covers both the test and the creation, so two threads making the first call get the same
    // object.
    std::lock_guard<std::mutex> lock(DatabaseSlot<Build>::mutex);
    if (DatabaseSlot<Build>::database == nullptr)
        DatabaseSlot<Build>::database = new BasicComponentDatabase<Build>(programIndex);
    return DatabaseSlot<Build>::database;
}

// GetComponentDatabase hands out the bare pointer, and the mutex does not cover its later use.
// Call this only when nobody will use an earlier result again; a second call in a row deletes null
// and does nothing.
template <class Build>
void DestroyComponentDatabase()
{
    std::lock_guard<std::mutex> lock(DatabaseSlot<Build>::mutex);
    delete DatabaseSlot<Build>::database;
    DatabaseSlot<Build>::database = nullptr;
}

template BasicComponentDatabase<AgentBuild>* GetComponentDatabase<AgentBuild>(int32_t);
template BasicComponentDatabase<BootstrapperBuild>* GetComponentDatabase<BootstrapperBuild>(int32_t);
template void DestroyComponentDatabase<AgentBuild>();
template void DestroyComponentDatabase<BootstrapperBuild>();

// ---- The version report

namespace {

// The reply, when there is one, parsed as answers to the records: true for an empty reply
// (nothing to take over) and for one that parsed, whose answers replace *answers.
bool TakeAnswers(const std::string& reply, const std::vector<ComponentRecord>& records, AnswerMap* answers)
{
    if (reply.empty())
        return true;
    HttpPostReply parser(records);
    if (!parser.ParseReply(reply))
        return false;
    // With null answers the reply must still parse for the report to succeed; its contents are
    // then dropped.
    if (answers != nullptr)
        parser.GetRecords(answers);
    return true;
}

// What the setup program's attempts record: one per thread, as each report runs on its
// caller's thread.
struct SetupAttempts {
    BootstrapperComponentDatabase* database = nullptr;
    int32_t count = 0;
};
thread_local SetupAttempts* t_setupAttempts = nullptr;

// One attempt of the setup program's post. The attempt function has no parameter for the report's
// own data, so that comes from the thread-local pointer, which must be set before the attempts
// start. The cast holds because the report passes an HttpPostCallback.
bool SetupAttempt(const char* url, Vantrell::URL::DownloadCallback* callback)
{
    auto* post = static_cast<HttpPostCallback*>(callback);
    SetupAttempts* attempts = t_setupAttempts;
    // After a timed-out attempt the kept status is reset as well as the time-out doubled.
    if (attempts->count > 0 && post->result == Vantrell::URL::kTimedOut)
        post->httpStatus = -1;
    // Counted before the download, so failed attempts are included. The test above needs the old
    // count and the previous attempt's result: on the first attempt the count is 0 and there is no
    // earlier time-out to react to.
    ++attempts->count;
    const bool started = Vantrell::URL::Download(url, callback, Vantrell::URL::Policy::Bootstrapper());
    attempts->database->lastResult = post->result;
    return started;
}

std::string Line(const char* format, ...) VANTRELL_PRINTF(1, 2);
std::string Line(const char* format, ...)
{
    // Bounds each log line, so a long XML or reply is not logged in full; the data posted and
    // parsed is unaffected.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    Vantrell::String::VFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

} // namespace

bool PostVersionReport(ComponentDatabase* database, const std::string& url, const std::vector<ComponentRecord>& records,
                       AnswerMap* answers)
{
    std::string name;
    database->GetProgramName(&name);
    std::string xml;
    FormatVersionXml(xml, name.c_str(), records);
    HttpPostCallback callback(xml, 4096, Vantrell::URL::Policy::Agent());
    if (!RunPostAttempts(url.c_str(), &callback))
        return false;
    return TakeAnswers(callback.reply, records, answers);
}

bool PostVersionReport(BootstrapperComponentDatabase* database, const std::string& url,
                       const std::vector<ComponentRecord>& records, AnswerMap* answers, const ReportLog& log)
{
    std::string name;
    database->GetProgramName(&name);
    std::string xml;
    FormatVersionXml(xml, name.c_str(), records);
    HttpPostCallback callback(xml, 4096, Vantrell::URL::Policy::Bootstrapper());

    SetupAttempts attempts;
    attempts.database = database;
    // The earlier pointer is put back after the post, so a report started inside another on the
    // same thread does not lose the outer one's counters, and no pointer to this local object
    // remains.
    SetupAttempts* previous = t_setupAttempts;
    t_setupAttempts = &attempts;
    const bool posted = RunPostAttempts(url.c_str(), &callback, &SetupAttempt, 0);
    t_setupAttempts = previous;

    // Posting and parsing are kept apart: when a reply arrives but does not parse, the log says
    // the post succeeded while the function returns false.
    const bool ok = posted && TakeAnswers(callback.reply, records, answers);
    if (log) {
        // Left out when the first attempt succeeds. Success on the third attempt logs
        // "success_after_failure" with a count of 3; a post that never succeeds logs "error".
        if (!posted || attempts.count > 1)
            log(Line("--http_patch_%s_%d\n%s\n%d", posted ? "success_after_failure" : "error", callback.httpStatus,
                     url.c_str(), attempts.count));
        log(Line("Post to Patch Service %s (%d attempts).", posted ? "succeeded" : "failed", attempts.count));
        log(Line("URL: %s -- Status: %d", url.c_str(), database->lastResult));
        log(Line("Post Data: %s", xml.c_str()));
        if (!callback.reply.empty())
            log(Line("Response: %s", callback.reply.c_str()));
    }
    return ok;
}

} // namespace Version
