/*
 * Checks the stats tree writer and reader. A fixed three-node tree of two counter classes is
 * written to binary and compared byte for byte with a hand-built stream, written as indented text,
 * and read back to give identical output. Name rules are checked when nodes are made. The reader
 * is fed truncated, out-of-range, deeply nested and randomly damaged streams and must return an
 * error code each time. Trees returned by stats_deserialize are released with qrv_stats_free.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>

#include "qrv/core/global_opts.h"
#include "stats_tree.h"

namespace {

QRV_STATS_CLASS_DEFINE(class_a, "cls_a", 4, "c0", "c1", "c2", "c3");

QRV_STATS_CLASS_DEFINE(class_b, "b", 5, "x0", "x1", "x2", "x3", "x4");

/* root (0, 65535, 65536, 2^32) with two children: "kid" of the class of five
 * counters, and "k2" with every counter 0. */
void build_sample(stats_tree &tree)
{
    // The values sit on both sides of 16 bits (65535, 65536) and above 32 bits (1ull << 32), so
    // each width the writer may choose is exercised.
    qrv_stats_node_t *root = tree.add(&class_a, nullptr, "root", {0, 65535, 65536, 1ull << 32});
    tree.add(&class_b, root, "kid", {1, 0, 0, 0, 0x1234});
    tree.add(&class_a, root, "k2", {});
}

// Each int is cast to char, so 0xff becomes the byte 255 whatever the sign of char.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s.push_back((char)v);
    }
    return s;
}

// Byte-exact expected stream for build_sample's tree; later tests also read it back and cut or
// damage it.
std::string sample_binary()
{
    return bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}) +
           /* classes in order of first appearance */
           bytes({5}) + "cls_a" + bytes({4, 0, 0, 0}) + bytes({2}) + "c0" + bytes({2}) + "c1" +
           bytes({2}) + "c2" + bytes({2}) + "c3" + bytes({1}) + "b" + bytes({5, 0, 0, 0}) +
           bytes({2}) + "x0" + bytes({2}) + "x1" + bytes({2}) + "x2" + bytes({2}) + "x3" +
           bytes({2}) + "x4" +
           /* root: codes 0, 1, 2, 3 */
           bytes({0, 4}) + "root" + bytes({0xE4}) + bytes({0xff, 0xff}) + bytes({0, 0, 1, 0}) +
           bytes({0, 0, 0, 0, 1, 0, 0, 0}) +
           /* kid: five counters take two descriptor bytes */
           bytes({1, 3}) + "kid" + bytes({0x01, 0x01}) + bytes({1, 0}) + bytes({0x34, 0x12}) +
           bytes({0xff}) + bytes({0, 2}) + "k2" + bytes({0}) + bytes({0xff}) + bytes({0xff});
}

} // namespace

TEST(StatsSerialize, BinaryIsByteExact)
{
    stats_tree tree;
    build_sample(tree);
    EXPECT_EQ(sample_binary(), stats_serialize(tree.root(), QRV_STATS_SERIALIZE_BINARY));
}

TEST(StatsSerialize, Text)
{
    stats_tree tree;
    build_sample(tree);
    // The class name directly prefixes the node name, and each depth adds two spaces. 1ull << 32
    // prints as 4294967296 and 0x1234 as 4660.
    EXPECT_EQ("cls_aroot:\n"
              "  c0: 0\n  c1: 65535\n  c2: 65536\n  c3: 4294967296\n"
              "  bkid:\n"
              "    x0: 1\n    x1: 0\n    x2: 0\n    x3: 0\n    x4: 4660\n"
              "  cls_ak2:\n"
              "    c0: 0\n    c1: 0\n    c2: 0\n    c3: 0\n",
              stats_serialize(tree.root(), 0));
}

