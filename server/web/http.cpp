// The HTTP server and the helpers of its routes.
#include "server/web/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "server/web/library.h"
#include "server/web/route.h"
#include "server/web/state.h"

namespace {

// Request line and headers of one request: a longer one is refused by the
// library (414 or 431) and the connection closed.
constexpr size_t kRequestMemory = 32 * 1024;
// The routes keep large things on the heap; a recording's header block is
// read on the stack.
constexpr size_t kThreadStack = 1 << 20;
// Connections the kernel may hold ready before the daemon accepts them; Linux cuts the number to
// its own system limit when that is lower.
constexpr int kBacklog = 1024;

// Null while the server is stopped. Http_Start sets it, Http_Stop clears it, and both do nothing
// when it already shows the state they are asked for.
MHD_Daemon* daemon_;

size_t Unescape(void*, MHD_Connection*, char* text) { return Http_Unescape(text); }

MHD_Result Answer(void*, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                  size_t* upload_size, void** request_state)
{
    Http_YieldToTheLoop();
    WebRequest r{c, url, "", false};
    r.head = strcmp(method, "HEAD") == 0;
    // The library calls once the headers are in, then once more when the
    // request is whole: answering only then keeps the connection open for
    // the next request. What is refused is refused at once, before any body
    // is read (the connection then closes).
    static int seen;
    // The state is null on a request's first call. The address of `seen` serves as a mark that is
    // not null; its value is never read, so all threads can share it.
    if (!*request_state) {
        *request_state = &seen;
        if (!r.head && strcmp(method, "GET") != 0) {
            // 19 is the length of the text with its newline. The reply is built here and not by
            // Web_Error because a 405 has to carry an Allow header.
            MHD_Response* resp = MHD_create_response_from_buffer(19, const_cast<char*>("Method not allowed\n"),
                                                                 MHD_RESPMEM_PERSISTENT);
            Web_CommonHeaders(resp, "text/plain; charset=utf-8");
            MHD_add_response_header(resp, "Allow", "GET, HEAD");
            const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, resp);
            MHD_destroy_response(resp);
            return ret;
        }
        const char* length = r.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
        // "Content-Length: 0" passes, since it announces no body. Any Transfer-Encoding is
        // refused, as such a body has no length given in advance.
        if ((length && strcmp(length, "0") != 0) || r.Header(MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return MHD_Result(Web_Error(r, 413, "A request here has no body"));
        return MHD_YES;
    }
    // Body bytes that arrive all the same are marked as consumed by setting the size to 0; the
    // library then calls again for the answer.
    if (*upload_size) {
        *upload_size = 0;
        return MHD_YES;
    }
    // The path was already decoded through Unescape, so a "%00" in it arrives here as a control
    // character. Zero means the path may be routed, anything else is the status to answer with.
    if (const int refused = Route_CheckPath(url))
        return MHD_Result(Web_Error(r, refused, refused == 414 ? "URI too long" : "Bad request"));
    const char* rest = "";
    const WebRoute* route = Route_Find(url, &rest);
    if (!route)
        return MHD_Result(Web_Error(r, 404, "Not found"));
    r.rest = rest;
    return MHD_Result(route->handler(r));
}

// Whether the text can be repeated to a spectator as a host: letters, digits, dots and hyphens, 1
// to 253 characters (the longest DNS name). An IPv6 literal fails on its bracket.
bool PlainHost(const char* host, size_t len)
{
    if (len == 0 || len > 253)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isalnum(static_cast<unsigned char>(host[i])) && host[i] != '.' && host[i] != '-')
            return false;
    return true;
}

} // namespace

void Http_YieldToTheLoop()
{
    // A thread's nice value is its own on Linux; the loop keeps the process's.
    constexpr int kNice = 10;
    // One flag per thread, so the system call is made once however many requests a connection
    // carries. It is set before the call, so a failed attempt is not repeated.
    static thread_local bool lowered;
    if (lowered)
        return;
    lowered = true;
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kNice);
}

size_t Http_Unescape(char* text)
{
    // The length returned counts a decoded NUL, while strlen stops at it. "a%00b" decodes to 3
    // bytes with strlen 1, so the text becomes the single character 1. There is room for it and
    // its terminator, as "%00" alone took three bytes.
    const size_t n = MHD_http_unescape(text);
    if (strlen(text) != n) {
        text[0] = 1;
        text[1] = 0;
        return 1;
    }
    return n;
}

