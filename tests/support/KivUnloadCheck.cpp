/*
 * Collects the modules named by KivCheckUnloadAtExit in one global GoogleTest environment, whose
 * TearDown asks each after the last test whether it can unload.
 */
#include "tests/support/KivUnloadCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class UnloadCheck : public ::testing::Environment {
public:
    void Add(const char* module, KivCanUnloadNowFn canUnloadNow) {
        m_modules.push_back({module, canUnloadNow});
    }
    void TearDown() override {
        for (const Module& m : m_modules)
            EXPECT_EQ(m.canUnloadNow(), S_OK)
                << m.name << ": an object, enumerator or lock is left at the end of the run";
    }

private:
    struct Module {
        std::string name;
        KivCanUnloadNowFn canUnloadNow;
    };
    std::vector<Module> m_modules;
};

} // namespace

// The function-local static creates the environment on the first call, so registrations work in
// whatever order the source files' static initialisers run.
bool KivCheckUnloadAtExit(const char* module, KivCanUnloadNowFn canUnloadNow) {
    // GoogleTest owns the environment once it is added; one serves every module.
    static UnloadCheck* check =
        static_cast<UnloadCheck*>(::testing::AddGlobalTestEnvironment(new UnloadCheck));
    check->Add(module, canUnloadNow);
    return true;
}
