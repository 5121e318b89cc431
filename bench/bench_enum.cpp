// RemNext in batches of 1 and of 64 over an enumerator of 65,536 elements: each iteration
// reads it to the end and resets it.
#include "enum/KivEnum.h"

#include <benchmark/benchmark.h>

#include <vector>

CComModule _Module;

namespace {

constexpr ULONG kElements = 65536;

void BM_RemNext(benchmark::State& state) {
    const ULONG batch = static_cast<ULONG>(state.range(0));
    KivUnitData* a = KivAllocElements<KivUnitData>(kElements);
    // The low and high byte of i make 65,536 distinct elements: i = 300 gives {44, 1}.
    for (ULONG i = 0; i < kElements; ++i)
        a[i] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
    CComObject<KivUnitDataEnum>* p = nullptr;
    CComPtr<IEnumKivUnitData> e;
    // Init hands the array over with EnumFlagTakeOwnership, so nothing here frees it afterwards.
    if (FAILED(CComObject<KivUnitDataEnum>::CreateInstance(&p)) ||
        FAILED(p->Init(a, a + kElements, nullptr, EnumFlagTakeOwnership)) ||
        FAILED(p->QueryInterface(IID_IEnumKivUnitData, reinterpret_cast<void**>(&e)))) {
        state.SkipWithError("no enumerator");
        return;
    }
    std::vector<KivUnitData> out(batch);
    for (auto _ : state) {
        ULONG fetched = 0;
        // Both batch sizes divide 65536 evenly, so no read falls short before the end: 64 takes
        // 1024 full batches, then one more call ends the loop.
        while (e->RemNext(batch, out.data(), &fetched) == S_OK)
            benchmark::DoNotOptimize(out.data());
        e->Reset();
    }
    // Counting elements rather than calls makes the rates of the two batch sizes comparable.
    state.SetItemsProcessed(state.iterations() * kElements);
}

BENCHMARK(BM_RemNext)->Arg(1)->Arg(64);

} // namespace

BENCHMARK_MAIN();
