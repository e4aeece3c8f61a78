// A pass-through layer that holds reads and writes to the process-wide bandwidth throttle.
#include "System/File.h"

#include "System/Time.h"
#include "System/Util.h"

using namespace Vantrell;

namespace {

// Times the request as the layers below carry it out, then hands its requested length and the
// elapsed nanoseconds to the throttle, whatever the result; the caller gets that result unchanged.
bool Throttled(const File::LayerRef& current, File::Request& request)
{
    const uint64_t start = Time::GetTickNanoseconds();
    const bool result = File::ForwardRequest(current, request);
    const int64_t elapsed = static_cast<int64_t>(Time::GetTickNanoseconds() - start);
    Util::BandwidthThrottle::Process().Throttle(request.length, elapsed);
    return result;
}

constexpr File::LayerOps MakeThrottleOps()
{
    File::LayerOps ops{};
    // Operation codes divided by 4 index the table; slots not set here keep their defaults.
    ops.ops[File::kOpRead / 4] = Throttled;
    ops.ops[File::kOpReadAt / 4] = Throttled;
    ops.ops[File::kOpWrite / 4] = Throttled;
    ops.ops[File::kOpWriteAt / 4] = Throttled;
    return ops;
}

} // namespace

const File::LayerOps FileStack_Throttle::Descriptor = MakeThrottleOps();
