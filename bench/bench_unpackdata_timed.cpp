// The figures of bench_unpackdata by the benchmarks' own timer (KivBenchTiming.h), for the
// targets without Google Benchmark: under Wine this is the 32-bit code that Windows
// clients load. Each size's UnpackData is timed side by side with the scan of the same
// text to its terminator.
#include "bench/KivBenchTiming.h"
#include "bench/KivBenchUnpack.h"

#include <cstdio>
#include <cstdlib>
#include <map>

CComModule _Module;

int main() {
    using namespace kivbench;
    UnpackAnswers answers;
    UnpackUnit u;
    if (!u.unit) {
        std::fprintf(stderr, "bench_unpackdata_timed: no unit object\n");
        return 1;
    }
    auto nothing = [] {};
    std::map<int, SideBySide> times;
    for (int n : kUnpackSizes) {
        VARIANT* answer = &answers.texts[n];
        // Read anew for every scan, so that the scan cannot be moved out of the loop.
        const OLECHAR* volatile text = V_BSTR(answer);
        auto unpack = [&] {
            if (!UnpackOnce(u.unit, answer)) {
                std::fprintf(stderr, "bench_unpackdata_timed: UnpackData failed\n");
                std::exit(1);
            }
        };
        const OLECHAR* volatile end = nullptr;
        auto scan = [&] { end = ScanToTerminator(text); };
        times[n] = TimeSideBySide(unpack, scan, nothing);
        std::printf("%-44s %12.0f / %.0f ns %8.1fx\n",
                    ("UnpackData / terminator scan, " + std::to_string(n) + " elements").c_str(),
                    times[n].a, times[n].b, times[n].ratio);
    }
    PrintUnpackTable(times[1000000].ratio, times[1000000].a, times[1000].a, answers.Bytes(1000000));
    u.unit.Release();
    return 0;
}
