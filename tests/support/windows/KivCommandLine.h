// Pieces for starting a Windows program from a test: the test program's folder, a text
// widened (the tests pass ASCII), one argument quoted as the C run time reads it back.
#pragma once

#include <string>

std::wstring KivProgramFolderW();
std::wstring KivWiden(const std::string& s);
std::wstring KivQuoteArgument(const std::wstring& a);
