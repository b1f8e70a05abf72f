// The blocks the dispatch thread makes ahead for the receive thread's packets: bounded in number
// and size, handed over without mixing payload sizes, and plain malloc() blocks the application
// frees.
// Leaks and sizes that are too small show up under the address sanitizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "packet/packet_core.h"

namespace {

using norv::detail::PacketBlocks;
using norv::detail::PacketCore;

TEST(PacketBlocksTest, TopUpIsBoundedAndKeepsOnePayloadSize) {
    PacketBlocks blocks;
    blocks.TopUp(PacketBlocks::kMaxBlocks + 1, 1025, PacketBlocks::kMaxBlocks + 1);
    EXPECT_EQ(blocks.records.size(), PacketBlocks::kMaxBlocks);
    EXPECT_EQ(blocks.payloads.size(), PacketBlocks::kMaxPayloadBytes / 1025);
    EXPECT_EQ(blocks.blockSize, 1025u);

    // The largest pooled blocks are bounded by bytes, the smallest by count.
    blocks.TopUp(0, PacketBlocks::kMaxBlockSize, PacketBlocks::kMaxBlocks + 1);
    EXPECT_LE(blocks.payloads.size() * PacketBlocks::kMaxBlockSize, PacketBlocks::kMaxPayloadBytes);
    blocks.TopUp(0, 9, PacketBlocks::kMaxBlocks + 1);
    EXPECT_EQ(blocks.payloads.size(), PacketBlocks::kMaxBlocks);

    // Another size replaces the blocks of the old one; records are only topped up.
    blocks.TopUp(3, 65, 2);
    EXPECT_EQ(blocks.records.size(), PacketBlocks::kMaxBlocks);
    EXPECT_EQ(blocks.payloads.size(), 2u);
    EXPECT_EQ(blocks.blockSize, 65u);

    // Payloads too large to pool, and packets without payload, leave the payload blocks alone.
    blocks.TopUp(0, PacketBlocks::kMaxBlockSize + 1, 5);
    blocks.TopUp(0, 0, 5);
    EXPECT_EQ(blocks.payloads.size(), 2u);
    EXPECT_EQ(blocks.blockSize, 65u);
    blocks.FreeAll();
    EXPECT_TRUE(blocks.Empty());
}

TEST(PacketBlocksTest, TakeFromMovesWhatFitsAndNeverMixesPayloadSizes) {
    PacketBlocks target;
    PacketBlocks source;
    source.TopUp(4, 100, 4);
    target.TakeFrom(source);
    EXPECT_EQ(target.records.size(), 4u);
    EXPECT_EQ(target.payloads.size(), 4u);
    EXPECT_EQ(target.blockSize, 100u);
    EXPECT_TRUE(source.Empty());

    // Records add up; payload blocks of another size stay where they are.
    source.TopUp(2, 200, 2);
    target.TakeFrom(source);
    EXPECT_EQ(target.records.size(), 6u);
    EXPECT_EQ(target.payloads.size(), 4u);
    EXPECT_EQ(target.blockSize, 100u);
    EXPECT_TRUE(source.records.empty());
    EXPECT_EQ(source.payloads.size(), 2u);
    EXPECT_EQ(source.blockSize, 200u);

    // Blocks of the same size add up too, never beyond the limit.
    source.FreeAll();
    source.TopUp(PacketBlocks::kMaxBlocks, 100, PacketBlocks::kMaxBlocks);
    target.TakeFrom(source);
    EXPECT_EQ(target.records.size(), PacketBlocks::kMaxBlocks);
    EXPECT_EQ(target.payloads.size(), PacketBlocks::kMaxBlocks);
    EXPECT_EQ(source.records.size(), 6u);
    EXPECT_EQ(source.payloads.size(), 4u);
    source.FreeAll();
    target.FreeAll();
}

TEST(PacketBlocksTest, PacketsFromTheStashAreZeroedMallocBlocksOfTheAskedSize) {
    auto* core = new PacketCore;
    core->blocks.Stash().TopUp(2, 33, 1);
    // Dirty the blocks: a record must come back zeroed whatever the block held.
    for (IPCPacket1* record : core->blocks.Stash().records) {
        std::memset(record, 0xAB, sizeof(IPCPacket1));
    }
    IPCPacket1* packet = core->blocks.NewPacket();
    ASSERT_NE(packet, nullptr);
    const IPCPacket1 zero{};
    EXPECT_EQ(std::memcmp(packet, &zero, sizeof zero), 0);

    char* pooled = core->blocks.NewPayload(33);
    ASSERT_NE(pooled, nullptr);
    std::memset(pooled, 'x', 33);
    EXPECT_TRUE(core->blocks.Stash().payloads.empty());
    // A size the stash does not hold comes from malloc.
    char* other = core->blocks.NewPayload(34);
    ASSERT_NE(other, nullptr);
    std::memset(other, 'y', 34);

    packet->data = pooled;
    std::free(packet->data);  // As the application frees a delivered packet.
    std::free(packet);
    std::free(other);
    norv::detail::Unref(core);  // Frees what is left in the stash.
}

}  // namespace
