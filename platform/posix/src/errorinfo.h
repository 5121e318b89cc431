// The thread's error information, for the platform library's own failures. Private to the
// platform library; programs use SetErrorInfo and GetErrorInfo.
#pragma once

#include <string>

namespace kivcom {

// Makes an error object with this source and description (UTF-8) the calling thread's
// error information. Never fails: without memory the thread's information is cleared.
void SetThreadErrorText(const std::string& source, const std::string& description) noexcept;

} // namespace kivcom
