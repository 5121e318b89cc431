// Shared by the tests of the POSIX registry file: whole files read and written, an
// environment variable set for a scope, and a fixture that points the registry at a file in
// a folder of the test's own.
#pragma once

#if !defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace reg_test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets an environment variable for the scope and restores what was there.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Each test gets a folder of its own and points the store at a file in it.
class RegistryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kivreg-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
        file_ = dir_ / "registry";
        env_ = std::make_unique<EnvScope>("KIVCOM_REGISTRY", file_.c_str());
    }
    void TearDown() override {
        env_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static LONG CreateKey(const char16_t* path) {
        HKEY k = nullptr;
        LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &k, nullptr);
        if (r == ERROR_SUCCESS)
            RegCloseKey(k);
        return r;
    }
    static LONG OpenKey(const char16_t* path) {
        HKEY k = nullptr;
        LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &k);
        if (r == ERROR_SUCCESS)
            RegCloseKey(k);
        return r;
    }
    fs::path dir_, file_;
    std::unique_ptr<EnvScope> env_;
};

} // namespace reg_test

#endif
