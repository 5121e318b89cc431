// The module's side of the simulated I/O system: which back end the objects talk to (the
// simulator inside this process, or a kivsimd server), the texts of the last failure per
// thread, and the conversions between COM texts and the model's UTF-8.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <string>

#include "sim/KivSimBackend.h"

namespace kivhost {

// The back end the module's objects share while any of them lives; the one place where it
// is chosen. When none is alive, the settings are read again:
// - KIVCONTROLLER_SERVER=HOST:PORT (else the value Server of HKCU, then HKLM,
//   Software\KivController): a client of that kivsimd, with KIVCONTROLLER_TOKEN_FILE,
//   KIVCONTROLLER_HEARTBEAT_MS, KIVCONTROLLER_LINK_TIMEOUT_MS and
//   KIVCONTROLLER_CONNECT_TIMEOUT_MS (values TokenFile, HeartbeatMs, LinkTimeoutMs,
//   ConnectTimeoutMs) looked up the same way;
// - otherwise the simulator of this process. It is made from its description once
//   (KIVCONTROLLER_SYSTEM names a JSON file, else the built-in system is used) and keeps
//   its values while the module stays loaded; its threads stop when no object is left.
// A setting or file that cannot be used fails with its status and sets the thread's error
// text.
HRESULT AcquireBackend(const char* operation, std::shared_ptr<kivsim::Backend>* out);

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
