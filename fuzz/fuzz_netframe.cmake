kiv_add_fuzzer(NAME fuzz_netframe SOURCES fuzz_netframe.cpp LIBS kivnet)
