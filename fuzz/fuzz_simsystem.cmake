kiv_add_fuzzer(NAME fuzz_simsystem SOURCES fuzz_simsystem.cpp LIBS kivsim)
