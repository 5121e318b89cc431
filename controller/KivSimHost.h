// The module's side of the simulated I/O system: one simulator per process while any
// object of the module lives, the texts of the last failure per thread, and the
// conversions between COM texts and the model's UTF-8.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <string>

#include "sim/KivSimModel.h"

namespace kivhost {

// The running simulator, made from the system description on first use after none was
// alive: KIVCONTROLLER_SYSTEM names a JSON file, else the built-in system is used. A file
// that cannot be used fails with its status and sets the thread's error text.
HRESULT AcquireSimulator(const char* operation, std::shared_ptr<kivsim::Simulator>* out);

// The last failure of the calling thread; every refused call sets it.
HRESULT Refuse(HRESULT hr, const std::string& text);
HRESULT Refuse(const kivsim::Result& r);
std::u16string ThreadErrorText();

std::string ToUtf8(BSTR text);
// A new BSTR; null when out of memory.
BSTR ToBstr(const std::string& utf8);
BSTR ToBstr(const std::u16string& text);

// The current time as the platform stamps events.
FILETIME ToFileTime(std::chrono::system_clock::time_point t);

} // namespace kivhost
