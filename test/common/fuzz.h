/*
 * What the suite's fuzzers share: a seeded generator, the number of inputs
 * of a run, and a table-driven mutator. A fuzzer builds valid inputs of its
 * format, then changes some of them with mutations drawn from a table: the
 * byte mutations that fit any input (cut, grow, overwrite a byte) and its
 * own ones, which know where the format's fields lie.
 *
 *   qrv_test::FuzzRandom rand(qrv_test::fuzz_seed());
 *   std::vector<qrv_test::Mutation> table = qrv_test::byte_mutations();
 *   table.push_back(qrv_test::field_mutation<uint32_t>(5, [](qrv_test::FuzzRandom &r) {
 *       return (uint32_t)r.below(64);
 *   }));
 *   for (unsigned long i = 0; i < qrv_test::fuzz_inputs(); ++i) {
 *       feed(qrv_test::mutate(rand, valid_input(rand), table));
 *   }
 *
 * QRV_TEST_FUZZ_INPUTS sets the number of inputs of every fuzzer (20000 by
 * default, what CI runs; 1000000 or more for a long run), QRV_TEST_FUZZ_SEED
 * the generator's seed.
 */
#ifndef TEST_COMMON_FUZZ_H_
#define TEST_COMMON_FUZZ_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qrv_test {

inline unsigned long fuzz_env_number(const char *name, unsigned long fallback)
{
    const char *value = getenv(name);
    return ((value != nullptr) && (*value != '\0')) ? strtoul(value, nullptr, 0) : fallback;
}

/* Inputs of one run of a fuzzer. */
inline unsigned long fuzz_inputs()
{
    return fuzz_env_number("QRV_TEST_FUZZ_INPUTS", 20000);
}

inline uint64_t fuzz_seed()
{
    return fuzz_env_number("QRV_TEST_FUZZ_SEED", 12345);
}

class FuzzRandom {
public:
    explicit FuzzRandom(uint64_t seed) : rng_(seed) {}

    /* A number in [0, bound). */
    uint64_t below(uint64_t bound)
    {
        return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_);
    }

    std::string bytes(size_t n)
    {
        std::string s(n, '\0');
        for (char &c : s) {
            c = (char)below(256);
        }
        return s;
    }

    void seed(uint64_t value) { rng_.seed(value); }

private:
    std::mt19937_64 rng_;
};

/* One change of an input. */
using Mutation = std::function<void(FuzzRandom &, std::string &)>;

/* Applies between none and max_steps mutations drawn from the table. */
inline std::string mutate(FuzzRandom &rand, std::string input, const std::vector<Mutation> &table,
                          unsigned max_steps = 3)
{
    for (uint64_t n = rand.below(max_steps + 1); n > 0; --n) {
        table[rand.below(table.size())](rand, input);
    }
    return input;
}

/* Mutations that fit any input: cut it anywhere, grow it by up to 24 random
 * bytes, overwrite one byte. */
inline std::vector<Mutation> byte_mutations()
{
    return {
        [](FuzzRandom &r, std::string &s) { s.resize(r.below(s.size() + 1)); },
        [](FuzzRandom &r, std::string &s) { s += r.bytes(r.below(24)); },
        [](FuzzRandom &r, std::string &s) {
            if (!s.empty()) {
                s[r.below(s.size())] = (char)r.below(256);
            }
        },
    };
}

/* Writes a value of the format's field at this offset, when the input
 * reaches that far. */
template <typename T>
Mutation field_mutation(size_t offset, std::function<T(FuzzRandom &)> make)
{
    return [offset, make](FuzzRandom &r, std::string &s) {
        if (s.size() >= offset + sizeof(T)) {
            T value = make(r);
            memcpy(&s[offset], &value, sizeof(T));
        }
    };
}

} // namespace qrv_test

#endif
