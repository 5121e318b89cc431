/*
 * Serves the monitor's page and a JSON interface over HTTP on top of a MonitorModel, and streams
 * the model's changes to open pages as server-sent events. A request first passes the guard built
 * from MonitorAccess, then reaches a route that calls the model and turns refusals and failures
 * into JSON errors. The model's change callback only leaves marks in the Hub; the pool thread that
 * serves a stream takes the marks, reads the current state from the model and writes it. Bind
 * comes before listening, and Stop wakes the streams before it stops the listener, so that their
 * threads do not hold up the join.
 */
#include "tools/kivio/monitor/MonitorServer.h"

#include <httplib.h>
// The resolver's headers that httplib includes name two macros that the platform headers
// below define for their own meaning; nothing here uses the resolver's.
#undef NOERROR
#undef DELETE

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MonitorPageData.h"
#include "tools/kivio/KivioOutput.h"
#include "tools/kivio/monitor/MonitorModel.h"

using nlohmann::json;

namespace {

// Request bodies are small JSON objects; anything larger is refused unread.
constexpr size_t kMaxBody = 64 * 1024;
// Each event stream keeps one thread of the pool for as long as the page is open; the
// cap leaves threads for the plain requests of those pages.
constexpr size_t kThreads = 16;
constexpr size_t kMaxStreams = 8;
// A quiet stream sends a comment this often: the page counts a longer silence as a lost
// link, and a page that went away is noticed at the next write.
constexpr auto kHeartbeat = std::chrono::seconds(2);
// Bounds on a fault's latency: long enough to watch, short enough to leave the page usable.
constexpr uint32_t kMaxLatencyMs = 10000;

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD; the default one would
// throw and cost the whole reply. Indent -1 keeps the text on one line, which the event streams
// need: a raw line break would end their data field.
std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(Dump(body), "application/json");
}

std::string FailureText(const KivioFailure& f) {
    std::string t = f.operation + " failed with " + KivioHex(uint32_t(f.status)) + " (" +
                    KivioStatusName(f.status) + ")";
    return f.text.empty() ? t : t + ": " + f.text;
}

// --- request bodies ---

json Body(const httplib::Request& req, std::initializer_list<const char*> known) {
    // With exceptions off, bad JSON comes back as a discarded value and becomes a 400 here. A
    // thrown parse error would end in Api's 503, as if the monitor were at fault.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw MonitorRefusal{400, "the body is not JSON"};
    if (!body.is_object())
        throw MonitorRefusal{400, "the body must be a JSON object"};
    // A misspelt field is refused by name instead of being ignored: "latencyms" in a fault is
    // reported as unknown, whatever else the body holds.
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool ok = false;
        for (const char* k : known)
            ok |= it.key() == k;
        if (!ok)
            throw MonitorRefusal{400, "unknown field \"" + it.key() + "\""};
    }
    return body;
}

// The reference points into `body`, which must outlive it. An explicit null counts as present and
// is then refused by the caller's type check.
const json& Field(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end())
        throw MonitorRefusal{400, std::string("\"") + name + "\" is missing"};
    return *it;
}

std::string StringField(const json& body, const char* name) {
    const json& v = Field(body, name);
    if (!v.is_string())
        throw MonitorRefusal{400, std::string("\"") + name + "\" must be a string"};
    return v.get<std::string>();
}

uint32_t NumberField(const json& body, const char* name, uint32_t max) {
    const json& v = Field(body, name);
    // The parser stores -1 as signed and 7 as unsigned, so each is compared in its own type; read
    // as unsigned, -1 would wrap to a huge number. With max 7, 7 passes, while 8, -1 and 7.0 (a
    // float) are refused.
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() ? v.get<uint64_t>() > max
                                : v.get<int64_t>() < 0 || v.get<int64_t>() > int64_t(max)))
        throw MonitorRefusal{400, std::string("\"") + name +
                                      "\" must be a whole number from 0 to " + std::to_string(max)};
    return uint32_t(v.get<uint64_t>());
}

bool BoolField(const json& body, const char* name) {
    const json& v = Field(body, name);
    if (!v.is_boolean())
        throw MonitorRefusal{400, std::string("\"") + name + "\" must be true or false"};
    return v.get<bool>();
}

// --- event streams ---

