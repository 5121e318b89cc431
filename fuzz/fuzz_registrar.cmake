kiv_add_fuzzer(NAME fuzz_registrar SOURCES fuzz_registrar.cpp LIBS kivatl kivcom)
