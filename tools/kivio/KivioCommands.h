// kivio's commands. Each returns the process exit code; failures of the component arrive
// as KivioFailure and are printed by main.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/kivio/KivioClient.h"

// Arguments that a command cannot work with: main prints the reason with the command's
// usage line and exits with 2.
struct KivioUsageError {
    std::string why;
};

struct KivioProps {
    KivIOUnitLogicalState logical = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState physical = IOUnitPhysicalState_Unknown;
    std::optional<uint32_t> bitChanges; // only from an asynchronous answer on class 3
};

struct KivioPortion {
    uint32_t firstByte = 0;
    KivRetrievalParams after{}; // the retrieval record once the portion was read
    std::vector<KivUnitData> bytes;
};

struct KivioReadArgs {
    bool inputs = true;
    int32_t portion = 16;
    std::optional<uint32_t> byte; // one byte only
    std::optional<unsigned> bit;  // one bit of that byte only
    uint32_t intervalMs = 0;      // repeated reads this far apart; 0: one read
    std::optional<uint32_t> count;
};

struct KivioWriteArgs {
    bool inputs = false;
    uint32_t byte = 0;
    uint32_t value = 0;
    uint32_t mask = 0;
    bool strict = false;         // what would not take effect is an error, not a warning
    std::optional<unsigned> bit; // set BYTE.BIT=V: the one bit it names
};

struct KivioWatchArgs {
    bool values = false;
    uint32_t pollMs = 0;
    std::optional<uint32_t> count;
    std::optional<uint32_t> seconds;
    bool drive = false;
};

// The simulated system as its control interface lists it.
struct KivioControllerRow {
    std::string name;
    bool online = true;
    ULONG latencyMs = 0;
};
struct KivioUnitRow {
    std::string address, controller, bus;
    bool online = true;
    ULONG in = 0, out = 0;
};
struct KivioSystemView {
    std::vector<KivioControllerRow> controllers;
    std::vector<KivioUnitRow> units;
    std::string server; // the kivsimd it came from; empty for the simulator inside kivio
};
// Throws KivioFailure; a system file that cannot be used has the cause "system-file".
KivioSystemView KivioListSystem(KivioClient& client);
KivioSystemView KivioListSystem(IKivSimulator* sim);
// Throws KivioFailure for a failed call of the control interface, with its error text; a
// system file that cannot be used has the cause "system-file".
void KivioCheckSimulator(IKivSimulator* sim, const char* operation, HRESULT hr);
// For a failure because the controller server is out of reach: fills message, hint (with
// where the address came from) and the cause "server-unreachable" from the component's
// `text`; false, leaving `f` alone, for any other failure.
bool KivioExplainUnreachable(IKivSimulator* sim, const std::string& text, KivioFailure& f);

// The operations as the commands and the demo use them.
KivioProps KivioGetProps(KivioClient& client, IKivIOUnit* unit);
void KivioSetLogical(KivioClient& client, IKivIOUnit* unit, bool enable);
std::string KivioGetConfig(KivioClient& client, IKivIOUnit* unit,
                           std::optional<KivIOConfigurationType> type);
// Bytes from `first` on (at most `limit` of them, all when none), portion by portion, each
// portion handed to `each` as it arrives.
void KivioReadRange(KivioClient& client, IKivIOUnit* unit, bool inputs, uint32_t first,
                    std::optional<uint32_t> limit, int32_t portion,
                    const std::function<void(const KivioPortion&, int index)>& each);
void KivioReadAll(KivioClient& client, IKivIOUnit* unit, bool inputs, int32_t portion,
                  const std::function<void(const KivioPortion&, int index)>& each);
// The whole image, read synchronously whatever the options say: for the watch's own
// bookkeeping, which is not what is being shown.
std::vector<KivUnitData> KivioReadImage(IKivIOUnit* unit, bool inputs);
void KivioWriteData(KivioClient& client, IKivIOUnit* unit, bool inputs, uint16_t byte,
                    uint32_t value, uint32_t mask);

// Printing, as text, JSON or CSV.
void KivioPrintProps(const KivioOptions& o, const std::string& url, const KivioProps& p);
void KivioPrintTableHeader(const KivioOptions& o);
// One table row: (portion,) byte, mask and data in hex and as bits.
std::string KivioTableRow(int portion, uint32_t byte, const KivUnitData& d);
std::string KivioByteRow(uint32_t byte, const KivUnitData& d);
void KivioPrintUnits(KivioClient& client);
std::string KivioEventTime(const KivioOptions& o, const FILETIME& t);
// Machine output (JSON, CSV) and --utc give times in UTC, text in local time.
bool KivioUtcTimes(const KivioOptions& o);
// "in" or "out", as changes and bits are named in text ("in 0.3").
const char* KivioDirectionShort(bool inputs);
const char* KivioDirectionName(bool inputs);

int KivioCmdProps(KivioClient& client, const std::string& url);
int KivioCmdSetState(KivioClient& client, const std::string& url, bool enable);
int KivioCmdConfig(KivioClient& client, const std::string& url, const std::string& type, bool raw);
int KivioCmdRead(KivioClient& client, const std::string& url, const KivioReadArgs& args);
int KivioCmdWrite(KivioClient& client, const std::string& url, const KivioWriteArgs& args);
int KivioCmdWatch(KivioClient& client, const std::string& url, const KivioWatchArgs& args);
int KivioCmdUnits(KivioClient& client);
int KivioCmdSystemExport(KivioClient& client);
int KivioCmdDemo(KivioClient& client, const std::string& url);

// A loop waits this long at a time, so that a stop request or a gone reader is noticed.
constexpr unsigned kKivioSliceMs = 50;
// Whether the loop should end: a stop request came. A reader that is gone ends the process.
bool KivioShouldStop();
