/*
 * What the fuzzers share: a seeded source of draws, the input count and
 * seed from the environment, and a table-driven mutator that applies up to
 * three rows of a table of mutations to a byte string (an input made valid
 * first, so that mutations land behind the first checks). A table holds the
 * rows that fit any input (Mutator::ByteRows) and the format's own, which
 * know where its fields lie.
 *
 *   qrv_test::MutatorRandom rng(qrv_test::FuzzSeed());
 *   qrv_test::Mutator mutate({qrv_test::Mutator::SetByte(0),
 *                             qrv_test::Mutator::Truncate(),
 *                             qrv_test::Mutator::SetField(1, 4, tid)});
 *   for (unsigned long i = 0; i < qrv_test::FuzzInputs("QRV_TEST_X_FUZZ_INPUTS"); ++i) {
 *       feed(mutate(valid_input(rng), rng));
 *   }
 *
 * Outside CI a fuzzer runs at least 10^6 inputs: QRV_TEST_FUZZ_INPUTS sets
 * the count of every fuzzer, a fuzzer's own variable its count alone, and
 * QRV_TEST_FUZZ_SEED the seed.
 */
#ifndef TEST_COMMON_FUZZ_MUTATOR_H_
#define TEST_COMMON_FUZZ_MUTATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qrv_test {

/* Draws of one seeded generator: the same seed gives the same inputs. */
class MutatorRandom {
public:
    explicit MutatorRandom(uint64_t seed = 0) : engine_(seed) {}

    void seed(uint64_t seed) { engine_.seed(seed); }
    /* Uniform in [0, bound). */
    uint64_t below(uint64_t bound)
    {
        return std::uniform_int_distribution<uint64_t>(0, bound - 1)(engine_);
    }
    std::string bytes(size_t n);

private:
    std::mt19937_64 engine_;
};

/* The count of inputs: the fuzzer's own variable (null: none), else
 * QRV_TEST_FUZZ_INPUTS, else ci_count. */
unsigned long FuzzInputs(const char *own_variable = nullptr, unsigned long ci_count = 20000);
/* QRV_TEST_FUZZ_SEED, else fallback. */
unsigned long FuzzSeed(unsigned long fallback = 12345);

class Mutator {
public:
    /* One row: changes the input in place, drawing what it needs. */
    using Mutation = std::function<void(std::string &, MutatorRandom &)>;

    explicit Mutator(std::vector<Mutation> table, unsigned max_rounds = 3)
        : table_(std::move(table)), max_rounds_(max_rounds)
    {}

    /* 0 to max_rounds rows, each drawn from the table. */
    std::string operator()(std::string input, MutatorRandom &rng) const;

    /* The byte at offset gets any value. */
    static Mutation SetByte(size_t offset);
    /* The bits of mask flip in the byte at offset. */
    static Mutation FlipBits(size_t offset, uint8_t mask);
    /* The input is cut anywhere, to empty at the most. */
    static Mutation Truncate();
    /* Up to max_bytes - 1 random bytes are added at the end. */
    static Mutation Append(size_t max_bytes);
    /* Any byte of the input gets any value. */
    static Mutation AnyByte();
    /* The rows that fit any input: cut it anywhere, grow it by up to 23
     * random bytes, give any byte any value. */
    static std::vector<Mutation> ByteRows();
    /* width bytes (at most 8) at offset get the low bytes of value(), in
     * host order, when the input is long enough to hold them. */
    static Mutation SetField(size_t offset, size_t width,
                             std::function<uint64_t(MutatorRandom &)> value);
    /* The same, with a value from a table of cases or any value. */
    static Mutation SetFieldFrom(size_t offset, size_t width, std::vector<uint64_t> cases);

private:
    std::vector<Mutation> table_;
    unsigned max_rounds_;
};

} // namespace qrv_test

#endif