// What each open page has yet to be sent; changes that come faster than a page reads
// fold into one message per unit.
class Hub {
public:
    // What one page is owed, kept as marks and not as finished messages: ten changes to unit 3
    // between two writes leave one entry in `units` and cost one message with the latest state.
    // The marks are guarded by the Hub's lock; lastSent is used by Next alone.
    struct Stream {
        bool system = true; // the whole system first
        bool controllers = false;
        std::set<size_t> units;
        std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::now();
    };

    // Null means that the server is stopping or that eight streams are open. The check and the
    // insert share one lock, so two pages joining at once cannot both take the last place.
    std::shared_ptr<Stream> Join() {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_stopping || m_streams.size() >= kMaxStreams)
            return nullptr;
        auto s = std::make_shared<Stream>();
        m_streams.insert(s);
        return s;
    }
    void Leave(const std::shared_ptr<Stream>& s) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_streams.erase(s);
    }
    // Only sets marks and never calls the model, so whoever reports a change is not held up by a
    // slow page. For a Controllers change `unit` is ignored.
    void Changed(MonitorModel::Change c, size_t unit) {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            for (const auto& s : m_streams) {
                if (c == MonitorModel::Change::Controllers)
                    s->controllers = true;
                else
                    s->units.insert(unit);
            }
        }
        // All streams share one condition variable, so all are woken and each looks at its own
        // marks.
        m_cv.notify_all();
    }
    void Stop() {
        {
            // Set under the lock so that a stream between testing its condition and going to sleep
            // cannot miss it. The flag is never cleared: after a stop, Join gives out no more
            // streams.
            std::lock_guard<std::mutex> lk(m_lock);
            m_stopping = true;
        }
        m_cv.notify_all();
    }
    // The next message for `s`: what changed, or a heartbeat. False once stopping.
    bool Next(Stream& s, const MonitorModel& model, const json& about, std::string* message) {
        bool system, controllers;
        std::set<size_t> units;
        {
            std::unique_lock<std::mutex> lk(m_lock);
            // The deadline counts from the last message: a stream written to 1.5 s ago waits 0.5 s
            // at most. The condition is tested before sleeping, so marks left while the page was
            // being written to are served at once.
            m_cv.wait_until(lk, s.lastSent + kHeartbeat, [&] {
                return m_stopping || s.system || s.controllers || !s.units.empty();
            });
            if (m_stopping)
                return false;
            // The marks are taken and cleared under one lock, before the model is read. A change
            // that comes during the read marks the stream again and goes out in the next round;
            // clearing afterwards would lose it. The model is read with the lock released, so
            // Changed can run meanwhile.
            system = s.system;
            controllers = s.controllers;
            units.swap(s.units);
            s.system = s.controllers = false;
        }
        message->clear();
        // The first message is built after the marks were taken, so unit marks dropped here are
        // already covered by its "units". Its retry field asks the browser to reconnect one second
        // after a lost link.
        if (system) {
            json j = model.SystemJson();
            j["monitor"] = about;
            j["units"] = model.UnitsJson();
            *message += "retry: 1000\nevent: system\ndata: " + Dump(j) + "\n\n";
        } else {
            if (controllers)
                *message += "event: controllers\ndata: " + Dump(model.ControllersJson()) + "\n\n";
            for (size_t u : units)
                *message += "event: unit\ndata: " + Dump(model.UnitJson(u)) + "\n\n";
        }
        // Nothing was marked, so the wait ran out. In the event stream format a line that starts
        // with a colon is a comment: bytes flow, but no event is raised.
        if (message->empty())
            *message = ": ping\n\n";
        s.lastSent = std::chrono::steady_clock::now();
        return true;
    }

private:
    // Guards m_streams, m_stopping and the marks inside each Stream.
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::set<std::shared_ptr<Stream>> m_streams;
    bool m_stopping = false;
};

} // namespace

// The state behind MonitorServer. The routes, the model's callback and the listening thread hold
// its plain address, so it must stay in place until the thread is joined and the callback removed.
// The model is held by reference and must outlive it.
struct MonitorServer::Impl {
    MonitorModel& model;
    MonitorAccess access;
    httplib::Server http;
    Hub hub;
    std::thread thread;
    std::atomic<bool> served{false}; // the listening thread has returned
    // Set by a successful Bind, so that Start does not bind a second time.
    bool bound = false;

    Impl(MonitorModel& m, MonitorAccess a) : model(m), access(std::move(a)) {}

