// Configuration answers: the XML text is handed on unparsed.
#include "decoding/KivDecoding.h"

HRESULT KivDecodeConfiguration(const OLECHAR* text, BSTR* xml) {
    // SysAllocString measures up to the first null, not the stored length.
    *xml = SysAllocString(text);
    if (!*xml && text)
        return E_OUTOFMEMORY;
    return S_OK;
}
