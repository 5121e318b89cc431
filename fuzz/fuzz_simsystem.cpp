// The simulator's system-file parser on arbitrary texts. A text is either refused with a
// SystemFileError naming the file (and nothing else escapes), or read into a system that
// writes back out as a system file which reads in again to the same system.
#include "KivSimSystem.h"
#include "fuzz/fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kivsim::SystemDesc system;
    try {
        system = kivsim::ParseSystem(text, "fuzz.json");
    } catch (const kivsim::SystemFileError& e) {
        KIV_FUZZ_CHECK(e.kind == kivsim::SystemFileError::Kind::Malformed);
        KIV_FUZZ_CHECK(std::strncmp(e.what(), "fuzz.json:", 10) == 0);
        return 0;
    }
    KIV_FUZZ_CHECK(!system.controllers.empty());
    std::string once = kivsim::SystemToJson(system);
    kivsim::SystemDesc again;
    try {
        again = kivsim::ParseSystem(once, "again.json");
    } catch (const kivsim::SystemFileError& e) {
        std::fprintf(stderr, "written system does not read back: %s\n%s\n", e.what(), once.c_str());
        std::abort();
    }
    KIV_FUZZ_CHECK(kivsim::SystemToJson(again) == once);
    return 0;
}
