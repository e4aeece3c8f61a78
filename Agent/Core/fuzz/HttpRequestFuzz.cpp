// Feeds arbitrary bytes to the HTTP request reader as one connection would deliver them.
// The first byte chooses how the bytes are cut into receives (low 6 bits: chunk size - 1)
// and whether small limits are used (bit 6), so the size checks are reached quickly too;
// the rest is what the client sends. A request that is read must be consistent with what
// was sent, and a reply to it must be framed whole.
#include "Agent/Core/HttpParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t chunk = size_t(data[0] & 0x3F) + 1;
    const bool smallLimits = (data[0] & 0x40) != 0;
    const char* input = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    Agent::HttpTransaction transaction;
    Agent::HttpTransaction::Limits limits;
    if (smallLimits) {
        limits.maxHeadBytes = 256;
        limits.maxBodyBytes = 64;
    }
    limits.drainTimeoutMs = 0;
    transaction.SetLimits(limits);

    size_t position = 0;
    transaction.SetReceiveFunction([&](int, char* buffer, int room, int) {
        if (position >= length)
            return 0;
        const size_t n = std::min({length - position, chunk, size_t(room)});
        std::memcpy(buffer, input + position, n);
        position += n;
        return int(n);
    });
    std::string sent;
    transaction.SetSendFunction([&](int, const char* buffer, int count) {
        sent.append(buffer, size_t(count));
        return count;
    });

    if (transaction.Process(-1, nullptr) != 0) {
        // Only the canned replies are ever sent for a request that is not handed on.
        Check(sent.empty() || sent == Agent::kReplyLengthRequired || sent == Agent::kReplyBodyTooLarge ||
              sent == Agent::kReplyHeadTooLarge || sent == Agent::kReplyBadRequest);
        return 0;
    }
    Check(sent.empty());
    Check(transaction.GetMethod() >= Agent::HttpTransaction::kGet &&
          transaction.GetMethod() <= Agent::HttpTransaction::kDelete);
    const std::string& target = transaction.GetTarget();
    Check(!target.empty() && target.compare(0, transaction.GetPath().size(), transaction.GetPath()) == 0);
    Check(target.find("\r\n") == std::string::npos);
    const int32_t contentLength = transaction.GetContentLength();
    Check(contentLength <= limits.maxBodyBytes);
    Check(transaction.GetBody().size() == size_t(std::max<int32_t>(contentLength, 0)));
    Check(position <= length);
    // The request line, the headers and the body all came from the input.
    size_t texts = target.size() + transaction.GetBody().size();
    for (const auto& [name, value] : transaction.GetHeaders())
        texts += name.size() + value.size();
    Check(texts <= length);

    transaction.AddReplyHeader("Content-Length", "2");
    transaction.AppendReplyText("ok");
    Check(transaction.SendReply(Agent::HttpStatusLine(int32_t(length % 700))) == 0);
    Check(sent.size() > 6 && sent.compare(sent.size() - 6, 6, "\r\n\r\nok") == 0);
    return 0;
}
