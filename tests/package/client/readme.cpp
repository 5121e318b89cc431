// The README's client, a fragment of statements, run inside main as a reader would paste it.
// The component and the controller access component are registered by the test beforehand.
#include <atlbase.h>
#include <cstdio>
#include "KivIOUnit.h"

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::printf("COM not initialised\n");
        return 1;
    }
    int rc = 1;
    {
#include "readme_client.inc"
        // The fragment ignores its statuses; ask again to see that the object works.
        HRESULT hr = unit ? unit->GetProperties(nullptr, &logical, &physical) : E_POINTER;
        if (FAILED(hr)) {
            std::printf("README client failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        } else {
            std::printf("README client ok: logical %d, physical %d\n", static_cast<int>(logical),
                        static_cast<int>(physical));
            rc = 0;
        }
    }
    CoUninitialize();
    return rc;
}
