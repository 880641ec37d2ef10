/* Fragment copies between the three data types of a request and plain
 * memory, resuming at positions. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrv/util/datatype/frag.h"

namespace {

/* A stream over a string, taking at most `limit` bytes per call. */
struct Stream {
    // The bytes the stream produces or receives; its size is also the stream's total length in
    // stream_req.
    std::string data;
    // Caps what each callback call moves, so a copy must call repeatedly to move more than limit
    // bytes; SIZE_MAX means no cap.
    size_t limit   = SIZE_MAX;
    unsigned calls = 0;

    // Copies from data at offset into buffer, taking the smallest of length, limit and the bytes
    // left after offset, and returns that count; offset must not exceed data.size().
    static size_t pack(void *buffer, size_t length, size_t offset, void *context)
    {
        auto *s  = static_cast<Stream *>(context);
        size_t n = std::min({length, s->limit, s->data.size() - offset});
        memcpy(buffer, s->data.data() + offset, n);
        ++s->calls;
        return n;
    }
    // Mirror of pack, writing buffer into data at offset with the same three-way minimum, so the
    // string never grows.
    static size_t unpack(void *buffer, size_t length, size_t offset, void *context)
    {
        auto *s  = static_cast<Stream *>(context);
        size_t n = std::min({length, s->limit, s->data.size() - offset});
        memcpy(&s->data[offset], buffer, n);
        ++s->calls;
        return n;
    }
};

// Repeats a..z so shifted or misplaced bytes show in comparisons; index 27 gives 'b'.
std::string pattern(size_t length)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        s[i] = (char)('a' + i % 26);
    }
    return s;
}

// The request points into the string's storage, so the string must outlive it and must not be
// resized meanwhile.
qrv_req_base_t buffer_req(std::string &s)
{
    qrv_req_base_t req     = {};
    req.data_type          = QRV_REQ_DATA_BUFFER;
    req.data.buffer.ptr    = s.data();
    req.data.buffer.length = s.size();
    return req;
}

// source picks pack (reading from s) or unpack (writing into s); context points at s, which the
// callbacks cast back.
qrv_req_base_t stream_req(Stream &s, bool source)
{
    qrv_req_base_t req     = {};
    req.data_type          = QRV_REQ_DATA_STREAM;
    req.data.stream.cb     = source ? Stream::pack : Stream::unpack;
    req.data.stream.length = s.data.size();
    req.context            = &s;
    return req;
}

// The request borrows v's array, so v must not reallocate while the request is in use.
qrv_req_base_t iov_req(std::vector<qrv_req_buffer_t> &v)
{
    qrv_req_base_t req  = {};
    req.data_type       = QRV_REQ_DATA_IOV;
    req.data.iov.count  = (unsigned)v.size();
    req.data.iov.vector = v.data();
    return req;
}

TEST(FragCopy, BufferToBufferAdvancesBoth)
{
    std::string src  = pattern(100), dst(60, '.');
    qrv_req_base_t s = buffer_req(src), d = buffer_req(dst);
    // The source has 90 bytes left after 10, the destination 40 after 20, so the destination
    // bounds the copy.
    qrv_frag_pos_t spos = {10, 0}, dpos = {20, 0};

    // min(100 - 10, 60 - 20) = 40 bytes move, and each position advances by 40.
    EXPECT_EQ(40u, qrv_frag_copy(&d, &dpos, &s, &spos));
    EXPECT_EQ(50u, spos.offset);
    EXPECT_EQ(60u, dpos.offset);
    EXPECT_EQ(src.substr(10, 40), dst.substr(20));
    EXPECT_EQ(0u, qrv_frag_copy(&d, &dpos, &s, &spos)) << "the destination is full";
}

TEST(FragCopy, StreamIntoASmallerStreamStopsWhenFull)
{
    Stream src, dst;
    src.data = pattern(10000);
    dst.data.assign(5000, '.');
    qrv_req_base_t s = stream_req(src, true), d = stream_req(dst, false);
    qrv_frag_pos_t spos, dpos;
    qrv_frag_pos_init(&spos);
    qrv_frag_pos_init(&dpos);

    // The destination stream's length of 5000 ends the copy although the source holds 10000.
    EXPECT_EQ(5000u, qrv_frag_copy(&d, &dpos, &s, &spos));
    EXPECT_EQ(5000u, dpos.offset);
    EXPECT_EQ(5000u, spos.offset);
    EXPECT_EQ(src.data.substr(0, 5000), dst.data);
}

TEST(FragCopy, StreamThatTakesLittleAtATime)
{
    Stream src, dst;
    src.data = pattern(9000);
    dst.data.assign(9000, '.');
    // The receiver takes at most 1000 bytes per call, so moving 9000 needs nine calls.
    dst.limit        = 1000;
    qrv_req_base_t s = stream_req(src, true), d = stream_req(dst, false);
    qrv_frag_pos_t spos = {}, dpos = {};

    EXPECT_EQ(9000u, qrv_frag_copy(&d, &dpos, &s, &spos));
    EXPECT_EQ(src.data, dst.data);
}

