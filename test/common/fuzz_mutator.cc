/*
 * Implements the fuzzers' shared helpers: input count and seed read from the environment, random
 * bytes, and the mutation rows. Mutator::operator() draws a round count, then in each round picks
 * one row of its table uniformly and applies it in place to its own copy of the input. Rows tied
 * to an offset leave an input too short to reach it unchanged.
 */
#include "common/fuzz_mutator.h"

#include <stdlib.h>
#include <string.h>

namespace qrv_test {

namespace {

// A null name, an unset variable or an empty one all return false so that the caller falls
// through; strtoul with base 0 accepts decimal, 0x hex or leading-0 octal.
bool env_number(const char *name, unsigned long *value)
{
    const char *text = (name != nullptr) ? getenv(name) : nullptr;

    if ((text == nullptr) || (*text == '\0')) {
        return false;
    }
    *value = strtoul(text, nullptr, 0);
    return true;
}

} // namespace

std::string MutatorRandom::bytes(size_t n)
{
    std::string s(n, '\0');
    for (char &c : s) {
        c = (char)below(256);
    }
    return s;
}

unsigned long FuzzInputs(const char *own_variable, unsigned long ci_count)
{
    unsigned long count;

    // The || stops at the first variable that is set, so the fuzzer's own variable wins over the
    // shared one.
    if (env_number(own_variable, &count) || env_number("QRV_TEST_FUZZ_INPUTS", &count)) {
        return count;
    }
    return ci_count;
}

unsigned long FuzzSeed(unsigned long fallback)
{
    unsigned long seed;
    return env_number("QRV_TEST_FUZZ_SEED", &seed) ? seed : fallback;
}

std::string Mutator::operator()(std::string input, MutatorRandom &rng) const
{
    // With max_rounds_ 3 the count is 0 to 3, and 0 returns the input unchanged; each round draws
    // its row anew, so one row can apply twice.
    for (uint64_t n = rng.below(max_rounds_ + 1); n > 0; --n) {
        table_[rng.below(table_.size())](input, rng);
    }
    return input;
}

Mutator::Mutation Mutator::SetByte(size_t offset)
{
    return [offset](std::string &p, MutatorRandom &rng) {
        if (p.size() > offset) {
            p[offset] = (char)rng.below(256);
        }
    };
}

Mutator::Mutation Mutator::FlipBits(size_t offset, uint8_t mask)
{
    return [offset, mask](std::string &p, MutatorRandom &) {
        if (p.size() > offset) {
            p[offset] = (char)(p[offset] ^ mask);
        }
    };
}

Mutator::Mutation Mutator::Truncate()
{
    return [](std::string &p, MutatorRandom &rng) { p.resize(rng.below(p.size() + 1)); };
}

Mutator::Mutation Mutator::Append(size_t max_bytes)
{
    // below(max_bytes) yields 0 to max_bytes - 1, so Append(24) adds at most 23 bytes.
    return
        [max_bytes](std::string &p, MutatorRandom &rng) { p += rng.bytes(rng.below(max_bytes)); };
}

Mutator::Mutation Mutator::AnyByte()
{
    return [](std::string &p, MutatorRandom &rng) {
        if (!p.empty()) {
            p[rng.below(p.size())] = (char)rng.below(256);
        }
    };
}

std::vector<Mutator::Mutation> Mutator::ByteRows()
{
    return {Truncate(), Append(24), AnyByte()};
}

Mutator::Mutation Mutator::SetField(size_t offset, size_t width,
                                    std::function<uint64_t(MutatorRandom &)> value)
{
    return [offset, width, value](std::string &p, MutatorRandom &rng) {
        // For offset 5 and width 4 the input needs at least 9 bytes; a width above 8 also leaves
        // it unchanged.
        if ((width <= sizeof(uint64_t)) && (p.size() >= offset + width)) {
            uint64_t v = value(rng);
            memcpy(&p[offset], &v, width);
        }
    };
}

Mutator::Mutation Mutator::SetFieldFrom(size_t offset, size_t width, std::vector<uint64_t> cases)
{
    return SetField(offset, width, [cases](MutatorRandom &rng) {
        // With 3 cases, picks 0 to 2 take a case and 3 takes a random value, so each case and the
        // random fallback are equally likely.
        uint64_t pick = rng.below(cases.size() + 1);
        return (pick < cases.size()) ? cases[pick] : rng.below(UINT64_MAX);
    });
}

} // namespace qrv_test