    // Tells the page whether a token is needed, never the token itself.
    json About() const {
        return {{"readOnly", access.readOnly},
                {"tokenRequired", !access.token.empty()},
                {"simulated", model.Simulated()}};
    }

    // Turns a unit's URL into the index the model's calls take; an unknown URL ends the request
    // with 404.
    size_t Unit(const std::string& url) const {
        auto u = model.FindUnit(url);
        if (!u)
            throw MonitorRefusal{404, "the monitor shows no unit \"" + url + "\""};
        return *u;
    }

    // A handler answering JSON: what `fn` returns, or the refusal or failure it met.
    template <class F> httplib::Server::Handler Api(F fn) {
        // `fn` is copied into the handler, because the server keeps the handler long after Api has
        // returned.
        return [fn](const httplib::Request& req, httplib::Response& res) {
            try {
                Reply(res, 200, fn(req));
            } catch (const MonitorRefusal& r) {
                Reply(res, r.httpStatus, {{"error", r.text}});
            } catch (const KivioFailure& f) {
                // The request was sound; the component or the controller refused it.
                Reply(res, 409, {{"error", FailureText(f)}, {"failure", MonitorFailureJson(f)}});
            } catch (const std::exception& e) {
                Reply(res, 503,
                      {{"error", std::string("the monitor cannot serve this now: ") + e.what()}});
            }
        };
    }

    // One line per change served, on standard error as a server logs: standard output
    // carries the page's address alone, for whoever started the monitor to read.
    void Log(const httplib::Request& req, const std::string& what) {
        KivioErr(
            KivioPrintf("%s from %s: %s", req.path.c_str(), req.remote_addr.c_str(), what.c_str()));
    }

