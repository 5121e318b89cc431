// What the controller access component needs from a simulated I/O system, whether it runs
// in this process or in a server across the network. The connector talks to this interface
// only; the host picks the back end in one place.
//
// Every call that can fail answers a Result: a failed status is a refusal (nothing ran)
// and its text says why. The request calls keep the simulator's promises: a refused Post
// never completes, an accepted one completes exactly once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KivSimModel.h"

namespace kivsim {

class Backend {
public:
    virtual ~Backend() = default;

    // Where the system runs: empty for this process, else the server as HOST:PORT.
    virtual std::string Server() const = 0;

    virtual Result Connect(const std::string& url, std::string* controller) = 0;
    virtual Result Request(const Call& call, Result* answer) = 0;
    virtual Result Post(const Call& call, Simulator::Completion done) = 0;
    virtual Result PostResult(Result result, Simulator::Completion done) = 0;
    virtual Result Subscribe(const SubscribeCall& call, Simulator::Sink sink, uint32_t* cookie) = 0;
    virtual Result Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid) = 0;

    virtual Result Controllers(std::vector<ControllerInfo>* out) = 0;
    virtual Result Units(std::vector<UnitInfo>* out) = 0;
    // The system with its current values, in the JSON form of the system file.
    virtual Result Describe(std::string* json) = 0;
    virtual Result SetOnline(const std::string& controller, bool online) = 0;
    virtual Result SetUnitError(const std::string& url, bool inError) = 0;
    virtual Result SetLatency(const std::string& controller, uint32_t ms) = 0;
    virtual Result HoldEvents(bool hold) = 0;
    virtual Result RequestCount(uint32_t cid, uint64_t* count) = 0;
    virtual Result Reset() = 0;
};

// The simulator of this process as a back end. The simulator outlives the session: when
// the session goes, the simulator goes idle (its threads stop, its subscriptions end) and
// keeps its values for the next one.
std::shared_ptr<Backend> EmbeddedSession(std::shared_ptr<Simulator> sim);

} // namespace kivsim
