// The simulator's argument-text parsers and its UTF-8/UTF-16 conversions on arbitrary
// bytes. What a parser accepts, written back in the form the unit object sends, reads
// again to the same values; converting valid text there and back gives it unchanged.
#include "KivSimText.h"
#include "fuzz/fuzz_support.h"

namespace {

bool WellFormedUtf16(const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view args(reinterpret_cast<const char*>(data), size);
    std::string why;

    if (auto s = kivsim::ParseStateArgs(args, &why))
        KIV_FUZZ_CHECK(*s == kivsim::Logical::Enabled || *s == kivsim::Logical::Disabled);
    else
        KIV_FUZZ_CHECK(!why.empty());

    why.clear();
    if (auto r = kivsim::ParseReadArgs(args, &why)) {
        std::string text = "-mark " + std::to_string(r->mark) + " -noelts " +
                           std::to_string(r->count) + " -cc " + std::to_string(r->cc);
        auto back = kivsim::ParseReadArgs(text, nullptr);
        KIV_FUZZ_CHECK(back && back->mark == r->mark && back->count == r->count &&
                       back->cc == r->cc);
    } else {
        KIV_FUZZ_CHECK(!why.empty());
    }

    why.clear();
    if (auto w = kivsim::ParseWriteArgs(args, &why)) {
        std::string text = "-Mark " + std::to_string(w->start) + " -Data " +
                           std::to_string(w->data) + " -Mask " + std::to_string(w->mask);
        auto back = kivsim::ParseWriteArgs(text, nullptr);
        KIV_FUZZ_CHECK(back && back->start == w->start && back->data == w->data &&
                       back->mask == w->mask);
    } else {
        KIV_FUZZ_CHECK(!why.empty());
    }

    why.clear();
    if (auto t = kivsim::ParseConfTypeArgs(args, &why))
        KIV_FUZZ_CHECK(*t == 1 || *t == 2);
    else
        KIV_FUZZ_CHECK(!why.empty());

    // UTF-8 in: whatever comes out is valid UTF-16 and goes to UTF-8 and back unchanged.
    std::u16string wide = kivsim::Utf8ToUtf16(args);
    KIV_FUZZ_CHECK(WellFormedUtf16(wide));
    std::string narrow = kivsim::Utf16ToUtf8(wide);
    KIV_FUZZ_CHECK(kivsim::Utf8ToUtf16(narrow) == wide);
    // UTF-16 in: valid text survives the round trip; any text converts without failing.
    std::u16string units = KivFuzzUtf16(data, size);
    std::u16string round = kivsim::Utf8ToUtf16(kivsim::Utf16ToUtf8(units));
    if (WellFormedUtf16(units))
        KIV_FUZZ_CHECK(round == units);
    KIV_FUZZ_CHECK(WellFormedUtf16(round));
    return 0;
}
