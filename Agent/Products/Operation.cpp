/*
 * Decides whether a wanted operation may run beside the active ones, and ties the answer to the
 * life of an Operation handle. Product::BeginOperation creates the handle, lets
 * CheckOperationConflict fill its record and lists the kind unless it was refused; the handle's
 * destructor takes the kind off the list again. The state in the record must therefore not change
 * between those two steps. The URIs come from the same record, using either its own kind or the
 * blocking one.
 */
#include "Agent/Products/Operation.h"

#include "Agent/Products/Product.h"
#include "System/Strings.h"

namespace Agent {

namespace {
const char* UriPattern(OperationKind kind)
{
    switch (kind) {
    case kOperationGame: return "/game/%s";
    case kOperationInstall: return "/install/%s";
    case kOperationUpdate: return "/update/%s";
    case kOperationVersion: return "/version/%s";
    case kOperationGameSession: return "/gamesession/%s";
    case kOperationRepair: return "/repair/%s";
    case kOperationUninstall: return "/uninstall/%s";
    case kOperationBackfill: return "/backfill/%s";
    case kOperationMove: return "/install/%s";
    default: return "Invalid request issued for %s";
    }
}

enum class Verdict { Pass, Join, Refuse };

// The table has a direction: a running game session lets an update pass when sideBySide is set,
// but a running update refuses a game session regardless. Active kinds without a row, such as move
// and modify, refuse everything.
Verdict Judge(OperationKind active, OperationKind wanted, bool multibox, bool sideBySide)
{
    switch (active) {
    case kOperationGame: return wanted == kOperationInstall ? Verdict::Refuse : Verdict::Pass;
    case kOperationInstall:
    case kOperationUpdate: return wanted == kOperationUpdate ? Verdict::Join : Verdict::Refuse;
    case kOperationVersion:
        if (wanted == kOperationGameSession || wanted == kOperationBackfill)
            return Verdict::Pass;
        return wanted == kOperationVersion ? Verdict::Join : Verdict::Refuse;
    case kOperationGameSession:
        if (wanted == kOperationVersion || wanted == kOperationBackfill || wanted == kOperationModify)
            return Verdict::Pass;
        if (wanted == kOperationGameSession && multibox)
            return Verdict::Pass;
        if (wanted == kOperationUpdate && sideBySide)
            return Verdict::Pass;
        return Verdict::Refuse;
    case kOperationRepair:
    case kOperationUninstall: return wanted == active ? Verdict::Join : Verdict::Refuse;
    case kOperationBackfill:
        if (wanted == kOperationVersion || wanted == kOperationGameSession)
            return Verdict::Pass;
        return wanted == kOperationBackfill ? Verdict::Join : Verdict::Refuse;
    default: return Verdict::Refuse;
    }
}
} // namespace

std::string MakeProductUri(const std::string& uid, OperationKind kind)
{
    char uri[1024];
    Vantrell::String::Format(uri, sizeof uri, UriPattern(kind), uid.c_str());
    return uri;
}

std::string MakeProductUri(const OperationRecord& record, OperationKind kind)
{
    return MakeProductUri(record.product ? record.product->uid : std::string(), kind);
}

// With game and update active, a wanted update passes the first and joins the second, giving state
// joined and blocking kind 2. A wanted repair is refused by the update instead.
void CheckOperationConflict(OperationRecord& record, const std::vector<OperationKind>& active, bool supportsMultibox,
                            bool sideBySidePatching)
{
    record.state = kOperationGranted;
    for (OperationKind kind : active) {
        const Verdict verdict = Judge(kind, record.kind, supportsMultibox, sideBySidePatching);
        if (verdict == Verdict::Pass)
            continue;
        record.blockingKind = kind;
        if (verdict == Verdict::Refuse) {
            record.state = kOperationRefused;
            return;
        }
        // The loop goes on after a join because a later active kind may still refuse, and a
        // refusal outranks a join. With several joins the last one names the blocking kind.
        record.state = kOperationJoined;
    }
}

Operation::Operation(Product* product, OperationKind kind)
{
    record_.kind = kind;
    record_.product = product;
}

Operation::~Operation()
{
    // A refused kind was not added to the list, so removing it here would erase the entry of
    // another operation of the same kind.
    if (record_.state != kOperationRefused && record_.product)
        record_.product->RemoveActiveOperation(record_.kind);
}

std::string Operation::GetOperationUri() const { return MakeProductUri(record_, record_.kind); }
// Without a conflict the blocking kind is still kOperationNone, and the result is the "Invalid
// request" text.
std::string Operation::GetConflictUri() const { return MakeProductUri(record_, record_.blockingKind); }
std::string Operation::GetGameUri() const { return MakeProductUri(record_, kOperationGame); }

} // namespace Agent
