// UnpackData of a bound unit object on arbitrary UTF-16 answers, compared with a plain
// reading of the answer layout; every enumerator it hands out is walked, cloned (also
// after a partial read) and released.
//
// Input: the first byte picks the retrieval record's noOfElts on entry (odd: -3, which
// asks for the header alone), the rest is the answer text.
#include "decoding/KivDecoding.h"
#include "fuzz/fuzz_unit_support.h"

#include <cstring>
#include <optional>
#include <vector>

// Each input becomes a text that goes two ways: through UnpackData, and, cut at its first null,
// through Decode, whose Reading cursor works out the expected header and elements. The two must
// agree on success or failure, and on success the header fields are compared before Walk drives
// the enumerator against the expected elements. ReadAll does the reading for Walk with several
// chunk sizes, so batch boundaries fall in different places. The untouched copy of the parameters
// in entry serves both as Decode's input and as the reference for what a failing call must leave
// alone.
CComModule _Module;

namespace {

// Stops only on S_FALSE, so a list that fills its last chunk needs one more call: six elements
// read by threes give 3, 3, then 0 with S_FALSE. The chunk must be above zero, since S_OK with
// nothing fetched would loop forever.
std::vector<KivUnitData> ReadAll(IEnumKivUnitData* e, ULONG chunk) {
    std::vector<KivUnitData> out;
    std::vector<KivUnitData> buf(chunk);
    for (;;) {
        // Starts above any valid count, so a call that leaves it unwritten fails the range check
        // below.
        ULONG got = 0xFFFFFFFFu;
        HRESULT hr = e->RemNext(chunk, buf.data(), &got);
        KIV_FUZZ_CHECK(hr == S_OK || hr == S_FALSE);
        KIV_FUZZ_CHECK(got <= chunk && (hr == S_OK) == (got == chunk));
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (hr == S_FALSE)
            return out;
    }
}

bool Same(const std::vector<KivUnitData>& a, const std::vector<KivUnitData>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].mask != b[i].mask || a[i].data != b[i].data)
            return false;
    return true;
}

// A plain reading of the data answer layout, to compare the decoder with.
struct Reading {
    const std::u16string& t;
    size_t i = 0;
    static bool Blank(char16_t c) {
        return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
    }
    void SkipBlanks() {
        while (i < t.size() && Blank(t[i]))
            ++i;
    }
    // On a mismatch the position stays after the matched part; callers must give up then, as
    // Decode does.
    bool Literal(const char16_t* s) {
        for (; *s; ++s, ++i)
            if (i >= t.size() || t[i] != *s)
                return false;
        return true;
    }
    // An optionally signed decimal number after white space, wrapped to 32 bits.
    std::optional<uint32_t> Number() {
        SkipBlanks();
        bool negative = false;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
            negative = t[i++] == u'-';
        if (i >= t.size() || t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
        uint32_t v = 0;
        for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i)
            v = v * 10u + static_cast<uint32_t>(t[i] - u'0');
        // Unsigned negation wraps, so "-1" gives 0xFFFFFFFF, which Decode turns back into -1 for
        // the signed fields.
        return negative ? 0u - v : v;
    }
};

// The other fields count only when ok is true, as Decode may return with some already filled. In a
// header-only read noelts can be positive while elements stays empty.
struct Expected {
    bool ok = false;
    LONG noelts = 0, all = 1;
    ULONG mark = 0, cc = 0;
    std::vector<KivUnitData> elements;
};

Expected Decode(const std::u16string& text, const KivRetrievalParams& entry) {
    Expected x;
    x.mark = entry.mark;
    // An empty answer succeeds with no elements, all at 1, cc at 0 and the caller's mark kept.
    if (text.empty()) {
        x.ok = true;
        return x;
    }
    Reading r{text};
    if (!r.Literal(u"-noelts,all,mark,cc"))
        return x;
    uint32_t v[4];
    for (int k = 0; k < 4; ++k) {
        if (k > 0 && !r.Literal(u","))
            return x;
        auto n = r.Number();
        if (!n)
            return x;
        v[k] = *n;
    }
    x.noelts = static_cast<LONG>(v[0]);
    x.all = static_cast<LONG>(v[1]);
    x.mark = v[2];
    x.cc = v[3];
    if (x.noelts > 0) {
        // The search starts at the beginning of the text, so a tab used as white space before the
        // first number is the one found. With "cc\t1,1,0,0\t3;1" the elements are read from
        // "1,1,0,0", and the missing ";" makes the answer fail.
        size_t tab = text.find(u'\t');
        if (tab == std::u16string::npos)
            return x;
        // Even a header-only read has needed the tab by this point; just the elements go
        // unchecked.
        if (entry.noOfElts != KivNoOfEltsHeaderOnly) {
            Reading e{text, tab + 1};
            for (LONG k = 0; k < x.noelts; ++k) {
                auto m = e.Number();
                if (!m || !e.Literal(u";"))
                    return x;
                auto d = e.Number();
                if (!d)
                    return x;
                e.SkipBlanks();
                // Only the low eight bits are kept: 256 becomes 0 and -1 becomes 255.
                x.elements.push_back(
                    KivUnitData{static_cast<unsigned char>(*m), static_cast<unsigned char>(*d)});
            }
        }
    }
    x.ok = true;
    return x;
}

