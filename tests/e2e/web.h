// The web face's integration tests: a real cinehall with its HTTP side on a
// free TCP port, an ordinary HTTP client (libcurl), raw TCP sockets for the
// hostile cases, spectators kept alive on a thread of their own, and an XML
// reader for the pictures.
#pragma once
#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace e2e {

using Json = nlohmann::json;

inline bool TcpPortFree(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

struct HttpReply {
    long status = 0;                            // 0: no reply (refused, closed, timed out)
    std::map<std::string, std::string> headers; // names in lower case, the last of each
    std::string body;
    std::string Header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct HttpOptions {
    std::vector<std::string> headers;
    std::string method = "GET";       // GET, HEAD or anything else (sent as is)
    std::string body;
    std::string source;               // a local address to send from ("127.0.0.2")
    long timeout_ms = 10000;
};

inline size_t KeepBody(char* p, size_t s, size_t n, void* u)
{
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

inline size_t KeepHeader(char* p, size_t s, size_t n, void* u)
{
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (char& ch : name)
            ch = char(tolower(static_cast<unsigned char>(ch)));
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
    }
    return s * n;
}

// One request with libcurl: the path is sent exactly as given (no dot
// segments removed), so the server sees the tricks.
inline HttpReply HttpWith(uint16_t port, const std::string& path, const HttpOptions& o)
{
    HttpReply r;
    CURL* c = curl_easy_init();
    if (!c)
        return r;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (!o.source.empty())
        curl_easy_setopt(c, CURLOPT_INTERFACE, o.source.c_str());
    if (o.method == "HEAD")
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (o.method != "GET")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    if (!o.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(o.body.size()));
        if (o.method == "GET")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
    curl_slist* list = nullptr;
    for (const std::string& h : o.headers)
        list = curl_slist_append(list, h.c_str());
    if (list)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, KeepHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

inline HttpReply Http(uint16_t port, const std::string& path, std::vector<std::string> headers = {})
{
    HttpOptions o;
    o.headers = std::move(headers);
    return HttpWith(port, path, o);
}

inline Json HttpJson(uint16_t port, const std::string& path)
{
    const HttpReply r = Http(port, path);
    return r.status == 200 ? Json::parse(r.body, nullptr, false) : Json();
}

// A running cinehall with its web side on a TCP port of its own.
struct WebServed {
    Served s;
    uint16_t http = 0;
    bool Start(const std::string& demo, std::vector<std::string> extra = {})
    {
        static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
        for (int attempt = 0; attempt < 5; attempt++) {
            http = uint16_t(20000 + rng() % 30000);
            if (!TcpPortFree(http))
                continue;
            std::vector<std::string> args = extra;
            args.insert(args.end(), {"+set", "http_port", std::to_string(http)});
            if (!s.Start(demo, args))
                return false;
            // The loop opens the web side before it reads the console.
            const std::string serving = "Web: serving HTTP on TCP port " + std::to_string(http);
            if (s.proc.Saw(serving) || s.proc.WaitFor(serving, 2000))
                return true;
            s.proc.Kill();
        }
        return false;
    }
};

// Spectators that keep signing on and acknowledging on a thread of their
// own, so the server plays on while a test talks HTTP.
class Audience {
public:
    Audience(uint16_t port, const std::vector<std::string>& names)
    {
        for (const std::string& n : names)
            clients_.push_back(std::make_unique<TestClient>(port, Named(n)));
    }
    ~Audience() { Stop(); }
    bool SignOn()
    {
        for (auto& c : clients_)
            if (!c->SignOn())
                return false;
        return true;
    }
    // Commands queued now go out from the thread.
    void Command(size_t i, const std::string& cmd)
    {
        std::lock_guard<std::mutex> hold(lock_);
        clients_[i]->QueueStringCmd(cmd);
    }
    void Start()
    {
        run_ = true;
        thread_ = std::thread([this] {
            while (run_) {
                for (auto& c : clients_) {
                    {
                        std::lock_guard<std::mutex> hold(lock_);
                        c->Poll(2);
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    void Stop()
    {
        run_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    // Frames each client got so far (the thread keeps adding).
    size_t Frames(size_t i)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return clients_[i]->Got().frames.size();
    }

private:
    std::vector<std::unique_ptr<TestClient>> clients_;
    std::mutex lock_;
    std::atomic<bool> run_{false};
    std::thread thread_;
};

// Polls until pred holds for a fresh /status.json (or the time is up).
inline Json StatusWhen(uint16_t http, const std::function<bool(const Json&)>& pred, int timeout_ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Json j;
    while (std::chrono::steady_clock::now() < end) {
        j = HttpJson(http, "/status.json");
        if (j.is_object() && pred(j))
            return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return j;
}

// /demos.json once it says every recording in it was read: a listing that
// ran out of its time (a busy machine, a big library) says "complete": false
// and reads on when asked again.
inline Json DemosListed(uint16_t http, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Json j;
    while (std::chrono::steady_clock::now() < end) {
        j = HttpJson(http, "/demos.json");
        if (j.is_object() && j["complete"] == true)
            return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return j;
}

// An XML document, or null when the text is not well-formed.
struct XmlDoc {
    xmlDocPtr doc = nullptr;
    explicit XmlDoc(const std::string& text)
    {
        doc = xmlReadMemory(text.data(), int(text.size()), "picture.svg", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                                    XML_PARSE_NOWARNING);
    }
    ~XmlDoc()
    {
        if (doc)
            xmlFreeDoc(doc);
    }
    // Elements of this name with the attribute class="cls" ("" for any).
    int Count(const char* name, const char* cls = "") const
    {
        std::function<int(xmlNodePtr)> walk = [&](xmlNodePtr n) {
            int found = 0;
            for (; n; n = n->next) {
                if (n->type != XML_ELEMENT_NODE)
                    continue;
                if (xmlStrcmp(n->name, BAD_CAST name) == 0) {
                    xmlChar* c = xmlGetProp(n, BAD_CAST "class");
                    if (!*cls || (c && xmlStrcmp(c, BAD_CAST cls) == 0))
                        found++;
                    xmlFree(c);
                }
                found += walk(n->children);
            }
            return found;
        };
        return doc ? walk(xmlDocGetRootElement(doc)) : 0;
    }
};

} // namespace e2e
