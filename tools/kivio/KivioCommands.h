// kivio's commands. Each returns the process exit code; failures of the component arrive
// as KivioFailure and are printed by main.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/kivio/KivioClient.h"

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

struct KivioWatchArgs {
    bool values = false;
    uint32_t pollMs = 0;
    std::optional<uint32_t> count;
    std::optional<uint32_t> seconds;
    bool drive = false;
};

// The operations as the commands and the demo use them.
KivioProps KivioGetProps(KivioClient& client, IKivIOUnit* unit);
void KivioSetLogical(KivioClient& client, IKivIOUnit* unit, bool enable);
std::string KivioGetConfig(KivioClient& client, IKivIOUnit* unit,
                           std::optional<KivIOConfigurationType> type);
// Every byte, portion by portion, each portion handed to `each` as it arrives.
void KivioReadAll(KivioClient& client, IKivIOUnit* unit, bool inputs, int32_t portion,
                  const std::function<void(const KivioPortion&, int index)>& each);
void KivioWriteData(KivioClient& client, IKivIOUnit* unit, bool inputs, uint16_t byte,
                    uint32_t value, uint32_t mask);

// Printing, human or JSON.
void KivioPrintProps(const KivioOptions& o, const std::string& url, const KivioProps& p);
void KivioPrintTableHeader(const KivioOptions& o);
void KivioPrintPortion(const KivioOptions& o, const std::string& url, bool inputs,
                       const KivioPortion& p, int index);
void KivioPrintUnits(KivioClient& client);
std::string KivioEventTime(const FILETIME& t);

int KivioCmdProps(KivioClient& client, const std::string& url);
int KivioCmdSetState(KivioClient& client, const std::string& url, bool enable);
int KivioCmdConfig(KivioClient& client, const std::string& url, const std::string& type, bool raw);
int KivioCmdRead(KivioClient& client, const std::string& url, bool inputs, int32_t portion);
int KivioCmdWrite(KivioClient& client, const std::string& url, bool inputs, uint32_t byte,
                  uint32_t value, uint32_t mask);
int KivioCmdWatch(KivioClient& client, const std::string& url, const KivioWatchArgs& args);
int KivioCmdUnits(KivioClient& client);
int KivioCmdDemo(KivioClient& client, const std::string& url);

// Set by Ctrl-C: a watch ends and unsubscribes.
bool KivioInterrupted();
void KivioCatchInterrupt();
