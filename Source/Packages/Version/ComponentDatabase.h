#pragma once
// OVERVIEW
// The component database is the process-wide view of one program's installed components:
// the blueprints of the program's table, evaluated under one recursive lock on request. The
// version report sends a list of records to the version service as version XML and collects
// the service's answer for each record.
//
// Both programs carry this code. The setup program's build keeps the result of the last
// post attempt in its database, posts with a 15000 ms first time-out and no pause, and logs
// the exchange through a log function; the choice is made at compile time by the build
// tag (AgentBuild, BootstrapperBuild), and both builds are compiled here.
#include "Packages/Version/ComponentLocator.h"
#include "Packages/Version/HttpPost.h"
#include "System/Lock.h"

#include <functional>
#include <type_traits>
#include <string>
#include <vector>

namespace Version {

struct AgentBuild {
    static constexpr bool kSetupProgram = false;
};
struct BootstrapperBuild {
    static constexpr bool kSetupProgram = true;
};

// Program indices of the table (0 "None" ... 6, which has no name and no builder).
inline constexpr int32_t kProgramCount = 7;
const char* ProgramName(int32_t programIndex);

namespace Detail {
struct NoResult {};
struct LastResult {
    int32_t lastResult = 0; // the driver's result of the last post attempt
};
} // namespace Detail

template <class Build>
class BasicComponentDatabase
    : public std::conditional_t<Build::kSetupProgram, Detail::LastResult, Detail::NoResult> {
public:
    explicit BasicComponentDatabase(int32_t programIndex);
    ~BasicComponentDatabase();
    BasicComponentDatabase(const BasicComponentDatabase&) = delete;
    BasicComponentDatabase& operator=(const BasicComponentDatabase&) = delete;

    // Rebuilds the blueprints from the program's table.
    void Refresh();
    bool AddBlueprint(const ComponentBlueprint& blueprint);
    // Evaluates the blueprint under the lock; *record is null unless one was found.
    bool FindRecord(const ComponentBlueprint& blueprint, ComponentRecord** record);
    // The records the blueprints find, in blueprint order; true when there was one.
    bool GetRecords(const std::vector<ComponentBlueprint>& blueprints, std::vector<ComponentRecord>* records);
    bool GetAllRecords(std::vector<ComponentRecord>* records);
    void GetProgramName(std::string* name) const;
    int32_t ProgramIndex() const { return programIndex_; }
    size_t BlueprintCount();

private:
    mutable Vantrell::Lock::Mutex mutex_;
    int32_t programIndex_;
    std::vector<ComponentBlueprint> blueprints_;
};

using ComponentDatabase = BasicComponentDatabase<AgentBuild>;
using BootstrapperComponentDatabase = BasicComponentDatabase<BootstrapperBuild>;

// The process-wide database of the build, made with the index on the first call; later
// calls return it whatever index they pass.
template <class Build = AgentBuild>
BasicComponentDatabase<Build>* GetComponentDatabase(int32_t programIndex);
// Deletes it; the next GetComponentDatabase makes a new one.
template <class Build = AgentBuild>
void DestroyComponentDatabase();

// Posts the records' version XML (program attribute: the database's program name) with up
// to ten attempts and, when the reply parses, puts every answered record with its answer
// text into *answers. True when a post succeeded and its reply was empty or parsed; a reply
// that does not parse answers false. *answers is untouched unless it was answered.
bool PostVersionReport(ComponentDatabase* database, const std::string& url, const std::vector<ComponentRecord>& records,
                       AnswerMap* answers);

// The setup program's report: also stores each attempt's result in the database and hands
// the log lines of the exchange to the log function.
using ReportLog = std::function<void(const std::string& line)>;
bool PostVersionReport(BootstrapperComponentDatabase* database, const std::string& url,
                       const std::vector<ComponentRecord>& records, AnswerMap* answers, const ReportLog& log);

} // namespace Version
