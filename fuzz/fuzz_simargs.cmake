kiv_add_fuzzer(NAME fuzz_simargs SOURCES fuzz_simargs.cpp LIBS kivsim)