/* An empty entry in the middle is passed over in every direction. */
TEST(FragCopy, EmptyIovEntryIsSkipped)
{
    std::string a(3, '.'), c(5, '.');
    // The middle entry has zero length and a null pointer; the total is 3 + 0 + 5 = 8.
    std::vector<qrv_req_buffer_t> v = {{a.data(), a.size(), nullptr},
                                       {nullptr, 0, nullptr},
                                       {c.data(), c.size(), nullptr}};
    qrv_req_base_t iov              = iov_req(v);
    std::string src                 = pattern(8);
    qrv_frag_pos_t pos              = {};

    /* from memory, in two steps across the empty entry */
    EXPECT_EQ(3u, qrv_frag_copy_from_mem(&iov, &pos, src.data(), 3));
    // Filling entry 0 exactly leaves the position already past the empty entry, at index 2 rather
    // than 1.
    EXPECT_EQ(2u, pos.iov_index);
    EXPECT_EQ(5u, qrv_frag_copy_from_mem(&iov, &pos, src.data() + 3, 100));
    EXPECT_EQ(src, a + c);
    // Turns the entry index and offset back into a byte count across all entries: 3 + 0 + 5.
    EXPECT_EQ(8u, qrv_frag_pos_absolute_offset(&iov, &pos));

    /* back to memory */
    char out[16]        = {};
    qrv_frag_pos_t spos = {};
    // out has room for 16, but the iov holds only 8, so the iov bounds the copy.
    EXPECT_EQ(8u, qrv_frag_copy_iov_to_mem(out, sizeof(out), &iov, &spos));
    EXPECT_EQ(src, std::string(out, 8));

    /* to a buffer and to a stream */
    std::string buf(8, '.');
    qrv_req_base_t b    = buffer_req(buf);
    qrv_frag_pos_t bpos = {}, ipos = {};
    EXPECT_EQ(8u, qrv_frag_copy(&b, &bpos, &iov, &ipos));
    EXPECT_EQ(src, buf);
    Stream st;
    st.data.assign(8, '.');
    qrv_req_base_t sr    = stream_req(st, false);
    qrv_frag_pos_t stpos = {};
    // Reset because the previous copy left the iov position at its end.
    ipos                 = {};
    EXPECT_EQ(8u, qrv_frag_copy(&sr, &stpos, &iov, &ipos));
    EXPECT_EQ(src, st.data);
}

TEST(FragCopy, IovToIovAcrossUnequalEntries)
{
    // Boundaries differ (source after byte 5, destination after byte 4), so the copy splits at 4
    // and 5 and ends 8 bytes into d2.
    std::string s1 = pattern(5), s2 = pattern(7), d1(4, '.'), d2(10, '.');
    std::vector<qrv_req_buffer_t> sv = {{s1.data(), 5, nullptr}, {s2.data(), 7, nullptr}};
    std::vector<qrv_req_buffer_t> dv = {{d1.data(), 4, nullptr}, {d2.data(), 10, nullptr}};
    qrv_req_base_t s = iov_req(sv), d = iov_req(dv);
    qrv_frag_pos_t spos = {}, dpos = {};

    EXPECT_EQ(12u, qrv_frag_copy(&d, &dpos, &s, &spos));
    EXPECT_EQ(s1 + s2, d1 + d2.substr(0, 8));
    EXPECT_EQ(1u, dpos.iov_index);
    EXPECT_EQ(8u, dpos.offset);
    // The source is used up, so its index is one past its last entry.
    EXPECT_EQ(2u, spos.iov_index);
}

TEST(FragCopy, PackingAndUnpackingPlainMemory)
{
    Stream src;
    src.data         = pattern(300);
    // Each pack call yields at most 64 bytes, so filling 200 takes 64 + 64 + 64 + 8.
    src.limit        = 64;
    qrv_req_base_t s = stream_req(src, true);
    char out[200];

    EXPECT_EQ(200u, qrv_frag_copy_stream_to_mem(out, sizeof(out), &s));
    EXPECT_EQ(src.data.substr(0, 200), std::string(out, 200));

    std::string dst(10, '.');
    qrv_req_base_t d   = buffer_req(dst);
    // Writing starts at byte 4 of a 10-byte buffer, which leaves room for 6.
    qrv_frag_pos_t pos = {4, 0};
    EXPECT_EQ(6u, qrv_frag_copy_from_mem(&d, &pos, "abcdefgh", 8)) << "what still fits";
    EXPECT_EQ("....abcdef", dst);
    EXPECT_EQ(10u, pos.offset);
}

} // namespace
