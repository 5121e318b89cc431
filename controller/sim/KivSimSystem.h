// The description of a simulated I/O system: controllers, their buses and units, as the
// built-in default or as read from a JSON file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KivSimText.h"

namespace kivsim {

// The largest image a unit may have: start bytes travel as 16-bit numbers.
constexpr uint32_t kMaxUnitBytes = 65536;
// A system file larger than this is refused unread: a system of the largest units takes
// far less to describe, and the file is held whole while it is read.
constexpr size_t kMaxSystemFileBytes = 16u << 20;
// The images of all units together (inputs and outputs) may come to this much; a unit
// costs memory in proportion to its image (its bytes and their masks, twice the image),
// so the cap bounds what any system file can make the simulator hold.
constexpr uint64_t kMaxSystemImageBytes = 64u << 20;

struct ImageDesc {
    std::vector<uint8_t> bytes; // initial values; the size is the byte count
    std::vector<uint8_t> mask;  // per byte, the bits that carry signals
};

struct UnitDesc {
    std::string name;
    ImageDesc inputs;
    ImageDesc outputs;
    Logical logical = Logical::Enabled;
    // The physical state while the unit is enabled: Running, Unconnected, Unconfigured,
    // Startup or Init. A unit in error is `inError`; disabling gives Deactivated.
    Physical condition = Physical::Running;
    bool inError = false;
    std::string runTimeConfig; // XML, UTF-8
    // Empty: the default text, made when asked for (UnitConfig), since it lists every byte
    // and would cost many times the image.
    std::string generalConfig;
};

struct BusDesc {
    std::string name;
    std::vector<UnitDesc> units;
};

struct ControllerDesc {
    std::string name;
    bool online = true;
    uint32_t latencyMs = 0;
    std::vector<BusDesc> buses;
};

struct SystemDesc {
    std::vector<ControllerDesc> controllers;
};

// A system file that cannot be used; what() is "file:line: what is wrong" (or "file: ..."
// when no line applies, such as a file that cannot be opened).
class SystemFileError : public std::runtime_error {
public:
    enum class Kind { NotFound, Malformed };
    SystemFileError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

// The embedded system used when no file is named.
SystemDesc DefaultSystem();

// Parses the JSON text of a system file; `fileName` only names it in messages.
SystemDesc ParseSystem(std::string_view json, const std::string& fileName);

// Reads and parses a system file; one over kMaxSystemFileBytes is refused.
SystemDesc LoadSystemFile(const std::string& path);

// The address of a unit: /controller/IOSYSTEM/IOBUSES/bus/unit.
std::string UnitAddress(const std::string& controller, const std::string& bus,
                        const std::string& unit);

// The configuration texts a unit gets when the file gives none.
std::string DefaultConfig(const std::string& address, const UnitDesc& unit, int type);

// A unit's configuration text of a type (1 run time, 2 general): its own, or the default.
std::string UnitConfig(const std::string& address, const UnitDesc& unit, int type);

// The system (with a snapshot's current values where given) as JSON text in the form the
// system file uses.
std::string SystemToJson(const SystemDesc& system);

} // namespace kivsim
