// What the UnpackData benchmarks of both harnesses share: the answers of 10 to 1,000,000
// elements, a bound unit object over the fake controller, the one call timed, its floor
// (a scan of the same text that only finds its terminating null, the memory-speed floor),
// and the table of the figures that matter.
#pragma once

#include "server/KivIOUnitClasses.h"
#include "tests/support/KivFakeController.h"

#include <cstdio>
#include <map>
#include <string>

namespace kivbench {

inline const int kUnpackSizes[] = {10, 1000, 100000, 1000000};

// "-noelts,all,mark,cc n,0,n,0", a tab, then n elements of varied widths.
inline std::u16string UnpackAnswer(int n) {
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

// The answer of each size, as BSTRs in VT_BSTR VARIANTs.
struct UnpackAnswers {
    std::map<int, VARIANT> texts;
    UnpackAnswers() {
        for (int n : kUnpackSizes) {
            VARIANT v;
            VariantInit(&v);
            V_VT(&v) = VT_BSTR;
            V_BSTR(&v) = KivAllocBstr(UnpackAnswer(n));
            texts[n] = v;
        }
    }
    ~UnpackAnswers() {
        for (auto& t : texts)
            VariantClear(&t.second);
    }
    UnpackAnswers(const UnpackAnswers&) = delete;
    UnpackAnswers& operator=(const UnpackAnswers&) = delete;
    // Bytes of answer text of n elements, its terminator included.
    double Bytes(int n) {
        return static_cast<double>(SysStringLen(V_BSTR(&texts[n])) + 1) * sizeof(OLECHAR);
    }
};

// One bound unit object over the fake controller.
struct UnpackUnit {
    KivComApartment com;
    KivFakeController fake;
    CComPtr<IKivIOUnit> unit;
    UnpackUnit() {
        CComObject<CKivIOUnit3>* obj = nullptr;
        if (FAILED(CComObject<CKivIOUnit3>::CreateInstance(&obj)))
            return;
        obj->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&unit));
        KivBstr address(u"/c1/IOSYSTEM/IOBUSES/b1/u1");
        if (FAILED(unit->Init(address.Get())))
            unit.Release();
    }
};

// One UnpackData of the answer, its enumerator released; false when it fails.
inline bool UnpackOnce(IKivIOUnit* unit, VARIANT* answer) {
    KivRetrievalParams ret = {};
    IEnumKivUnitData* e = nullptr;
    if (unit->UnpackData(answer, &ret, &e) != S_OK || !e)
        return false;
    e->Release();
    return true;
}

// The floor: the answer's code units read up to its terminator. Returns the terminator,
// so that the reads cannot be left out.
inline const OLECHAR* ScanToTerminator(const OLECHAR* p) {
    while (*p)
        ++p;
    return p;
}

// The figures of the decoder, from per-call times in ns: UnpackData and its floor at
// 1,000,000 elements (or their ratio measured side by side), UnpackData at 1,000.
inline void PrintUnpackTable(double ratioAtMillion, double nsAtMillion, double nsAtThousand,
                             double bytesAtMillion) {
    std::printf("\n%-58s %12s %16s\n", "figure", "now", "goal");
    std::printf("%-58s %11.1fx %16s\n", "UnpackData / the terminator scan, 1,000,000 elements",
                ratioAtMillion, "<= 5x");
    std::printf("%-58s %7.0f MB/s %16s\n", "UnpackData at 1,000,000 elements",
                bytesAtMillion / nsAtMillion * 1e3, "about 1500 MB/s");
    std::printf("%-58s %12.2f %16s\n", "ns per element at 1,000,000 / at 1,000",
                (nsAtMillion / 1000000) / (nsAtThousand / 1000), "<= 1.3");
}

} // namespace kivbench
