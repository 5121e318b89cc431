// The monitor's HTTP side: the page, the JSON API under /api/ and the live event stream
// (Server-Sent Events), behind the checks of MonitorAccess. docs/monitor-api.md is its
// reference.
#pragma once

#include <memory>
#include <string>

#include "tools/kivio/monitor/MonitorAccess.h"

class MonitorModel;

class MonitorServer {
public:
    // The server listens to the model: stop the model before the server goes.
    MonitorServer(MonitorModel& model, MonitorAccess access);
    ~MonitorServer();
    MonitorServer(const MonitorServer&) = delete;
    MonitorServer& operator=(const MonitorServer&) = delete;

    // Binds the listener (port 0 picks one). Throws std::runtime_error with the reason.
    void Bind();
    // Serves on a thread of its own until Stop.
    void Start();
    // Ends the event streams and stops serving; returns when no request runs any more.
    void Stop();

    const MonitorAccess& Access() const;
    std::string Url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
