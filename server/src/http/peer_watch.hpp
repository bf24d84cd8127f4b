// Tells a request's work that its client has gone, so that work nobody will
// read the answer of stops instead of running to its end.
#pragma once

#include <cstdint>
#include <stop_token>

namespace harkwell {

// While alive, watches a connected socket and requests a stop on token() as
// soon as the peer has gone: it closed the connection or its sending side,
// or the connection broke. Data waiting to be read does not count, and
// nothing is read from the socket. The socket must stay open while the
// watch lives. One thread serves every watch of the process.
class PeerWatch {
public:
    explicit PeerWatch(int socket_fd);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    std::stop_token token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;
    std::uint64_t id_;
};

}  // namespace harkwell
