/*
 * Walks MessagePack bytes without building objects, to find where the centre block lies in a
 * file's prefix and to check that a document holds just one such block. Both functions at the end
 * run a new Skimmer once over the caller's bytes. Its helpers share one cursor and test the bytes
 * left before moving it; a false return may leave the cursor part way through a value, so the
 * scans give up or first put the cursor back.
 */
#include "MsgpackSkim.hpp"

namespace norvane {

namespace {

// Owns no bytes: the cursor and the key views point into the caller's buffer, which must outlive
// them.
class Skimmer {
public:
    explicit Skimmer(std::string_view s) : p_(s.data()), begin_(s.data()), end_(s.data() + s.size()) {}

    // Stops right after the block's header, so the block itself may run past the end of the input;
    // the caller must compare size with the real file. n_clusters and feature_dim are filled in
    // only when they precede data.
    std::optional<BlockSpan> find_block() {
        std::uint64_t n = 0;
        if (!map_header(n)) return std::nullopt;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string_view key;
            if (!string(key)) return std::nullopt;
            if (key != "cluster_centers") {
                if (!skip(0)) return std::nullopt;
                continue;
            }
            std::uint64_t m = 0;
            if (!map_header(m)) return std::nullopt;
            BlockSpan span;
            for (std::uint64_t k = 0; k < m; ++k) {
                if (!string(key)) return std::nullopt;
                if (key == "n_clusters" || key == "feature_dim") {
                    const char* at = p_;
                    std::uint64_t v = 0;
                    // positive may have consumed bytes of a value it refuses. For d0 ff, which is
                    // -1, it has read both, so the cursor returns to the start and skip passes
                    // over the value as a whole.
                    if (!positive(v) || v > 0x7fffffff) {
                        p_ = at;
                        if (!skip(0)) return std::nullopt;
                        continue;
                    }
                    (key == "n_clusters" ? span.n_clusters : span.feature_dim) = static_cast<std::int64_t>(v);
                    continue;
                }
                if (key == "data") {
                    // header is the offset of the type byte and body that of the first data byte:
                    // for bin 32 they are 5 apart. The file reader uses both to rewrite the length
                    // as empty.
                    span.header = static_cast<std::size_t>(p_ - begin_);
                    std::uint64_t size = 0;
                    if (!bytes_header(size)) return std::nullopt;
                    span.body = static_cast<std::size_t>(p_ - begin_);
                    span.size = static_cast<std::size_t>(size);
                    return span;
                }
                if (!skip(0)) return std::nullopt;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    bool single_block() {
        std::uint64_t n = 0;
        int centres = 0, data = 0;
        if (!map_header(n)) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string_view key;
            if (!string(key)) return false;
            if (key != "cluster_centers") {
                if (!skip(0)) return false;
                continue;
            }
            ++centres;
            std::uint64_t m = 0;
            if (!map_header(m)) return false;
            for (std::uint64_t k = 0; k < m; ++k) {
                if (!string(key)) return false;
                // The scan goes on after a match so that a repeated key is counted too; with two
                // blocks it would be unclear which one a decoded map holds.
                data += key == "data";
                if (!skip(0)) return false;
            }
        }
        return p_ == end_ && centres == 1 && data == 1;
    }

private:
    const char* p_;
    const char* begin_;
    const char* end_;

    bool take(std::size_t k, std::uint64_t& v) {
        if (static_cast<std::size_t>(end_ - p_) < k) return false;
        v = 0;
        // Big-endian: 01 02 gives 258. The cast stops a signed char holding 0x80 from spreading
        // its sign bit over the higher bytes.
        for (std::size_t i = 0; i < k; ++i) v = v << 8 | static_cast<std::uint8_t>(p_[i]);
        p_ += k;
        return true;
    }
    bool advance(std::uint64_t k) {
        // Compares with what is left instead of forming p_ + k first, which could point past the
        // buffer.
        if (static_cast<std::uint64_t>(end_ - p_) < k) return false;
        p_ += k;
        return true;
    }
    // A non-negative integer in any of MessagePack's integer forms.
    bool positive(std::uint64_t& v) {
        std::uint64_t t = 0;
        if (!take(1, t)) return false;
        if (t <= 0x7f) return v = t, true;
        switch (t) {
            // Signed and unsigned forms of a width are read alike, and a set top bit in the signed
            // one means negative: d1 ff fe reads as 0xfffe, not below 0x8000, and is refused.
            case 0xcc: case 0xd0: if (!take(1, v)) return false; return t == 0xcc || v < 0x80;
            case 0xcd: case 0xd1: if (!take(2, v)) return false; return t == 0xcd || v < 0x8000;
            case 0xce: case 0xd2: if (!take(4, v)) return false; return t == 0xce || v < 0x80000000u;
            case 0xcf: case 0xd3: if (!take(8, v)) return false; return t == 0xcf || v < (1ull << 63);
            default: return false;
        }
    }

    bool map_header(std::uint64_t& n) {
        std::uint64_t t = 0;
        if (!take(1, t)) return false;
        if ((t & 0xf0) == 0x80) return n = t & 0x0f, true;
        if (t == 0xde) return take(2, n);
        if (t == 0xdf) return take(4, n);
        return false;
    }
    bool string(std::string_view& s) {
        std::uint64_t t = 0, n = 0;
        if (!take(1, t)) return false;
        if ((t & 0xe0) == 0xa0) n = t & 0x1f;
        else if (!((t == 0xd9 && take(1, n)) || (t == 0xda && take(2, n)) || (t == 0xdb && take(4, n))))
            return false;
        const char* start = p_;
        if (!advance(n)) return false;
        s = {start, static_cast<std::size_t>(n)};
        return true;
    }
    // str or bin, as the whole-document reader accepts the block
    bool bytes_header(std::uint64_t& n) {
        std::uint64_t t = 0;
        if (!take(1, t)) return false;
        if ((t & 0xe0) == 0xa0) return n = t & 0x1f, true;
        switch (t) {
            case 0xc4: case 0xd9: return take(1, n);
            case 0xc5: case 0xda: return take(2, n);
            case 0xc6: case 0xdb: return take(4, n);
            default: return false;
        }
    }
    bool skip(int depth) {
        // Bounds the recursion, so deep nesting ends the scan instead of exhausting the stack.
        if (depth > 64) return false;
        std::uint64_t t = 0, n = 0;
        if (!take(1, t)) return false;
        if (t <= 0x7f || t >= 0xe0 || (t >= 0xc0 && t <= 0xc3)) return true;  // small ints, nil, bool
        if ((t & 0xf0) == 0x80 || (t & 0xf0) == 0x90) {                       // fixmap, fixarray
            // A map entry is two values: 82 means two pairs, so four values to skip.
            n = (t & 0x0f) * ((t & 0xf0) == 0x80 ? 2 : 1);
        } else if ((t & 0xe0) == 0xa0) {
            return advance(t & 0x1f);
        } else {
            switch (t) {
                case 0xc4: case 0xd9: return take(1, n) && advance(n);
                case 0xc5: case 0xda: return take(2, n) && advance(n);
                case 0xc6: case 0xdb: return take(4, n) && advance(n);
                // The extra byte is the extension's type; the fixed sizes below include it, so d8
                // with 16 data bytes advances 17.
                case 0xc7: return take(1, n) && advance(n + 1);
                case 0xc8: return take(2, n) && advance(n + 1);
                case 0xc9: return take(4, n) && advance(n + 1);
                case 0xca: case 0xce: case 0xd2: return advance(4);
                case 0xcb: case 0xcf: case 0xd3: return advance(8);
                case 0xcc: case 0xd0: return advance(1);
                case 0xcd: case 0xd1: return advance(2);
                case 0xd4: return advance(2);
                case 0xd5: return advance(3);
                case 0xd6: return advance(5);
                case 0xd7: return advance(9);
                case 0xd8: return advance(17);
                case 0xdc: if (!take(2, n)) return false; break;
                case 0xdd: if (!take(4, n)) return false; break;
                case 0xde: if (!take(2, n)) return false; n *= 2; break;
                case 0xdf: if (!take(4, n)) return false; n *= 2; break;
                default: return false;
            }
        }
        // Each element takes at least one byte, so a huge declared count ends as soon as the input
        // runs out.
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!skip(depth + 1)) return false;
        }
        return true;
    }
};

}  // namespace

std::optional<BlockSpan> find_centre_block(std::string_view prefix) { return Skimmer(prefix).find_block(); }

bool single_centre_block(std::string_view document) { return Skimmer(document).single_block(); }

}  // namespace norvane
