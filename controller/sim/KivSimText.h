// Texts the simulated controller speaks: the argument texts of the requests it
// understands, the answers it gives, and UTF-8 <-> UTF-16 conversion for the COM boundary.
// Standard C++ only, so the model can be tested without any COM run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivsim {

// The state letters are the ones the answer texts carry.
enum class Logical : char { Enabled = 'u', Disabled = 'b' };
enum class Physical : char {
    Deactivated = 'd',
    Running = 'r',
    Error = 'e',
    Unconnected = 'u',
    Unconfigured = 'f',
    Startup = 's',
    Init = 'i'
};

// "-mark M -noelts N -cc C"
struct ReadArgs {
    uint32_t mark = 0;
    int32_t count = 0;
    uint32_t cc = 0;
};

// "-Mark S -Data D -Mask K"
struct WriteArgs {
    uint32_t start = 0;
    uint32_t data = 0;
    uint32_t mask = 0;
};

// Each parser answers nothing for a text it does not know and then says why in `why`.
// Options are separated by any run of white space; names are case-sensitive; every
// option must be given exactly once, in any order.
std::optional<Logical> ParseStateArgs(std::string_view args, std::string* why);
std::optional<ReadArgs> ParseReadArgs(std::string_view args, std::string* why);
std::optional<WriteArgs> ParseWriteArgs(std::string_view args, std::string* why);
// "-ConfType 1" (run-time) or "-ConfType 2" (general).
std::optional<int> ParseConfTypeArgs(std::string_view args, std::string* why);

// "-Value l/p", or "-Value l/p/count" when a count is given.
std::string FormatValue(Logical logical, Physical physical,
                        std::optional<uint32_t> count = std::nullopt);

struct Element {
    uint8_t mask = 0;
    uint8_t data = 0;
};

// "-noelts,all,mark,cc n,all,mark,cc", a tab, then n elements "mask;data" separated by
// tabs.
std::string FormatData(bool last, uint32_t nextMark, uint32_t cc, const Element* elements,
                       size_t count);

// Ill-formed input becomes U+FFFD: texts at the boundary never make a call fail.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace kivsim