void Walk(IEnumKivUnitData* e, const std::vector<KivUnitData>& elements) {
    const size_t expected = elements.size();
    std::vector<KivUnitData> all = ReadAll(e, 1);
    KIV_FUZZ_CHECK(Same(all, elements));

    CComPtr<IKivEnumInternal> internal;
    KIV_FUZZ_CHECK(e->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&internal)) ==
                   S_OK);
    ULONG n = 0;
    KivUnitData* elems = nullptr;
    KIV_FUZZ_CHECK(internal->GetElements(&n, &elems) == S_OK && n == expected && elems);
    // The count is tested first because data() of an empty vector may be null.
    KIV_FUZZ_CHECK(n == 0 || std::memcmp(elems, all.data(), n * sizeof(KivUnitData)) == 0);

    // A clone taken halfway starts where the source stood and outlives it.
    KIV_FUZZ_CHECK(e->Reset() == S_OK);
    ULONG half = static_cast<ULONG>(expected / 2);
    KIV_FUZZ_CHECK(e->Skip(half) == S_OK);
    CComPtr<IEnumKivUnitData> clone;
    KIV_FUZZ_CHECK(e->Clone(&clone) == S_OK && clone);
    // Both calls must succeed yet change neither order nor content, which the comparison with the
    // second half of the list shows.
    KIV_FUZZ_CHECK(e->Sort(-1) == S_OK && e->Filter(3) == S_OK);
    std::vector<KivUnitData> rest = ReadAll(e, 3);
    KIV_FUZZ_CHECK(Same(rest, std::vector<KivUnitData>(all.begin() + half, all.end())));
    KIV_FUZZ_CHECK(e->Skip(1) == S_FALSE);

    CComPtr<IEnumKivUnitData> grandchild;
    KIV_FUZZ_CHECK(clone->Clone(&grandchild) == S_OK && grandchild);
    // The source already stands at its end, so this passes only if the clone keeps its own
    // position.
    KIV_FUZZ_CHECK(Same(ReadAll(clone, 7), rest));
    clone.Release();
    KIV_FUZZ_CHECK(grandchild->Reset() == S_OK);
    KIV_FUZZ_CHECK(Same(ReadAll(grandchild, 64), all));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    KivFuzzUnit& u = KivFuzzBoundUnit();
    std::u16string input = KivFuzzUtf16(data + 1, size - 1);
    CComVariant v = KivFuzzVariant(input);
    BSTR original = V_BSTR(&v);

    KivRetrievalParams entry;
    std::memset(&entry, 0, sizeof(entry));
    // Even bytes give counts from 0 to 127, none of which alters what Decode expects.
    entry.noOfElts = (data[0] & 1) ? KivNoOfEltsHeaderOnly : static_cast<LONG>(data[0] >> 1);
    entry.mark = 0x5A5A5A5Au;
    entry.cursor.cursor[1] = 0x11u;
    entry.cursor.cursor[2] = 0x22u;
    entry.cursor.cursor[3] = 0x33u;
    KivRetrievalParams ret = entry;

    IEnumKivUnitData* e = reinterpret_cast<IEnumKivUnitData*>(&ret); // must be overwritten
    HRESULT hr = u.unit->UnpackData(&v, &ret, &e);
    KIV_FUZZ_CHECK(KivFuzzUnchanged(v, original));
    Expected x = Decode(input.substr(0, input.find(u'\0')), entry);
    if (FAILED(hr)) {
        KIV_FUZZ_CHECK(hr == E_FAIL && !x.ok);
        KIV_FUZZ_CHECK(e == nullptr);
        KIV_FUZZ_CHECK(std::memcmp(&ret, &entry, sizeof(ret)) == 0);
        KIV_FUZZ_CHECK(u.TextEndsWithTag());
        return 0;
    }
    KIV_FUZZ_CHECK(hr == S_OK && x.ok && e);
    KIV_FUZZ_CHECK(ret.noOfElts == x.noelts && ret.bLast == x.all && ret.mark == x.mark &&
                   ret.cursor.cursor[0] == x.cc);
    KIV_FUZZ_CHECK(ret.cursor.cursor[1] == 0x11u && ret.cursor.cursor[2] == 0x22u &&
                   ret.cursor.cursor[3] == 0x33u);
    Walk(e, x.elements);
    // Zero means that this was the last reference, so neither Walk's interface pointers nor its
    // clones may still hold the enumerator.
    KIV_FUZZ_CHECK(e->Release() == 0);
    return 0;
}