/* Only the selected child lists are written. */
TEST(StatsSerialize, InactiveChildrenOnRequest)
{
    stats_tree tree;
    qrv_stats_node_t *root = tree.add(&class_b, nullptr, "r");
    // gone is made as a separate root and then linked into root's inactive child list, so root has
    // one child in each list.
    qrv_stats_node_t *gone = tree.add(&class_b, nullptr, "gone");
    tree.add(&class_b, root, "here");
    list_insert_before(&root->children[QRV_STATS_INACTIVE_CHILDREN], &gone->list);

    std::string active   = stats_serialize(root, 0);
    // The flag keeps its spelling as defined; with it only the inactive list is written, so here
    // is left out.
    std::string inactive = stats_serialize(root, QRV_STATS_SERIALIZE_INACTVIVE);
    EXPECT_NE(std::string::npos, active.find("bhere:"));
    EXPECT_EQ(std::string::npos, active.find("bgone:"));
    EXPECT_NE(std::string::npos, inactive.find("bgone:"));
    EXPECT_EQ(std::string::npos, inactive.find("bhere:"));
}

/* What the reader builds writes the same bytes and the same text again. */
TEST(StatsSerialize, RoundTripIsIdentical)
{
    stats_tree tree;
    build_sample(tree);
    qrv_stats_node_t *copy;

    ASSERT_EQ(QRV_OK, stats_deserialize(sample_binary(), &copy));
    EXPECT_EQ(sample_binary(), stats_serialize(copy, QRV_STATS_SERIALIZE_BINARY));
    // The text comparison also checks names and values through the reader, not just the bytes.
    EXPECT_EQ(stats_serialize(tree.root(), 0), stats_serialize(copy, 0));
    qrv_stats_free(copy);
}

TEST(StatsSerialize, FailedWriteIsAnError)
{
    stats_tree tree;
    build_sample(tree);
    // The stream is 16 bytes and unbuffered, so the first write past the first 16 bytes of the
    // stream fails at once and must become an IO error.
    char small[16];
    FILE *stream = fmemopen(small, sizeof(small), "w");
    setvbuf(stream, nullptr, _IONBF, 0);
    EXPECT_EQ(QRV_ERR_IO_ERROR,
              qrv_stats_serialize(stream, tree.root(), QRV_STATS_SERIALIZE_BINARY));
    fclose(stream);
}

TEST(StatsNames, CheckedWhenANodeIsMade)
{
    struct {
        const char *name;
        qrv_error_t status;
        const char *message;
    } cases[] = {
        {"", QRV_OK, ""},
        {"abc_XYZ_09", QRV_OK, ""},
        {"a234567890123456789012345678901", QRV_OK, ""},
        {"a2345678901234567890123456789012", QRV_ERR_INVALID_PARAM, "is too long (32)"},
        {"ab-c", QRV_ERR_INVALID_PARAM, "contains invalid character at offset 2"},
        {"tx bytes", QRV_ERR_INVALID_PARAM, "contains invalid character at offset 2"},
    };
    // Messages go to stdout and are captured; an empty expected message always matches.
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.status, qrv_stats_name_check(c.name)) << c.name;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
    }
}

namespace {

struct HostileCase {
    const char *name;
    std::string input;
    qrv_error_t status;
};

// Writes the value little-endian, lowest byte first.
std::string u32(uint32_t v)
{
    return bytes(
        {(int)(v & 0xff), (int)((v >> 8) & 0xff), (int)((v >> 16) & 0xff), (int)(v >> 24)});
}

/* A header and one class "n" without counters. */
std::string one_class()
{
    // The first word is the version, as "version 2" below shows, and the fourth is the class
    // count; one class named "n" with 0 counters follows.
    return u32(1) + u32(0) + u32(0) + u32(1) + bytes({1}) + "n" + u32(0);
}

std::string depth_bomb(unsigned depth)
{
    std::string s = one_class();
    for (unsigned i = 0; i < depth; ++i) {
        // No closing bytes follow, so each node nests inside the previous one.
        s += bytes({0, 0}); /* class 0, empty name, then a child... */
    }
    return s;
}

} // namespace