    void Routes() {
        auto page = [](const httplib::Request&, httplib::Response& res) {
            // no-cache lets the browser store the page but makes it ask again before each use, so
            // an older build's page does not linger.
            res.set_header("Cache-Control", "no-cache");
            // Everything the page needs is inside it; it talks only to where it came from.
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; style-src "
                           "'unsafe-inline'; img-src data:; connect-src 'self'; base-uri 'none'; "
                           "form-action 'none'; frame-ancestors 'none'");
            // kMonitorPage must stay an array: sizeof of a pointer would send only the first few
            // bytes.
            res.set_content(reinterpret_cast<const char*>(kMonitorPage), sizeof kMonitorPage,
                            "text/html; charset=utf-8");
        };
        http.Get("/", page);
        http.Get("/index.html", page);
        http.Get("/favicon.ico",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

        http.Get("/api/system", Api([this](const httplib::Request&) {
                     json j = model.SystemJson();
                     j["monitor"] = About();
                     return j;
                 }));
        http.Get("/api/unit", Api([this](const httplib::Request& req) {
                     if (!req.has_param("url"))
                         throw MonitorRefusal{400, "the query needs url=UNIT"};
                     return model.Refresh(Unit(req.get_param_value("url")));
                 }));
        http.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
            auto s = hub.Join();
            if (!s) {
                Reply(res, 503, {{"error", "too many pages are open on this monitor"}});
                return;
            }
            res.set_header("Cache-Control", "no-store");
            // The library calls the provider again and again on one pool thread; each call waits
            // in Next for a heartbeat at most and writes one message. False, from a stop or a
            // failed write, ends the stream. The last lambda runs when the response is released,
            // however it ended, and gives the place in the Hub back.
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, s](size_t, httplib::DataSink& sink) {
                    std::string msg;
                    if (!hub.Next(*s, model, About(), &msg))
                        return false;
                    return sink.write(msg.data(), msg.size());
                },
                [this, s](bool) { hub.Leave(s); });
        });

        http.Post(
            "/api/write", Api([this](const httplib::Request& req) {
                // The fields are all checked before the model is called, so a body refused here
                // changes nothing.
                json b = Body(req, {"url", "direction", "byte", "bit", "value"});
                std::string url = StringField(b, "url");
                size_t u = Unit(url);
                std::string dir = StringField(b, "direction");
                if (dir != "inputs" && dir != "outputs")
                    throw MonitorRefusal{400, "\"direction\" must be \"inputs\" or \"outputs\""};
                uint32_t byte = NumberField(b, "byte", 65535);
                uint32_t bit = NumberField(b, "bit", 7);
                uint32_t value = NumberField(b, "value", 1);
                json unit = model.WriteBit(u, dir == "inputs", byte, bit, value != 0);
                // Logged once the model has returned: a write that throws leaves no line.
                Log(req, dir + " " + url + " byte " + std::to_string(byte) + " bit " +
                             std::to_string(bit) + " = " + std::to_string(value));
                return json{{"unit", unit}};
            }));
        http.Post(
            "/api/state", Api([this](const httplib::Request& req) {
                json b = Body(req, {"url", "logical"});
                size_t u = Unit(StringField(b, "url"));
                std::string state = StringField(b, "logical");
                if (state != "enabled" && state != "disabled")
                    throw MonitorRefusal{400, "\"logical\" must be \"enabled\" or \"disabled\""};
                json unit = model.SetLogical(u, state == "enabled");
                Log(req, state + " " + b["url"].get<std::string>());
                return json{{"unit", unit}};
            }));
        http.Post(
            "/api/fault", Api([this](const httplib::Request& req) {
                json b = Body(req, {"controller", "url", "online", "latencyMs", "error"});
                // Exactly one kind per request: "online" with "latencyMs" counts 2 and a lone
                // "controller" counts 0, and both are refused.
                int kinds = int(b.contains("online")) + int(b.contains("latencyMs")) +
                            int(b.contains("error"));
                if (kinds != 1)
                    throw MonitorRefusal{
                        400, "a fault is one of \"online\", \"latencyMs\" or \"error\""};
                // An error belongs to a unit, the other two kinds to a controller. Naming the
                // wrong target is refused, so that a fault does not land somewhere the sender did
                // not mean.
                if (b.contains("error")) {
                    if (b.contains("controller"))
                        throw MonitorRefusal{400, "\"error\" is set on a unit: name its \"url\""};
                    size_t u = Unit(StringField(b, "url"));
                    bool on = BoolField(b, "error");
                    json unit = model.SetUnitError(u, on);
                    Log(req,
                        std::string(on ? "error on " : "error off ") + b["url"].get<std::string>());
                    return json{{"unit", unit}};
                }
                if (b.contains("url"))
                    throw MonitorRefusal{400, "\"online\" and \"latencyMs\" are set on a "
                                              "controller: name its \"controller\""};
                std::string name = StringField(b, "controller");
                auto c = model.FindController(name);
                if (!c)
                    throw MonitorRefusal{404, "the monitor shows no controller \"" + name + "\""};
                json controllers;
                if (b.contains("online")) {
                    bool on = BoolField(b, "online");
                    controllers = model.SetOnline(*c, on);
                    Log(req, name + (on ? " online" : " offline"));
                } else {
                    // Both ends of the range are accepted: 0 and 10000 pass, 10001 is refused.
                    uint32_t ms = NumberField(b, "latencyMs", kMaxLatencyMs);
                    controllers = model.SetLatency(*c, ms);
                    Log(req, name + " latency " + std::to_string(ms) + " ms");
                }
                return json{{"controllers", controllers}};
            }));
        // Writes are POST only: a link or an image cannot make one.
        for (const char* path : {"/api/write", "/api/state", "/api/fault"})
            http.Get(path, [](const httplib::Request&, httplib::Response& res) {
                // HTTP wants a 405 to name the methods that do work. Without these routes the
                // answer would be a 404, as if the path did not exist.
                res.set_header("Allow", "POST");
                Reply(res, 405, {{"error", "writes are POST only"}});
            });
        for (const char* path : {"/api/system", "/api/unit", "/api/events"})
            http.Post(path, [](const httplib::Request&, httplib::Response& res) {
                res.set_header("Allow", "GET");
                Reply(res, 405, {{"error", "this is read with GET"}});
            });
    }

    void Guards() {
        // Runs ahead of the routes, so the page and the event stream are guarded like the writes.
        // Handled sends `res` as filled in here and skips the route.
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            MonitorRequestHead head;
            head.method = req.method;
            head.path = req.path;
            // Headers are copied only when present; an absent one leaves its field at the default.
            if (req.has_header("Host"))
                head.host = req.get_header_value("Host");
            if (req.has_header("Origin"))
                head.origin = req.get_header_value("Origin");
            if (req.has_header("Authorization"))
                head.authorization = req.get_header_value("Authorization");
            auto denial = MonitorCheckRequest(access, head);
            if (!denial)
                return httplib::Server::HandlerResponse::Unhandled;
            if (denial->askToken)
                res.set_header("WWW-Authenticate", "Bearer realm=\"kivio monitor\"");
            Reply(res, denial->httpStatus, {{"error", denial->text}});
            return httplib::Server::HandlerResponse::Handled;
        });
        // Answers the library makes itself (no route, body too large) are JSON too.
        http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            // The library also calls this for error replies the handlers wrote; their text is
            // already in the body and must be kept.
            if (!res.body.empty())
                return;
            std::string text = res.status == 404   ? "nothing is served at " + req.path
                               : res.status == 413 ? "the body is larger than 64 KiB"
                                                   : "HTTP status " + std::to_string(res.status);
            Reply(res, res.status, {{"error", text}});
        });
        // Reached by what Api does not turn into an answer, such as an exception from the event
        // route or one not derived from std::exception.
        http.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                Reply(res, 500, {{"error", "the monitor failed to answer this request"}});
            });
        http.set_payload_max_length(kMaxBody);
        http.set_tcp_nodelay(true); // an event is one small write; it must not wait for an ack
        // An idle kept-alive connection holds a pool thread too, so it is let go after two
        // seconds.
        http.set_keep_alive_timeout(2);
        http.set_read_timeout(5);
        // A page that stops reading blocks its stream's write; after this time the write fails,
        // the provider returns false and the thread is free again.
        http.set_write_timeout(5);
        // The library takes ownership of the pool. With 8 streams open, 8 of its 16 threads remain
        // for other requests.
        http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                  {"X-Frame-Options", "DENY"},
                                  {"Referrer-Policy", "no-referrer"}});
    }
};

