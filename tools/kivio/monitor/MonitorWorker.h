// A thread of the multithreaded apartment that runs jobs one after the other. The monitor
// gives each controller one, so that its unit objects are used from one thread at a time
// and a slow controller (latency) holds up only its own units.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

class MonitorWorker {
public:
    // `tick`, when given, runs on the worker every `interval` (between jobs).
    explicit MonitorWorker(std::string name, std::function<void()> tick = {},
                           std::chrono::milliseconds interval = std::chrono::milliseconds(500));
    // Runs what is queued, then ends the thread.
    ~MonitorWorker();
    MonitorWorker(const MonitorWorker&) = delete;
    MonitorWorker& operator=(const MonitorWorker&) = delete;

    // Queues a job; false once the worker is stopping (the job is dropped).
    bool Post(std::function<void()> job);
    // Runs `f` on the worker and returns its result, or rethrows what it threw. Never call
    // it from the worker itself.
    template <class F> auto Call(F f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::move(f));
        std::future<R> done = task.get_future();
        if (!Post([&task] { task(); }))
            throw std::runtime_error("the monitor is stopping");
        return done.get();
    }
    // Queued jobs still run, then `last` if given; no new one is taken.
    void Stop(std::function<void()> last = {});
    // Waits for the thread to end (after Stop).
    void Join();
    const std::string& Name() const { return m_name; }

private:
    void Main();

    std::string m_name;
    std::function<void()> m_tick;
    std::chrono::milliseconds m_interval;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};