/* Bytes from files and the network: each refused cleanly, nothing read or
 * written out of bounds, the stack never exhausted. */
TEST(StatsDeserialize, RefusesHostileInput)
{
    std::vector<HostileCase> cases = {
        {"empty", "", QRV_ERR_NO_ELEM},
        {"short header", u32(1) + u32(0), QRV_ERR_MESSAGE_TRUNCATED},
        {"version 2", u32(2) + u32(0) + u32(0) + u32(0), QRV_ERR_UNSUPPORTED},
        {"255 classes", u32(1) + u32(0) + u32(0) + u32(255), QRV_ERR_OUT_OF_RANGE},
        {"huge counter count", u32(1) + u32(0) + u32(0) + u32(1) + bytes({0}) + u32(0x80000000u),
         QRV_ERR_OUT_OF_RANGE},
        {"class id out of range", one_class() + bytes({1, 0, 0xff}), QRV_ERR_OUT_OF_RANGE},
        {"child class id out of range", one_class() + bytes({0, 0, 7, 0, 0xff, 0xff}),
         QRV_ERR_OUT_OF_RANGE},
        {"name too long", one_class() + bytes({0, 31}) + std::string(31, 'x') + bytes({0xff}),
         QRV_ERR_OUT_OF_RANGE},
        {"misplaced sentinel", one_class() + bytes({0xff}), QRV_ERR_NO_MESSAGE},
        {"depth bomb", depth_bomb(1000000), QRV_ERR_OUT_OF_RANGE},
        {"no root", one_class(), QRV_ERR_MESSAGE_TRUNCATED},
        {"missing sentinel", one_class() + bytes({0, 0}), QRV_ERR_MESSAGE_TRUNCATED},
        {"value cut",
         one_class().substr(0, 16) + bytes({0}) + u32(1) + bytes({1}) + "c" +
             bytes({0, 0, 3, 1, 2, 3}),
         QRV_ERR_MESSAGE_TRUNCATED},
    };

    qrv_log_level_t saved     = qrv_global_opts.log_level;
    // Raises the log level so thousands of refusals don't flood the output; the saved level is
    // restored at the end.
    qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL;
    for (const HostileCase &c : cases) {
        qrv_stats_node_t *root = nullptr;
        EXPECT_EQ(c.status, stats_deserialize(c.input, &root)) << c.name;
    }

    /* a nesting that is deep but within bounds reads */
    qrv_stats_node_t *root;
    // QRV_STATS_DEPTH_MAX levels are each closed by one 0xff, so the deepest allowed nesting must
    // read successfully.
    std::string deep = depth_bomb(QRV_STATS_DEPTH_MAX) + std::string(QRV_STATS_DEPTH_MAX, '\xff');
    EXPECT_EQ(QRV_OK, stats_deserialize(deep, &root));
    qrv_stats_free(root);

    /* every prefix of a good stream comes up short; only the whole reads */
    std::string good = sample_binary();
    // Every proper prefix, from 1 byte up to one short of the whole, must report truncation rather
    // than some other error.
    for (size_t length = 1; length < good.size(); ++length) {
        EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, stats_deserialize(good.substr(0, length), &root))
            << length;
    }

    /* random damage: refused or read, never a fault */
    std::mt19937 random(12345);
    // Each of 20000 copies has 1 to 4 bytes overwritten at random positions. The fixed seed makes
    // any failure reproducible.
    for (int i = 0; i < 20000; ++i) {
        std::string damaged = good;
        for (int n = 1 + random() % 4; n > 0; --n) {
            damaged[random() % damaged.size()] = (char)random();
        }
        if (stats_deserialize(damaged, &root) == QRV_OK) {
            qrv_stats_free(root);
        }
    }
    qrv_global_opts.log_level = saved;
}
