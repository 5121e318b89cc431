// What starting kivsimd does alike on every system.
#include "tests/support/KivServerProcess.h"

#include <fstream>
#include <sstream>

// Reads in binary mode, so line ends come back as stored.
std::string KivReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string KivServerProcess::Port() const {
    size_t colon = address_.rfind(':');
    return colon == std::string::npos ? std::string() : address_.substr(colon + 1);
}

bool KivServerProcess::Listening(const std::string& output) {
    const std::string prefix = "listening on ";
    size_t end = output.find_first_of("\r\n");
    if (output.rfind(prefix, 0) != 0 || end == std::string::npos)
        return false;
    address_ = output.substr(prefix.size(), end - prefix.size());
    return true;
}

std::string KivServerProcess::Log() const {
    return KivReadFile(logPath_);
}
