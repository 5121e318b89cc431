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

// Reads and parses a system file.
SystemDesc LoadSystemFile(const std::string& path);

// The address of a unit: /controller/IOSYSTEM/IOBUSES/bus/unit.
std::string UnitAddress(const std::string& controller, const std::string& bus,
                        const std::string& unit);

// The configuration texts a unit gets when the file gives none.
std::string DefaultConfig(const std::string& address, const UnitDesc& unit, int type);

// The system (with a snapshot's current values where given) as JSON text in the form the
// system file uses.
std::string SystemToJson(const SystemDesc& system);

} // namespace kivsim
