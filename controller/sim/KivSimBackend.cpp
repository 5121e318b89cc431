/*
 * Lets a simulator in this process be used through the Backend interface, by passing calls
 * straight on to the shared Simulator. Simulator methods that return plain values are wrapped
 * here: the value goes to the out parameter and the Result reports success. The session shares
 * ownership of the simulator, and ending the session makes the simulator idle without discarding
 * its values.
 */
#include "KivSimBackend.h"

namespace kivsim {
namespace {

class Embedded final : public Backend {
public:
    explicit Embedded(std::shared_ptr<Simulator> sim) : sim_(std::move(sim)) {}
    // Ends the subscriptions and stops the threads, although the simulator itself may live on
    // through its other owners. Work accepted before this is completed first, unless the session
    // is dropped from one of the simulator's own callbacks.
    ~Embedded() override { sim_->Idle(); }

    std::string Server() const override { return {}; }

    Result Connect(const std::string& url, std::string* controller) override {
        return sim_->Connect(url, controller);
    }
    Result Request(const Call& call, Result* answer) override {
        return sim_->Request(call, answer);
    }
    Result Post(const Call& call, Simulator::Completion done) override {
        return sim_->Post(call, std::move(done));
    }
    Result PostResult(Result result, Simulator::Completion done) override {
        return sim_->PostResult(std::move(result), std::move(done));
    }
    Result Subscribe(const SubscribeCall& call, Simulator::Sink sink, uint32_t* cookie) override {
        return sim_->Subscribe(call, std::move(sink), cookie);
    }
    Result Unsubscribe(const std::string& controller, uint32_t cookie, uint32_t cid) override {
        return sim_->Unsubscribe(controller, cookie, cid);
    }

    Result Controllers(std::vector<ControllerInfo>* out) override {
        *out = sim_->Controllers();
        return {};
    }
    Result Units(std::vector<UnitInfo>* out) override {
        *out = sim_->Units();
        return {};
    }
    // Snapshot() takes a consistent copy under the simulator's lock; the JSON is then made from
    // the copy, so a large system does not hold up requests.
    Result Describe(std::string* json) override {
        *json = SystemToJson(sim_->Snapshot());
        return {};
    }
    Result SetOnline(const std::string& controller, bool online) override {
        return sim_->SetOnline(controller, online);
    }
    Result SetUnitError(const std::string& url, bool inError) override {
        return sim_->SetUnitError(url, inError);
    }
    Result SetLatency(const std::string& controller, uint32_t ms) override {
        return sim_->SetLatency(controller, ms);
    }
    Result HoldEvents(bool hold) override {
        sim_->HoldEvents(hold);
        return {};
    }
    Result RequestCount(uint32_t cid, uint64_t* count) override {
        *count = sim_->RequestCount(cid);
        return {};
    }
    Result Reset() override {
        sim_->Reset();
        return {};
    }

private:
    std::shared_ptr<Simulator> sim_;
};

} // namespace

std::shared_ptr<Backend> EmbeddedSession(std::shared_ptr<Simulator> sim) {
    return std::make_shared<Embedded>(std::move(sim));
}

} // namespace kivsim
