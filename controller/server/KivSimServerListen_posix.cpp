#include "KivSimServerListen.h"

namespace kivnet {

// SO_REUSEADDR only lets a new listener past the old one's connections in TIME_WAIT; two
// listeners still cannot share a port.
asio::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor) {
    asio::error_code ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    return ec;
}

} // namespace kivnet
