kiv_add_fuzzer(NAME fuzz_data SOURCES fuzz_data.cpp LIBS kivunit kivtestsupport)
