// cpp-httplib's server as `nebu serve` runs it, guarded against slow
// clients: each connection has a thread of its own (up to a cap), and a
// request must arrive whole within a time limit however slowly its bytes
// trickle in. httplib's own limit is per read, so a client sending a byte a
// second would hold one of its pool's few threads for as long as it likes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace nebutool {

struct ConnectionLimits {
    std::chrono::milliseconds requestTime{5000};  // a request, from its first byte to its last
    std::chrono::milliseconds idleTime{5000};     // for a connection's next request to start
    std::chrono::milliseconds ioTime{5000};       // for any one read or write to make progress
    std::size_t requestsPerConnection = 100;
    std::size_t threads = 512;                    // connections served at once; more wait
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(const ConnectionLimits& limits = {});

    // Lets the kernel hold as many connections not yet accepted as it
    // allows, rather than the handful httplib asks for. After binding.
    void WidenBacklog();

private:
    // Serves one accepted connection's requests, then closes it.
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
};

}  // namespace nebutool
