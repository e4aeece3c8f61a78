// Round trip of a 1 KiB request and a 1 KiB reply over the named pipe, against the same
// framed exchange over a loopback TCP connection. Prints the ratio of the two at the end.
#include "System/NamedPipe.h"
#include "System/Net.h"
#include "System/Platform/SocketSend.h"
#include "System/Thread.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Vantrell;

namespace {

// Both benchmarks send and expect this many bytes each way, so their times compare like with like.
constexpr size_t kPayload = 1024;

// Sends the same 1,024 'r' bytes whatever the request holds; the incoming bytes are counted, not
// returned.
class EchoServer : public NamedPipe::Dispatcher {
public:
    explicit EchoServer(std::string name) : name_(std::move(name)), reply_(kPayload, 'r') {}
    void OnData(const char*, size_t length, bool, const NamedPipe::Peer&) override { received_ += length; }
    void GetReply(std::string& out) override { out = reply_; }
    bool IsRunning() override { return running_.load(std::memory_order_relaxed); }
    const char* GetName() override { return name_.c_str(); }
    void Stop() { running_ = false; }

private:
    std::string name_;
    std::string reply_;
    size_t received_ = 0;
    // Atomic because Stop is called on the benchmark's thread while the server runs on its own.
    // Relaxed reads are enough, as the flag guards no other data.
    std::atomic<bool> running_{true};
};

// Each pass of the benchmark loop is one request/reply of ClientSend's own exchange.
class BenchClient : public NamedPipe::Dispatcher {
public:
    BenchClient(std::string name, benchmark::State& state) : name_(std::move(name)), state_(state), request_(kPayload, 'q') {}
    // A reply may come in several pieces, so the length is checked only on the last one: 1000 + 24
    // gives 1024 and passes. The count then returns to 0, or the next reply would add up to 2048
    // and fail.
    void OnData(const char*, size_t length, bool last, const NamedPipe::Peer&) override {
        received_ += length;
        if (last && received_ != kPayload)
            state_.SkipWithError("short reply");
        if (last)
            received_ = 0;
    }
    void GetReply(std::string& out) override { out = request_; }
    // KeepRunning counts an iteration on each call and starts the timer on the first, so it must
    // be asked once per exchange. After SkipWithError it returns false, which ends the run.
    bool IsRunning() override { return state_.KeepRunning(); }
    const char* GetName() override { return name_.c_str(); }

private:
    std::string name_;
    benchmark::State& state_;
    std::string request_;
    size_t received_ = 0;
};

// Set by main before the benchmarks run, since a benchmark function receives only its state.
std::string gFolder;

void BM_PipeRoundTrip(benchmark::State& state) {
    std::string path = gFolder + "/Bench.pipe";
    EchoServer server(path);
    Thread::Record* thread = nullptr;
    if (!NamedPipe::StartServerThread(&server, &thread)) {
        state.SkipWithError("server thread");
        return;
    }
    // Waits for the pipe's path to appear, in up to 500 sleeps of 1 ms. This is not timed, as the
    // clock starts with the client's first KeepRunning.
    for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
        usleep(1000);
    BenchClient client(path, state);
    if (NamedPipe::ClientSend(&client) != 0)
        state.SkipWithError("exchange failed");
    // The server object lives on this stack frame, so its thread has to be told to stop and then
    // joined before the function returns.
    server.Stop();
    Thread::Join(thread);
    Thread::Release(thread);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kPayload);
}

// The length goes first in host byte order, which suits two ends in one process. A 1,024-byte body
// becomes 1,028 bytes.
std::string Frame(const std::string& body) {
    uint32_t length = uint32_t(body.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

// send may take only part of the data; if 1,000 of 1,028 bytes go out, the next pass sends the
// other 28.
bool WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = Platform::SendNoSignal(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A closed peer makes recv return 0, reported here as false; the TCP server's loop ends that way.
bool ReadExactly(int fd, char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = recv(fd, buffer + done, size - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool ReadFrame(int fd, std::string& body) {
    uint32_t length;
    if (!ReadExactly(fd, reinterpret_cast<char*>(&length), 4))
        return false;
    body.resize(length);
    return ReadExactly(fd, body.data(), length);
}

// Turns off Nagle's algorithm, which could hold back small writes and add its delay to the
// measured time.
void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void BM_TcpRoundTrip(benchmark::State& state) {
    Net::Socket listening = Net::kNoSocket;
    if (!Net::Listen(0, &listening, false, 5, 0, 0, true, false)) {
        state.SkipWithError("listen");
        return;
    }
    // The listener was opened on port 0, so the port actually given is read back for the client to
    // connect to.
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);

    std::thread server([listening] {
        Net::Socket connection = Net::kNoSocket;
        if (!Net::Accept(listening, &connection, nullptr))
            return;
        NoDelay(connection);
        std::string request, reply = Frame(std::string(kPayload, 'r'));
        while (ReadFrame(connection, request) && WriteAll(connection, reply)) {
        }
        Net::CloseSocket(&connection);
    });

    Net::Socket client = Net::kNoSocket;
    if (!Net::Connect("127.0.0.1", ntohs(address.sin_port), &client, 0, 0, true)) {
        state.SkipWithError("connect");
    } else {
        NoDelay(client);
        std::string request = Frame(std::string(kPayload, 'q')), reply;
        for (auto _ : state) {
            // SkipWithError does not leave a range-based loop by itself, hence the break.
            if (!WriteAll(client, request) || !ReadFrame(client, reply) || reply.size() != kPayload) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
    }
    // Closing the client first ends the server's pending read and lets its loop finish; joining
    // before that would wait forever.
    Net::CloseSocket(&client);
    server.join();
    Net::CloseSocket(&listening);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kPayload);
}

// Much of a round trip is spent waiting for the other thread, which this thread's CPU time would
// leave out.
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

// Keeps the time per round trip of each benchmark for the ratio: the median when the run
// was repeated (--benchmark_repetitions), else the single run's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // The function name alone lacks the "/real_time" suffix that UseRealTime adds, so main
            // can look the results up by plain name.
            const std::string& name = run.run_name.function_name;
            // Single runs overwrite one another until a median arrives: for 10, 11 and 15 ns the
            // entry holds 15, then 11. haveMedian keeps later single runs from replacing it.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = run.GetAdjustedRealTime();
                haveMedian[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !haveMedian[name]) {
                times[name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, bool> haveMedian;
};

} // namespace

int main(int argc, char** argv) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/vantrell-pipebench-XXXXXX";
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 1;
    }
    gFolder = folder;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    rmdir(folder);

    auto pipe = reporter.times.find("BM_PipeRoundTrip");
    auto tcp = reporter.times.find("BM_TcpRoundTrip");
    // A benchmark that was filtered out or failed has no entry, and then no ratio is printed. Pipe
    // 9,000 ns against TCP 12,000 ns prints 0.750; below 1 the pipe is faster.
    if (pipe != reporter.times.end() && tcp != reporter.times.end() && tcp->second > 0)
        printf("pipe / loopback TCP round-trip time: %.3f (pipe %.0f ns, TCP %.0f ns)\n",
               pipe->second / tcp->second, pipe->second, tcp->second);
    return 0;
}
