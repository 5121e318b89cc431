/*
 * Runs queued jobs in order on one thread and, when a tick is given, calls it between jobs. Post
 * and Stop change the queue and the stopping flag under one lock and wake Main, which alone takes
 * jobs out. Once stopping is set, Post refuses, Main empties the queue and the thread ends.
 */
#include <windows.h>
#include <ole2.h>

#include "tools/kivio/monitor/MonitorWorker.h"

MonitorWorker::MonitorWorker(std::string name, std::function<void()> tick,
                             std::chrono::milliseconds interval)
    : m_name(std::move(name)), m_tick(std::move(tick)), m_interval(interval),
      m_thread([this] { Main(); }) {}

MonitorWorker::~MonitorWorker() {
    Stop();
    Join();
}

void MonitorWorker::Join() {
    // A thread cannot join itself, so a call made on the worker returns at once.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool MonitorWorker::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_stopping)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_one();
    return true;
}

void MonitorWorker::Stop(std::function<void()> last) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // Only the first Stop can add a last job; the destructor's Stop after an explicit one
        // queues nothing.
        if (last && !m_stopping)
            m_jobs.push_back(std::move(last));
        m_stopping = true;
    }
    m_cv.notify_one();
}

void MonitorWorker::Main() {
    // The unit objects live on this thread: it joins the apartment they are made in.
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto next = std::chrono::steady_clock::now() + m_interval;
    for (;;) {
        std::function<void()> job;
        bool tick = false;
        {
            std::unique_lock<std::mutex> lk(m_lock);
            while (m_jobs.empty() && !m_stopping && !tick) {
                if (!m_tick)
                    m_cv.wait(lk);
                else if (m_cv.wait_until(lk, next) == std::cv_status::timeout)
                    tick = true;
            }
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                tick = false;
            } else if (m_stopping) {
                break;
            }
        }
        if (job) {
            // A job's failure is its own business (Call hands it back); none ends the thread.
            try {
                job();
            } catch (...) {
            }
        }
        bool stopping;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            stopping = m_stopping;
        }
        // The clock is checked after a job too: otherwise a steady flow of jobs would starve the
        // tick.
        if (m_tick && !stopping && (tick || std::chrono::steady_clock::now() >= next)) {
            try {
                m_tick();
            } catch (...) {
            }
            // Counted from the tick's end: with a 500 ms interval, a tick that takes 700 ms starts
            // about every 1200 ms.
            next = std::chrono::steady_clock::now() + m_interval;
        }
    }
    if (SUCCEEDED(com))
        CoUninitialize();
}
