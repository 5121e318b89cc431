// How long a change takes to reach an open monitor page: an input bit written by another
// client, until the monitor's event stream carries the unit with the new value (its
// subscription's event, the read after it, the push). The page must show a change within
// 100 ms on one machine; this measures the monitor's share of it over loopback.
#include <benchmark/benchmark.h>

#include <httplib.h>
// The resolver's macros that httplib brings in; the platform headers define their own.
#undef NOERROR
#undef DELETE

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/kivio/monitor/MonitorModel.h"
#include "tools/kivio/monitor/MonitorServer.h"

namespace {

const std::string kD8 = "/c1/IOSYSTEM/IOBUSES/b1/d8";

// The page's side: the event stream, and a wait for the unit's input byte to read `value`.
class Page {
public:
    explicit Page(uint16_t port) : m_http("127.0.0.1", port) {
        m_http.set_read_timeout(10);
        m_reader = std::thread([this] {
            m_http.Get("/api/events", [this](const char* data, size_t n) {
                std::lock_guard<std::mutex> lk(m_lock);
                m_text.append(data, n);
                m_cv.notify_all();
                return !m_done;
            });
        });
        // Changes count from when the page has its first picture of the system.
        std::unique_lock<std::mutex> lk(m_lock);
        m_cv.wait_for(lk, std::chrono::seconds(10), [&] {
            size_t at = m_text.find("event: system\n");
            return at != std::string::npos && m_text.find("\n\n", at) != std::string::npos;
        });
        m_text.clear();
    }
    ~Page() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_done = true;
        }
        m_reader.join();
    }
    bool WaitForInput(int value) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_for(lk, std::chrono::seconds(5), [&] { return Seen(value); });
    }

private:
    // The unit messages since the last look; the text before them is dropped.
    bool Seen(int value) {
        for (;;) {
            size_t at = m_text.find("event: unit\ndata: ");
            size_t end = at == std::string::npos ? at : m_text.find("\n\n", at);
            if (end == std::string::npos)
                return false;
            auto u = nlohmann::json::parse(m_text.substr(at + 18, end - at - 18), nullptr, false);
            m_text.erase(0, end + 2);
            if (u.is_object() && u["inputs"]["bytes"][0]["data"] == value)
                return true;
        }
    }

    httplib::Client m_http;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::string m_text;
    bool m_done = false;
    std::thread m_reader;
};

void BM_ChangeToPage(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    KivioClient client(KivioOptions{});
    client.Start();
    std::string why;
    MonitorAccess access;
    access.listen = *MonitorParseListen("127.0.0.1:0", &why);
    MonitorModel model(client, {kD8});
    MonitorServer server(model, access);
    server.Bind();
    model.Start();
    server.Start();
    {
        CComPtr<IKivIOUnit> other = client.NewUnit(kD8);
        Page page(server.Access().listen.port);
        int value = 0x5A;
        for (auto _ : state) {
            value ^= 0x01;
            if (FAILED(other->WriteInputData(nullptr, 0, uint32_t(value), 0x01)) ||
                !page.WaitForInput(value)) {
                state.SkipWithError("the change did not reach the page");
                break;
            }
        }
        server.Stop();
    }
    model.Stop();
}
BENCHMARK(BM_ChangeToPage)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
