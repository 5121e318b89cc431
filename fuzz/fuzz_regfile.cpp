// The registry file's text form on arbitrary files, without touching a file.
//
// Input: byte 0 odd: the rest is the body of a file of the current format, given the
// closing line that the writer would give it, so the fuzzer reaches the lines behind the
// checksum; even: the rest is the whole file. The parse either names a line of the file
// that is damaged, or gives a tree that the writer writes in a size linear in the input
// and that reads back to the same text.
#include "fuzz/fuzz_support.h"

#include "platform/posix/src/registry_store.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        text += kivreg::ClosingLine(text);
    kivreg::Key root;
    kivreg::Damage damage;
    if (!kivreg::Parse(text, root, &damage)) {
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        KIV_FUZZ_CHECK(!damage.what.empty());
        KIV_FUZZ_CHECK(damage.line >= 1 && damage.line <= lines);
        return 0;
    }
    const std::string once = kivreg::Serialize(root);
    // Each key line holds a name the input spelt at least as long, plus a level number.
    KIV_FUZZ_CHECK(once.size() <= 8 * text.size() + 128);
    kivreg::Key again;
    KIV_FUZZ_CHECK(kivreg::Parse(once, again, &damage));
    KIV_FUZZ_CHECK(kivreg::Serialize(again) == once);
    return 0;
}
