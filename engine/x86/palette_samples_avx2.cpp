// Palette samples with AVX2 and FMA: the exponentials and weighted means of four samples side by
// side, the windows of eight samples for the AVX-512 batches, and the colour bins of four samples
// at a time.
#include <cstdint>
#include <cstring>

#include "engine/x86/palette_samples_tpl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// Four lanes: floats and 32-bit integers in SSE registers, their doubles in AVX registers.
struct Avx2 {
    // The template kernels step four samples per iteration and index the cell-major batch arrays
    // in strides of four.
    static constexpr std::size_t lanes = 4;
    using Floats = __m128;
    using Doubles = __m256d;
    using Ints = __m128i;
    using Mask = __m256d;  // all bits set in the lanes that compare true

    static Floats load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Floats v) { _mm_storeu_ps(p, v); }
    static void store(std::int32_t* p, Ints v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static Floats set(float v) { return _mm_set1_ps(v); }
    static Doubles set(double v) { return _mm256_set1_pd(v); }
    static Ints set(int v) { return _mm_set1_epi32(v); }
    // Broadcasts a 64-bit pattern reinterpreted as double, so the fast_exp constants enter bit for
    // bit rather than through a decimal literal.
    static Doubles bits(std::uint64_t v) { return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(v))); }
    static Doubles widen(Floats v) { return _mm256_cvtps_pd(v); }
    static Floats narrow(Doubles v) { return _mm256_cvtpd_ps(v); }
    static Ints truncate(Doubles v) { return _mm256_cvttpd_epi32(v); }

    static Floats mul(Floats a, Floats b) { return _mm_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm_div_ps(a, b); }
    static Floats at_least(Floats a, Floats b) { return _mm_cmpge_ps(a, b); }
    // Packs the sign bit of each lane into an int, bit j for lane j, so callers test lanes with
    // shifts.
    static int lanes_set(Floats mask) { return _mm_movemask_ps(mask); }
    // Truncation of v clamped to 0..top, NaN to 0.
    static Ints bin_of(Floats v, float top) {
        // NaN and values at or below zero fail the ordered greater-than and are zeroed by the AND;
        // min caps the rest at top. Example with top 15: 17.3 gives 15, 3.9 gives 3 and -2 gives
        // 0. A NaN lane, which min turns into top, is then zeroed.
        const __m128 positive = _mm_cmpgt_ps(v, _mm_setzero_ps());
        return _mm_cvttps_epi32(_mm_and_ps(_mm_min_ps(v, _mm_set1_ps(top)), positive));
    }
    // Lanes whose exponent and top mantissa bits lie above `top`.
    static int above_top(Floats x, int top) {
        // Shifting by 20 and masking with 0x7ff keeps bits 20 to 30, the eight exponent bits and
        // the top three mantissa bits, without the sign, so magnitude alone decides. Example with
        // top 0x42a: 88.0f is 0x42b00000, giving 0x42b, so it is flagged; -88.0f gives the same.
        // Infinity gives 0x7f8 and NaN at least that, so both are flagged too.
        const __m128i high = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(x), 20), _mm_set1_epi32(0x7ff));
        return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(high, _mm_set1_epi32(top))));
    }

    static Doubles add(Doubles a, Doubles b) { return _mm256_add_pd(a, b); }
    static Doubles sub(Doubles a, Doubles b) { return _mm256_sub_pd(a, b); }
    static Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
    static Doubles div(Doubles a, Doubles b) { return _mm256_div_pd(a, b); }
    static Doubles min(Doubles a, Doubles b) { return _mm256_min_pd(a, b); }
    static Doubles max(Doubles a, Doubles b) { return _mm256_max_pd(a, b); }
    static Doubles sqrt(Doubles v) { return _mm256_sqrt_pd(v); }
    // Clears the sign bit by and-not with -0.0, whose only set bit is the sign.
    static Doubles abs(Doubles v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
    static Doubles floor(Doubles v) { return _mm256_floor_pd(v); }
    // XORs the sign bit of sign_of into v, negating v in the lanes where sign_of is negative, -0.0
    // included.
    static Doubles flip_sign(Doubles v, Doubles sign_of) {
        return _mm256_xor_pd(v, _mm256_and_pd(sign_of, _mm256_set1_pd(-0.0)));
    }
    static Doubles fmadd(Doubles a, Doubles b, Doubles c) { return _mm256_fmadd_pd(a, b, c); }
    static Doubles fmsub(Doubles a, Doubles b, Doubles c) { return _mm256_fmsub_pd(a, b, c); }
    static Doubles power(Doubles z) {
        // After the shift constant is added, the low bits of z's integer pattern hold k. The table
        // index is k mod 32, and k << 47 carries bit 5 of k and above into the exponent field from
        // bit 52 up, so the add scales the entry by whole powers of two.
        const __m256i k = _mm256_castpd_si256(z);
        const __m256i index = _mm256_and_si256(k, _mm256_set1_epi64x(31));
        // Gather scale 8 reads one 64-bit table entry per lane index.
        const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(fast_exp::table), index, 8);
        return _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(k, 47)));
    }

    // Ordered predicates: a NaN lane compares false in each of these five.
    static Mask equal(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static Mask greater(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static Mask less(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Mask at_least(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static Mask at_most(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
    static Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
    // The operands are swapped on purpose: and-not clears the bits of its first operand, so
    // passing b first gives a and not b.
    static Mask but_not(Mask a, Mask b) { return _mm256_andnot_pd(b, a); }
    static int lanes_set(Mask m) { return _mm256_movemask_pd(m); }
    // True when all four double lanes have their sign bit set, that is, when every lane takes
    // part.
    static bool every(Mask m) { return _mm256_movemask_pd(m) == 0xf; }
    // Picks yes in lanes whose mask sign bit is set and no elsewhere.
    static Doubles blend(Mask m, Doubles no, Doubles yes) { return _mm256_blendv_pd(no, yes, m); }

    static Ints add(Ints a, Ints b) { return _mm_add_epi32(a, b); }
    // Keeps the low 32 bits of each product.
    static Ints mul(Ints a, Ints b) { return _mm_mullo_epi32(a, b); }
    // Zeroes the integer lanes where the float mask is clear and keeps them where it is all ones.
    static Ints keep(Ints v, Floats mask) { return _mm_and_si128(v, _mm_castps_si128(mask)); }

    static Mask members(const std::uint32_t* member) {
        // Each member word is 0 or all ones as the collect kernels write them; sign extension to
        // 64 bits turns it into a full double-lane mask.
        const __m128i lanes_taken = _mm_loadu_si128(reinterpret_cast<const __m128i*>(member));
        return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(lanes_taken));
    }
    static void load_channels(const Lab* samples, Floats& L, Floats& a, Floats& b) {
        // Each Lab holds L, a, b and alpha in that order, so four loads give one sample per
        // register. The transpose then leaves one channel per register, lane j for sample j; alpha
        // is read only to fill the transpose.
        L = load(&samples[0].L);
        a = load(&samples[1].L);
        b = load(&samples[2].L);
        Floats alpha = load(&samples[3].L);
        _MM_TRANSPOSE4_PS(L, a, b, alpha);
        (void)alpha;
    }
    static void store_means(Floats L, Floats a, Floats b, Floats alpha, Lab* means) {
        // The inverse of load_channels: the transpose turns four channel registers into four
        // samples, one Lab per register.
        _MM_TRANSPOSE4_PS(L, a, b, alpha);
        store(&means[0].L, L);
        store(&means[1].L, a);
        store(&means[2].L, b);
        store(&means[3].L, alpha);
    }
};

// Arguments on which exponentials built another way round differently from the fast one.
constexpr std::uint32_t exp_probes[] = {0xbf80019e, 0xbf800399, 0xbf80052a, 0xbf800d24, 0xbfbef467, 0xbfcc3f19,
                                        0xbffa86aa, 0xc134b202, 0xc24a5f68, 0xc27c65d9, 0x00000000, 0x80000000,
                                        0xbe99999a, 0xc0a00000, 0xc2aeac4f, 0x3f000000};

// Edge replication: offsets past either side read the nearest edge row or column. Example with
// last 9: -2 gives 0, 11 gives 9 and 5 stays 5.
std::int64_t clamped(std::int64_t v, std::int64_t last) {
    if (v < 0) return 0;
    return v > last ? last : v;
}

// Cells of lanes j and j + 4 in the low and high halves.
inline __m256 load_cell_pair(const Lab& low, const Lab& high) {
    // _mm256_set_m128 takes the high half first, so low lands in lanes 0 to 3.
    return _mm256_set_m128(_mm_loadu_ps(&high.L), _mm_loadu_ps(&low.L));
}

// Four registers of cell pairs turned into the channels of eight lanes, as _MM_TRANSPOSE4_PS in
// each half.
inline void transpose_pairs(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    // Unpacks and shuffles work within each 128-bit half, so the two halves transpose
    // independently. With inputs built by load_cell_pair from lanes (0,4), (1,5), (2,6) and (3,7),
    // r0 ends with L of lanes 0 to 7 in order, r1 with a, r2 with b and r3 with alpha.
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// collect_windows for eight samples, one instance per radius so every loop has a fixed length.
template <int r>
void collect8(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y, WindowBatch& batch) {
    constexpr std::size_t lanes = 8;
    constexpr int side = 2 * r + 1;
    const std::int64_t last_x = filter.width - 1;
    const std::int64_t last_y = filter.height - 1;
    const Lab* rows[lanes][side];
    std::int64_t columns[lanes][side];
    // Row pointers and clamped columns are worked out once per lane and offset, so each window
    // read below is two lookups. Rows and columns clamp independently, so offsets beyond a corner
    // read the corner cell.
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (int d = 0; d < side; ++d) {
            rows[lane][d] = filter.lattice + clamped(y[lane] + d - r, last_y) * filter.width;
            columns[lane][d] = clamped(x[lane] + d - r, last_x);
        }
    }
    // Returns the cell of a lane at window offset (dy, dx); offset (r, r) is the sample itself.
    const auto cell = [&rows, &columns](std::size_t lane, int dy, int dx) -> const Lab& {
        return rows[lane][dy][columns[lane][dx]];
    };
    __m256 centre_L = load_cell_pair(cell(0, r, r), cell(4, r, r));
    __m256 centre_a = load_cell_pair(cell(1, r, r), cell(5, r, r));
    __m256 centre_b = load_cell_pair(cell(2, r, r), cell(6, r, r));
    __m256 centre_alpha = load_cell_pair(cell(3, r, r), cell(7, r, r));
    transpose_pairs(centre_L, centre_a, centre_b, centre_alpha);
    const __m256 opaque_limit = _mm256_set1_ps(StructureFilter::opaque_alpha);
    // Signalling ordered comparison: a NaN alpha counts as not opaque.
    const __m256 centre_opaque = _mm256_cmp_ps(centre_alpha, opaque_limit, _CMP_GT_OS);
    const __m256 range = _mm256_set1_ps(filter.range_factor);
    const __m256 all_set = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    // k walks the cells row by row, matching the order of filter.spatial and of the batch arrays.
    std::size_t k = 0;
    for (int dy = 0; dy < side; ++dy) {
        for (int dx = 0; dx < side; ++dx, ++k) {
            __m256 cell_L = load_cell_pair(cell(0, dy, dx), cell(4, dy, dx));
            __m256 cell_a = load_cell_pair(cell(1, dy, dx), cell(5, dy, dx));
            __m256 cell_b = load_cell_pair(cell(2, dy, dx), cell(6, dy, dx));
            __m256 cell_alpha = load_cell_pair(cell(3, dy, dx), cell(7, dy, dx));
            transpose_pairs(cell_L, cell_a, cell_b, cell_alpha);
            // The batch arrays are cell-major, eight floats per cell; the aligned stores need each
            // array to be 32-byte aligned.
            const std::size_t at = k * lanes;
            const __m256 dl = _mm256_sub_ps(cell_L, centre_L);
            const __m256 da = _mm256_sub_ps(cell_a, centre_a);
            const __m256 db = _mm256_sub_ps(cell_b, centre_b);
            const __m256 distance =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dl, dl), _mm256_mul_ps(da, da)), _mm256_mul_ps(db, db));
            // Stores spatial[k] minus range_factor times the squared Lab distance to the centre.
            // For the centre cell the distance is 0, leaving spatial[k] alone.
            _mm256_store_ps(batch.weight + at,
                            _mm256_sub_ps(_mm256_set1_ps(filter.spatial[k]), _mm256_mul_ps(distance, range)));
            _mm256_store_ps(batch.L + at, cell_L);
            _mm256_store_ps(batch.a + at, cell_a);
            _mm256_store_ps(batch.b + at, cell_b);
            _mm256_store_ps(batch.alpha + at, cell_alpha);
            // XOR followed by XOR with all ones tests whether the two opacity flags are equal: a
            // lane takes part when the cell and its centre are both above opaque_alpha or both
            // not. Example: an opaque centre and a translucent cell give 1 xor 0 = 1, inverted to
            // 0, so the cell is not a member.
            const __m256 member = _mm256_xor_ps(
                _mm256_xor_ps(_mm256_cmp_ps(cell_alpha, opaque_limit, _CMP_GT_OS), centre_opaque), all_set);
            _mm256_store_si256(reinterpret_cast<__m256i*>(batch.member + at), _mm256_castps_si256(member));
        }
    }
}

}  // namespace

