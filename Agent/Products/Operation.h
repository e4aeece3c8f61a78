#pragma once
// OVERVIEW: the permission a product gives for one piece of work. A request asks the product
// for an operation of a kind (update, repair, game session, ...); the product checks the kind
// against the kinds already under way and answers granted, joined (a compatible operation of
// the same kind runs; follow it) or refused (with the kind that stands in the way). While the
// handle lives its kind stays in the product's active list; the last release removes it.
#include "Agent/Core/Scoped.h"
#include "System/Lock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

class Product;

using OperationKind = int32_t;
enum : OperationKind {
    kOperationGame = 0,
    kOperationInstall = 1,
    kOperationUpdate = 2,
    kOperationVersion = 3,
    kOperationGameSession = 4,
    kOperationRepair = 5,
    kOperationUninstall = 6,
    kOperationBackfill = 7,
    kOperationMove = 8,
    kOperationModify = 9,
    kOperationNone = 10,
};

using OperationState = int32_t;
enum : OperationState { kOperationGranted = 0, kOperationRefused = 1, kOperationJoined = 2 };

struct OperationRecord {
    OperationState state = kOperationGranted;
    OperationKind kind = kOperationNone;
    OperationKind blockingKind = kOperationNone;
    Scoped<Product> product;
};

class Operation : public Vantrell::Lock::RefCounted {
public:
    Operation(Product* product, OperationKind kind);
    ~Operation() override;

    OperationState GetState() const { return record_.state; }
    OperationKind GetKind() const { return record_.kind; }
    OperationKind GetBlockingKind() const { return record_.blockingKind; }
    // The URI of the work itself ("response_uri" of a granted request).
    std::string GetOperationUri() const;
    // The URI of the kind that refused or was joined ("conflict_uri").
    std::string GetConflictUri() const;
    // The product's "/game/%s" URI ("result_uri").
    std::string GetGameUri() const;

    OperationRecord& Record() { return record_; }

private:
    OperationRecord record_;
};

// The kind's URI pattern filled with the product's uid; kinds 1 and 8 both name
// "/install/%s", kinds outside 0-8 "Invalid request issued for %s". Cut at 1023 characters.
std::string MakeProductUri(const OperationRecord& record, OperationKind kind);
std::string MakeProductUri(const std::string& uid, OperationKind kind);

// The conflict table: sets state and blocking kind of the record against the active kinds.
void CheckOperationConflict(OperationRecord& record, const std::vector<OperationKind>& active,
                            bool supportsMultibox, bool sideBySidePatching);

} // namespace Agent
