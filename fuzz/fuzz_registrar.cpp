// The registry-script parser on arbitrary scripts, without touching the registry.
//
// Input: byte 0 even: the rest is the script as UTF-16 code units; odd: the rest is the
// bytes of a REGISTRY resource (UTF-16 with its mark, UTF-8 with its mark, or ANSI),
// decoded as the registrar decodes resources. The parse either fails with the script
// error or gives a tree whose every key has a name it can remove again.
#include "fuzz/fuzz_support.h"

#include <atlbase.h>
#include <atlregistrar.h>

namespace {

void CheckItems(const std::vector<KivRegistrar::Node>& items) {
    for (const auto& n : items) {
        KIV_FUZZ_CHECK(!n.name.empty());
        if (n.isValue) {
            KIV_FUZZ_CHECK(n.children.empty());
            KIV_FUZZ_CHECK(n.value.kind != KivRegistrar::Value::None);
            continue;
        }
        for (OLECHAR c : n.name)
            KIV_FUZZ_CHECK(c != OLECHAR('\\'));
        CheckItems(n.children);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    KivRegistrar::String script;
    if (data[0] & 1) {
        HRESULT hr = KivRegistrar::DecodeScript(data + 1, static_cast<DWORD>(size - 1), script);
        if (FAILED(hr))
            return 0;
    } else {
        std::u16string text = KivFuzzUtf16(data + 1, size - 1);
        script.assign(reinterpret_cast<const OLECHAR*>(text.data()), text.size());
    }
    KivRegistrar::Replacements repl;
    repl.Add(KivRegistrar::String(OLESTR("MODULE")),
             KivRegistrar::String(OLESTR("/opt/k'{i}v%/x.so")));
    repl.Add(KivRegistrar::String(OLESTR("CLSID")),
             KivRegistrar::String(OLESTR("{2A1F3B1C-0000-4000-8000-000000000001}")));

    std::vector<KivRegistrar::Root> roots;
    HRESULT hr = KivRegistrar::Parser(script.data(), script.size(), repl).Parse(roots);
    KIV_FUZZ_CHECK(hr == S_OK || hr == KivRegistrar::kScriptError);
    if (hr == S_OK)
        for (const auto& r : roots) {
            KIV_FUZZ_CHECK(r.key != nullptr);
            CheckItems(r.children);
        }
    return 0;
}
