// UnpackData on answers of 10 to 1,000,000 elements, each size beside a scan of the same
// text that only finds its terminating null (the memory-speed floor), in one run. At the
// end the figures that matter are printed: the decoder's time against the floor's at
// 1,000,000 elements (aim: within 5), its speed in MB of answer text per second, and the
// time per element at 1,000,000 against 1,000 (linear: about 1, aim: within 1.3).
#include "server/KivIOUnitClasses.h"
#include "tests/support/KivFakeController.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

CComModule _Module;

namespace {

const int kSizes[] = {10, 1000, 100000, 1000000};

// "-noelts,all,mark,cc n,0,n,0", a tab, then n elements of varied widths.
std::u16string Answer(int n) {
    std::string a = "-noelts,all,mark,cc " + std::to_string(n) + ",0," + std::to_string(n) + ",0\t";
    a.reserve(a.size() + static_cast<size_t>(n) * 8);
    for (int i = 0; i < n; ++i) {
        a += std::to_string((i * 37) % 256);
        a += ';';
        a += std::to_string((i * 11) % 256);
        a += '\t';
    }
    return std::u16string(a.begin(), a.end());
}

struct Answers {
    std::map<int, BSTR> texts;
    Answers() {
        for (int n : kSizes)
            texts[n] = KivAllocBstr(Answer(n));
    }
    ~Answers() {
        for (auto& t : texts)
            SysFreeString(t.second);
    }
};
Answers& TheAnswers() {
    static Answers answers;
    return answers;
}

// One bound unit object for the whole run, over the fake controller.
struct Unit {
    KivComApartment com;
    KivFakeController fake;
    CComPtr<IKivIOUnit> unit;
    Unit() {
        CComObject<CKivIOUnit3>* obj = nullptr;
        if (FAILED(CComObject<CKivIOUnit3>::CreateInstance(&obj)))
            return;
        obj->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&unit));
        BSTR address = KivAllocBstr(u"/c1/IOSYSTEM/IOBUSES/b1/u1");
        unit->Init(address);
        SysFreeString(address);
    }
};
Unit& TheUnit() {
    static Unit u;
    return u;
}

void Count(benchmark::State& state, int n, BSTR text) {
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SysStringLen(text) + 1) *
                            static_cast<int64_t>(sizeof(OLECHAR)));
}

void BM_UnpackData(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    BSTR text = TheAnswers().texts[n];
    IKivIOUnit* unit = TheUnit().unit;
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = text;
    for (auto _ : state) {
        KivRetrievalParams ret = {};
        IEnumKivUnitData* e = nullptr;
        if (unit->UnpackData(&v, &ret, &e) != S_OK || !e) {
            state.SkipWithError("UnpackData failed");
            break;
        }
        e->Release();
    }
    Count(state, n, text);
}

void BM_TerminatorScan(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    BSTR text = TheAnswers().texts[n];
    for (auto _ : state) {
        const OLECHAR* p = text;
        benchmark::DoNotOptimize(p);
        while (*p)
            ++p;
        benchmark::DoNotOptimize(p);
    }
    Count(state, n, text);
}

// Each size's decoder and floor one after the other, so that both meet the same load.
void Register() {
    for (int n : kSizes) {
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
    for (int n : kSizes) {
        double d = summary.Of("BM_UnpackData/" + std::to_string(n));
        double f = summary.Of("BM_TerminatorScan/" + std::to_string(n));
        if (d > 0 && f > 0)
            std::printf("UnpackData against the terminator scan, %d elements: %.1fx\n", n, d / f);
    }
    const double k = summary.Of("BM_UnpackData/1000"), m = summary.Of("BM_UnpackData/1000000");
    const double floor = summary.Of("BM_TerminatorScan/1000000");
    if (k > 0 && m > 0 && floor > 0) {
        const double bytes =
            static_cast<double>(SysStringLen(TheAnswers().texts[1000000]) + 1) * sizeof(OLECHAR);
        std::printf("\n%-58s %12s %16s\n", "figure", "now", "goal");
        std::printf("%-58s %11.1fx %16s\n", "UnpackData / the terminator scan, 1,000,000 elements",
                    m / floor, "<= 5x");
        std::printf("%-58s %7.0f MB/s %16s\n", "UnpackData at 1,000,000 elements", bytes / m * 1e3,
                    "about 1500 MB/s");
        std::printf("%-58s %12.2f %16s\n", "ns per element at 1,000,000 / at 1,000",
                    (m / 1000000) / (k / 1000), "<= 1.3");
    }
    TheUnit().unit.Release();
    benchmark::Shutdown();
    return 0;
}
