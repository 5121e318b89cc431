// Pieces for starting a Windows program from a test: the test program's folder, a text
// widened (the tests pass ASCII), one argument quoted as the C run time reads it back, and
// the start itself.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

std::wstring KivProgramFolderW();
std::wstring KivWiden(const std::string& s);
std::wstring KivQuoteArgument(const std::wstring& a);

// Starts `program` (a file name beside this test program, or a path) with `args`, the three
// inheritable handles as its standard handles and `env` as its environment (a Unicode
// block; null: this process's). The caller still closes the handles it passed.
bool KivStartChild(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                   HANDLE out, HANDLE err, wchar_t* env, PROCESS_INFORMATION* pi);
