// The RTSP reply parser on what a hostile host can send within the 1 MiB reply limit: 20,000 and
// 80,000 distinct header names (240 KB and 960 KB), against an ordinary DESCRIBE reply of a few
// headers and a 2 KB body. Prints the time per parse and its ratio to the ordinary reply.
//   ./bench_rtsp_parse

#include <protocol/RtspMessage.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string manyHeaders(int count)
{
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    char line[64];
    for (int i = 0; i < count; i++) {
        snprintf(line, sizeof(line), "H%06d: 1\r\n", i);
        text += line;
    }
    return text + "\r\n";
}

std::string ordinaryReply()
{
    return "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: DEADBEEFCAFE;timeout = 90\r\nContent-Type: application/sdp\r\n"
           "Content-Length: 2048\r\n\r\n" +
           std::string(2048, 'a');
}

void parse(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        RtspMessage message;
        const char* why = "";
        bool ok = parseRtspMessage(text.data(), text.size(), &message, &why);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(message.headers.data());
    }
    state.counters["bytes"] = (double)text.size();
}

double secondsPerParse(const std::string& text)
{
    int runs = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> spent{};
    do {
        RtspMessage message;
        const char* why = "";
        benchmark::DoNotOptimize(parseRtspMessage(text.data(), text.size(), &message, &why));
        runs++;
        spent = std::chrono::steady_clock::now() - start;
    } while (spent.count() < 0.5);
    return spent.count() / runs;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string ordinary = ordinaryReply();
    const std::string headers20k = manyHeaders(20000);
    const std::string headers80k = manyHeaders(80000);
    benchmark::RegisterBenchmark("rtsp_parse/ordinary", parse, ordinary);
    benchmark::RegisterBenchmark("rtsp_parse/headers_20000", parse, headers20k)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double base = secondsPerParse(ordinary);
    printf("\nper parse (ratio to the ordinary reply of %zu bytes, %.2f us):\n", ordinary.size(), base * 1e6);
    for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"20,000 headers", &headers20k},
                                     {"80,000 headers", &headers80k}}) {
        double seconds = secondsPerParse(*text);
        printf("  %-15s %8zu bytes  %10.3f ms  x%.0f\n", name, text->size(), seconds * 1e3, seconds / base);
    }
    return 0;
}