MonitorServer::MonitorServer(MonitorModel& model, MonitorAccess access)
    : m_impl(std::make_unique<Impl>(model, std::move(access))) {
    Impl* impl = m_impl.get();
    model.Listen([impl](MonitorModel::Change c, size_t unit) { impl->hub.Changed(c, unit); });
    m_impl->Guards();
    m_impl->Routes();
}

MonitorServer::~MonitorServer() {
    // The order matters: first the listening thread is joined, then the model lets go of the
    // callback, and only then is Impl destroyed. A callback left behind would reach into a freed
    // Hub.
    Stop();
    m_impl->model.Listen({});
}

void MonitorServer::Bind() {
    MonitorListen& l = m_impl->access.listen;
    // Cleared so that an older error is not given as the reason. If binding fails without setting
    // errno, the message goes without one.
    errno = 0;
    // Port 0 lets the system choose, and the call returns the port it got. The other call returns
    // only true or false, which is mapped to the asked port or -1.
    int port = l.port == 0 ? m_impl->http.bind_to_any_port(l.address)
                           : (m_impl->http.bind_to_port(l.address, l.port) ? l.port : -1);
    if (port <= 0)
        throw std::runtime_error("cannot listen on " + MonitorPageUrl(l) +
                                 (errno ? std::string(": ") + std::strerror(errno) : ""));
    // Written back so that Url names the real port: asked for 0 and given 49152, it shows 49152.
    // This happens before the listening thread exists, so it needs no lock.
    l.port = uint16_t(port);
    m_impl->bound = true;
}

void MonitorServer::Start() {
    // A caller may bind earlier to learn the address. Either way a failure to bind is thrown on
    // the caller's thread, not lost in the new one.
    if (!m_impl->bound)
        Bind();
    Impl* impl = m_impl.get();
    m_impl->thread = std::thread([impl] {
        impl->http.listen_after_bind();
        // Also reached when listening fails at once, so that Stop need not wait out its full
        // second (500 times 2 ms) for a server that will never run.
        impl->served = true;
    });
}

void MonitorServer::Stop() {
    // Streams are woken first: the listening thread returns only when the pool's threads are done,
    // and a quiet stream could keep one for a whole heartbeat.
    m_impl->hub.Stop();
    // Never started, or already stopped: this lets the destructor call Stop after an explicit one.
    if (!m_impl->thread.joinable())
        return;
    // A stop before the listening thread got going would be lost, and the thread would
    // serve on; it gets a moment to start.
    for (int i = 0; i < 500 && !m_impl->http.is_running() && !m_impl->served; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_impl->http.stop();
    m_impl->thread.join();
}

const MonitorAccess& MonitorServer::Access() const {
    return m_impl->access;
}

// Before Bind, a requested port 0 is still 0 here.
std::string MonitorServer::Url() const {
    return MonitorPageUrl(m_impl->access.listen);
}
