// The window the screens share: rounding-error bounds that every centre
// whose exact in-order sum could be the smallest lies within.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "NearestKernels.hpp"

namespace norvane {
namespace {

// The screening window of each row (see below), from the largest centre
// norm: constants per batch, then one pass over the row.
template <class T>
struct ScreenBound {
    static constexpr double u = std::is_same_v<T, float> ? 0x1p-24 : 0x1p-53;
    static constexpr double tiny = std::is_same_v<T, float> ? 0x1p-149 : 0x1p-1074;
    static constexpr double limit = static_cast<double>(std::numeric_limits<T>::max()) / 16.0;
    double g_dot, g_sum, g_norm, underflow, c_max = 0;

    static double gamma(double k, double unit) { return k * unit / (1.0 - k * unit); }

    explicit ScreenBound(const ScreenInputs<T>& in) {
        const double dd = static_cast<double>(in.d);
        g_dot = gamma(dd + 2.0, u);
        g_sum = gamma(dd + 2.0, u) * 1.01 + 4.0 * 0x1p-53;
        underflow = 4.0 * (dd + 2.0) * tiny;
        for (std::int64_t c = 0; c < in.n; ++c) c_max = in.norm[c] > c_max ? in.norm[c] : c_max;
        // The norms were summed in double: |c| may exceed its computed value
        // by that much, and |c|^2 differ from it by twice as much.
        g_norm = gamma(dd + 4.0, 0x1p-53);
        c_max *= 1.0 + 2.0 * g_norm;
    }

    // The row's window in T, rounded up; false when the row must take the
    // exact scan (a value not finite, or bounds that could overflow).
    bool window(const T* x, std::int64_t d, T& out) const {
        // Eight partial sums: the bounds hold for any order, and one chain of
        // d dependent additions would cost as much as the screen of a few
        // dozen centres.
        double part[8] = {};
        std::int64_t j = 0;
        for (; j + 8 <= d; j += 8) {
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) part[k] += static_cast<double>(x[j + k]) * static_cast<double>(x[j + k]);
        }
        for (; j < d; ++j) part[0] += static_cast<double>(x[j]) * static_cast<double>(x[j]);
        const double xn2 = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
        return window_from_norm2(xn2, out);
    }

    // The same from an upper bound on |x|^2.
    bool window_from_norm2(double xn2, T& out) const {
        const double xn = __builtin_sqrt(xn2);
        const double s = (xn + c_max) * (xn + c_max) * 1.01;
        const double e = 2.02 * g_dot * xn * c_max + 4.0 * underflow + 4.0 * u * s + 4.0 * g_norm * s;
        const double w = (2.0 * e + 2.0 * g_sum * s + 4.0 * underflow) * 1.01 + 8.0 * u * s;
        out = static_cast<T>(w);
        if (static_cast<double>(out) < w) out = out * (T(1) + T(4) * static_cast<T>(u));
        // Also false for a NaN or infinite coordinate.
        return s <= limit && w <= limit;
    }
};

}  // namespace
}  // namespace norvane
