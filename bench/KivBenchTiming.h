// The benchmarks' own timer, the same on every target (Google Benchmark is there for the
// host only). Each figure is the median of samples; a sample is one batch of calls lasting
// a few milliseconds. Two figures compared are measured in alternating samples, so that a
// change of the machine's load meets both alike, and their ratio is the median of the
// samples' ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace kivbench {

using Clock = std::chrono::steady_clock;

constexpr double kSampleNs = 4e6; // one sample: about 4 ms of calls
constexpr int kSamples = 31;

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <class F> double NsPerCall(F& f, long n) {
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(n);
}

// The number of calls that makes one sample last about kSampleNs (after a warm-up).
template <class F> long BatchFor(F& f) {
    for (long n = 1;; n *= 4) {
        const double ns = NsPerCall(f, n);
        if (ns * static_cast<double>(n) >= kSampleNs / 8 || n >= (1L << 24))
            return std::max(1L, static_cast<long>(kSampleNs / std::max(ns, 1.0)));
    }
}

struct Timing {
    double ns; // median per call
};

// after() runs between samples, outside the timed calls.
template <class F, class After> Timing TimeOne(F& f, After& after) {
    const long n = BatchFor(f);
    after();
    std::vector<double> s;
    for (int i = 0; i < kSamples; ++i) {
        s.push_back(NsPerCall(f, n));
        after();
    }
    return {Median(s)};
}

struct SideBySide {
    double a, b, ratio; // medians: per call of each, and of a / b per sample pair
};

template <class A, class B, class After> SideBySide TimeSideBySide(A& a, B& b, After& after) {
    const long na = BatchFor(a), nb = BatchFor(b);
    after();
    std::vector<double> sa, sb, ratio;
    for (int i = 0; i < kSamples; ++i) {
        sa.push_back(NsPerCall(a, na));
        after();
        sb.push_back(NsPerCall(b, nb));
        after();
        ratio.push_back(sa.back() / sb.back());
    }
    return {Median(sa), Median(sb), Median(ratio)};
}

} // namespace kivbench
