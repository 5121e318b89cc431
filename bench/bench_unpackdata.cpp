// UnpackData on answers of 10 to 1,000,000 elements, each size beside a scan of the same
// text that only finds its terminating null (the memory-speed floor), in one run. At the
// end the figures that matter are printed: the decoder's time against the floor's at
// 1,000,000 elements (aim: within 5), its speed in MB of answer text per second, and the
// time per element at 1,000,000 against 1,000 (linear: about 1, aim: within 1.3).
// Google Benchmark, so the host only; bench_unpackdata_timed prints the same figures on
// the other targets.
#include "bench/KivBenchUnpack.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

CComModule _Module;

namespace {

using namespace kivbench;

UnpackAnswers& TheAnswers() {
    static UnpackAnswers answers;
    return answers;
}

UnpackUnit& TheUnit() {
    static UnpackUnit u;
    return u;
}

void Count(benchmark::State& state, int n) {
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TheAnswers().Bytes(n)));
}

void BM_UnpackData(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    VARIANT* answer = &TheAnswers().texts[n];
    IKivIOUnit* unit = TheUnit().unit;
    for (auto _ : state) {
        if (!UnpackOnce(unit, answer)) {
            state.SkipWithError("UnpackData failed");
            break;
        }
    }
    Count(state, n);
}

void BM_TerminatorScan(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const OLECHAR* text = V_BSTR(&TheAnswers().texts[n]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(ScanToTerminator(text));
    }
    Count(state, n);
}

// Each size's decoder and floor one after the other, so that both meet the same load.
void Register() {
    for (int n : kUnpackSizes) {
        benchmark::RegisterBenchmark("BM_UnpackData", BM_UnpackData)->Arg(n);
        benchmark::RegisterBenchmark("BM_TerminatorScan", BM_TerminatorScan)->Arg(n);
    }
}

// Keeps the time per iteration of every run for the summary, in nanoseconds (the runs'
// time unit).
class Summary : public benchmark::ConsoleReporter {
public:
    Summary() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                nanoseconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double Of(const std::string& name) const {
        auto it = nanoseconds.find(name);
        return it == nanoseconds.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> nanoseconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TheAnswers();
    if (!TheUnit().unit) {
        std::fprintf(stderr, "no unit object\n");
        return 1;
    }
    Register();
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    for (int n : kUnpackSizes) {
        double d = summary.Of("BM_UnpackData/" + std::to_string(n));
        double f = summary.Of("BM_TerminatorScan/" + std::to_string(n));
        if (d > 0 && f > 0)
            std::printf("UnpackData against the terminator scan, %d elements: %.1fx\n", n, d / f);
    }
    const double k = summary.Of("BM_UnpackData/1000"), m = summary.Of("BM_UnpackData/1000000");
    const double floor = summary.Of("BM_TerminatorScan/1000000");
    if (k > 0 && m > 0 && floor > 0)
        PrintUnpackTable(m / floor, m, k, TheAnswers().Bytes(1000000));
    TheUnit().unit.Release();
    benchmark::Shutdown();
    return 0;
}
