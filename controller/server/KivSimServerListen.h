// How the listening socket is set up differs per system (one source file per target).
#pragma once

#include <asio.hpp>

namespace kivnet {

// Lets a restarted server take its port again at once, and no second server share it.
asio::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor);

} // namespace kivnet
