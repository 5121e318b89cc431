// What a system file's units cost in memory: every allocation of the program is counted
// (operator new is replaced here, so this is a program of its own), and the most held at
// once while a system of large units is read and run must stay in proportion to their
// images.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "KivSimModel.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size in front, so that delete can count it off.
struct alignas(alignof(std::max_align_t)) Header {
    size_t size;
};

void* Allocate(size_t n) {
    auto* h = static_cast<Header*>(std::malloc(n + sizeof(Header)));
    if (!h)
        return nullptr;
    h->size = n;
    size_t live = g_live.fetch_add(n) + n;
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return h + 1;
}

void Free(void* p) noexcept {
    if (!p)
        return;
    Header* h = static_cast<Header*>(p) - 1;
    g_live.fetch_sub(h->size);
    std::free(h);
}

} // namespace

void* operator new(size_t n) {
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n);
}
void operator delete(void* p) noexcept {
    Free(p);
}
void operator delete[](void* p) noexcept {
    Free(p);
}
void operator delete(void* p, size_t) noexcept {
    Free(p);
}
void operator delete[](void* p, size_t) noexcept {
    Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Free(p);
}

namespace {

using namespace kivsim;

// Units of 64 KiB of inputs and of outputs, described by their sizes alone: the file is
// small, the images large. Held are the bytes and their masks (twice the image); the goal
// is at most four times the image and a small amount per unit.
TEST(SimMemory, LargeUnitsCostInProportionToTheirImages) {
    const size_t units = 48;
    const char* path = "test_sim_memory.json";
    {
        std::ofstream out(path, std::ios::binary);
        out << "{\"controllers\": [{\"name\": \"c\", \"buses\": [{\"name\": \"b\", \"units\": [";
        for (size_t i = 0; i < units; ++i)
            out << (i ? "," : "") << "{\"name\": \"u" << i
                << "\", \"inputs\": {\"bytes\": 65536}, \"outputs\": {\"bytes\": 65536}}";
        out << "]}]}]}";
    }
    const size_t image = units * 2 * kMaxUnitBytes;
    const size_t perUnit = 16 * 1024;

    const size_t before = g_live.load();
    g_peak.store(before);
    {
        Simulator sim(LoadSystemFile(path));
        ASSERT_EQ(sim.Units().size(), units);
    }
    const size_t peak = g_peak.load() - before;
    std::remove(path);
    EXPECT_LE(peak, 4 * image + units * perUnit)
        << "peak " << peak << " bytes for " << image << " bytes of images";
    EXPECT_GE(peak, image) << "the images themselves are held";
}

} // namespace
