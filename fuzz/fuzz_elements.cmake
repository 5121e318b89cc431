kiv_add_fuzzer(NAME fuzz_elements SOURCES fuzz_elements.cpp LIBS kivdecoding)