bool Http_Start(const HttpConfig& config, std::string* error)
{
    // A second start leaves the running server as it is: the new configuration is not applied.
    if (daemon_)
        return true;
    // The socket is opened here and handed to the library, so that a port in use is reported with
    // the system's own reason.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    const int one = 1;
    // Lets a restarted server bind its port while connections of the earlier one are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(config.port);
    a.sin_addr.s_addr = config.address;
    // listen runs only if bind worked, and errno is saved as text before close can change it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, kBacklog) != 0) {
        *error = strerror(errno);
        close(fd);
        return false;
    }
    // Started before the daemon, because a request may come in as soon as the daemon runs; undone
    // below if the daemon does not start.
    State_Start();
    // One internal thread polls for new connections and each connection gets its own. The library
    // listens on the socket passed as an option, so the port argument has no effect.
    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD, config.port, nullptr,
                               nullptr, &Answer, nullptr,
                               MHD_OPTION_LISTEN_SOCKET, fd,
                               MHD_OPTION_CONNECTION_LIMIT, config.maxconn,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, config.peraddr,
                               MHD_OPTION_CONNECTION_TIMEOUT, config.timeout,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory,
                               MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
                               MHD_OPTION_UNESCAPE_CALLBACK, &Unescape, nullptr,
                               MHD_OPTION_END);
    if (!daemon_) {
        *error = "the HTTP library did not start";
        close(fd);
        State_Stop();
        return false;
    }
    return true;
}

void Http_Stop()
{
    if (!daemon_)
        return;
    // Event streams waiting for news wake and end first.
    State_Quit();
    // Returns once the connection threads have ended, so no handler is still using the state and
    // the caches dropped after it.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    State_Stop();
    Library_Forget();
}

bool Http_Running() { return daemon_ != nullptr; }

// Null when the request has no such header; names compare without regard to case. The text belongs
// to the connection and must be copied to outlast the request.
const char* WebRequest::Header(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

const char* WebRequest::Query(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
}

// With the Host header "box:8080" and udp_port 27910 the result is "box:27910": the web port is
// cut off and the game's put in its place.
std::string WebRequest::Connect(int udp_port) const
{
    std::string host;
    if (const char* h = Header(MHD_HTTP_HEADER_HOST)) {
        const char* colon = strchr(h, ':');
        const size_t len = colon ? size_t(colon - h) : strlen(h);
        if (PlainHost(h, len))
            host.assign(h, len);
    }
    if (host.empty()) {
        // Without a usable Host header, the local end of this connection is an address the client
        // has just reached. The loopback text stays if the socket cannot be asked or is not IPv4.
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        char text[INET_ADDRSTRLEN] = "127.0.0.1";
        if (info && getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            local.sin_family == AF_INET)
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        host = text;
    }
    return host + ":" + std::to_string(udp_port);
}

void Web_CommonHeaders(MHD_Response* response, const char* type)
{
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Types are compared by their beginning, so that a "; charset=utf-8" after them does not
    // matter.
    if (strncmp(type, "text/html", 9) == 0) {
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    } else if (strncmp(type, "image/svg", 9) == 0) {
        // A picture opened on its own is a document too: it may use its inline styles and load
        // nothing else.
        MHD_add_response_header(response, "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    } else if (strncmp(type, "application/json", 16) == 0 || strncmp(type, "text/event-stream", 17) == 0) {
        MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    }
}

int Web_Reply(WebRequest& r, int status, const char* type, const std::string& body, const char* cache)
{
    // The body is copied because the library sends it after this function has returned, when the
    // caller's string may be gone.
    MHD_Response* resp =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp)
        return MHD_NO;
    Web_CommonHeaders(resp, type);
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
    const MHD_Result ret = MHD_queue_response(r.connection, unsigned(status), resp);
    // Gives back our reference; the queued reply holds its own until it is sent.
    MHD_destroy_response(resp);
    return ret;
}

int Web_Error(WebRequest& r, int status, const char* text)
{
    return Web_Reply(r, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}
