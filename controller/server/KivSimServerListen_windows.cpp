#include "KivSimServerListen.h"

namespace kivnet {

// On Windows SO_REUSEADDR would let a second listener take the same port; a port is free
// again at once anyway, so the port is only made exclusive.
asio::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor) {
    using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    asio::error_code ec;
    acceptor.set_option(exclusive(true), ec);
    return ec;
}

} // namespace kivnet
