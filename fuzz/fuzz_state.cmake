kiv_add_fuzzer(NAME fuzz_state SOURCES fuzz_state.cpp LIBS kivunit kivtestsupport)
