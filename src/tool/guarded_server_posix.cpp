#include "guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "connection_threads.h"

namespace nebutool {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `events` happen on `socket` before `until`.
bool WaitFor(socket_t socket, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && left <= 0) return false;
    }
}

bool NumericAddress(int (*lookUp)(int, sockaddr*, socklen_t*), socket_t socket, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (lookUp(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                      service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    ip = host.data();
    port = std::atoi(service.data());
    return true;
}

// One connection's bytes. Reads are buffered (httplib reads a request's
// line and headers a byte at a time) and give up at the deadline of the
// request being read; writes give up when the client takes nothing for a
// while.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t socket, std::chrono::milliseconds ioTime) : socket_(socket), ioTime_(ioTime) {}

    // Whether a request starts (a byte of it is here) before `until`; its
    // whole text must then be in within `requestTime`.
    bool StartRequest(Clock::time_point until, std::chrono::milliseconds requestTime) {
        if (at_ == held_ && !WaitFor(socket_, POLLIN, until)) return false;
        deadline_ = Clock::now() + requestTime;
        return true;
    }
    // A read gave up at the deadline: what the client sent since is not to
    // be taken for a request of its own.
    bool Overdue() const { return overdue_; }

    bool is_readable() const override { return at_ < held_ || WaitFor(socket_, POLLIN, ReadLimit()); }
    bool is_writable() const override { return WaitFor(socket_, POLLOUT, Clock::now() + ioTime_); }

    ssize_t read(char* into, size_t size) override {
        while (at_ == held_) {
            if (!WaitFor(socket_, POLLIN, ReadLimit())) {
                overdue_ = Clock::now() >= deadline_;
                return -1;
            }
            const ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) return got;
            at_ = 0;
            held_ = static_cast<std::size_t>(got);
        }
        const std::size_t count = std::min(size, held_ - at_);
        std::memcpy(into, buffer_.data() + at_, count);
        at_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* from, size_t size) override {
        for (;;) {
            if (!WaitFor(socket_, POLLOUT, Clock::now() + ioTime_)) return -1;
            const ssize_t sent = ::send(socket_, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return sent;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        NumericAddress(::getpeername, socket_, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        NumericAddress(::getsockname, socket_, ip, port);
    }
    socket_t socket() const override { return socket_; }

private:
    Clock::time_point ReadLimit() const { return std::min(deadline_, Clock::now() + ioTime_); }

    socket_t socket_;
    std::chrono::milliseconds ioTime_;
    Clock::time_point deadline_ = Clock::now();
    bool overdue_ = false;
    std::array<char, 4096> buffer_{};
    std::size_t at_ = 0;  // the next byte of buffer_ to hand out
    std::size_t held_ = 0;
};

}  // namespace

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
    // What httplib tells clients in its Keep-Alive header.
    set_keep_alive_max_count(limits.requestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idleTime).count());
    new_task_queue = [limits] { return new ConnectionThreads(limits.threads, std::chrono::seconds(10)); };
}

void GuardedServer::WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

bool GuardedServer::process_and_close_socket(socket_t sock) {
    ConnectionStream stream(sock, limits_.ioTime);
    bool served = true;
    for (std::size_t count = 1; count <= limits_.requestsPerConnection && svr_sock_ != INVALID_SOCKET; ++count) {
        if (!stream.StartRequest(Clock::now() + limits_.idleTime, limits_.requestTime)) break;
        bool closed = false;
        served = process_request(stream, count == limits_.requestsPerConnection, closed, nullptr);
        if (!served || closed || stream.Overdue()) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

}  // namespace nebutool