void collect_windows8_avx2(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y,
                           WindowBatch& batch) {
    // Any radius other than 1, 2 or 3 takes the radius-4 instance, whose window is nine by nine.
    switch (filter.radius) {
        case 1:
            return collect8<1>(filter, x, y, batch);
        case 2:
            return collect8<2>(filter, x, y, batch);
        case 3:
            return collect8<3>(filter, x, y, batch);
        default:
            return collect8<4>(filter, x, y, batch);
    }
}

bool exp_matches_library_avx2() {
    // Each probe is compared bit for bit on lane 0 of the fast path alone, without the
    // large-argument fallback. Because of memcmp, signed zeros and NaN patterns count, and the
    // first mismatch returns false.
    for (const std::uint32_t bits : exp_probes) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        // _mm_store_ps needs this 16-byte alignment.
        alignas(16) float got[4];
        _mm_store_ps(got, fast_exponential<Avx2>(_mm_set1_ps(x)));
        const float want = ::expf(x);
        if (std::memcmp(&got[0], &want, sizeof want) != 0) return false;
    }
    return true;
}

// count must be a multiple of four; there is no scalar tail.
void exponentials_avx2(float* values, std::size_t count) { fast_exponentials<Avx2>(values, count); }

void weighted_means_avx2(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    // Reads filter.cells cells of the batch, four lanes each, and writes four means.
    lane_weighted_means<Avx2>(filter, batch, means);
}

void histogram_bins_avx2(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    // Samples past the last full group of four go through histogram_bin one at a time.
    lane_histogram_bins<Avx2>(samples, n, bins);
}

}  // namespace qvl::x86
