kiv_add_fuzzer(NAME fuzz_scanner SOURCES fuzz_scanner.cpp LIBS kivdecoding)
